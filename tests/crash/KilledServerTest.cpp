// The local database server killed (SIGKILL to its process) while a job runs on it: the run
// says so in a red line and stops instead of failing item after item; the next run starts the
// server again, finds every row that was reported stored, and goes on to the end without
// collecting or publishing anything twice.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "HttpFixture.h"
#include "MariaDbFixture.h"
#include "Occurrences.h"
#include "RuleBuilder.h"
#include "Sandbox.h"
#include "foundation/Text.h"
#include "storage/ContentDatabase.h"
#include "storage/LocalServer.h"
#include "store/JobRule.h"
#include "store/Settings.h"

namespace fs = std::filesystem;

namespace {

using rztest::Count;
using pcutil::U16;
std::string U8(const std::u16string& s) { return pcutil::Utf16ToUtf8(s); }

constexpr int kArticles = 120;

struct RunOutcome {
  std::string out;
  int exitCode = -1;
  double seconds = 0;
};

// Runs rizede-cli; `onOutput` sees the output so far after each piece of it.
RunOutcome RunCli(const std::vector<std::string>& args, const std::function<void(const std::string&)>& onOutput) {
  RunOutcome r;
  const auto start = std::chrono::steady_clock::now();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    std::vector<char*> argv{const_cast<char*>(RZ_CLI_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(RZ_CLI_PATH, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  const auto deadline = start + std::chrono::minutes(3);
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[8192];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n));
      if (onOutput) onOutput(r.out);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);  // a run that spins fails below
      r.out += "\n[the run did not end in time]\n";
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// The URLs after "采内容--成功采集内容" lines: what a run reported stored.
std::set<std::string> ReportedStored(const std::string& out) {
  std::set<std::string> urls;
  const std::string mark = "采内容--成功采集内容";
  for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
    const size_t from = at + mark.size();
    urls.insert(out.substr(from, out.find('\n', from) - from));
  }
  return urls;
}

TEST(KilledServer, TheRunStopsAndTheNextFindsEveryCommittedRow) {
  rztest::Sandbox box;
  const std::string port = std::to_string(rztest::MariaDb::FreePort());
  ::setenv("RIZEDE_LOCAL_DB_PORT", port.c_str(), 1);
  struct Cleanup {
    std::u16string folder;
    ~Cleanup() {
      rz::StopLocalServerAt(folder);
      ::unsetenv("RIZEDE_LOCAL_DB_PORT");
    }
  } cleanup{pcutil::U16(box.Root().string().c_str())};
  const std::u16string folder = cleanup.folder;

  rz::AppSettings settings;
  settings.FixedPauseMs = 0;
  ASSERT_TRUE(rz::SaveSettings(settings));
  rztest::HttpFixture site;
  std::string list = "<!--list-->";
  for (int n = 1; n <= kArticles; ++n) {
    list += "<a href=\"/a/" + std::to_string(n) + ".html\">x</a>\n";
    // A little slow, as real sites are: the server dies while articles are on their way.
    site.Handle("/a/" + std::to_string(n) + ".html",
                [n](const httplib::Request&, httplib::Response& res) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(15));
                  res.set_content("<h1>T" + std::to_string(n) + "</h1>", "text/html; charset=utf-8");
                });
  }
  site.Serve("/list.html", rztest::Page(list + "<!--/list-->", "text/html; charset=utf-8"));

  const rz::JobRule rule = rztest::RuleBuilder("killed-server")
                               .ListPages({site.Url("/list.html")})
                               .Label(u"标题", u"<h1>", u"</h1>")
                               .Threads(2)
                               .Csv(box.Root() / "out", u"[DB:PageUrl],[DB:标题]")
                               .Build();
  ASSERT_EQ(rule.DbSettings.Port, u"7795");
  ASSERT_TRUE(rz::SaveJobRule(rule));
  // The job's own database is the program folder's local server: the job keeps the usual
  // port, and the runs find the server on this test's port through RIZEDE_LOCAL_DB_PORT.
  const std::vector<std::string> args{"--root", box.Root().string(), "run", "killed-server"};
  auto killServer = [&] {
    const pid_t server = rz::FindLocalServer(folder);
    if (server > 0) ::kill(server, SIGKILL);
    return server > 0;
  };

  // 1. Killed during the content step.
  bool killed = false;
  RunOutcome first = RunCli(args, [&](const std::string& out) {
    if (!killed && Count(out, "采内容--成功采集内容") >= 30) killed = killServer();
  });
  ASSERT_TRUE(killed) << first.out;
  EXPECT_EQ(first.exitCode, 1) << first.out;
  const size_t red = first.out.find("! 与数据库的连接已断开，任务停止");
  ASSERT_NE(red, std::string::npos) << first.out;
  // It stops where it is: the items already on their way, and no more.
  EXPECT_LE(Count(first.out.substr(red), "采内容--"), 4) << first.out;
  EXPECT_EQ(first.out.find("当前进入发布内容步骤"), std::string::npos) << first.out;
  const std::set<std::string> reported = ReportedStored(first.out);

  // 2. The server started again: every row reported stored is there.
  ASSERT_EQ(rz::StartLocalServerAt(folder, U16(port.c_str())), 1);
  rz::ContentDatabase db(rz::LocalServerSettings(), rule.JobId);
  bool open = false;
  for (int i = 0; i < 600 && !open; ++i) {
    open = db.Open(false);
    if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(open) << U8(db.LastError);
  auto rows = [&] {
    std::map<std::string, std::pair<std::string, std::string>> byUrl;  // url -> 已采, 已发
    EXPECT_TRUE(db.SelectContent(u""));
    for (long i = 0; i < db.RecordCount(); ++i) {
      rz::FieldMap row;
      if (db.ReadRow(row, i)) byUrl[U8(row[u"PageUrl"])] = {U8(row[u"已采"]), U8(row[u"已发"])};
    }
    db.CloseQuery();
    return byUrl;
  };
  auto stored = rows();
  EXPECT_EQ(stored.size(), static_cast<size_t>(kArticles));
  for (const auto& url : reported) EXPECT_EQ(stored[url].first, "1") << url << " was reported stored";

  // 3. Killed again during the publish step (the server runs: this run leaves it running).
  killed = false;
  RunOutcome second = RunCli(args, [&](const std::string& out) {
    if (!killed && Count(out, "发布内容--成功保存为本地文件") >= 25) killed = killServer();
  });
  ASSERT_TRUE(killed) << second.out;
  EXPECT_EQ(second.exitCode, 1) << second.out;
  EXPECT_NE(second.out.find("! 与数据库的连接已断开，任务停止"), std::string::npos) << second.out;

  // 4. The next run starts the server itself and goes to the end.
  db.Close();
  RunOutcome third = RunCli(args, {});
  ASSERT_EQ(third.exitCode, 0) << third.out;
  EXPECT_NE(third.out.find("starting the local database server"), std::string::npos) << third.out;
  ASSERT_EQ(rz::StartLocalServerAt(folder, U16(port.c_str())), 1);  // it stopped what it started
  open = false;
  for (int i = 0; i < 600 && !open; ++i) {
    open = db.Open(false);
    if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(open) << U8(db.LastError);
  stored = rows();
  db.Close();
  EXPECT_EQ(stored.size(), static_cast<size_t>(kArticles));
  for (const auto& [url, flags] : stored) {
    EXPECT_EQ(flags.first, "1") << url;
    EXPECT_EQ(flags.second, "1") << url;
  }
  // Every item in the CSV files exactly once.
  std::map<std::string, int> published;
  for (const auto& e : fs::directory_iterator(box.Root() / "out")) {
    const std::string text = rztest::ReadFile(e.path());
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find("\r\n", at);
      ASSERT_NE(end, std::string::npos) << "a torn row in " << e.path();
      const std::string row = text.substr(at, end - at);
      ++published[row.substr(1, row.find('"', 1) - 1)];
      at = end + 2;
    }
  }
  EXPECT_EQ(published.size(), static_cast<size_t>(kArticles));
  for (const auto& [url, n] : published) EXPECT_EQ(n, 1) << url;
  std::cout << "killed-server runs: " << first.seconds << " s, " << second.seconds << " s, "
            << third.seconds << " s\n";
}

}  // namespace
