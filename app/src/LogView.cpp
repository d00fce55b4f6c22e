#include "app/LogView.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "collect/RunHistory.h"
#include "foundation/Text.h"
#include "net/Http.h"
#include "platform/UiLoop.h"
#include "store/Settings.h"

namespace rz {

using pcutil::Format;
using pcutil::ReplaceAll;

// Runners and their links are never destroyed (not even at exit, where a runner's
// destructor would wait for workers that may still be reporting).
std::vector<std::shared_ptr<CKite>>& RunnerList() {
  static auto* list = new std::vector<std::shared_ptr<CKite>>;
  return *list;
}

std::function<std::shared_ptr<CKite>()>& RunnerMaker() {
  static std::function<std::shared_ptr<CKite>()> maker = [] { return std::make_shared<CKite>(); };
  return maker;
}

namespace {
// The job each listed runner was last started with (runners do not expose it).
std::map<const CKite*, JobRulePtr>& RunnerJobs() {
  static auto* jobs = new std::map<const CKite*, JobRulePtr>;
  return *jobs;
}
// Each runner's recorder of its runs' logs; made with the runner's first page and kept as
// long as runners are.
CRunRecorder& RecorderOf(const std::shared_ptr<CKite>& runner) {
  static auto* recorders = new std::map<const CKite*, std::shared_ptr<CRunRecorder>>;
  auto& slot = (*recorders)[runner.get()];
  if (!slot) {
    slot = std::make_shared<CRunRecorder>();
    slot->Attach(*runner);
  }
  return *slot;
}
}  // namespace

// The connection between a runner's signals and one page. The runner's threads call it, so
// it is never destroyed: a page that goes away only disconnects it and forgets itself, and
// a call already under way finds no page on the UI thread.
//
// A report is posted to the UI loop as a copy and the worker goes on at once: a worker never
// waits for the UI, so a UI handler that stops or starts the run can never wait for a worker
// that waits for the UI.
class CRunLink : public pcutil::SignalReceiver {
 public:
  CRunLink(CUiLoop& loop, CLogView* view) : loop_(loop), view_(view) {}
  void Forget() {
    DisconnectAll();
    view_ = nullptr;
  }
  void Log(const LogData& record) {
    loop_.Post([this, copy = record] {
      if (view_) view_->OnWindowMessage(kMsgLogReport, reinterpret_cast<long long>(&copy));
    });
  }
  void StateChanged() {
    loop_.Post([this] {
      if (view_) view_->OnWindowMessage(kMsgSelectJob, 0);
    });
  }
  void Finished() {
    loop_.Post([this] {
      if (view_) view_->OnRunFinished();
    });
  }

 private:
  CUiLoop& loop_;
  CLogView* view_;  // UI thread only
};

namespace {
std::vector<std::shared_ptr<CRunLink>>& Links() {
  static auto* links = new std::vector<std::shared_ptr<CRunLink>>;
  return *links;
}
}  // namespace

void DisconnectRunPages() {
  for (const auto& link : Links()) link->Forget();
}

CLogView::CLogView(CPageHost& host, CChidFrame& frame, JobRulePtr job,
                   std::function<void(const JobRulePtr&)> selectInTree)
    : CRizedeHtmlCtrl(host), Job(std::move(job)), frame_(frame),
      selectInTree_(std::move(selectInTree)) {}

CLogView::~CLogView() {
  if (link_) link_->Forget();
}

void CLogView::SetTitle(const char16_t* format) {
  frame_.SetPageTitle(this, Format(format, Job ? Job->JobName : std::u16string()));
}

void CLogView::OnInitialUpdate() {
  auto& list = RunnerList();
  for (const auto& runner : list) {
    auto it = RunnerJobs().find(runner.get());
    if (it != RunnerJobs().end() && it->second == Job) {
      Runner = runner;
      break;
    }
  }
  if (!Runner) {
    Runner = RunnerMaker()();
    list.push_back(Runner);
  }
  link_ = std::make_shared<CRunLink>(Host().Loop(), this);
  Links().push_back(link_);
  Runner->OnLog.Connect(link_.get(), &CRunLink::Log);
  Runner->OnStateChanged.Connect(link_.get(), &CRunLink::StateChanged);
  Runner->OnFinished.Connect(link_.get(), &CRunLink::Finished);
  NavigatePage(u"LogView.html");
  // Without a browser the page never loads; the run does not wait for one. Its lines are
  // kept for the page and shown when a browser loads it.
  if (!Host().HasShell()) OnDocumentComplete(u"");
}

void CLogView::OnBeforeNavigate(const std::u16string&) { document_ = false; }

bool CLogView::IsStarting() const {
  // Without a browser a run starts at once (and one that lost its browser while loading
  // waits for the next): neither holds a place.
  return Job && !document_ && Host().HasShell();
}

void CLogView::OnDocumentComplete(const std::u16string&) {
  if (document_) return;  // already started for this load (before a browser was there)
  document_ = true;
  SetTitle(u"[运行中]%s");
  if (Runner && Job) {
    RunnerJobs()[Runner.get()] = Job;
    if (!Runner->IsRunning.load()) RecorderOf(Runner).Begin(Job->JobId, Job->JobName);
    Runner->StartJob(Job);
  }
}

Json LogLineRecord(const pcutil::LogLine& line,
                   const std::function<std::u16string(const std::u16string&)>& link) {
  Json parts = Json::array();
  for (const auto& p : line.Parts) {
    if (p.Break) {
      parts.push_back({{"br", true}});
      continue;
    }
    Json part = {{"text", pcutil::Utf16ToUtf8(p.Text)}};
    if (!p.Color.empty()) part["color"] = pcutil::Utf16ToUtf8(p.Color);
    if (p.Strong) part["strong"] = true;
    const std::u16string address = link ? link(p.Link) : p.Link;
    if (!address.empty()) part["link"] = pcutil::Utf16ToUtf8(address);
    parts.push_back(std::move(part));
  }
  return {{"parts", std::move(parts)}};
}

// The publish step links a web result's detail file (a target's answer inside our report)
// as a file:/// address; the page gets a sandboxed preview address for it instead. Other
// addresses go as they are: the page makes links of http: and https: ones only.
std::u16string CLogView::LinkAddress(const std::u16string& address) {
  static const std::u16string kFile = u"file:///";
  if (address.rfind(kFile, 0) != 0) return address;
  const std::u16string path = u"/" + address.substr(kFile.size());
  const std::u16string folder = pcutil::ProgramPath(u"DB/");
  if (path.rfind(folder, 0) != 0 || path.find(u"/WebPostLog/") == std::u16string::npos ||
      path.find(u"/../") != std::u16string::npos)
    return {};
  return pcutil::Utf8ToUtf16(Host().Previews().AddFile(pcutil::ToFsPath(path)));
}

void CLogView::AppendLogLine(const pcutil::LogLine& line) {
  if (!document_) return;
  Invoke(u"add", Json::array({LogLineRecord(line, [this](const std::u16string& a) { return LinkAddress(a); }),
                              LineCounter}));
  ++LineCounter;
}

long CLogView::OnWindowMessage(int message, long long param) {
  switch (message) {
    case kMsgLogReport: {
      const auto& record = *reinterpret_cast<const LogData*>(param);
      if (!document_) return 1;
      if (!record.Line.Empty()) AppendLogLine(record.Line);
      SetText(u"logcount", SummaryLine(record));
      UpdateProgress(record);
      return 1;
    }
    case kMsgSelectJob:
      // A run that starts, pauses or ends in the background shows that on its row; only the
      // user moves the tree's selection.
      if (onRunState) onRunState(Job);
      return 1;
    case kMsgTabActivated:
      if (param == 1 && Runner && selectInTree_) selectInTree_(Job);
      return 1;
    case kMsgCloseRequest: {
      if (IsActive() || IsPaused()) {
        if (!confirmClose || !confirmClose()) return 0;
      }
      StopRun();
      frame_.ClosePage(this);
      return 1;
    }
    default:
      return 0;
  }
}

std::u16string ProgressText(int done, int total, double stepSeconds, int doneInStep, bool running) {
  if (total <= 0) return {};
  done = std::clamp(done, 0, total);
  std::u16string text = Format(u"%d%%", done * 100 / total);
  if (!running || done >= total || doneInStep <= 0 || stepSeconds <= 0) return text;
  const long left = std::lround(stepSeconds * (total - done) / doneInStep);
  if (left >= 3600)
    text += Format(u" 剩余约%d小时%d分", static_cast<int>(left / 3600), static_cast<int>(left % 3600 / 60));
  else if (left >= 60)
    text += Format(u" 剩余约%d分%d秒", static_cast<int>(left / 60), static_cast<int>(left % 60));
  else
    text += Format(u" 剩余约%d秒", static_cast<int>(std::max(1L, left)));
  return text;
}

void CLogView::UpdateProgress(const LogData& r) {
  const auto now = std::chrono::steady_clock::now();
  // A new step (another total, or the count starting again) starts the estimate afresh.
  if (r.TotalCount != stepTotal_ || r.DoneCount < lastDone_) {
    stepStart_ = now;
    stepTotal_ = r.TotalCount;
    stepDoneAtStart_ = r.DoneCount;
  }
  lastDone_ = r.DoneCount;
  const bool running = r.RunState.empty() && r.StatusText.rfind(u"运行中", 0) == 0;
  const double seconds = std::chrono::duration<double>(now - stepStart_).count();
  const int total = std::max(0, r.TotalCount);
  SetAttribute(u"progress", u"max", Format(u"%d", std::max(1, total)));
  SetAttribute(u"progress", u"value", Format(u"%d", std::clamp(r.DoneCount, 0, std::max(1, total))));
  SetText(u"eta", ProgressText(r.DoneCount, total, seconds, r.DoneCount - stepDoneAtStart_, running));
}

void CLogView::OnRunFinished() {
  SetTitle(u"[停止]%s");
  if (GlobalSettings().CloseLogView == 1) OnWindowMessage(kMsgCloseRequest, 0);
}

void CLogView::RestartRun(const JobRulePtr& job) {
  Job = job;
  LineCounter = 1;
  stepTotal_ = -1;
  lastDone_ = 0;
  NavigatePage(u"LogView.html");
  if (!Host().HasShell()) OnDocumentComplete(u"");
}

void CLogView::UserLine(const std::u16string& text) {
  const pcutil::LogLine line = pcutil::TextLine(text);
  AppendLogLine(line);
  if (Runner) RecorderOf(Runner).Note(line);
}

void CLogView::PauseRun() {
  if (Runner) Runner->PauseJob();
  UserLine(u"当前任务被用户暂停,任务进入等待状态。。。");
  SetTitle(u"[暂停]%s");
}

void CLogView::ResumeRun() {
  UserLine(u"当前任务被用户恢复");
  SetTitle(u"[运行中]%s");
  if (Runner) Runner->ResumeJob();
}

void CLogView::StopRun() {
  UserLine(u"当前任务被用户停止");
  SetTitle(u"[停止]%s");
  if (Runner) Runner->StopJob();
}

// ---------------------------------------------------------------- past runs

namespace {
Json RunJson(const RunSummary& r) {
  auto u8 = [](const std::u16string& t) { return pcutil::Utf16ToUtf8(t); };
  return {{"id", u8(r.Id)},       {"name", u8(r.JobName)}, {"start", u8(r.Started)}, {"end", u8(r.Ended)},
          {"state", u8(r.State)}, {"ok", r.Ok},            {"fail", r.Failed},       {"repeat", r.Repeated},
          {"lines", r.Lines},     {"dropped", r.Dropped}};
}
}  // namespace

std::vector<EventEntry> CLogView::EventTable() {
  return {
      {kEventById, kEvClick, u"ShowHistory",
       [this](const CElement&) {
         ShowHistory();
         return 1;
       }},
      {kEventByTag, kEvClick, u"li",
       [this](const CElement& e) {
         if (e.id.rfind(u"run-", 0) == 0) ShowPastRun(e.id.substr(4));
         return 1;
       }},
  };
}

void CLogView::ShowHistory() {
  if (!Job) return;
  Json runs = Json::array();
  for (const auto& r : ListRuns(Job->JobId)) runs.push_back(RunJson(r));
  Invoke(u"ShowRuns", Json::array({runs}));
}

void CLogView::ShowPastRun(const std::u16string& runId) {
  if (!Job) return;
  RunSummary summary;
  std::vector<pcutil::LogLine> lines;
  // Only a run of this job's history: the id is looked up, never used as a path of its own.
  const auto runs = ListRuns(Job->JobId);
  if (std::none_of(runs.begin(), runs.end(), [&](const RunSummary& r) { return r.Id == runId; })) return;
  if (!ReadRun(Job->JobId, runId, summary, lines)) return;
  Invoke(u"ShowRun", Json::array({RunJson(summary)}));
  // In parts, so that no message of the bridge grows with the run.
  constexpr size_t kPart = 400;
  for (size_t at = 0; at < lines.size(); at += kPart) {
    Json part = Json::array();
    for (size_t i = at; i < std::min(lines.size(), at + kPart); ++i)
      part.push_back(LogLineRecord(lines[i], [this](const std::u16string& a) { return LinkAddress(a); }));
    Invoke(u"addRunLines", Json::array({part}));
  }
}

// ---------------------------------------------------------------- options page

FormTable<OptionTexts> OptionForm() {
  return {
      MemberText(u"maxRepeatCount", &OptionTexts::MaxRepeatCount),
      MemberText(u"userAgent", &OptionTexts::UserAgent),
      MemberText(u"maxJobCount", &OptionTexts::MaxJobCount),
      MemberNumber(u"origType", FormKind::Radio, &OptionTexts::OrigType),
      MemberNumber(u"closelogview", FormKind::Box, &OptionTexts::CloseLogView),
  };
}

OptionTexts OptionTextsOf(const AppSettings& s) {
  OptionTexts t;
  t.MaxRepeatCount = Format(u"%d", s.MaxRepeatCount);
  t.UserAgent = s.UserAgent.empty() ? std::u16string(kDefaultUserAgent) : s.UserAgent;
  t.MaxJobCount = Format(u"%d", s.MaxJobCount);
  t.OrigType = s.OrigType;
  t.CloseLogView = s.CloseLogView ? 1 : 0;
  return t;
}

void COptionView::OnInitialUpdate() { NavigatePage(u"OptionView.html"); }

void COptionView::OnDocumentComplete(const std::u16string&) {
  OptionTexts texts = OptionTextsOf(GlobalSettings());
  rz::LoadForm(*this, u"options", OptionForm(), texts);
}

// A line beside the buttons; empty clears it.
void COptionView::Note(const std::u16string& text) {
  Invoke(u"ShowNote", Json::array({pcutil::Utf16ToUtf8(text)}));
}

bool COptionView::Read(OptionTexts& texts) {
  FormReadError error;
  if (!rz::ReadForm(*this, OptionForm(), texts, error)) {
    ShowFieldErrors({error.fields.begin(), error.fields.end()});
    Note(error.message);
    return false;
  }
  return true;
}

bool COptionView::Save() {
  // The stored choice of a radio group with none checked stays.
  OptionTexts texts;
  texts.OrigType = -1;
  if (!Read(texts)) return false;
  // Checked and written on a copy: the program's settings change only once the file holds
  // every new value.
  AppSettings s = GlobalSettings();
  const std::vector<OptionProblem> problems = ApplyOptionTexts(texts, s);
  std::vector<std::pair<std::u16string, std::u16string>> errors;
  for (const auto& p : problems) errors.emplace_back(p.Field, p.Message);
  // Refused values are shown at their fields and nothing is saved; a save clears the marks.
  ShowFieldErrors(errors);
  Note(errors.empty() ? u"" : u"有些选项的值不对，请按提示修改后再保存。");
  if (!errors.empty()) return false;
  if (!SaveSettings(s)) {
    Note(u"选项没有保存：设置文件无法写入。");
    return false;
  }
  GlobalSettings() = s;
  pcutil::SetGlobalUserAgent(s.EffectiveUserAgent());
  Invoke(u"ShowSaveTip");
  return true;
}

std::vector<EventEntry> COptionView::EventTable() {
  return {
      {kEventById, kEvClick, u"Save",
       [this](const CElement&) {
         Save();
         return 1;
       }},
      {kEventById, kEvClick, u"Cancel",
       [this](const CElement&) {
         const int id = PageId();
         CPageHost& host = Host();
         host.Loop().Post([&host, id] {
           if (auto* page = host.FindPage(id)) page->OnWindowMessage(kMsgCloseRequest, 0);
         });
         return 1;
       }},
      {kEventById, kEvClick, u"GetLocalAgent",
       [this](const CElement&) {
         OptionTexts texts = OptionTextsOf(GlobalSettings());
         if (!Read(texts)) return 1;
         texts.UserAgent = kDefaultUserAgent;
         rz::LoadForm(*this, u"options", OptionForm(), texts);
         return 1;
       }},
  };
}

void COptionView::OnCloseRequest() { frame_.CloseCurrentPage(); }

}  // namespace rz
