/*
 * Runs a worker pool that takes collected items from a queue and delivers each one to every
 * configured destination: web POST modules, one local file, and databases. Start opens the content
 * database, replays the delivery journal left by a killed run, builds the destination list and
 * starts the workers. AddItem feeds the queue, and InputFinished or Stop ends it. Each delivery is
 * journaled, and reported to share_ when present, so that an item that was or may have been
 * delivered is not sent again. Results go out through OnResult, and RecordPublishResult turns one
 * into tally counts and a log line.
 */
#include "publish/PublishThread.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "foundation/DiagLog.h"
#include "foundation/Pause.h"
#include "foundation/Text.h"
#include "publish/Destinations.h"
#include "publish/Journal.h"
#include "publish/Template.h"
#include "store/Settings.h"
#include "xml/XmlFile.h"
#ifdef RZ_HAVE_REWRITE
#include "rewrite/Rewrite.h"
#endif

namespace rz {

using pcutil::Format;

namespace fs = std::filesystem;

// Spaces are ignored, any other non-digit makes that number 0, and values are capped at 100000000.
// "5" gives 5 and "abc" gives 0.
int PublishCountFromText(const std::u16string& text) {
  const size_t dash = text.find(u'-');
  auto number = [](const std::u16string& t) {
    long v = 0;
    for (char16_t c : t) {
      if (c == u' ') continue;
      if (c < u'0' || c > u'9') return 0L;
      v = v * 10 + (c - u'0');
      if (v > 100000000) return 100000000L;
    }
    return v;
  };
  if (dash == std::u16string::npos) return static_cast<int>(number(text));
  const long lo = number(text.substr(0, dash)), hi = number(text.substr(dash + 1));
  // "3-7" gives 3 plus PublishRandomBelow(4).
  if (lo < hi) return static_cast<int>(lo + static_cast<long>(PublishRandomBelow(hi - lo)));
  // A reversed range such as "7-3" uses PublishRandomBelow(7); an equal pair such as "5-5" gives
  // 0.
  if (hi < lo) return static_cast<int>(PublishRandomBelow(static_cast<size_t>(lo)));
  return 0;
}

std::u16string CutForLog(const std::u16string& text) {
  // Longer text is cut to 200 UTF-16 units plus an ellipsis.
  if (text.size() <= 200) return text;
  size_t n = 200;
  // Never leave half a surrogate pair behind.
  if (text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return text.substr(0, n) + u"……";
}

void SetResultLine(ToData& item, pcutil::LogLine line) {
  // Text keeps the plain form, so RecordPublishResult can tell whether Line still matches Text.
  item.Text = line.Plain();
  item.Line = std::move(line);
}

namespace {

std::u16string JobDataFolder(const std::u16string& jobId) {
  return pcutil::ProgramPath(u"DB/" + jobId);
}

// "file:///" + the path without its leading slash.
std::u16string FileLink(const std::u16string& path) {
  // Backslashes become slashes before the leading slashes are stripped.
  std::u16string p = pcutil::ReplaceAll(path, u"\\", u"/");
  while (!p.empty() && p[0] == u'/') p.erase(0, 1);
  return p;
}

// Only a non-empty all-digit ID is journaled (see PublishItem).
bool IsDigits(const std::u16string& s) {
  if (s.empty()) return false;
  for (char16_t c : s)
    if (c < u'0' || c > u'9') return false;
  return true;
}

std::u16string FieldOf(const ToData& item, const char16_t* name) {
  auto it = item.Fields.find(name);
  return it == item.Fields.end() ? u"" : it->second;
}

}  // namespace

// The counter keeps two logs written in the same second apart. Returns an empty path when writing
// fails.
std::u16string WriteWebPostLog(const std::u16string& jobId, const std::u16string& html) {
  static std::atomic<int> counter{0};
  const std::u16string folder = JobDataFolder(jobId) + u"/WebPostLog";
  std::error_code ec;
  fs::create_directories(pcutil::ToFsPath(folder), ec);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const std::u16string path =
      folder + u"/" +
      Format(u"%d-%02d-%02d-%02d-%02d-%02d-%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, ++counter) +
      u".html";
  if (!pcutil::WriteTextFile(path, html, pcutil::TextModeUtf8)) return u"";
  return path;
}

// Returns false for a plain message, which only sets log.Line and is not counted. Every other code
// counts as processed and updates the log's cumulative counters.
bool RecordPublishResult(ToData& item, ContentDatabase* db, const std::u16string& jobId,
                         PublishTally& tally, LogData& log) {
  item.Text = pcutil::ReplaceAll(item.Text, kTestMarkerLabel, u"");
  for (auto& part : item.Line.Parts) part.Text = pcutil::ReplaceAll(part.Text, kTestMarkerLabel, u"");
  // The destination's own line (when it still goes with the message), or the message as text.
  const pcutil::LogLine own =
      !item.Line.Empty() && item.Line.Plain() == item.Text ? item.Line : pcutil::TextLine(item.Text);
  const int code = item.ResultCode;
  if (code == kPublishMessage) {
    log.Line = own;
    return false;
  }
  ++tally.Processed;
  auto detailLine = [&](const char16_t* format) {
    const std::u16string path = WriteWebPostLog(jobId, item.Text);
    return pcutil::MarkupLine(format, FileLink(path));
  };
  pcutil::LogLine line;
  // An unknown outcome always counts as failed, even when the published flag gets set.
  if (code == kPublishAnswerLost) {
    // Whether it arrived is unknown: the flag is set so that it is never sent twice, and the
    // line says the item needs checking.
    ++tally.Failed;
    const std::u16string id = FieldOf(item, u"ID");
    if (!(db && db->MarkPublished(id))) {
      const std::u16string url = FieldOf(item, u"PageUrl");
      line = pcutil::MarkupLine(
          u"<font color=\"red\">发布内容--发布内容错误,错误位置：插入数据库出错<a href=\"%s\" "
          u"target=\"_blank\">%s</a></font>",
          url, CutForLog(url));
    } else {
      line = own;
    }
  } else if (code == kPublishWebOk || code == kPublishFileSaved || code == kPublishDbDone) {
    const std::u16string id = FieldOf(item, u"ID");
    if (db && db->MarkPublished(id)) {
      ++tally.Published;
      if (code == kPublishWebOk) {
        const std::u16string title = FieldOf(item, u"标题");
        const std::u16string url = FieldOf(item, u"PageUrl");
        line = !title.empty()
                   ? pcutil::MarkupLine(u"发布内容--成功发布内容：%s", CutForLog(title))
                   : pcutil::MarkupLine(u"发布内容--成功发布内容：<a href=\"%s\" target=\"_blank\">%s</a>",
                                        url, CutForLog(url));
      } else if (code == kPublishFileSaved) {
        line = pcutil::MarkupLine(u"发布内容--成功保存为本地文件：%s", CutForLog(item.Text));
      } else {
        line = pcutil::CutLine(own, 200);
      }
    } else {
      ++tally.Failed;
      const std::u16string url = FieldOf(item, u"PageUrl");
      line = pcutil::MarkupLine(
          u"<font color=\"red\">发布内容--发布内容错误,错误位置：插入数据库出错<a href=\"%s\" "
          u"target=\"_blank\">%s</a></font>",
          url, CutForLog(url));
    }
  } else {
    ++tally.Failed;
    switch (code) {
      case kPublishSaveFailed:
      case kPublishLoginFailed:
      case kPublishPostFailed:
      case kPublishRandFailed:
        // detailLine writes item.Text, the destination's detail, to a WebPostLog file and links
        // it.
        line = detailLine(
            u"<font color=\"red\">发布内容--发布内容失败：<a href=\"file:///%s\" "
            u"target=\"_blank\">查看详细日志</a></font>");
        break;
      case kPublishUnknown:
        line = detailLine(
            u"<font color=\"red\">发布内容--发布内容是否成功未知：<a href=\"file:///%s\" "
            u"target=\"_blank\">查看详细日志</a></font>");
        break;
      case kPublishDbFailed:
        line = pcutil::CutLine(own, 200);
        break;
      default:
        // The line stays empty here, but the item still counts as failed.
        break;  // no line of its own (13 among them)
    }
  }
  log.DoneCount = tally.Processed;
  log.OkCount = tally.Published;
  log.FailCount = tally.Failed;
  log.Line = line;
  return true;
}

// ---- runner ----

CPublishThread::CPublishThread() = default;

// Stop clears IsRunning and wakes waiting workers, so StopAndWait does not wait out a queue wait.
// Connections are closed only after the workers have gone.
CPublishThread::~CPublishThread() {
  Stop();
  StopAndWait();
  CloseConnections();
}

// An already open connection is kept. On failure the pointer is reset, so later code sees no
// database.
bool CPublishThread::OpenContentDb(const DbSettings& settings, const std::u16string& jobId) {
  std::lock_guard guard(contentDbLock_);
  if (contentDb_ && contentDb_->Connection.IsOpen()) return true;
  contentDb_ = std::make_unique<ContentDatabase>(settings, jobId);
  if (contentDb_->Open(false)) return true;
  pcutil::WriteDiagnosticLog(u"发布内容--打开内容数据库失败：" + contentDb_->LastError);
  contentDb_.reset();
  return false;
}

bool CPublishThread::Start(const JobRulePtr& job, const DbSettings& contentDb,
                           std::shared_ptr<const AppSettings> settings) {
  job_ = job;
  // Uses the caller's settings, or a snapshot of the global settings when none are given.
  settings_ = settings ? std::move(settings) : std::make_shared<const AppSettings>(GlobalSettings());
  StartMessage.clear();
  CloseConnections();  // what an earlier run left open
  // A failed open does not stop the run. With no database there is no journal replay, no upload
  // handling and no published flag.
  OpenContentDb(contentDb, job->JobId);
  {
    std::lock_guard guard(queueLock_);
    inputFinished_ = false;
    queue_.clear();
    skipIds_.clear();
    prior_.clear();
  }
  destinations_.clear();
  journal_ = std::make_unique<CDeliveryJournal>(job->JobId);
  if (contentDb_) {
    // Settles what a killed run left (before the CSV file is moved aside: a row cut off
    // there is taken back first).
    std::set<std::u16string> marked;
    std::lock_guard guard(contentDbLock_);
    // The replay returns what each item's destinations reached, plus the IDs it already marked
    // published; workers skip those IDs.
    PriorDeliveries prior = ReplayPublishJournal(*contentDb_, job->JobId, &marked);
    std::lock_guard queue(queueLock_);
    prior_ = std::move(prior);
    skipIds_ = std::move(marked);
  }

  if (job->EnableWebPublish) {
    for (const PublishTarget& t : job->WebPublish) {
      // Only POST web targets are used, and a module that fails to load drops its target without a
      // message.
      if (t.ModuleType != u"POST") continue;
      if (PublishModulePtr m = LoadModule(kModuleFolderPost, t.ModuleName))
        destinations_.push_back({t, m, nullptr, u""});
    }
  }
  if (job->EnableLocalFile) {
    destinations_.push_back({job->LocalFilePublish, std::make_shared<PublishModule>(), nullptr, u""});
    // Every run starts a new file; the rows of earlier runs stay in theirs.
    if (job->LocalFilePublish.ModuleName == u"csv") SetAsideCsvFile(CsvFilePath(*job));
  }
  if (job->EnableDB) {
    for (const PublishTarget& t : job->DBPublish) {
      PublishModulePtr m = LoadModule(kModuleFolderDb, t.ModuleName);
      if (!m) continue;
      PublishDestination d{t, m, nullptr, u""};
      // Only these three types get a connection. Others are still added, carrying ConnectionError.
      if (t.ModuleType == u"ACCESS" || t.ModuleType == u"MySql" || t.ModuleType == u"SAMEDB") {
        const DbSettings s = TargetDbSettings(t, contentDb, job->JobId);
        auto c = std::make_shared<CAdo>();
        c->SetType(s.Type);
        c->SetStrictWrites(true);  // a value that does not fit fails instead of being cut
        if (c->Open(s)) {
          d.Connection = c;
          d.DeliveryMarks = PrepareDeliveryMarks(*c, job->JobId);
        } else
          d.ConnectionError = c->ErrorText();
      } else {
        d.ConnectionError =
            Format(u"不支持的数据库类型：%s（本程序没有该数据库的客户端）", t.ModuleType);
      }
      destinations_.push_back(std::move(d));
    }
  }

  // With no destination, the database is closed, OnAllDone fires at once, and StartMessage says
  // why.
  if (destinations_.empty()) {
    StartMessage = kNoPublishTargetMessage;
    {
      std::lock_guard guard(contentDbLock_);
      if (contentDb_) contentDb_->Close();
      contentDb_.reset();
    }
    OnAllDone.Emit();
    return false;
  }
  lookUpOthers_ = true;
  bool others = true;
  // Other collectors are looked up unless an unshared share_ reports that none are recorded; if
  // that check fails, the lookup stays on.
  if (share_ && !share_->Shared() && share_->OthersRecorded(others)) lookUpOthers_ = others;
  const uint32_t count = static_cast<uint32_t>(std::max(1, job->PublishThreadCount));
  // Set before the pool starts, so the last worker's decrement reaches zero exactly once.
  activeWorkers_ = static_cast<int>(count);
  return StartPool(count, [this](uint32_t index) { Worker(index); });
}

void CPublishThread::AddItem(const ToData& item) {
  {
    std::lock_guard guard(queueLock_);
    queue_.push_back(item);
  }
  queueCv_.notify_one();
}

void CPublishThread::InputFinished() {
  {
    std::lock_guard guard(queueLock_);
    inputFinished_ = true;
  }
  // Every waiting worker is woken, so each exits once the queue is empty.
  queueCv_.notify_all();
}

void CPublishThread::Stop() {
  IsRunning = 0;
  queueCv_.notify_all();
}

size_t CPublishThread::QueuedCount() {
  std::lock_guard guard(queueLock_);
  return queue_.size();
}

bool CPublishThread::TakeItem(ToData& item) {
  std::unique_lock lock(queueLock_);
  for (;;) {
    // A stop takes priority over queued items; after InputFinished, the items still queued are
    // handed out first.
    if (!IsRunning) return false;
    if (!queue_.empty()) {
      item = std::move(queue_.front());
      queue_.pop_front();
      return true;
    }
    if (inputFinished_) return false;
    // A stop that only clears IsRunning is seen within the timeout.
    queueCv_.wait_for(lock, std::chrono::milliseconds(200));
  }
}

PublishDestination* CPublishThread::FindDestination(const PublishTarget& target) {
  // Returns the first destination whose target compares equal, or null.
  for (auto& d : destinations_)
    if (d.Target == target) return &d;
  return nullptr;
}

// A name for a destination in log lines.
static std::u16string DestinationName(const PublishTarget& t) {
  if (t.ModuleType == u"LocalFile") return t.LocalPath.empty() ? t.ModuleName : t.LocalPath;
  if (t.ModuleType == u"POST") return !t.Name.empty() ? t.Name : t.PostHost;
  return t.ModuleName + u" " + t.SqlDb;
}

void CPublishThread::Worker(uint32_t index) {
  (void)index;
  ToData item;
  while (IsRunning && TakeItem(item)) {
    const std::u16string id = FieldOf(item, u"ID");
    bool delivered = true;
    if (!skipIds_.count(id)) {  // else delivered by an earlier run; marked at start
      delivered = PublishItem(item);
      // The publish interval is waited only after a real attempt, not for skipped IDs.
      pcutil::PauseMs(job_->PublishInterval);
    }
    // A shared run's item goes back: published, or left to the others.
    if (share_ && share_->Shared()) share_->Finished({id}, {delivered});
  }
  // The last worker to leave closes all connections.
  if (--activeWorkers_ == 0) CloseConnections();
}

bool CPublishThread::PublishItem(ToData& item) {
  const std::u16string id = FieldOf(item, u"ID");
  std::map<std::u16string, Delivery> prior;
  {
    std::lock_guard guard(queueLock_);
    // A copy is taken under the queue lock, because Start writes prior_ under that lock.
    if (auto it = prior_.find(id); it != prior_.end()) prior = it->second;
  }
  const std::u16string url = FieldOf(item, u"PageUrl");
  std::vector<ToData> results;
  // What other collectors of the job began with this item: a delivery that ended is not made
  // again; one they began and did not see end may have arrived and is never made again.
  if (share_ && lookUpOthers_) {
    std::map<std::u16string, char16_t> others;
    // If the shared record cannot be read, the item fails without trying any destination, and the
    // result is emitted at once.
    if (!share_->Deliveries(id, others)) {
      ToData failed = item;
      failed.ResultCode = kPublishSaveFailed;
      SetResultLine(failed, pcutil::MarkupLine(kShareUnavailableLine, url, CutForLog(url)));
      OnResult.Emit(failed);
      return false;
    }
    // This program's own journal wins. Another collector's 'D' means done, and any other state
    // means unknown.
    for (const auto& [dest, state] : others)
      if (prior.find(dest) == prior.end())
        prior[dest] = state == u'D' ? Delivery::Done : Delivery::Unknown;
  }
  CDeliveryJournal* journal = IsDigits(id) ? journal_.get() : nullptr;
  bool delivered = false, booked = false;
  for (const PublishDestination& d : destinations_) {
    DeliveryStep step;
    step.Journal = journal;
    step.Id = id;
    step.Dest = DestinationKey(d.Target);
    if (auto p = prior.find(step.Dest); p != prior.end()) step.Prior = p->second;
    const std::u16string name = CutForLog(DestinationName(d.Target));
    // Done counts as delivered, but only as a message, so RecordPublishResult does not count it
    // again.
    if (step.Prior == Delivery::Done) {
      // An earlier run delivered it here before it was killed.
      delivered = true;
      ToData note = item;
      note.ResultCode = kPublishMessage;
      SetResultLine(note, pcutil::MarkupLine(kDeliveredBeforeLine, name, url, CutForLog(url)));
      results.push_back(std::move(note));
      continue;
    }
    if (step.Prior == Delivery::Unknown) {
      // booked: the lost-answer result will set the published flag in RecordPublishResult.
      delivered = booked = true;
      ToData lost = item;
      lost.ResultCode = kPublishAnswerLost;
      SetResultLine(lost, pcutil::MarkupLine(kCutOffLine, name, url, CutForLog(url)));
      results.push_back(std::move(lost));
      continue;
    }
    if (share_ && !share_->BeginDelivery(id, step.Dest)) {
      // Taken over by another collector (this one was too slow or lost the database), or
      // the record cannot be made: sent now, it could arrive twice.
      ToData failed = item;
      failed.ResultCode = kPublishSaveFailed;
      SetResultLine(failed, pcutil::MarkupLine(kShareUnavailableLine, url, CutForLog(url)));
      results.push_back(std::move(failed));
      // break also skips every later destination of this item.
      break;
    }
    std::vector<pcutil::LogLine> uploads;
    PublishToTarget(d.Target, item, *job_, d.Module.get(), &uploads, journal ? &step : nullptr);
    // The destination's message replaces the upload messages in the item: each upload gets
    // a line of its own, so a file that did not go up is seen.
    for (const auto& line : uploads) {
      ToData note = item;
      note.ResultCode = kPublishMessage;
      SetResultLine(note, line);
      results.push_back(std::move(note));
    }
    const int code = item.ResultCode;
    const bool ok = code == kPublishWebOk || code == kPublishFileSaved || code == kPublishDbDone;
    // Replaces the destination's own message with the standard lost-answer line.
    if (code == kPublishAnswerLost)
      SetResultLine(item, pcutil::MarkupLine(kAnswerLostLine, name, url, CutForLog(url)));
    if (journal) {
      if (ok) journal->Done(id, step.Dest);
      else if (code == kPublishAnswerLost) journal->Unknown(id, step.Dest);
      else if (!step.KeepOpen) journal->NotDone(id, step.Dest);
    }
    if (share_) {
      // A prepared transaction left open is settled by this program folder's next run: for
      // the others it stays begun.
      if (ok) share_->EndDelivery(id, step.Dest, u'D');
      else if (code == kPublishAnswerLost) share_->EndDelivery(id, step.Dest, u'U');
      else if (!step.KeepOpen) share_->EndDelivery(id, step.Dest, u'N');
    }
    // A success or a lost answer from this run is booked, since its result sets the published flag
    // when recorded.
    if (ok || code == kPublishAnswerLost) delivered = booked = true;
    results.push_back(item);
    pcutil::UnitPause();
  }
  if (delivered && journal) journal->Delivered(id);
  // Delivered only by an earlier run: no result of this one sets the flag.
  if (delivered && !booked) {
    std::lock_guard guard(contentDbLock_);
    if (contentDb_) contentDb_->MarkPublished(id);
  }
  pcutil::UnitPause();
  // No lock of ours is held while a result is reported.
  for (const ToData& r : results) OnResult.Emit(r);
  return delivered;
}

void CPublishThread::CloseConnections() {
  {
    // The content database is closed under its own lock; destination connections are closed under
    // publishLock_, the lock the CSV append also holds.
    std::lock_guard guard(contentDbLock_);
    if (contentDb_) contentDb_->Close();
    contentDb_.reset();
  }
  std::lock_guard guard(publishLock_);
  for (auto& d : destinations_)
    if (d.Connection) {
      d.Connection->Close();
      d.Connection.reset();
    }
}

int CPublishThread::PublishToTarget(const PublishTarget& target, ToData& item, const JobRule& job,
                                    const PublishModule* module,
                                    std::vector<pcutil::LogLine>* uploadLines,
                                    const DeliveryStep* step) {
  // Text and line are cleared so that upload messages and the destination's result start fresh.
  item.Text.clear();
  item.Line = {};
  // Uploads and address rewriting come first, so the published content points at the web copies.
  UploadOutcome uploads = UploadItemFiles(*this, job, item);
  if (uploadLines)
    uploadLines->insert(uploadLines->end(), uploads.Lines.begin(), uploads.Lines.end());
  if (!uploads.RecordsRead) {
    // Published now, the item would point at files on this machine.
    SetResultLine(item, pcutil::MarkupLine(
                            u"<font color=\"red\">发布内容--读取下载文件记录失败，暂不发布：%s</font>",
                            uploads.Error));
    item.ResultCode = kPublishSaveFailed;
    return item.ResultCode;
  }
  const std::shared_ptr<const AppSettings> settings =
      settings_ ? settings_ : std::make_shared<const AppSettings>(GlobalSettings());
  // OrigType 1 rewrites the labels first; a build without the rewrite pipeline always fails here.
  if (settings->OrigType == 1) {
#ifdef RZ_HAVE_REWRITE
    const bool ok = RewriteItemLabels(item, job.ContentRex.LabelRex);
#else
    const bool ok = false;  // built without the rewrite pipeline
#endif
    if (!ok) {
      item.Text = u"伪原创失败，请检查伪原创规则是否设置正确！";
      item.ResultCode = kPublishRewriteFailed;
      return item.ResultCode;
    }
  }
  static const PublishModule kEmpty;
  // A null module is replaced by an empty one, so the destination functions always get a
  // reference.
  const PublishModule& m = module ? *module : kEmpty;
  if (target.ModuleType == u"POST")
    item.ResultCode = PublishToWeb(m, item, target, settings.get(), [step] {
      // The web start is journaled only when there is a step, that is, only for journaled IDs.
      if (step) step->Started({u"web"});
    });
  else if (target.ModuleType == u"LocalFile")
    item.ResultCode = PublishToLocalFile(*this, item, target, job, step);
  else
    item.ResultCode = PublishToDatabase(*this, item, target, m, step);
  return item.ResultCode;
}

}  // namespace rz
