// The related keyword dialog with the real keyword worker on a local keyword source: what it
// lists, and that stopping or closing while paused ends (no hang) and keeps what was found.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <httplib.h>

#include "HttpFixture.h"
#include "Sandbox.h"
#include "app/KeywordDialog.h"
#include "foundation/Text.h"
#include "platform/PageHost.h"
#include "platform/UiLoop.h"
#include "store/Settings.h"

namespace {

using pcutil::U16;

TEST(KeywordTally, RepeatsLimitAndOrder) {
  rz::KeywordTally tally({u"手机", u"电脑"}, 3);
  rz::ToData first;
  first.Links = {u"手机", u"手机壳", u"手机膜"};
  std::vector<std::u16string> added;
  EXPECT_EQ(tally.Take(first, added),
            (std::vector<std::u16string>{u"关键词“手机”重复出现！已被排除！", u"关键词“手机壳”添加成功！",
                                         u"关键词“手机膜”添加成功！"}));
  // A candidate found for another keyword too is listed once; the limit stops the rest.
  rz::ToData second;
  second.Links = {u"手机壳", u"电脑包", u"电脑桌", u"键盘"};
  added.clear();
  EXPECT_EQ(tally.Take(second, added),
            (std::vector<std::u16string>{u"关键词“手机壳”重复出现！已被排除！", u"关键词“电脑包”添加成功！",
                                         u"达到每次采集相关关键词数量上限3条！"}));
  EXPECT_EQ(added, std::vector<std::u16string>{u"电脑包"});
  EXPECT_EQ(tally.Found(), (std::vector<std::u16string>{u"手机壳", u"手机膜", u"电脑包"}));
  // No limit.
  rz::KeywordTally open({}, 0);
  rz::ToData many;
  for (int i = 0; i < 20; ++i) many.Links.push_back(pcutil::Format(u"k%d", i));
  added.clear();
  open.Take(many, added);
  EXPECT_EQ(added.size(), 20u);
}

// A keyword source whose answer for "slow" takes `slowMs`.
struct KeywordSite {
  rztest::Sandbox box;
  rztest::HttpFixture http;
  explicit KeywordSite(int slowMs) {
    rz::AppSettings settings;
    settings.FixedPauseMs = 0;
    EXPECT_TRUE(rz::SaveSettings(settings));
    rz::LoadGlobalSettings();
    http.Serve("/kw?wd=fast", rztest::Page("<div id=\"rs\"><a href=/a>fast one</a><a href=/b>fast two</a></div>",
                                           "text/html; charset=utf-8"));
    rztest::HttpReply slow = rztest::Page("<div id=\"rs\"><a href=/c>slow one</a></div>", "text/html; charset=utf-8");
    slow.DelayMs = slowMs;
    http.Serve("/kw?wd=slow", slow);
    const std::string head = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><Cfg>";
    rztest::WriteFile(box / "System/KeyWord/KeyWords.xml",
                      head + "<Item><ListUrlRex><Deep>1</Deep><Urls><Item><![CDATA[" + http.Url("/kw") +
                          "?wd=[澜岳参数]]]></Item></Urls><CodeBegin><![CDATA[<div id=\"rs\">]]></CodeBegin>"
                          "<CodeEnd><![CDATA[</div>]]></CodeEnd><RealUrl><![CDATA[utf-8]]></RealUrl></ListUrlRex>"
                          "</Item></Cfg>");
    rztest::WriteFile(box / "System/KeyWord/KeyWords_en.xml", head + "</Cfg>");
  }
};

// The dialog on a page host without a browser, driven from the UI loop as its buttons are.
struct DialogRun {
  rz::CUiLoop loop;
  std::unique_ptr<rz::CPageHost> host;
  std::unique_ptr<rz::CKeyWordsDlg> dialog;
  int ended = 0;

  DialogRun(const std::u16string& keywords, int watchdogMs) {
    loop.Start();
    host = std::make_unique<rz::CPageHost>(loop);
    loop.Send([&] {
      rz::KeywordRex settings;
      settings.Keywords = keywords;
      dialog = std::make_unique<rz::CKeyWordsDlg>(*host, settings, 1, 0);
      dialog->WatchdogMs = watchdogMs;
      dialog->onEnd = [this](int code) { ended = code; };
      dialog->Start();
    });
  }
  ~DialogRun() {
    loop.Send([&] { dialog.reset(); });
    host.reset();
    loop.Quit();
    loop.Join();
  }
  template <class F>
  auto Ui(F f) {
    decltype(f()) r{};
    loop.Send([&] { r = f(); });
    return r;
  }
  // Polls `cond` on the UI loop for up to `ms`; the test's own watchdog against a hang.
  template <class F>
  bool Within(int ms, F cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (Ui(cond)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST(KeywordDialog, PauseThenCloseEndsAndHandsNothingBack) {
  KeywordSite site(1500);
  DialogRun run(u"fast\r\nslow", 60000);  // the watchdog stays out of it: the pool must end itself
  ASSERT_TRUE(run.Within(20000, [&] { return run.dialog->FoundKeywords().size() == 2; }));
  run.Ui([&] { run.dialog->TogglePause(); return run.dialog->Paused(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  run.Ui([&] { run.dialog->Close(); return 0; });
  ASSERT_TRUE(run.Within(20000, [&] { return run.ended != 0; })) << "closing a paused dialog hangs";
  EXPECT_EQ(run.ended, 2);
  EXPECT_EQ(run.Ui([&] { return run.dialog->Result; }), u"");
}

TEST(KeywordDialog, PauseThenStopKeepsWhatWasFound) {
  KeywordSite site(1500);
  DialogRun run(u"fast\r\nslow", 60000);
  ASSERT_TRUE(run.Within(20000, [&] { return run.dialog->FoundKeywords().size() == 2; }));
  run.Ui([&] { run.dialog->TogglePause(); return 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  run.Ui([&] { run.dialog->Stop(); return 0; });
  ASSERT_TRUE(run.Within(20000, [&] { return !run.dialog->Running(); })) << "stopping a paused worker hangs";
  EXPECT_EQ(run.ended, 0);  // stopping does not close
  // What was found stays listed (the current keyword may still have added its own) and OK
  // hands it back.
  const auto found = run.Ui([&] { return run.dialog->FoundKeywords(); });
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found[0], u"fast one");
  EXPECT_EQ(found[1], u"fast two");
  run.Ui([&] { run.dialog->Ok(); return 0; });
  EXPECT_EQ(run.ended, 1);
  EXPECT_EQ(run.Ui([&] { return run.dialog->Result.rfind(u"fast one\r\nfast two", 0) == 0; }), true);
}

TEST(KeywordDialog, TheWatchdogEndsTheWaitForAWorkerThatDoesNotEnd) {
  KeywordSite site(20000);  // the slow answer takes longer than the test waits
  DialogRun run(u"fast\r\nslow", 300);
  ASSERT_TRUE(run.Within(20000, [&] { return run.dialog->FoundKeywords().size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // in the slow request now
  run.Ui([&] { run.dialog->Close(); return 0; });
  ASSERT_TRUE(run.Within(5000, [&] { return run.ended != 0; })) << "the watchdog did not end the wait";
  EXPECT_EQ(run.ended, 2);
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A dialog closed with its watchdog still armed: the watchdog ends with the dialog, so nothing
// it started is left to post to a loop or host that is gone (under the sanitizers a late post
// is a use after free; without them a thread left over shows).
TEST(KeywordDialog, NothingItStartedOutlivesIt) {
  KeywordSite site(300);
  // The site's server threads are all there once it answered.
  httplib::Client(site.http.HostPort()).Get("/kw?wd=fast");
  const size_t before = ThreadsOfThisProcess();
  const int watchdogMs = 3000;
  auto closed = std::chrono::steady_clock::now();
  {
    DialogRun run(u"fast\r\nslow", watchdogMs);
    ASSERT_TRUE(run.Within(20000, [&] { return run.dialog->FoundKeywords().size() == 2; }));
    closed = std::chrono::steady_clock::now();
    run.Ui([&] { run.dialog->Close(); return 0; });  // arms the watchdog
    // The slow answer comes well before the watchdog: the dialog ends on the worker's report.
    ASSERT_TRUE(run.Within(2000, [&] { return run.ended != 0; }));
  }  // dialog, page host and UI loop gone; the watchdog would fire only later
  const auto deadline = closed + std::chrono::milliseconds(watchdogMs - 500);
  size_t after = ThreadsOfThisProcess();
  while (after > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = ThreadsOfThisProcess();
  }
  EXPECT_LE(after, before) << "a thread of the dialog outlives it";
  // Past the time the watchdog would have fired: nothing may touch what is gone.
  std::this_thread::sleep_until(closed + std::chrono::milliseconds(watchdogMs + 500));
}

TEST(KeywordDialog, NoKeywordsStartsNothingAndOkHandsBackEmptyText) {
  KeywordSite site(0);
  DialogRun run(u"\r\n", 300);
  EXPECT_FALSE(run.Ui([&] { return run.dialog->Running(); }));
  run.Ui([&] { run.dialog->Ok(); return 0; });
  EXPECT_EQ(run.ended, 1);
  EXPECT_EQ(run.Ui([&] { return run.dialog->Result; }), u"");
}

}  // namespace
