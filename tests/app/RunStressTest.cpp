// A job with 16 content workers on a slow local site, driven from the UI loop the way the
// pages drive it: started, paused, resumed, stopped and started again, 200 times. Reports
// reach the run page by posted copies, so no UI call ever waits for a worker that waits for
// the UI; a watchdog fails the test instead of letting a deadlock hang it. Every run's
// reports must add up: each is a consistent copy, none is lost, and the last one is the
// runner's own record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "HttpFixture.h"
#include "Sandbox.h"
#include "app/Collector.h"
#include "foundation/Text.h"
#include "platform/UiLoop.h"
#include "store/Settings.h"
#include "xml/XmlFile.h"

namespace {

using pcutil::U16;

constexpr int kCycles = 200;
constexpr int kWorkers = 16;

// Fails the process when no step was made for a while: a hang never ends on its own.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Step(const char* what) {
    std::lock_guard lock(m_);
    what_ = what;
    last_ = std::chrono::steady_clock::now();
  }

 private:
  void Watch() {
    std::unique_lock lock(m_);
    while (!done_) {
      cv_.wait_for(lock, std::chrono::milliseconds(200));
      if (!done_ && std::chrono::steady_clock::now() - last_ > limit_) {
        std::fprintf(stderr, "watchdog: no progress for %llds after \"%s\": hung\n",
                     static_cast<long long>(limit_.count()), what_);
        std::fflush(stderr);
        std::_Exit(3);
      }
    }
  }
  std::chrono::seconds limit_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  const char* what_ = "start";
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::thread thread_;
};

// What the runner reported, as a second receiver next to the run page sees it.
class Records : public pcutil::SignalReceiver {
 public:
  void Log(const rz::LogData& d) {
    std::lock_guard lock(m_);
    all_.push_back(d);
    last_ = d;
  }
  std::vector<rz::LogData> Take() {
    std::lock_guard lock(m_);
    return std::exchange(all_, {});
  }
  // The last report of all (a run stopped at once may report nothing new).
  rz::LogData Last() {
    std::lock_guard lock(m_);
    return last_;
  }

 private:
  std::mutex m_;
  std::vector<rz::LogData> all_;
  rz::LogData last_;
};

bool SameCounts(const rz::LogData& a, const rz::LogData& b) {
  return a.TotalCount == b.TotalCount && a.OkCount == b.OkCount && a.DoneCount == b.DoneCount &&
         a.FailCount == b.FailCount && a.RepeatCount == b.RepeatCount && a.StatusText == b.StatusText;
}

std::string Describe(const rz::LogData& d) {
  return pcutil::Utf16ToUtf8(rz::SummaryLine(d)) + " 总数" + std::to_string(d.TotalCount);
}

// The reports of one run's content step: each is a consistent copy (every item counted once,
// as done and as stored or failed), they come in order from zero, and every item has a
// report of its own (none lost, none twice). True when the run got to collect an item.
bool CheckRun(const std::vector<rz::LogData>& run, int cycle) {
  const rz::LogData* previous = nullptr;
  for (const auto& d : run) {
    if (d.StatusText != u"运行中-采集内容") continue;
    EXPECT_EQ(d.DoneCount, d.OkCount + d.FailCount) << "cycle " << cycle << ": a torn report";
    const int done = d.DoneCount - (previous ? previous->DoneCount : 0);
    EXPECT_TRUE(done == 0 || done == 1) << "cycle " << cycle << ": " << done << " items in one report";
    EXPECT_GE(d.OkCount, previous ? previous->OkCount : 0) << "cycle " << cycle;
    previous = &d;
  }
  return previous && previous->DoneCount > 0;
}

TEST(RunStress, StartPauseResumeStopRestartFromTheUiLoop) {
  rztest::Sandbox box;
  rz::AppSettings settings;
  settings.DBTYPE = u"ACCESS";
  settings.SqlDb.clear();
  settings.FixedPauseMs = 0;
  settings.MaxJobCount = 0;
  ASSERT_TRUE(rz::SaveSettings(settings));

  // Forty slow articles that fail (they stay to be collected, so every run has work for all
  // sixteen workers) and eight slow ones that are stored.
  rztest::HttpFixture http;
  std::string list = "<!--list-->";
  for (int n = 1; n <= 48; ++n) {
    const std::string path = "/news/" + std::to_string(n) + ".html";
    list += "<a href=\"" + path + "\">" + std::to_string(n) + "</a>";
    rztest::HttpReply reply =
        n <= 40 ? rztest::HttpReply{500, {{"Connection", "close"}}, "gone"}
                : rztest::Page("<h1>标题" + std::to_string(n) + "</h1><div id=\"body\">正文</div>",
                               "text/html; charset=utf-8");
    reply.DelayMs = 20;
    http.Serve(path, reply);
  }
  http.Serve("/news/list.html", rztest::Page(list + "<!--/list-->"));

  std::u16string text;
  ASSERT_EQ(pcutil::ReadTextFile(U16(RZ_FIXTURES_DIR "/app/NewsJob.xml"), text, pcutil::TextModeDetect), 0);
  for (auto [key, value] : {std::pair<const char16_t*, std::u16string>{u"{jobid}", u"j1"},
                            {u"{jobname}", u"任务"}, {u"{siteid}", u"s1"}, {u"{sitename}", u"站"},
                            {u"{folder}", u"news"}, {u"{site}", U16(http.Url("").c_str())}})
    text = pcutil::ReplaceAll(text, key, value);
  rz::JobRulePtr job = rz::ParseJobRule(text);
  ASSERT_TRUE(job);
  job->ContentRex.ThreadCount = kWorkers;

  Watchdog watchdog(std::chrono::seconds(30));
  rz::CUiLoop loop;
  loop.Start();
  {
    rz::CPageHost host(loop);
    rz::CMainFrame frame(host);
    rz::CCollectorUi ui(frame);
    rz::CLogView* page = nullptr;
    std::shared_ptr<rz::CKite> runner;
    Records records;
    std::function<std::shared_ptr<rz::CKite>()> maker;
    loop.Send([&] {
      frame.Create();
      ui.Create();
      ASSERT_TRUE(ui.Left()->StoreJob(job));
      // The run page makes its runner as the program does; this one also reports to the test
      // from its first line.
      maker = rz::RunnerMaker();
      rz::RunnerMaker() = [&records, maker] {
        auto kite = maker();
        kite->OnLog.Connect(&records, &Records::Log);
        return kite;
      };
    });
    std::mt19937 random(7);
    auto pauseAWhile = [&](int upToMs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % upToMs));
    };
    int reachedContent = 0;
    for (int cycle = 0; cycle < kCycles && !testing::Test::HasFatalFailure(); ++cycle) {
      watchdog.Step("start");
      loop.Send([&] {
        // What the queue does with a job to start: its run page, opened or started again.
        ui.Left()->OpenJobPage(u"j1");
        if (!page) {
          page = dynamic_cast<rz::CLogView*>(frame.Child().FindPageByKey(u"j1", rz::PageJob)->page.get());
          runner = page->Runner;
        }
      });
      ASSERT_TRUE(page && runner);
      pauseAWhile(20);
      watchdog.Step("pause");
      loop.Send([&] { page->PauseRun(); });
      pauseAWhile(5);
      watchdog.Step("resume");
      loop.Send([&] { page->ResumeRun(); });
      // The UI reads the runner's record while the workers report (a page showing the run's
      // state): with a report that waited for the UI under the runner's lock, this would hang.
      for (int i = 0; i < 4; ++i) {
        pauseAWhile(10);
        watchdog.Step("reading the record");
        loop.Send([&] { (void)runner->Snapshot(); });
      }
      watchdog.Step("stop");
      loop.Send([&] { page->StopRun(); });
      // The workers end after their current page, and the last report reaches its receivers:
      // it then shows what the runner's own record shows.
      watchdog.Step("workers ending");
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline &&
             (runner->WorkersBusy() || !SameCounts(records.Last(), runner->Snapshot())))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      watchdog.Step("reports arriving");
      loop.Send([] {});
      const std::vector<rz::LogData> run = records.Take();
      EXPECT_TRUE(SameCounts(records.Last(), runner->Snapshot()))
          << "cycle " << cycle << ": a report was lost: last " << Describe(records.Last()) << " / runner "
          << Describe(runner->Snapshot());
      reachedContent += CheckRun(run, cycle);
    }
    // Not every cycle gets as far, but many do, or the test would prove little.
    EXPECT_GT(reachedContent, kCycles / 4);
    watchdog.Step("closing");
    ui.Stop();
    records.DisconnectAll();
    loop.Send([&] { rz::RunnerMaker() = maker; });
    loop.Quit();
    loop.Join();
  }
}

}  // namespace
