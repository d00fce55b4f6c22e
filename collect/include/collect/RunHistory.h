// Each run's log kept per job: one file a run in the job's folder (DB/<JobId>/RunLog/), its
// lines as records and how it ended. Only the newest runs are kept; the oldest file goes when
// a new run starts. The run page and `rizede-cli runs` read them back.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collect/WorkData.h"
#include "foundation/LogLine.h"
#include "foundation/Signals.h"

namespace rz {

class CKite;

constexpr size_t kRunHistoryKeep = 20;     // runs kept per job
constexpr size_t kRunHistoryLines = 5000;  // lines kept of one run; later ones are only counted

struct RunSummary {
  std::u16string Id;       // the file's name without ".jsonl": when it started, e.g. 20261213-054500
  std::u16string JobName;
  std::u16string Started;  // "2026-12-13 05:45:00"
  std::u16string Ended;    // empty: the run has not ended, or the program ended first
  std::u16string State;    // how it ended (任务完成, 已停止, 规则有误，未运行...)
  int Ok = 0, Failed = 0, Repeated = 0;
  int Lines = 0;    // lines kept
  int Dropped = 0;  // lines past the limit, not kept
};

// The folder of a job's run logs; empty for an id that cannot name a folder of its own.
std::u16string RunHistoryFolder(const std::u16string& jobId);
// The job's kept runs, newest first.
std::vector<RunSummary> ListRuns(const std::u16string& jobId);
// One kept run with its lines; false when the job has no run of that id.
bool ReadRun(const std::u16string& jobId, const std::u16string& runId, RunSummary& summary,
             std::vector<pcutil::LogLine>& lines);

// A log line as a record and back: {"parts":[{"text","color","strong","link"} | {"br":true}]}.
std::string LogLineJson(const pcutil::LogLine& line);

// Writes a runner's reports into its job's history. Attach it to the runner once and call
// Begin before each start; the file is made at the run's first report, so a start that
// reports nothing leaves nothing behind. The runner's threads call Log and Finished.
class CRunRecorder : public pcutil::SignalReceiver {
 public:
  explicit CRunRecorder(size_t keep = kRunHistoryKeep, size_t lineLimit = kRunHistoryLines);
  ~CRunRecorder() override;

  void Attach(CKite& kite);
  void Begin(const std::u16string& jobId, const std::u16string& jobName);
  void Log(const LogData& record);
  // A line the run page adds itself (the user paused, resumed or stopped the run).
  void Note(const pcutil::LogLine& line);
  void Finished();

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  bool OpenLocked();
  void WriteLocked(const std::string& record);
  void LineLocked(const pcutil::LogLine& line);
  void EndLocked();

  const size_t keep_, lineLimit_;
  std::mutex mutex_;
  std::u16string jobId_, jobName_, started_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  bool active_ = false;  // between Begin and Finished
  bool ended_ = false;   // the end record is written
  LogData last_;
  size_t lines_ = 0, dropped_ = 0;
};

}  // namespace rz
