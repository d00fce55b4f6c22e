#include "collect/AdoThread.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "collect/KeyWordThread.h"
#include "foundation/Pause.h"
#include "foundation/Text.h"
#include "storage/Conversion.h"

namespace rz {

using pcutil::Format;

CAdoThread::~CAdoThread() {
  StopItems();
  StopAndWait();
}

void CAdoThread::EmitError(const std::u16string& text) {
  LogData record;
  record.Line = pcutil::TextLine(text, u"red");
  OnLog.Emit(record);
}

bool CAdoThread::OpenJob(const JobRulePtr& rule, const std::u16string& userAgent) {
  if (!rule) {
    EmitError(u"加载采集规则出错！");
    return false;
  }
  {
    std::lock_guard lock(resultLock_);
    resultOpen_ = false;
  }
  rule_ = rule;
  userAgent_ = userAgent;
  db_ = std::make_unique<ContentDatabase>(rule->DbSettings, rule->JobId);
  // A job whose tables were never made (a rule written by hand) gets them here, and a label
  // added since gets its column; both statements leave what exists alone.
  const std::vector<std::u16string> labels = LabelNames(*rule);
  if (!db_->Open(true, labels)) {
    std::u16string error = db_->LastError;
    if (error.empty()) error = db_->Connection.ErrorText();
    EmitError(error);
    return false;
  }
  for (const auto& label : labels) db_->AddColumn(label);
  return true;
}

void CAdoThread::CloseJob() {
  CloseResult();
  if (db_) db_->Close();
}

int PublishRowCount(const std::u16string& text) {
  std::vector<std::u16string> parts;
  pcutil::Split(text, u"-", parts, true);
  auto number = [](const std::u16string& s) {
    try {
      return std::stoi(pcutil::Utf16ToUtf8(s));
    } catch (...) {
      return 0;
    }
  };
  if (parts.size() == 2) return pcutil::RandomBetween(number(parts[0]), number(parts[1]));
  return number(text);
}

bool CAdoThread::OpenResult(int stepCode, long& count) {
  count = 0;
  if (!db_) return false;
  std::lock_guard lock(resultLock_);
  bool ok = false;
  if (share_ && share_->Shared() && (stepCode == StepGatherContent || stepCode == StepPublish)) {
    // Rows are claimed as the step goes; the count is the whole job's, for the first line.
    resultOpen_ = false;
    resultCount_ = 0;
    count = share_->CountRows(stepCode);
    return true;
  }
  if (stepCode == StepGatherUrl) {
    ok = true;  // the URL step only writes
  } else if (stepCode == StepGatherContent || stepCode == StepKeywordContent) {
    // Only counted here: the feed reads the rows a page at a time.
    ok = db_->CountUncollected(resultCount_, lastId_);
    resultOpen_ = ok && stepCode == StepGatherContent;
    count = resultCount_;
    if (!ok) resultCount_ = 0;
    return ok;
  } else if (stepCode == StepPublish) {
    ok = db_->SelectForPublish(rule_ ? PublishRowCount(rule_->PublishMaxCount) : 0,
                               rule_ ? rule_->PublishOrder : 0);
  }
  resultOpen_ = ok && stepCode != StepGatherUrl;
  resultCount_ = resultOpen_ ? db_->RecordCount() : 0;
  count = resultCount_;
  return ok;
}

void CAdoThread::CloseResult() {
  std::lock_guard lock(resultLock_);
  if (resultOpen_ && db_) db_->CloseQuery();
  resultOpen_ = false;
  resultCount_ = 0;
}

bool CAdoThread::StartFeeding(int stepCode) {
  const uint64_t serial = ++feedSerial_;
  const bool content = stepCode == StepGatherContent || stepCode == StepKeywordContent;
  {
    std::lock_guard lock(itemLock_);
    items_.clear();
    itemsDone_ = false;
    itemsStopped_ = false;
    writerActive_ = content;
  }
  roomFree_.notify_all();
  const bool started = StartPool(content ? 2 : 1, [this, stepCode, serial](uint32_t index) {
    if (index == 0)
      Feed(stepCode, serial);
    else
      Write(serial);
  });
  if (!started && content) {
    std::lock_guard lock(itemLock_);
    writerActive_ = false;
  }
  return started;
}

void CAdoThread::QueueItem(ContentResult result) {
  // The writer keeps up unless the database is slow; a full queue holds the content workers
  // rather than piling up pages in memory.
  constexpr size_t kQueueLimit = 2 * kItemGroup;
  std::unique_lock lock(itemLock_);
  while (writerActive_ && !itemsStopped_ && items_.size() >= kQueueLimit) {
    roomFree_.wait_for(lock, std::chrono::milliseconds(20));
    lock.unlock();
    pcutil::PassPauseGate();
    lock.lock();
  }
  if (!writerActive_ || itemsStopped_) return;
  items_.push_back(std::move(result));
  if (items_.size() == 1 || items_.size() == kItemGroup) itemsReady_.notify_one();
}

void CAdoThread::FinishItems() {
  std::unique_lock lock(itemLock_);
  itemsDone_ = true;
  itemsReady_.notify_all();
  while (writerActive_) roomFree_.wait(lock);
}

void CAdoThread::StopItems() {
  {
    std::lock_guard lock(itemLock_);
    itemsStopped_ = true;
    items_.clear();
  }
  itemsReady_.notify_all();
  roomFree_.notify_all();
}

// The writer goes on after the feed has stopped (the content limit stops the feed, and the
// items before the limit are still to be written) until the step's items are all handed on
// or the run stops.
void CAdoThread::Write(uint64_t serial) {
  auto going = [&] { return !itemsStopped_ && feedSerial_.load() == serial; };
  std::vector<ContentResult> group;
  for (;;) {
    group.clear();
    {
      std::unique_lock lock(itemLock_);
      while (items_.empty() && !itemsDone_ && going()) {
        itemsReady_.wait_for(lock, std::chrono::milliseconds(20));
        lock.unlock();
        pcutil::CBaseThread::PassGate();
        lock.lock();
      }
      if (items_.empty() || !going()) break;
      // A group: up to kItemGroup items, or what comes soon after the first.
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(kItemGroupWaitMs);
      while (items_.size() < kItemGroup && !itemsDone_ && going())
        if (itemsReady_.wait_until(lock, until) == std::cv_status::timeout) break;
      const size_t n = std::min(items_.size(), kItemGroup);
      for (size_t i = 0; i < n; ++i) {
        group.push_back(std::move(items_.front()));
        items_.pop_front();
      }
    }
    roomFree_.notify_all();
    OnItemGroup.Emit(group);
    pcutil::CBaseThread::PassGate();
  }
  {
    // Whatever is left after a stop has nobody to go to: the content workers stop queueing,
    // and the step's end does not wait.
    std::lock_guard lock(itemLock_);
    if (feedSerial_.load() == serial) {
      writerActive_ = false;
      items_.clear();
    }
  }
  roomFree_.notify_all();
}

void CAdoThread::Feed(int stepCode, uint64_t serial) {
  auto running = [&] { return IsRunning.load() && feedSerial_.load() == serial; };
  if (share_ && share_->Shared() && (stepCode == StepGatherContent || stepCode == StepPublish)) {
    FeedClaimed(stepCode, serial);
    return;
  }
  if (stepCode == StepKeywordContent) {
    CloseResult();  // the keyword feed needs no rows of its own
    if (rule_)
      FeedKeywordContent(
          *rule_, [this](const std::u16string& key) { return db_ && db_->CountLink(key) > 0; },
          [&](ListUrlData& unit) {
            OnListUrlData.Emit(unit);
            pcutil::UnitPause();
          },
          &IsRunning, userAgent_);
    if (running()) OnFeedFinished.Emit();
    return;
  }
  if (stepCode == StepGatherContent) {
    FeedContent(serial);
    return;
  }
  long count;
  {
    std::lock_guard lock(resultLock_);
    count = resultCount_;
  }
  for (long i = 0; i < count; ++i) {
    if (!running()) {
      CloseResult();
      return;  // a stopped feed does not report the input as finished
    }
    FieldMap row;
    bool read = false;
    {
      std::lock_guard lock(resultLock_);
      if (resultOpen_ && db_) read = db_->ReadRow(row, i);
    }
    // The publish step hands its rows over without a pause.
    if (read) {
      ToData item;
      item.Fields = row;
      OnPublishData.Emit(item);
    }
  }
  if (running()) OnFeedFinished.Emit();
}

// The rows counted when the step began, a page at a time in ID order: rows added since are
// left for the next run, rows collected since are skipped.
void CAdoThread::FeedContent(uint64_t serial) {
  auto running = [&] { return IsRunning.load() && feedSerial_.load() == serial; };
  long long after = 0, last = 0;
  {
    std::lock_guard lock(resultLock_);
    last = resultOpen_ ? lastId_ : 0;
  }
  const size_t pageRows = std::max<size_t>(1, FeedPageRows.load());
  ResultSet page;
  while (after < last) {
    if (!running()) {
      CloseResult();
      return;  // a stopped feed does not report the input as finished
    }
    bool read = false;
    std::u16string error;
    {
      std::lock_guard lock(resultLock_);
      if (!resultOpen_ || !db_) break;
      read = db_->SelectUncollectedPage(after, last, pageRows, page);
      if (!read) error = db_->LastError;
    }
    if (!read) {
      EmitError(error);
      break;
    }
    const size_t rows = page.RowCount();
    for (size_t r = 0; r < rows; ++r) {
      if (!running()) {
        CloseResult();
        return;
      }
      const std::string_view id = page.Value(r, 0);
      long long value = 0;
      if (std::from_chars(id.data(), id.data() + id.size(), value).ec != std::errc() ||
          value <= after) {
        after = last;  // not an ID the next page could start from
        break;
      }
      after = value;
      ListUrlData unit;
      unit.Content = rule_->ContentRex;
      unit.Charset = rule_->Charset;
      unit.Pages.push_back({pcutil::Utf8ToUtf16(std::string(page.Value(r, 1))),
                            pcutil::Utf8ToUtf16(std::string(id))});
      OnListUrlData.Emit(unit);
      pcutil::UnitPause();
    }
    if (rows < pageRows) break;
  }
  if (running()) OnFeedFinished.Emit();
}

// A shared run's feed: claims rows while its workers have few waiting, hands them on, and
// ends when the step has nothing left for this collector (no free row it has not tried,
// nobody who could still add rows). While its workers are busy it sleeps until their writes
// end work on rows; only waiting for the other collectors needs looking again.
void CAdoThread::FeedClaimed(int stepCode, uint64_t serial) {
  auto running = [&] { return IsRunning.load() && feedSerial_.load() == serial; };
  const bool publish = stepCode == StepPublish;
  const int order = publish && rule_ ? rule_->PublishOrder : 0;
  const int limit = publish && rule_ ? PublishRowCount(rule_->PublishMaxCount) : 0;
  // Enough rows wait for every worker thread while a group of them is being written, and no
  // more: the rest stay free for the others.
  const int threads = !rule_ ? 1 : publish ? rule_->PublishThreadCount : rule_->ContentRex.ThreadCount;
  const int ahead = std::max(kClaimAhead, 8 * threads);
  const int batch = std::max(kClaimBatch, 4 * threads);
  int claimed = 0;
  while (running()) {
    const int room = ahead - share_->Outstanding();
    if (room <= 0) {
      // Woken when work on rows ends; the time limit only lets a stopped run see its flags.
      share_->WaitForRoom(ahead, std::chrono::milliseconds(kClaimPollMs));
      pcutil::CBaseThread::PassGate();
      continue;
    }
    int want = std::min(batch, room);
    if (limit > 0) want = std::min(want, limit - claimed);
    if (want <= 0) break;  // the publish count is reached
    std::vector<FieldMap> rows;
    if (!share_->Claim(stepCode, want, order, rows)) {
      // The database is out of reach: the workers' writes find it out and stop the run.
      std::this_thread::sleep_for(std::chrono::milliseconds(kClaimPollMs));
      pcutil::CBaseThread::PassGate();
      continue;
    }
    if (!rows.empty()) {
      claimed += static_cast<int>(rows.size());
      int n = static_cast<int>(rows.size());
      OnClaimed.Emit(n);
      for (auto& row : rows) {
        if (!running()) return;  // a stopped feed does not report the input as finished
        if (publish) {
          ToData item;
          item.Fields = std::move(row);
          OnPublishData.Emit(item);
        } else {
          ListUrlData unit;
          unit.Content = rule_->ContentRex;
          unit.Charset = rule_->Charset;
          unit.Pages.push_back({row[u"PageUrl"], row[u"ID"]});
          OnListUrlData.Emit(unit);
          pcutil::UnitPause();
        }
      }
      continue;
    }
    bool done = false;
    if (share_->StepDone(stepCode, done) && done) break;
    // Nothing free: the others hold the rest (a dead one's claims expire) or still add rows.
    std::this_thread::sleep_for(std::chrono::milliseconds(kClaimPollMs));
    pcutil::CBaseThread::PassGate();
  }
  if (running()) OnFeedFinished.Emit();
}

bool CAdoThread::StoreLinkKey(const std::u16string& key) { return db_ && db_->InsertLink(key); }

void CAdoThread::BeginLinks() {
  if (db_) db_->BeginBatch();
}

void CAdoThread::EndLinks() {
  if (db_) db_->CommitBatch();
}

bool CAdoThread::KnownLinkKeys(const std::vector<std::u16string>& keys,
                               std::set<std::u16string>& known) {
  return db_ && db_->KnownLinks(keys, known);
}

bool CAdoThread::StoreNewLinks(const std::vector<std::u16string>& keys,
                               const std::vector<std::u16string>& pageUrls) {
  if (!db_ || !db_->BeginBatch()) return false;
  if (db_->InsertLinks(keys) && db_->InsertLinkRows(pageUrls)) return db_->CommitBatch();
  db_->RollbackBatch();
  return false;
}

bool CAdoThread::StoreLinkRow(const std::u16string& pageUrl) {
  return db_ && db_->InsertLinkRow(pageUrl);
}

bool CAdoThread::WriteItem(const ToData& item, int update) {
  if (!db_) return false;
  return update == 1 ? db_->UpdateItem(item.Fields) : db_->InsertItem(item.Fields);
}

bool CAdoThread::WriteKeywordItem(const ToData& item) {
  return db_ && db_->InsertKeywordItem(item.Fields);
}

bool CAdoThread::DeleteItem(const std::u16string& pageUrl) {
  return db_ && db_->DeleteByPageUrl(pageUrl);
}

void CAdoThread::WriteItems(const std::vector<ItemWrite>& writes, std::vector<bool>& ok,
                            bool* together) {
  if (together) *together = false;
  if (!db_) {
    ok.assign(writes.size(), false);
    return;
  }
  db_->WriteItems(writes, ok, together);
}

bool CAdoThread::MarkPublished(const std::u16string& id) { return db_ && db_->MarkPublished(id); }

std::u16string CAdoThread::LastError() { return db_ ? db_->LastError : std::u16string(); }

bool CAdoThread::ConnectionLost(std::u16string& reason) {
  if (!db_ || !db_->IsMySql()) return false;
  // One probe: it reconnects when the server is back, and fails when it is gone.
  if (db_->Connection.IsOpen() && db_->Connection.Execute(u"SELECT 1")) return false;
  reason = db_->Connection.ErrorText();
  return true;
}

}  // namespace rz
