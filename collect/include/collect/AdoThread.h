// The job runner's database worker: the job's content database, the result set of the running
// step and the thread that feeds its rows to the step's workers. The storing operations run
// on whichever worker thread calls them; the connection serialises its statements.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "collect/WorkData.h"
#include "foundation/Worker.h"
#include "storage/ContentDatabase.h"
#include "storage/JobShare.h"
#include "store/JobRule.h"

namespace rz {

inline constexpr int StepGatherUrl = 1481;
inline constexpr int StepGatherContent = 1482;
inline constexpr int StepKeywordContent = 1484;
inline constexpr int StepPublish = 1485;

// A finished item of the content step, as the content worker reported it (update 1: the
// item of a stored row), or the place where the content limit was reached.
struct ContentResult {
  ToData Item;
  int Update = 0;
  bool LimitReached = false;
};

class CAdoThread : public pcutil::CBaseThread {
 public:
  pcutil::Signal1<const LogData&> OnLog;      // error lines (Line only)
  pcutil::Signal1<ListUrlData&> OnListUrlData;  // content step: one unit per stored row
  pcutil::Signal1<ToData&> OnPublishData;       // publish step: one stored row
  pcutil::Signal0 OnFeedFinished;               // every row of the result set was handed on
  // Content steps: the finished items, in the order they came, a group at a time.
  pcutil::Signal1<std::vector<ContentResult>&> OnItemGroup;
  // Shared runs: rows were claimed for this collector (their number).
  pcutil::Signal1<int> OnClaimed;

  // Shared runs: rows claimed at a time, and how many claimed rows may be in work before
  // more are claimed (the rest stay free for the other collectors); at least, and more for a
  // step with many worker threads.
  static constexpr int kClaimBatch = 8;
  static constexpr int kClaimAhead = 16;
  // How often a shared run whose free rows the other collectors hold looks again, in ms.
  static constexpr int kClaimPollMs = 50;
  // Items per group, and how long the writer waits for a group to fill.
  static constexpr size_t kItemGroup = 16;
  static constexpr int kItemGroupWaitMs = 5;
  // Rows the content feed reads at a time.
  std::atomic<size_t> FeedPageRows{1000};
  // The completion signal is the pool's OnAllDone; the runner also emits it for the repeat
  // limit of the URL step.

  CAdoThread() = default;
  ~CAdoThread() override;

  // Keeps a copy of the rule, builds the connection from its settings and opens it, creating
  // the tables (and label columns) that are missing. On failure emits the red error line.
  // `userAgent` (the run's; empty: the program's setting) reads the keyword content sources.
  bool OpenJob(const JobRulePtr& rule, const std::u16string& userAgent = {});
  // A shared run: the content and publish steps claim their rows through `share` instead of
  // reading them all. Null: the rows are read as they are.
  void SetShare(std::shared_ptr<CJobShare> share) { share_ = std::move(share); }
  void CloseJob();
  ContentDatabase* Database() { return db_.get(); }

  // The result set of a step: 1482 rows not yet collected (counted here, read by the feed a
  // page at a time), 1485 collected and unpublished rows (PublishMaxCount, PublishOrder).
  // `count` gets the record count.
  bool OpenResult(int stepCode, long& count);
  void CloseResult();
  // Starts the feeding thread for the open result set (1482, 1485); for 1484 the feed builds
  // the article addresses from the job's keywords instead. Content steps also get the
  // writer thread, which hands the finished items on in groups (OnItemGroup): up to
  // kItemGroup items, or what came within kItemGroupWaitMs of the first.
  bool StartFeeding(int stepCode);

  // A finished item for the writer; waits while the writer has plenty. Dropped when the
  // step has no writer (stopped).
  void QueueItem(ContentResult result);
  // No more items come: returns once the writer has handed on all it had.
  void FinishItems();
  // The run stops: queued items are dropped and the writer ends.
  void StopItems();

  // Link step: stores a link key; true for a new link, false for a known one (or a failed
  // insert, which counts as known).
  bool StoreLinkKey(const std::u16string& key);
  // The content row of a new link.
  bool StoreLinkRow(const std::u16string& pageUrl);
  // The link statements of one list page, committed together.
  void BeginLinks();
  void EndLinks();
  // The stored keys among `keys`; false when they cannot be read.
  bool KnownLinkKeys(const std::vector<std::u16string>& keys, std::set<std::u16string>& known);
  // The keys and content rows of new links in one transaction: all stored, or none (false).
  bool StoreNewLinks(const std::vector<std::u16string>& keys,
                     const std::vector<std::u16string>& pageUrls);
  // Content step: the row of a collected item (update 1: its stored row by ID, else a new row).
  bool WriteItem(const ToData& item, int update);
  // Keyword content step: a new row from the item's fields.
  bool WriteKeywordItem(const ToData& item);
  bool DeleteItem(const std::u16string& pageUrl);
  // A group's writes in one transaction (ContentDatabase::WriteItems).
  void WriteItems(const std::vector<ItemWrite>& writes, std::vector<bool>& ok,
                  bool* together = nullptr);
  // Publish step: sets 已发 of the row.
  bool MarkPublished(const std::u16string& id);
  // The reason of the last failed statement.
  std::u16string LastError();
  // After a failed statement: whether the database server is out of reach (the connection
  // broke and a new one cannot be made), with the connection's reason.
  bool ConnectionLost(std::u16string& reason);

 private:
  void Feed(int stepCode, uint64_t serial);
  void FeedContent(uint64_t serial);
  void FeedClaimed(int stepCode, uint64_t serial);
  void Write(uint64_t serial);
  void EmitError(const std::u16string& text);

  JobRulePtr rule_;
  std::u16string userAgent_;
  std::unique_ptr<ContentDatabase> db_;
  std::shared_ptr<CJobShare> share_;
  std::mutex resultLock_;  // the result set against the feeding thread
  bool resultOpen_ = false;
  long resultCount_ = 0;
  long long lastId_ = 0;  // content steps: the highest ID counted
  std::atomic<uint64_t> feedSerial_{0};

  std::mutex itemLock_;  // the items between the content worker and the writer
  std::condition_variable itemsReady_, roomFree_;
  std::deque<ContentResult> items_;
  bool itemsDone_ = false;      // no more items come this step
  bool writerActive_ = false;   // the step's writer takes items
  bool itemsStopped_ = false;   // the run was stopped
};

// The row count of a publish step from PublishMaxCount: "lo-hi" draws a random count
// (RandomBetween), any other text is one number; 0 means every row.
int PublishRowCount(const std::u16string& publishMaxCount);

}  // namespace rz
