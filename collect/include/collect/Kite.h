// The job runner: drives one job through its steps (links, content, publish) on the threads
// of its workers, keeps the run's counters and reports every change as a LogData record.
//
// The runner has no thread of its own. Each step connects the workers' signals to the
// runner for its duration; the next step starts on the thread of the worker whose last
// thread ended. Stopping never waits: it clears the running flags and drops the connections,
// so every worker ends after its current unit and no further step starts.
//
// Reports never leave while the runner's lock is held: a change of the record queues a copy
// under the lock, and whoever releases the lock last sends the queued copies, one thread at a
// time and in order. A receiver may therefore call back into the runner (stop it, read its
// snapshot) from its slot.
//
// Each run reads the program settings from the copy StartJob takes; what the options page
// saves later reaches the next run.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collect/AdoThread.h"
#include "collect/ContentThread.h"
#include "collect/KeyWordThread.h"
#include "collect/ListUrlThread.h"
#include "collect/PublishStep.h"
#include "collect/WorkData.h"
#include "foundation/Signals.h"
#include "store/JobRule.h"
#include "store/Settings.h"

namespace rz {

class CKite : public pcutil::SignalReceiver {
 public:
  // Every report; one whose Line is empty only brings the counters and status up to date.
  pcutil::Signal1<const LogData&> OnLog;
  pcutil::Signal0 OnFinished;
  pcutil::Signal0 OnStateChanged;
  std::atomic<int32_t> IsRunning{0};
  std::atomic<int32_t> IsPaused{0};

  // Rewriting of a collected item before it is stored (setting OrigType 0). Rewriting is a
  // library built on collection, so the runner's owner plugs it in; false on failure.
  using RewriteFn = std::function<bool(ToData& item, const std::vector<LabelRule>& labels)>;

  CKite();
  ~CKite() override;

  void SetRewrite(RewriteFn rewrite);
  // The publish step's worker; without one the run ends after the content step.
  void SetPublishWorker(std::unique_ptr<CPublishStep> worker);

  // 1 when the run started; 0 for an empty rule, a run that is still going, or a database
  // that does not open. The run works from `settings`; without them, from a copy of the
  // program's settings taken now (on the thread that owns them).
  int StartJob(const JobRulePtr& rule);
  int StartJob(const JobRulePtr& rule, std::shared_ptr<const AppSettings> settings);
  // The settings of the current (or last) run.
  std::shared_ptr<const AppSettings> RunSettings() const;
  void PauseJob();
  void ResumeJob();
  void StopJob();

  // Chooses and starts the next step, or finishes the job.
  void NextStep();

  // A copy of the run's report as it stands.
  LogData Snapshot();
  int StepCode() const { return stepCode_.load(); }
  // Set when a step could not open its result set: the run waits for a stop.
  bool Stalled() const { return stalled_.load() != 0; }
  // True while any worker of the runner still has a thread (also after a stop).
  bool WorkersBusy() const;

  CAdoThread AdoThread;
  CListUrlThread ListUrlThread;
  CContentThread ContentThread;
  CKeywordStep KeywordStep;  // keyword jobs (Type 2): the keyword step

 private:
  class Locked;  // holds lock_; the outermost one sends what was queued once it let go

  void DropConnections();
  void ConnectLogForwarding();
  void ForwardLog(const LogData& record);
  void Emit();   // queues a copy of RunLog (lock_ held)
  LogData Shown() const;  // RunLog with the run's totals and the paused or stopped state
  void EndStepCounts();
  void QueueCountsIfChanged();
  void Flush();  // sends the queued copies (lock_ not held)
  std::u16string Message(const std::u16string& key);
  void FinishJob();

  void StartUrlStep();
  void OnListPage(ToData& page);
  // The links of one list page (under the lock).
  bool StoreLinksTogether(const std::vector<std::u16string>& links);
  void StoreLinksOneByOne(const std::vector<std::u16string>& links, bool together);
  bool ReportLink(const std::u16string& link, bool isNew, bool stored);
  void OnLinkStepFinished();

  void StartKeywordStep();
  void OnKeywordReport(uint64_t serial, const std::u16string& line, const CKeywordStep::Counts& counts);
  void OnKeywordStepFinished(uint64_t serial);

  bool OpenStepResult(int step, long& count);
  // Takes the job's lease on a database server; false (with the line that says why) when
  // another collector runs the job or the lease cannot be had.
  bool TakeLease();
  void ReleaseLease();
  std::shared_ptr<CJobShare> Share() const;
  // Stops the run where it is with a red line; it waits for a stop (a lost database, a lost
  // lease). False when it had stopped so already.
  bool HaltRun(const std::u16string& status, pcutil::LogLine line);
  void OnRowsClaimed(int count);
  // After a failed write: when the database server is out of reach, the run stops where it
  // is with a red line instead of going on failing item after item. True when it stopped.
  bool StopIfDatabaseLost();
  void ConnectContentWorker();
  void StartContentStep();
  void StartKeywordContentStep();
  void OnContentItem(ToData& item, int update);
  void OnContentGroup(std::vector<ContentResult>& group);
  void OnContentStepFinished();

  void StartPublishStep();
  void OnPublishItem(ToData& item);
  void OnPublishStepFinished();

  mutable std::recursive_mutex lock_;  // RunLog, the counting of results, the outbox
  int lockDepth_ = 0;          // how deep lock_ is held (by its one holder)
  std::deque<LogData> outbox_;
  LogData reported_;           // what the last queued copy showed
  bool stopped_ = false;       // stopped by the user (the state reports say so)
  int failsBefore_ = 0;        // failures and repeats of the run's finished steps
  int repeatsBefore_ = 0;
  bool flushing_ = false;      // one thread sends the outbox at a time, in order
  // The content step's items in the order they are handed to the database worker, and how
  // many of them count against the content limit.
  std::mutex itemOrderLock_;
  int itemsCounted_ = 0;
  LogData RunLog;
  std::shared_ptr<const AppSettings> settings_;
  JobRulePtr rule_;
  std::atomic<int> stepCode_{StepGatherUrl};
  std::atomic<int> stalled_{0};
  std::atomic<int> databaseLost_{0};
  std::atomic<uint64_t> stepSerial_{0};
  int maxRepeatCount_ = 0;
  int origType_ = 0;
  bool rewriteNoticeShown_ = false;
  std::map<std::u16string, std::u16string> messages_;
  RewriteFn rewrite_;
  std::unique_ptr<CPublishStep> publish_;
  std::shared_ptr<CJobShare> share_;  // the job's lease (and claims of a shared run)
};

// The summary line of a report, as the job run page shows it.
std::u16string SummaryLine(const LogData& log);

}  // namespace rz
