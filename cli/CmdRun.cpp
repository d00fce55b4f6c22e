// run: one job of the program folder through its steps, headless, with the collector's own
// runner and database. Each log line is printed as plain text; Ctrl-C stops the run.
#include <csignal>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "CliOptions.h"
#include "Commands.h"
#include "collect/Kite.h"
#include "collect/RunHistory.h"
#include "foundation/Text.h"
#include "net/Http.h"
#include "publish/RunnerStep.h"
#include "rewrite/Rewrite.h"
#include "storage/ContentDatabase.h"
#include "storage/LocalServer.h"
#include "store/JobRule.h"
#include "store/Settings.h"
#include "store/Sites.h"

namespace rzcli {

using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;

namespace {

std::atomic<int> g_interrupts{0};

extern "C" void OnInterrupt(int) { g_interrupts.fetch_add(1); }

// A log line as plain text on one line, error lines (any red part) marked.
std::string PlainLine(const pcutil::LogLine& line) {
  bool red = false;
  for (const auto& part : line.Parts) red = red || part.Color == u"red";
  std::u16string text = line.Plain();
  for (auto& c : text)
    if (c == u'\r' || c == u'\n') c = u' ';
  return (red ? "! " : "") + Utf16ToUtf8(text);
}

class RunPrinter : public pcutil::SignalReceiver {
 public:
  void Log(const rz::LogData& record) {
    std::lock_guard lock(mutex_);
    last_ = record;
    if (!record.Line.Empty()) std::cout << PlainLine(record.Line) << "\n" << std::flush;
  }
  void Finished() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    done_.notify_all();
  }
  // Waits up to `ms` for the end of the run; true when it finished.
  bool WaitFinished(int ms) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return finished_; });
  }
  rz::LogData Last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  rz::LogData last_;
};

// The local server the job needs: started here when it does not run; true once it answers.
bool EnsureLocalServer(const rz::JobRule& rule, bool& started) {
  started = false;
  if (!(rule.DbSettings == rz::LocalServerSettings()) || rz::IsLocalServerRunning()) return true;
  started = true;
  rz::ContentDatabase probe(rule.DbSettings, rule.JobId);
  return StartLocalServerFor(probe);
}

void StopLocalServerIfOurs(bool started) {
  if (started && rz::FindProcessByName(u"Rizede") == 0) rz::StopLocalServer();
}

}  // namespace

// run JOBID [--steps url,content,publish] [--shared] [--instance NAME] [--engine ACCESS|MySql]
//           [--host H] [--port P] [--user U] [--password P] [--database NAME_OR_FILE]
int CmdRun(const Args& args) {
  if (args.empty() || args[0].rfind("--", 0) == 0)
    return BadInput("usage: run JOBID [--steps url,content,publish] [--shared] [--instance NAME] "
                    "[database options]");
  bool stepsGiven = false;
  bool url = false, content = false, publish = false;
  bool shared = false;
  std::u16string instance;
  DbOptions dbOptions;
  for (size_t i = 1; i < args.size(); i += 2) {
    const std::string& opt = args[i];
    if (opt == "--shared") {
      shared = true;
      --i;  // takes no value
      continue;
    }
    if (i + 1 >= args.size()) return BadInput(opt + " needs a value");
    const std::string& value = args[i + 1];
    if (opt == "--steps") {
      stepsGiven = true;
      std::vector<std::u16string> names;
      pcutil::Split(Utf8ToUtf16(value), u",", names);
      for (const auto& n : names) {
        if (n == u"url") url = true;
        else if (n == u"content") content = true;
        else if (n == u"publish") publish = true;
        else return BadInput("unknown step " + Utf16ToUtf8(n) + " (url, content, publish)");
      }
    } else if (opt == "--instance") {
      if (!DecodeArg(value, instance) || instance.empty())
        return BadInput("--instance needs a name");
    } else if (std::string error; dbOptions.Take(opt, value, error)) {
      if (!error.empty()) return BadInput(error);
    } else {
      return BadInput("unknown option " + opt);
    }
  }

  rz::LoadGlobalSettings();
  pcutil::SetGlobalUserAgent(rz::GlobalSettings().EffectiveUserAgent());
  // The run's own settings: --shared and --instance do not touch the stored ones.
  auto settings = std::make_shared<rz::AppSettings>(rz::GlobalSettings());
  if (!instance.empty()) settings->InstanceName = instance;
  if (shared) settings->SharedJobs += u"|" + Utf8ToUtf16(args[0]);

  rz::SiteStore store;
  rz::JobRulePtr loaded = LoadJobOrReport(store, args[0]);
  if (!loaded) return 1;
  // This run's own copy: the step switches and database options do not touch the stored job.
  auto rule = std::make_shared<rz::JobRule>(*loaded);
  if (stepsGiven) {
    rule->IsGather = url ? 1 : 0;
    rule->IsOriginal = content ? 1 : 0;
    rule->IsPublish = publish ? 1 : 0;
  }
  dbOptions.ApplyTo(rule->DbSettings);

  bool startedServer = false;
  if (!EnsureLocalServer(*rule, startedServer)) {
    std::cerr << "rizede-cli: the local database server does not answer\n";
    StopLocalServerIfOurs(startedServer);
    return 1;
  }

  int exitCode = 0;
  {
    RunPrinter printer;
    rz::CRunRecorder recorder;  // outlives the runner, whose workers may still report
    rz::CKite kite;
    kite.SetRewrite([](rz::ToData& item, const std::vector<rz::LabelRule>& labels) {
      return rz::RewriteItemLabels(item, labels);
    });
    kite.SetPublishWorker(std::make_unique<rz::CPublishRunnerStep>());
    kite.OnLog.Connect(&printer, &RunPrinter::Log);
    kite.OnFinished.Connect(&printer, &RunPrinter::Finished);
    // The run's log is kept in the job's history as a run from the page is.
    recorder.Attach(kite);
    recorder.Begin(rule->JobId, rule->JobName);

    g_interrupts = 0;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    sigaction(SIGINT, &action, &previous);

    if (!kite.StartJob(rule, settings)) {
      kite.StopJob();
      exitCode = 1;
    } else {
      bool stopping = false;
      while (true) {
        if (printer.WaitFinished(100)) break;
        const int interrupts = g_interrupts.load();
        if (interrupts >= 2) {
          std::cerr << "rizede-cli: exiting without waiting for the workers\n";
          StopLocalServerIfOurs(startedServer);
          std::cout << Utf16ToUtf8(rz::SummaryLine(printer.Last())) << "\n" << std::flush;
          std::_Exit(130);
        }
        if (interrupts == 1 && !stopping) {
          stopping = true;
          std::cerr << "rizede-cli: stopping the run after the current unit (Ctrl-C again to "
                       "exit at once)\n";
          kite.StopJob();
          exitCode = 130;
        }
        if (!stopping && kite.Stalled()) {
          // The step could not open its data; the page would wait for the user's stop.
          kite.StopJob();
          stopping = true;
          exitCode = 1;
        }
        if (stopping && !kite.WorkersBusy()) break;
      }
    }
    std::cout << Utf16ToUtf8(rz::SummaryLine(printer.Last())) << "\n" << std::flush;
    sigaction(SIGINT, &previous, nullptr);
  }
  StopLocalServerIfOurs(startedServer);
  return exitCode;
}

// runs JOBID [RUNID]: the job's kept runs, newest first, or the lines of one of them.
int CmdRuns(const Args& args) {
  if (args.empty() || args.size() > 2) return BadInput("usage: runs JOBID [RUNID]");
  const std::u16string jobId = Utf8ToUtf16(args[0]);
  if (rz::RunHistoryFolder(jobId).empty()) return BadInput("not a job id: " + args[0]);
  if (args.size() == 1) {
    const auto runs = rz::ListRuns(jobId);
    for (const auto& r : runs)
      std::cout << Utf16ToUtf8(r.Id) << "\t" << Utf16ToUtf8(r.Started) << "\t"
                << (r.Ended.empty() ? std::string("未结束") : Utf16ToUtf8(r.State)) << "\t成功" << r.Ok
                << " 失败" << r.Failed << " 重复" << r.Repeated << "\n";
    return runs.empty() ? 1 : 0;
  }
  rz::RunSummary summary;
  std::vector<pcutil::LogLine> lines;
  if (!rz::ReadRun(jobId, Utf8ToUtf16(args[1]), summary, lines)) {
    std::cerr << "rizede-cli: no run " << args[1] << " of job " << args[0] << "\n";
    return 1;
  }
  for (const auto& line : lines) std::cout << PlainLine(line) << "\n";
  if (summary.Dropped > 0) std::cout << "... " << summary.Dropped << " more lines were not kept\n";
  std::cout << Utf16ToUtf8(summary.Started) << " - "
            << (summary.Ended.empty() ? std::string("未结束") : Utf16ToUtf8(summary.Ended) + " " + Utf16ToUtf8(summary.State))
            << " 成功" << summary.Ok << " 失败" << summary.Failed << " 重复" << summary.Repeated << "\n";
  return 0;
}

}  // namespace rzcli
