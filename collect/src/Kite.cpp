#include "collect/Kite.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "collect/JobPatterns.h"
#include "foundation/Pause.h"
#include "foundation/Text.h"
#include "store/Settings.h"

namespace rz {

using pcutil::Format;
using pcutil::MarkupLine;
using pcutil::TextLine;

namespace {

const char16_t kRed[] = u"<font color=\"red\">%s</font>";
const char16_t kResultSetError[] = u"连接数据库出错，查看本地数据库是否正确！";

// Item lines: the page address, then the text the link shows.
const char16_t kItemRewriteFailed[] =
    u"<font color=\"red\">采内容--采集内容成功，但伪原创失败,出错的网址：<a href=\"%s\" "
    u"target=\"_blank\">%s</a></font>";
const char16_t kItemStored[] = u"采内容--成功采集内容<a href=\"%s\" target=\"_blank\">%s</a>";
const char16_t kItemStoreFailed[] =
    u"<font color=\"red\">采内容--采集内容错误,错误位置：插入数据库出错<a href=\"%s\" "
    u"target=\"_blank\">%s</a></font>";

void ResetCounts(LogData& log) {
  log.TotalCount = log.OkCount = log.DoneCount = log.FailCount = log.RepeatCount = 0;
}

bool HasRewriteRules(const JobRule& rule) {
  for (const auto& label : rule.ContentRex.LabelRex)
    if (!label.Original.empty()) return true;
  return false;
}

}  // namespace

std::u16string SummaryLine(const LogData& log) {
  // Failures and repeats of earlier steps (list pages that failed, known links) are kept.
  return Format(u"当前任务：%s 状态：%s 进度：%d/%d 任务结果--成功：%d条 失败：%d条 重复：%d条",
                log.JobName, log.RunState.empty() ? log.StatusText : log.RunState, log.DoneCount, log.TotalCount, log.OkCount,
                std::max(log.FailCount, log.RunFailCount),
                std::max(log.RepeatCount, log.RunRepeatCount));
}

// Holds the runner's lock. The outermost holder, once it has let go, sends what was queued.
class CKite::Locked {
 public:
  explicit Locked(CKite& kite) : kite_(kite) {
    kite_.lock_.lock();
    ++kite_.lockDepth_;
  }
  ~Locked() {
    const bool outermost = --kite_.lockDepth_ == 0;
    if (outermost) kite_.QueueCountsIfChanged();
    kite_.lock_.unlock();
    if (outermost) kite_.Flush();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  CKite& kite_;
};

CKite::CKite() = default;

CKite::~CKite() {
  // Nothing reports to the runner any more; the workers' own destructors wait for them.
  DropConnections();
  IsRunning = 0;
  AdoThread.IsRunning = 0;
  ListUrlThread.IsRunning = 0;
  ContentThread.IsRunning = 0;
  if (publish_) publish_->Stop();
  // The keyword step reports through this runner: its worker ends before the members go.
  KeywordStep.Worker.StopAll();
  ReleaseLease();
}

void CKite::SetRewrite(RewriteFn rewrite) { rewrite_ = std::move(rewrite); }

void CKite::SetPublishWorker(std::unique_ptr<CPublishStep> worker) {
  publish_ = std::move(worker);
}

LogData CKite::Snapshot() {
  std::lock_guard lock(lock_);
  return Shown();
}

// A new step counts afresh; what the finished one counted stays in the run's totals.
void CKite::EndStepCounts() {
  failsBefore_ += RunLog.FailCount;
  repeatsBefore_ += RunLog.RepeatCount;
  ResetCounts(RunLog);
}

// The record as the user sees it: the run's totals, and a paused or stopped run says so
// whatever step it was in.
LogData CKite::Shown() const {
  LogData shown = RunLog;
  shown.RunFailCount = failsBefore_ + RunLog.FailCount;
  shown.RunRepeatCount = repeatsBefore_ + RunLog.RepeatCount;
  if (stopped_)
    shown.RunState = kRunStateStopped;
  else if (IsPaused.load())
    shown.RunState = kRunStatePaused;
  return shown;
}

std::shared_ptr<const AppSettings> CKite::RunSettings() const {
  std::lock_guard lock(lock_);
  return settings_;
}

bool CKite::WorkersBusy() const {
  return AdoThread.ThreadCount() > 0 || ListUrlThread.ThreadCount() > 0 ||
         ContentThread.ThreadCount() > 0 || KeywordStep.Worker.ThreadCount() > 0 || (publish_ && publish_->Pool().ThreadCount() > 0);
}

void CKite::DropConnections() {
  DisconnectAll();
  ListUrlThread.DisconnectAll();
  ContentThread.DisconnectAll();
  if (publish_) publish_->DisconnectAll();
}

void CKite::ConnectLogForwarding() { AdoThread.OnLog.Connect(this, &CKite::ForwardLog); }

void CKite::ForwardLog(const LogData& record) {
  Locked hold(*this);
  RunLog.Line = record.Line;
  Emit();
}

void CKite::Emit() {
  outbox_.push_back(Shown());
  reported_ = outbox_.back();
}

// A change of the counters or the status that no line went out with is reported on its own
// (a report without a line), so the last report always shows the run as it stands.
void CKite::QueueCountsIfChanged() {
  const LogData& r = reported_;
  LogData counts = Shown();
  if (r.TotalCount == counts.TotalCount && r.OkCount == counts.OkCount &&
      r.DoneCount == counts.DoneCount && r.FailCount == counts.FailCount &&
      r.RepeatCount == counts.RepeatCount && r.RunFailCount == counts.RunFailCount &&
      r.RunRepeatCount == counts.RunRepeatCount && r.StatusText == counts.StatusText &&
      r.RunState == counts.RunState &&
      r.JobName == counts.JobName)
    return;
  counts.Line = {};
  outbox_.push_back(counts);
  reported_ = counts;
}

void CKite::Flush() {
  for (;;) {
    std::deque<LogData> batch;
    {
      std::lock_guard lock(lock_);
      if (flushing_ || outbox_.empty()) return;
      flushing_ = true;
      batch.swap(outbox_);
    }
    for (const LogData& record : batch) OnLog.Emit(record);
    std::lock_guard lock(lock_);
    flushing_ = false;
  }
}

std::u16string CKite::Message(const std::u16string& key) {
  auto it = messages_.find(key);
  return it != messages_.end() ? it->second : key;
}

int CKite::StartJob(const JobRulePtr& rule) {
  return StartJob(rule, std::make_shared<const AppSettings>(GlobalSettings()));
}

int CKite::StartJob(const JobRulePtr& rule, std::shared_ptr<const AppSettings> settings) {
  // A run that is still going is not started twice over itself.
  if (IsRunning.load()) return 0;
  DropConnections();
  ConnectLogForwarding();
  if (!rule) return 0;
  rule_ = rule;
  IsRunning = 1;
  IsPaused = 0;
  stalled_ = 0;
  databaseLost_ = 0;
  rewriteNoticeShown_ = false;

  // The per-run publish detail logs start afresh.
  if (!rule->JobId.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(
        pcutil::ToFsPath(pcutil::ProgramPath(u"DB/" + rule->JobId + u"/WebPostLog")), ec);
  }
  if (!settings) settings = std::make_shared<const AppSettings>();
  const std::vector<PatternProblem> broken = CheckJobPatterns(*rule);
  maxRepeatCount_ = settings->MaxRepeatCount;
  origType_ = settings->OrigType;
  messages_ = LoadHelpTexts();
  ContentThread.SetMessages(messages_);

  {
    Locked hold(*this);
    settings_ = std::move(settings);
    RunLog = LogData();
    RunLog.Line = MarkupLine(Message(u"LogLoadSiteUrls"));
    RunLog.JobName = rule->JobName;
    RunLog.StatusText = u"运行中";
    stopped_ = false;
    failsBefore_ = repeatsBefore_ = 0;
    Emit();
  }
  // A pattern that does not compile would fail every page the same way: the run ends here,
  // before anything is downloaded, with one line that names it.
  if (!broken.empty()) {
    {
      Locked hold(*this);
      RunLog.StatusText = u"规则有误，未运行";
      std::u16string text = PatternProblemText(broken[0]);
      if (broken.size() > 1)
        text += Format(u"（另有%d处正则表达式有误）", static_cast<int>(broken.size() - 1));
      RunLog.Line = TextLine(text, u"red");
      Emit();
    }
    IsRunning = 0;
    OnStateChanged.Emit();
    OnFinished.Emit();
    return 0;
  }
  if (!AdoThread.OpenJob(rule, RunSettings()->EffectiveUserAgent())) return 0;
  if (!TakeLease()) {
    IsRunning = 0;
    OnStateChanged.Emit();
    OnFinished.Emit();
    return 0;
  }
  stepCode_ = StepGatherUrl;
  NextStep();
  OnStateChanged.Emit();
  return 1;
}

bool CKite::TakeLease() {
  ReleaseLease();
  AdoThread.SetShare(nullptr);
  if (publish_) publish_->UseShare(nullptr);
  const std::shared_ptr<const AppSettings> settings = RunSettings();
  const std::u16string name = settings->EffectiveInstanceName();
  const bool shared = settings->IsSharedJob(rule_->JobId);
  {
    Locked hold(*this);
    RunLog.Line = TextLine(u"采集器：" + name +
                           (shared ? u"（共享运行：与其他采集器分担此任务）" : u""));
    Emit();
  }
  // A lease lives in the job's database server, where every collector of the job looks; a
  // database file belongs to one program folder.
  if (rule_->DbSettings.Type != u"MySql") return true;
  auto share = std::make_shared<CJobShare>(rule_->DbSettings, rule_->JobId, name,
                                           settings->LeaseSeconds, shared);
  LeaseHolder holder;
  std::u16string error;
  const CJobShare::Take taken = share->Acquire(holder, error);
  if (taken != CJobShare::Take::Taken) {
    Locked hold(*this);
    if (taken == CJobShare::Take::Held) {
      RunLog.StatusText = u"其他采集器运行中";
      RunLog.Line = TextLine(u"任务没有启动，它已在另一个采集器上运行：running on " + holder.Owner +
                                 u" since " + holder.Since,
                             u"red");
    } else {
      RunLog.StatusText = u"无法取得任务租约";
      RunLog.Line = TextLine(u"任务没有启动，无法取得任务租约：" + error, u"red");
    }
    Emit();
    return false;
  }
  if (shared && holder.Owner != name) {
    Locked hold(*this);
    RunLog.Line = TextLine(u"加入共享运行：running on " + holder.Owner + u" since " + holder.Since);
    Emit();
  }
  share->SetStep(StepGatherUrl);
  share->StartHeartbeat([this](const std::u16string& why) {
    HaltRun(u"任务租约失效", TextLine(u"任务租约失效，任务停止：" + why, u"red"));
  });
  {
    std::lock_guard lock(lock_);
    share_ = share;
  }
  AdoThread.SetShare(share);
  if (publish_) publish_->UseShare(share);
  return true;
}

void CKite::ReleaseLease() {
  std::shared_ptr<CJobShare> share;
  {
    std::lock_guard lock(lock_);
    share.swap(share_);
  }
  if (share) share->Release();
}

std::shared_ptr<CJobShare> CKite::Share() const {
  std::lock_guard lock(lock_);
  return share_;
}

void CKite::OnRowsClaimed(int count) {
  Locked hold(*this);
  RunLog.TotalCount += count;
}

void CKite::NextStep() {
  if (databaseLost_.load()) return;  // stopped where it was; the run waits for a stop
  if (!IsRunning.load() || !rule_) {
    FinishJob();
    return;
  }
  const JobRule& rule = *rule_;
  if (rule.IsGather && stepCode_ == StepGatherUrl) {
    if (rule.Type == 2)
      StartKeywordStep();
    else
      StartUrlStep();
    return;
  }
  if (stepCode_ < StepGatherContent)
    stepCode_ = rule.Type == 2 ? StepKeywordContent : StepGatherContent;
  if (rule.IsOriginal) {
    if (stepCode_ == StepGatherContent) {
      StartContentStep();
      return;
    }
    if (stepCode_ == StepKeywordContent) {
      StartKeywordContentStep();
      return;
    }
  }
  if (stepCode_ < StepPublish) stepCode_ = StepPublish;
  if (rule.IsPublish && stepCode_ == StepPublish) {
    StartPublishStep();
    return;
  }
  FinishJob();
}

void CKite::FinishJob() {
  {
    Locked hold(*this);
    RunLog.StatusText = u"任务完成";
    RunLog.Line = MarkupLine(u"<font color=\"red\"><strong>任务完成</strong></font>");
    Emit();
  }
  IsRunning = 0;
  AdoThread.CloseResult();
  ReleaseLease();
  OnStateChanged.Emit();
  OnFinished.Emit();
}

// The step's result set; a failure is logged and leaves the run stalled.
bool CKite::OpenStepResult(int step, long& count) {
  if (AdoThread.OpenResult(step, count)) return true;
  Locked hold(*this);
  RunLog.Line = MarkupLine(kRed, kResultSetError);
  Emit();
  stalled_ = 1;
  return false;
}

bool CKite::StopIfDatabaseLost() {
  if (databaseLost_.load()) return true;
  std::u16string reason;
  if (!AdoThread.ConnectionLost(reason)) return false;
  HaltRun(u"数据库连接中断",
          MarkupLine(kRed, u"与数据库的连接已断开，任务停止（已保存的内容不受影响，数据库恢复后"
                           u"重新运行即可继续）：" + reason));
  return true;
}

bool CKite::HaltRun(const std::u16string& status, pcutil::LogLine line) {
  if (databaseLost_.exchange(1)) return false;
  {
    Locked hold(*this);
    RunLog.StatusText = status;
    RunLog.Line = std::move(line);
    Emit();
  }
  // The workers end after their current unit; no further step starts. The run waits for a
  // stop, as when a step cannot open its data.
  stalled_ = 1;
  AdoThread.IsRunning = 0;
  ListUrlThread.IsRunning = 0;
  ContentThread.IsRunning = 0;
  AdoThread.StopItems();
  KeywordStep.Stop();
  if (publish_) publish_->Stop();
  return true;
}

// ---- URL step ----

namespace {

// Present while a job's link step runs: found at the start of the next one, it says the last
// run was cut off in the middle of its list pages.
std::string LinkStepMark(const std::u16string& jobId) {
  return pcutil::ToFsPath(pcutil::ProgramPath(u"DB/" + jobId + u"/LinkStepRunning"));
}

}  // namespace

void CKite::StartUrlStep() {
  if (auto share = Share()) share->SetStep(StepGatherUrl);
  {
    Locked hold(*this);
    RunLog.StatusText = u"运行中-采集网址";
    RunLog.Line = TextLine(u"当前进入采集网址步骤...");
    Emit();
  }
  if (!rule_->JobId.empty()) {
    const std::string mark = LinkStepMark(rule_->JobId);
    std::error_code ec;
    if (std::filesystem::exists(mark, ec) && maxRepeatCount_ > 0) {
      // The list pages after the point where the last run stopped were never read: known
      // links at the front must not end the step before them.
      maxRepeatCount_ = 0;
      Locked hold(*this);
      RunLog.Line = TextLine(u"采集网址-上次运行没有读完列表页，本次不按最大重复数量提前结束");
      Emit();
    }
    std::filesystem::create_directories(std::filesystem::path(mark).parent_path(), ec);
    std::ofstream(mark).put('1');
  }
  if (const auto share = Share(); share && share->Shared() && maxRepeatCount_ > 0) {
    // The links the other collectors store meanwhile come back here as known ones: counted
    // against the limit, they would end every collector's link step before the last pages.
    maxRepeatCount_ = 0;
    Locked hold(*this);
    RunLog.Line = TextLine(u"采集网址-共享运行，本次不按最大重复数量提前结束");
    Emit();
  }
  AdoThread.OnAllDone.Connect(&ListUrlThread, &CListUrlThread::Stop);
  ListUrlThread.OnAllDone.Connect(this, &CKite::OnLinkStepFinished);
  ListUrlThread.OnListPage.Connect(this, &CKite::OnListPage);
  long unused = 0;
  if (!OpenStepResult(StepGatherUrl, unused)) return;
  const int total =
      ListUrlThread.Prepare(rule_->ListUrlRex, rule_->Charset, RunSettings()->EffectiveUserAgent());
  // A shared run splits the list pages among its collectors; should that not be set up, each
  // reads them all (slower, and still every link once).
  ListPageClaims claims;
  const auto share = Share();
  if (share && share->Shared() && rule_->ListUrlRex.Deep != 0 && share->BeginPages(total)) {
    std::weak_ptr<CJobShare> weak = share;
    claims.Claim = [weak](std::vector<int>& pages, bool& finished) {
      const auto s = weak.lock();
      return s && s->ClaimPages(1, pages, finished);
    };
    claims.Done = [weak](int page) {
      if (const auto s = weak.lock()) s->PageDone(page);
    };
  }
  ListUrlThread.SetPageClaims(std::move(claims));
  {
    Locked hold(*this);
    RunLog.TotalCount = total;
  }
  ListUrlThread.Run();
}

void CKite::OnListPage(ToData& page) {
  Locked hold(*this);
  if (!IsRunning.load()) return;
  RunLog.DoneCount += 1;
  if (page.ResultCode == 0) {
    RunLog.Line = !page.Line.Empty()
                      ? page.Line
                      : MarkupLine(Message(u"LogDownloadListFail"), page.Text, page.Text);
    if (auto reason = page.Fields.find(u"Reason"); reason != page.Fields.end())
      RunLog.Line.Append(TextLine(u"（原因：" + reason->second + u"）", u"red"));
    RunLog.FailCount += 1;
    Emit();
    return;
  }
  if (databaseLost_.load()) return;
  // Collectors sharing the job store the same links at the same time: a page whose links
  // met another's in between (a duplicate key, or on a cluster a conflict at commit) is
  // taken again, and then finds those links known.
  const bool shared = share_ && share_->Shared();
  for (int attempt = 0; attempt < (shared ? 5 : 1); ++attempt)
    if (StoreLinksTogether(page.Links)) return;
  // Keys that cannot be read because the server is gone are no known links.
  if (StopIfDatabaseLost()) return;
  StoreLinksOneByOne(page.Links, !shared);
  StopIfDatabaseLost();
}

// The designed way: per link, its key (a rejected insert means a known link), then its row.
void CKite::StoreLinksOneByOne(const std::vector<std::u16string>& links, bool together) {
  // Every way out of the loop commits what was stored. A shared run stores each statement
  // on its own: a commit that another collector's made fail would take the page's links
  // with it after they were reported stored, while a statement alone is run again.
  struct LinkBatch {
    CAdoThread& ado;
    bool on;
    LinkBatch(CAdoThread& a, bool together) : ado(a), on(together) {
      if (on) ado.BeginLinks();
    }
    ~LinkBatch() {
      if (on) ado.EndLinks();
    }
  } batch(AdoThread, together);
  for (const auto& link : links) {
    if (!IsRunning.load()) return;
    const bool isNew = AdoThread.StoreLinkKey(pcutil::UrlKey(link));
    if (!ReportLink(link, isNew, isNew && AdoThread.StoreLinkRow(link))) return;
  }
}

// The same outcome in a few statements: the page's known keys in one query, the new links in
// one transaction. False when that cannot be done (nothing stored, nothing reported); a key
// stored by someone else in between is such a case.
bool CKite::StoreLinksTogether(const std::vector<std::u16string>& links) {
  std::vector<std::u16string> keys;
  keys.reserve(links.size());
  for (const auto& link : links) keys.push_back(pcutil::UrlKey(link));
  std::set<std::u16string> known;
  if (!AdoThread.KnownLinkKeys(keys, known)) return false;
  // Walked as the one-by-one way would: a link seen earlier on the page is known by then, and
  // the repeat limit ends the page where it is reached.
  std::vector<bool> isNew;
  std::vector<std::u16string> newKeys, newLinks;
  int repeats = RunLog.RepeatCount;
  for (size_t i = 0; i < links.size(); ++i) {
    isNew.push_back(known.insert(keys[i]).second);
    if (isNew.back()) {
      newKeys.push_back(keys[i]);
      newLinks.push_back(links[i]);
    } else if (maxRepeatCount_ > 0 && ++repeats >= maxRepeatCount_) {
      break;
    }
  }
  if (!IsRunning.load()) return true;
  if (!newKeys.empty() && !AdoThread.StoreNewLinks(newKeys, newLinks)) return false;
  for (size_t i = 0; i < isNew.size(); ++i) {
    if (!IsRunning.load()) return true;
    if (!ReportLink(links[i], isNew[i], true)) return true;
  }
  return true;
}

// The log line and counters of one link; false when the repeat limit ends the step.
bool CKite::ReportLink(const std::u16string& link, bool isNew, bool stored) {
  if (isNew) {
    if (stored) {
      RunLog.Line = MarkupLine(Message(u"LogDownloadListOk"), link);
      RunLog.OkCount += 1;
    } else {
      RunLog.Line = MarkupLine(u"<font color=\"red\">数据库操作-写入网址出错%s</font>", link);
      RunLog.FailCount += 1;
    }
  } else {
    RunLog.Line = MarkupLine(Message(u"LogDownloadListRepeat"), link);
    RunLog.RepeatCount += 1;
  }
  if (maxRepeatCount_ > 0 && RunLog.RepeatCount >= maxRepeatCount_) {
    RunLog.Line = TextLine(u"采集网址-达到最大重复数量，将进行下一步--采集内容");
    Emit();
    // Connected to the link worker's stop slot: it ends after the current page.
    AdoThread.OnAllDone.Emit();
    return false;
  }
  Emit();
  pcutil::YieldPause();
  return true;
}

void CKite::OnLinkStepFinished() {
  if (!IsRunning.load() || databaseLost_.load()) return;
  if (!rule_->JobId.empty()) {
    std::error_code ec;
    std::filesystem::remove(LinkStepMark(rule_->JobId), ec);
  }
  DropConnections();
  ConnectLogForwarding();
  AdoThread.CloseResult();
  {
    Locked hold(*this);
    RunLog.StatusText = u"完成采集网址";
    RunLog.Line = MarkupLine(Message(u"LogDownloadListResult"), RunLog.OkCount, RunLog.FailCount);
    Emit();
  }
  stepCode_ = StepGatherContent;
  NextStep();
}

// ---- content step ----

void CKite::ConnectContentWorker() {
  AdoThread.OnFeedFinished.Connect(&ContentThread, &CContentThread::SetInputDone);
  AdoThread.OnListUrlData.Connect(&ContentThread, &CContentThread::Enqueue);
  ContentThread.OnAllDone.Connect(this, &CKite::OnContentStepFinished);
  ContentThread.OnItem.Connect(this, &CKite::OnContentItem);
  AdoThread.OnItemGroup.Connect(this, &CKite::OnContentGroup);
}

void CKite::StartContentStep() {
  const uint64_t serial = ++stepSerial_;
  {
    std::lock_guard order(itemOrderLock_);
    itemsCounted_ = 0;
  }
  {
    Locked hold(*this);
    EndStepCounts();
    RunLog.StatusText = u"运行中-采集内容";
  }
  const std::shared_ptr<CJobShare> share = Share();
  if (share) {
    share->BeginStep(StepGatherContent);
    if (share->Shared()) AdoThread.OnClaimed.Connect(this, &CKite::OnRowsClaimed);
  }
  ConnectContentWorker();
  long count = 0;
  if (!OpenStepResult(StepGatherContent, count)) return;
  {
    Locked hold(*this);
    // A shared run counts the rows it claims as they come.
    RunLog.TotalCount = share && share->Shared() ? 0 : static_cast<int>(count);
    RunLog.Line = TextLine(Format(u"当前进入采集内容步骤,找到要采集的内容%d条...", count));
    Emit();
  }
  ContentThread.StartContent(rule_->ContentRex, rule_->GatherInterval, rule_->JobId,
                             rule_->DbSettings, RunSettings()->EffectiveUserAgent());
  // A content worker without threads has ended the step already.
  if (stepSerial_.load() != serial || stepCode_ != StepGatherContent || !IsRunning.load())
    return;
  AdoThread.StartFeeding(StepGatherContent);
}

// A content worker's finished item goes to the database worker, which takes the items in
// groups; the group's slot writes, counts and reports them. The content limit is applied here,
// as the items come, so the workers stop fetching as soon as it is reached.
void CKite::OnContentItem(ToData& item, int update) {
  std::lock_guard order(itemOrderLock_);
  if (!IsRunning.load()) return;
  const int limit = rule_->ContentRex.MaxConentCount;
  ContentResult result;
  if (limit != 0 && itemsCounted_ == limit) {
    itemsCounted_ = limit + 1;
    AdoThread.IsRunning = 0;
    ContentThread.IsRunning = 0;
    result.LimitReached = true;
  } else if (limit != 0 && itemsCounted_ > limit) {
    return;
  } else {
    itemsCounted_ += 1;
    // The content worker is done with the item once it has reported it.
    result.Item = std::move(item);
    result.Update = update;
  }
  AdoThread.QueueItem(std::move(result));
}

// The finished items of a content step, a group at a time, each counted and reported as if it
// had come alone: first every item's course is decided in order (link key of a keyword job's
// article, rewriting), then the group's rows are written in one transaction, then each item
// is counted and logged in order.
void CKite::OnContentGroup(std::vector<ContentResult>& group) {
  Locked hold(*this);
  if (databaseLost_.load()) return;  // stopped where it was
  const bool keyword = stepCode_ == StepKeywordContent;
  const int limit = rule_->ContentRex.MaxConentCount;
  enum class Course { Dropped, LimitReached, Repeat, RewriteFailed, Write, Failed };
  struct Plan {
    Course course = Course::Dropped;
    bool notice = false;  // the missing rewrite step is announced before this item
    size_t write = 0;     // its entry in `writes`
    std::u16string pageUrl, shown;  // the item's address and the text its log link shows
  };
  std::vector<Plan> plans(group.size());
  std::vector<ItemWrite> writes;
  for (size_t i = 0; i < group.size(); ++i) {
    ToData& item = group[i].Item;
    Plan& plan = plans[i];
    if (!IsRunning.load()) continue;
    if (group[i].LimitReached) {
      plan.course = Course::LimitReached;
      continue;
    }
    plan.pageUrl = item.Fields[u"PageUrl"];
    plan.shown = keyword ? item.Fields[u"标题"] : plan.pageUrl;
    if (item.ResultCode != 1) {
      // Only the item that stands for the stored row removes it: a further item of the same
      // page has no row of its own, and deleting by address would take its siblings with it.
      if (item.ResultCode == 12 && group[i].Update == 1)
        writes.push_back({ItemWriteKind::DeleteByPageUrl, nullptr, plan.pageUrl, {}});
      plan.course = Course::Failed;
      continue;
    }
    // A keyword job's article is stored once, by its link key.
    if (keyword && !AdoThread.StoreLinkKey(pcutil::UrlKey(plan.pageUrl))) {
      // A key that cannot be stored because the server is gone is no known link.
      if (!StopIfDatabaseLost()) plan.course = Course::Repeat;
      continue;
    }
    if (origType_ == 0 && HasRewriteRules(*rule_)) {
      if (rewrite_) {
        if (!rewrite_(item, rule_->ContentRex.LabelRex)) {
          plan.course = Course::RewriteFailed;
          continue;
        }
      } else if (!keyword && !rewriteNoticeShown_) {
        rewriteNoticeShown_ = true;
        plan.notice = true;
      }
    }
    item.Fields[u"已采"] = u"1";
    const ItemWriteKind kind = keyword                ? ItemWriteKind::InsertKeyword
                               : group[i].Update == 1 ? ItemWriteKind::Update
                                                      : ItemWriteKind::Insert;
    writes.push_back({kind, &item.Fields, {}, {}});
    // A shared run's stored row gives its claim up in the same statement.
    if (kind == ItemWriteKind::Update && share_ && share_->Shared())
      writes.back().AlsoSet = share_->ReleaseAssignments();
    plan.write = writes.size() - 1;
    plan.course = Course::Write;
  }

  if (databaseLost_.load()) return;
  std::vector<bool> written;
  bool together = false;
  AdoThread.WriteItems(writes, written, &together);
  bool failed = false;

  if (share_ && share_->Shared()) {
    // The rows' claims go back: a stored row is done, one that failed is left to the others.
    std::vector<std::u16string> ids;
    std::vector<bool> ok;
    for (size_t i = 0; i < group.size(); ++i) {
      const Plan& plan = plans[i];
      if (group[i].Update != 1 || plan.course == Course::Dropped ||
          plan.course == Course::LimitReached)
        continue;
      const auto id = group[i].Item.Fields.find(u"ID");
      if (id == group[i].Item.Fields.end()) continue;
      ids.push_back(id->second);
      ok.push_back(plan.course == Course::Write && written[plan.write]);
    }
    share_->Finished(ids, ok, together);
  }

  for (size_t i = 0; i < group.size(); ++i) {
    const Plan& plan = plans[i];
    if (plan.course == Course::Dropped) continue;
    if (plan.course == Course::LimitReached) {
      RunLog.DoneCount = limit + 1;
      RunLog.StatusText = u"完成采集内容";
      RunLog.Line = TextLine(u"完成采集内容达到设置的上限，将跳过采集");
      Emit();
      continue;
    }
    RunLog.DoneCount += 1;
    if (plan.notice) {
      RunLog.Line =
          MarkupLine(u"<font color=\"red\">采内容--伪原创步骤不可用，标签内容不经伪原创直接保存</font>");
      Emit();
    }
    switch (plan.course) {
      case Course::Repeat:
        RunLog.RepeatCount += 1;
        RunLog.Line = MarkupLine(Message(u"LogDownloadListRepeat"), plan.pageUrl);
        break;
      case Course::RewriteFailed:
        RunLog.Line = MarkupLine(kItemRewriteFailed, plan.pageUrl, plan.shown);
        RunLog.FailCount += 1;
        break;
      case Course::Write:
        if (written[plan.write]) {
          RunLog.Line = MarkupLine(kItemStored, plan.pageUrl, plan.shown);
          RunLog.OkCount += 1;
        } else {
          RunLog.Line = MarkupLine(kItemStoreFailed, plan.pageUrl, plan.shown);
          RunLog.FailCount += 1;
          failed = true;
        }
        break;
      default:
        RunLog.FailCount += 1;
        RunLog.Line = group[i].Item.Line;
        break;
    }
    Emit();
  }
  if (failed) StopIfDatabaseLost();
}

void CKite::OnContentStepFinished() {
  if (!IsRunning.load() || databaseLost_.load()) return;
  // Every finished item is written and reported before the step ends.
  AdoThread.FinishItems();
  if (!IsRunning.load() || databaseLost_.load()) return;
  DropConnections();
  ConnectLogForwarding();
  AdoThread.IsRunning = 0;  // a feed still going has nobody to feed
  AdoThread.CloseResult();
  if (auto share = Share()) share->ReleaseAllClaims();
  {
    Locked hold(*this);
    RunLog.StatusText = u"完成采集内容";
    RunLog.Line =
        MarkupLine(Message(u"LogDownloadContentResult"), RunLog.DoneCount, RunLog.FailCount);
    Emit();
  }
  stepCode_ = StepPublish;
  NextStep();
}

// ---- keyword jobs ----

void CKite::StartKeywordStep() {
  const uint64_t serial = ++stepSerial_;
  {
    Locked hold(*this);
    RunLog.StatusText = kKeywordStepStatus;
  }
  long unused = 0;
  if (!OpenStepResult(StepGatherUrl, unused)) return;
  KeywordStep.Report = [this, serial](const std::u16string& line, const CKeywordStep::Counts& c) {
    OnKeywordReport(serial, line, c);
  };
  KeywordStep.Finished = [this, serial] { OnKeywordStepFinished(serial); };
  const int total = KeywordStep.Start(rule_, true, RunSettings()->EffectiveUserAgent());
  Locked hold(*this);
  if (stepSerial_.load() == serial) RunLog.TotalCount = total;
}

void CKite::OnKeywordReport(uint64_t serial, const std::u16string& line,
                            const CKeywordStep::Counts& counts) {
  Locked hold(*this);
  if (!IsRunning.load() || stepSerial_.load() != serial) return;
  RunLog.TotalCount = counts.TotalCount;
  RunLog.OkCount = counts.OkCount;
  RunLog.DoneCount = counts.DoneCount;
  RunLog.FailCount = counts.FailCount;
  RunLog.Line = TextLine(line);
  Emit();
}

void CKite::OnKeywordStepFinished(uint64_t serial) {
  if (!IsRunning.load() || stepSerial_.load() != serial) return;
  DropConnections();
  ConnectLogForwarding();
  AdoThread.CloseResult();
  stepCode_ = StepKeywordContent;
  NextStep();
}

void CKite::StartKeywordContentStep() {
  const uint64_t serial = ++stepSerial_;
  {
    std::lock_guard order(itemOrderLock_);
    itemsCounted_ = 0;
  }
  {
    Locked hold(*this);
    EndStepCounts();
    RunLog.StatusText = u"运行中-采集内容";
    RunLog.Line = TextLine(u"当前进入采集内容步骤,正在采集自动匹配的内容...");
    Emit();
  }
  ConnectContentWorker();
  long unused = 0;
  if (!OpenStepResult(StepKeywordContent, unused)) return;
  ContentThread.StartContent(rule_->ContentRex, rule_->GatherInterval, rule_->JobId,
                             rule_->DbSettings, RunSettings()->EffectiveUserAgent());
  if (stepSerial_.load() != serial || stepCode_ != StepKeywordContent || !IsRunning.load())
    return;
  AdoThread.StartFeeding(StepKeywordContent);
}

// ---- publish step ----

void CKite::StartPublishStep() {
  const uint64_t serial = ++stepSerial_;
  {
    Locked hold(*this);
    EndStepCounts();
    RunLog.StatusText = u"运行中-发布内容";
  }
  if (!publish_) {
    {
      Locked hold(*this);
      RunLog.Line = MarkupLine(u"<font color=\"red\">发布内容--此版本没有发布模块，跳过发布步骤</font>");
      Emit();
    }
    stepCode_ = StepGatherUrl;
    FinishJob();
    return;
  }
  const std::shared_ptr<CJobShare> share = Share();
  if (share) {
    share->BeginStep(StepPublish);
    if (share->Shared()) AdoThread.OnClaimed.Connect(this, &CKite::OnRowsClaimed);
  }
  AdoThread.OnFeedFinished.Connect(publish_.get(), &CPublishStep::InputFinished);
  AdoThread.OnPublishData.Connect(publish_.get(), &CPublishStep::PushItem);
  publish_->OnStepDone.Connect(this, &CKite::OnPublishStepFinished);
  publish_->OnPublished.Connect(this, &CKite::OnPublishItem);
  if (ContentDatabase* db = AdoThread.Database()) publish_->BeforeSelect(*db, *rule_);
  long count = 0;
  if (!OpenStepResult(StepPublish, count)) return;
  {
    Locked hold(*this);
    RunLog.TotalCount = share && share->Shared() ? 0 : static_cast<int>(count);
    RunLog.Line = TextLine(Format(u"当前进入发布内容步骤,找到要发布的内容%d条...", count));
    Emit();
  }
  std::u16string message;
  if (!publish_->Start(rule_, rule_->DbSettings, RunSettings(), message)) {
    if (!message.empty()) {
      Locked hold(*this);
      RunLog.Line = MarkupLine(kRed, message);
      Emit();
    }
    // Ends the step unless the worker's completion has done so already.
    if (stepSerial_.load() == serial && stepCode_ == StepPublish) OnPublishStepFinished();
    return;
  }
  if (stepSerial_.load() != serial || stepCode_ != StepPublish || !IsRunning.load()) return;
  AdoThread.StartFeeding(StepPublish);
}

void CKite::OnPublishItem(ToData& item) {
  Locked hold(*this);
  if (!IsRunning.load() || !publish_ || databaseLost_.load()) return;
  const int failedBefore = RunLog.FailCount;
  publish_->Record(item, AdoThread.Database(), RunLog);
  Emit();
  // What was delivered stays in the publish journal: the next run sets its flag.
  if (RunLog.FailCount != failedBefore) StopIfDatabaseLost();
}

void CKite::OnPublishStepFinished() {
  if (!IsRunning.load() || databaseLost_.load()) return;
  ++stepSerial_;
  DropConnections();
  ConnectLogForwarding();
  AdoThread.IsRunning = 0;
  AdoThread.CloseResult();
  if (auto share = Share()) share->ReleaseAllClaims();
  {
    Locked hold(*this);
    RunLog.StatusText = u"任务结束";
    RunLog.Line =
        MarkupLine(u"<font color=\"black\">内容发布完成,总共采集到内容条数为%d个,失败内容%d个</font>",
                   RunLog.DoneCount, RunLog.FailCount);
    Emit();
  }
  stepCode_ = StepGatherUrl;
  FinishJob();
}

// ---- pause, resume, stop ----

void CKite::PauseJob() {
  {
    // Taken before the workers park (one parked at a gate may hold the lock); letting go of
    // it reports the paused state.
    Locked hold(*this);
    IsPaused = 1;
  }
  AdoThread.SuspendAll();
  ListUrlThread.SuspendAll();
  ContentThread.SuspendAll();
  KeywordStep.Worker.SuspendAll();
  if (publish_) publish_->Pool().SuspendAll();
  OnStateChanged.Emit();
}

void CKite::ResumeJob() {
  IsPaused = 0;
  AdoThread.ResumeAll();
  ListUrlThread.ResumeAll();
  ContentThread.ResumeAll();
  KeywordStep.Worker.ResumeAll();
  if (publish_) publish_->Pool().ResumeAll();
  // Only now: a worker parked at a gate may hold the lock until it goes on. Letting go of it
  // reports the state.
  { Locked hold(*this); }
  OnStateChanged.Emit();
}

void CKite::StopJob() {
  DropConnections();
  IsPaused = 0;
  AdoThread.IsRunning = 0;
  AdoThread.StopItems();
  ListUrlThread.IsRunning = 0;
  ContentThread.IsRunning = 0;
  KeywordStep.Stop();
  if (publish_) publish_->Stop();
  IsRunning = 0;
  ++stepSerial_;
  // Parked workers must pass the gate to see the cleared flags and end.
  AdoThread.ResumeAll();
  ListUrlThread.ResumeAll();
  ContentThread.ResumeAll();
  KeywordStep.Worker.ResumeAll();
  if (publish_) publish_->Pool().ResumeAll();
  AdoThread.CloseResult();
  ReleaseLease();
  {
    Locked hold(*this);
    stopped_ = true;
  }
  OnStateChanged.Emit();
}

}  // namespace rz
