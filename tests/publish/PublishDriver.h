// Drives a publish step the way the job runner does: replay the journal, select the rows,
// start the runner, feed it, book every result, wait for completion.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Signals.h"
#include "foundation/Text.h"
#include "publish/PublishThread.h"
#include "storage/ContentDatabase.h"

namespace rztest {

// Opens the job's content database, replays its publish journal, reads the rows selected by the
// job's max count and order, then starts a CPublishThread and feeds it those rows while it keeps
// running. Each result signal is booked through RecordPublishResult into the shared PublishRun
// under a mutex. The all-done signal sets a flag that Run waits on for at most three minutes.
struct PublishRun {
  bool Started = false;
  std::u16string StartMessage;
  int Selected = 0;
  rz::PublishTally Tally;
  std::vector<rz::ToData> Results;
  std::vector<pcutil::LogLine> Log;
};

class PublishDriver : public pcutil::SignalReceiver {
 public:
  // `onFed` runs after each item handed over (a test may stop the runner there).
  PublishRun Run(const rz::JobRulePtr& job, const rz::DbSettings& contentDb,
                 const std::function<void(rz::CPublishThread&, int fed)>& onFed = {}) {
    PublishRun run;
    rz::ContentDatabase db(contentDb, job->JobId);
    // If the database does not open, an empty run comes back with Started false and Selected 0.
    if (!db.Open(false)) return run;
    // db_ and run_ point at locals of this call; OnResult uses them until the connections are
    // dropped.
    db_ = &db;
    job_ = job;
    run_ = &run;
    rz::ReplayPublishJournal(db, job->JobId);
    std::vector<rz::ToData> items;
    if (db.SelectForPublish(rz::PublishCountFromText(job->PublishMaxCount), job->PublishOrder)) {
      const long n = db.RecordCount();
      for (long i = 0; i < n; ++i) {
        rz::ToData item;
        // A failed read ends the loop, so Selected can be below RecordCount.
        if (!db.ReadRow(item.Fields)) break;
        db.NextRow();
        items.push_back(item);
      }
      db.CloseQuery();
    }
    run.Selected = static_cast<int>(items.size());
    rz::CPublishThread runner;
    runner.OnResult.Connect(this, &PublishDriver::OnResult);
    runner.OnAllDone.Connect(this, &PublishDriver::OnDone);
    // Cleared before Start because OnDone may fire from then on.
    done_ = false;
    run.Started = runner.Start(job, contentDb);
    run.StartMessage = runner.StartMessage;
    if (run.Started) {
      int fed = 0;
      for (const auto& item : items) {
        // Feeding stops once the runner is no longer running, for example after onFed called Stop.
        if (!runner.IsRunning) break;
        runner.AddItem(item);
        if (onFed) onFed(runner, ++fed);
      }
      runner.InputFinished();
    }
    std::unique_lock lock(lock_);
    // After three minutes without completion, the run is returned with whatever results have
    // arrived.
    cv_.wait_for(lock, std::chrono::minutes(3), [&] { return done_; });
    lock.unlock();
    runner.DisconnectAll();
    DisconnectAll();
    db_ = nullptr;
    return run;
  }

 private:
  void OnResult(const rz::ToData& result) {
    rz::ToData item = result;
    rz::LogData log;
    std::lock_guard lock(lock_);
    // Booking and both appends happen under one lock, so Results[i] and Log[i] describe the same
    // result.
    rz::RecordPublishResult(item, db_, job_->JobId, run_->Tally, log);
    run_->Results.push_back(item);
    run_->Log.push_back(log.Line);
  }
  void OnDone() {
    std::lock_guard lock(lock_);
    done_ = true;
    cv_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  rz::ContentDatabase* db_ = nullptr;
  rz::JobRulePtr job_;
  PublishRun* run_ = nullptr;
};

}  // namespace rztest
