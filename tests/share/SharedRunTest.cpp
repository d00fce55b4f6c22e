// Two and three collectors — rizede-cli processes, each in a program folder of its own, as on
// different machines — run one job against one MariaDB server and against the nodes of a
// Galera cluster: every article is stored once, every item reaches the fixture CMS once and
// one CSV file once, and each collector did a share. A collector killed with SIGKILL, and a
// cluster node killed, leave nothing lost and nothing twice; a second collector asked to run
// a job that another runs does not start it and says who runs it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "FixtureCms.h"
#include "HttpFixture.h"
#include "MariaDbFixture.h"
#include "../publish/PublishFixtures.h"
#include "Occurrences.h"
#include "RuleBuilder.h"
#include "Sandbox.h"
#include "foundation/Text.h"
#include "storage/Ado.h"
#include "storage/ContentDatabase.h"
#include "store/JobRule.h"
#include "store/PublishModule.h"
#include "store/Settings.h"

namespace fs = std::filesystem;

namespace {

using rztest::Count;
using pcutil::Format;
using pcutil::U16;

std::string U8(const std::u16string& s) { return pcutil::Utf16ToUtf8(s); }

constexpr char kStored[] = "采内容--成功采集内容";
constexpr char kPosted[] = "发布内容--成功发布内容";

// List pages of ten links; articles answer after a short delay, as a real site does.
struct Site {
  rztest::HttpFixture http;
  int articles;

  explicit Site(int listPages) : articles(listPages * 10) {
    for (int p = 1; p <= listPages; ++p) {
      std::string list = "<html><body><!--list-->";
      for (int i = 1; i <= 10; ++i) {
        const int n = (p - 1) * 10 + i;
        list += "<a href=\"/a/" + std::to_string(n) + ".html\">" + std::to_string(n) + "</a>\n";
      }
      http.Serve("/list/" + std::to_string(p) + ".html",
                 rztest::Page(list + "<!--/list--></body></html>", "text/html; charset=utf-8"));
    }
    for (int n = 1; n <= articles; ++n) {
      rztest::HttpReply page = rztest::Page("<html><body><h1>文章 " + std::to_string(n) +
                                                "</h1><div id=\"body\"><p>正文 " +
                                                std::to_string(n) + "</p></div></body></html>",
                                            "text/html; charset=utf-8");
      page.DelayMs = 10;
      http.Serve("/a/" + std::to_string(n) + ".html", page);
    }
  }
  std::string ListUrl() const {
    return http.Url("/list/<1," + std::to_string(articles / 10) + ",0,1>.html");
  }
};

// One rizede-cli process; its output is read on a thread of its own, and `killWhen` (asked
// with the output so far) kills it with SIGKILL.
class Proc {
 public:
  Proc(std::vector<std::string> args, std::function<bool(const std::string&)> killWhen = {})
      : killWhen_(std::move(killWhen)) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      std::vector<char*> argv{const_cast<char*>(RZ_CLI_PATH)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(RZ_CLI_PATH, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] { Read(fd); });
  }
  ~Proc() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  // Waits for the end (at most four minutes, then kills it).
  void Wait() {
    if (reader_.joinable()) reader_.join();
    int status = 0;
    if (pid_ > 0 && !waited_) ::waitpid(pid_, &status, 0);
    waited_ = true;
    if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) killed = true;
  }
  std::string Out() {
    std::lock_guard lock(lock_);
    return out_;
  }

  int exitCode = -1;
  bool killed = false;

 private:
  void Read(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    bool sent = false;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char buf[8192];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(lock_);
        out_.append(buf, static_cast<size_t>(n));
      }
      if (!sent && killWhen_ && killWhen_(Out())) {
        ::kill(pid_, SIGKILL);
        sent = true;
      }
      if (!sent && std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        std::lock_guard lock(lock_);
        out_ += "\n[the run did not end in time]\n";
        sent = true;
      }
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  bool waited_ = false;
  std::function<bool(const std::string&)> killWhen_;
  std::mutex lock_;
  std::string out_;
  std::thread reader_;
};

// A collector: a program folder of its own (copied from the test's), its settings and its
// copy of the job, whose CSV file goes into its own folder.
struct Collector {
  std::string Name;
  rz::DbSettings Db;  // the server (or cluster node) it works on
  rztest::TempDir Dir;
  fs::path Out() const { return Dir.Path() / "out"; }
};

const char16_t kCmsModule[] = u"FixtureCms";

class SharedRun : public ::testing::Test {
 protected:
  // Collectors of `job` on `servers` (one per collector, used in turn).
  void MakeCollectors(const std::string& job, int count, const std::vector<rz::DbSettings>& servers,
                      int leaseSeconds = 3) {
    collectors_.clear();
    const fs::path root = box_.Root();
    for (int i = 1; i <= count; ++i) {
      auto c = std::make_unique<Collector>();
      c->Name = job + "-c" + std::to_string(i);
      for (const char* sub : {"System", "Data"}) {
        std::error_code ec;
        if (fs::exists(root / sub))
          fs::copy(root / sub, c->Dir.Path() / sub, fs::copy_options::recursive, ec);
      }
      fs::create_directories(c->Dir.Path() / "User");
      pcutil::SetProgramFolder(U16(c->Dir.Path().string().c_str()));
      rz::AppSettings settings;
      settings.FixedPauseMs = 5;  // the job's intervals below apply
      settings.InstanceName = U16(c->Name.c_str());
      settings.LeaseSeconds = leaseSeconds;
      EXPECT_TRUE(rz::SaveSettings(settings));
      EXPECT_TRUE(rz::SaveModule(rz::kModuleFolderPost, rztest::CmsModule(kCmsModule)));
      c->Db = servers[(i - 1) % servers.size()];
      EXPECT_TRUE(rz::SaveJobRule(Rule(job, c->Out(), c->Db)));
      collectors_.push_back(std::move(c));
    }
    pcutil::SetProgramFolder(U16(root.string().c_str()));
  }

  rz::JobRule Rule(const std::string& id, const fs::path& out, const rz::DbSettings& db) {
    rz::JobRule rule = rztest::RuleBuilder(id)
                           .ListPages({site_.ListUrl()})
                           .Label(u"标题", u"<h1>", u"</h1>")
                           .Label(u"内容", u"<div id=\"body\">", u"</div>")
                           .Threads(2)
                           .Build();
    rule.DbSettings = db;
    rule.GatherInterval = 20;
    rule.PublishInterval = 40;
    rule.IsPublish = 1;
    rule.PublishThreadCount = 2;
    rule.EnableWebPublish = 1;
    rz::PublishTarget web;
    web.Name = u"cms";
    web.ModuleName = kCmsModule;
    web.ModuleType = u"POST";
    web.PostHost = U16(cms_.Host().c_str());
    web.Charset = u"utf-8";
    web.SqlUser = U16(rztest::FixtureCms::kUser);
    web.SqlPsw = U16(rztest::FixtureCms::kPassword);
    web.ListId = u"3";
    web.IsWebLogin = 1;
    web.IsUserCookies = 0;
    rule.WebPublish = {web};
    rule.EnableLocalFile = 1;
    rule.LocalFilePublish.ModuleName = u"csv";
    rule.LocalFilePublish.ModuleType = u"LocalFile";
    rule.LocalFilePublish.LocalPath = U16(out.string().c_str());
    rule.LocalFilePublish.ContentTmpl = u"[DB:ID],[DB:标题]";
    return rule;
  }

  std::vector<std::string> Args(const Collector& c, const std::string& job, bool shared = true) {
    // A job's database settings are not read back from its rule file: they are given here,
    // so no run reaches the local server's usual port.
    std::vector<std::string> args{"--root", c.Dir.Path().string(), "run", job,
                                  "--host", U8(c.Db.SqlHost), "--port", U8(c.Db.Port),
                                  "--user", U8(c.Db.SqlUser), "--database", U8(c.Db.SqlDb)};
    if (shared) args.push_back("--shared");
    return args;
  }

  // Runs every collector at once (each with its kill point, if any) and waits for them all.
  std::vector<std::unique_ptr<Proc>> RunAll(
      const std::string& job,
      std::vector<std::function<bool(const std::string&)>> kills = {}) {
    std::vector<std::unique_ptr<Proc>> procs;
    cmsFrom_ = cms_.Accepted().size();
    kills.resize(collectors_.size());
    for (size_t i = 0; i < collectors_.size(); ++i)
      procs.push_back(std::make_unique<Proc>(Args(*collectors_[i], job), kills[i]));
    for (auto& p : procs) p->Wait();
    return procs;
  }

  struct Tally {
    int items = 0, lost = 0, twice = 0, unknown = 0;
  };

  // Every article stored once, collected and published; at the CMS and in the CSV files
  // every item once — an item a dead collector may have sent (named "请检查" in a log) at
  // most once.
  void ExpectEverythingOnce(const std::string& job, const rz::DbSettings& db,
                            const std::string& allOutput, const std::string& title) {
    rz::ContentDatabase content(db, U16(job.c_str()));
    ASSERT_TRUE(content.Open(false)) << U8(content.LastError);
    // On a cluster node: read after everything the other nodes committed is applied here.
    content.Connection.Execute(u"SET SESSION wsrep_sync_wait=1");
    ASSERT_TRUE(content.SelectContent(u"")) << U8(content.Connection.ErrorText());
    std::map<std::string, std::string> idOfUrl;
    int rows = 0, collected = 0, published = 0;
    for (long i = 0; i < content.RecordCount(); ++i) {
      rz::FieldMap row;
      ASSERT_TRUE(content.ReadRow(row, i));
      ++rows;
      EXPECT_EQ(row.count(u"rz_owner"), 0u);
      idOfUrl[U8(row[u"PageUrl"])] = U8(row[u"ID"]);
      collected += row[u"已采"] == u"1";
      published += row[u"已发"] == u"1";
    }
    content.CloseQuery();
    content.Close();
    EXPECT_EQ(rows, site_.articles) << title;
    EXPECT_EQ(idOfUrl.size(), static_cast<size_t>(site_.articles)) << title;
    EXPECT_EQ(collected, site_.articles) << title;
    EXPECT_EQ(published, site_.articles) << title;

    std::set<std::string> unknown;
    for (const auto& [url, id] : idOfUrl)
      if (allOutput.find("请检查：" + url + "\n") != std::string::npos) unknown.insert(id);

    std::map<std::string, std::map<std::string, int>> arrivals;
    const auto accepted = cms_.Accepted();
    for (size_t i = cmsFrom_; i < accepted.size(); ++i) {
      const auto it = idOfUrl.find(accepted[i].Form.at("src"));
      ASSERT_NE(it, idOfUrl.end()) << accepted[i].Form.at("src");
      ++arrivals["CMS"][it->second];
    }
    for (const auto& c : collectors_) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(c->Out(), ec)) {
        const std::string text = U8(pcutil::LocalToUtf16(rztest::ReadFile(e.path())));
        for (size_t at = 0; at < text.size();) {
          const size_t end = text.find("\r\n", at);
          ASSERT_NE(end, std::string::npos) << "a torn row in " << e.path();
          const std::string row = text.substr(at, end - at);
          ++arrivals["CSV"][row.substr(1, row.find('"', 1) - 1)];
          at = end + 2;
        }
      }
    }
    for (const std::string dest : {"CMS", "CSV"}) {
      Tally t;
      for (const auto& [url, id] : idOfUrl) {
        const int n = arrivals[dest].count(id) ? arrivals[dest][id] : 0;
        const bool excused = unknown.count(id) > 0;
        t.items += n >= 1;
        t.twice += n > 1;
        t.lost += n == 0 && !excused;
        t.unknown += excused;
        EXPECT_LE(n, 1) << title << ": " << dest << " got item " << id << " " << n << " times";
        EXPECT_TRUE(n == 1 || excused) << title << ": " << dest << " is missing " << url;
      }
      table_ << "| " << title << " | " << dest << " | " << site_.articles << " | " << t.items
             << " | " << t.lost << " | " << t.twice << " | " << t.unknown << " |\n";
    }
  }

  // Each collector's share: articles stored, items posted.
  std::string Shares(const std::vector<std::unique_ptr<Proc>>& procs) {
    std::ostringstream s;
    for (size_t i = 0; i < procs.size(); ++i) {
      const std::string out = procs[i]->Out();
      s << collectors_[i]->Name << ": " << Count(out, kStored) << " stored, "
        << Count(out, kPosted) << " posted" << (procs[i]->killed ? " (killed)" : "")
        << " exit " << procs[i]->exitCode << "; ";
    }
    return s.str();
  }

  static void TearDownTestSuite() {
    std::cout << "| run | destination | articles | arrived | lost | twice | needs checking (logged) |\n"
              << "|---|---|---|---|---|---|---|\n"
              << table_.str();
  }

  static std::ostringstream table_;
  rztest::Sandbox box_;
  Site site_{12};
  rztest::FixtureCms cms_;
  std::vector<std::unique_ptr<Collector>> collectors_;
  size_t cmsFrom_ = 0;  // the posts of the run being checked start here
};

std::ostringstream SharedRun::table_;

std::string Joined(const std::vector<std::unique_ptr<Proc>>& procs) {
  std::string all;
  for (auto& p : procs) all += p->Out();
  return all;
}

TEST_F(SharedRun, TwoAndThreeCollectorsOnOneServerEachDoAShare) {
  const rz::DbSettings db = rztest::MariaDb::Settings();
  for (int count : {2, 3}) {
    const std::string job = "one-server-" + std::to_string(count);
    MakeCollectors(job, count, {db});
    site_.http.ClearRequests();
    auto procs = RunAll(job);
    const std::string shares = Shares(procs);
    std::cout << job << ": " << shares << "\n";
    for (size_t i = 0; i < procs.size(); ++i) {
      const std::string out = procs[i]->Out();
      ASSERT_EQ(procs[i]->exitCode, 0) << out;
      EXPECT_NE(out.find("采集器：" + collectors_[i]->Name), std::string::npos) << out;
      EXPECT_GT(Count(out, kStored), 0) << shares;
      EXPECT_GT(Count(out, kPosted), 0) << shares;
    }
    // The collectors split the list pages as well: each was read by one of them.
    std::map<std::string, int> listReads;
    for (const auto& request : site_.http.Requests())
      if (request.Path.rfind("/list/", 0) == 0) ++listReads[request.Path];
    EXPECT_EQ(listReads.size(), static_cast<size_t>(site_.articles / 10)) << job;
    for (const auto& [path, n] : listReads) EXPECT_EQ(n, 1) << job << ": " << path;
    ExpectEverythingOnce(job, db, Joined(procs), std::to_string(count) + " collectors, one server");
  }
}

TEST_F(SharedRun, KilledCollectorsClaimsAreTakenOver) {
  const rz::DbSettings db = rztest::MariaDb::Settings();
  const std::string job = "killed";
  MakeCollectors(job, 3, {db});
  // One is killed in the content step, one in the publish step; the third sees it through.
  auto procs = RunAll(job, {[](const std::string& out) { return Count(out, kStored) >= 6; },
                            [](const std::string& out) { return Count(out, kPosted) >= 4; },
                            {}});
  const std::string shares = Shares(procs);
  std::cout << job << ": " << shares << "\n";
  EXPECT_TRUE(procs[0]->killed) << shares;
  EXPECT_TRUE(procs[1]->killed) << shares;
  ASSERT_EQ(procs[2]->exitCode, 0) << procs[2]->Out();
  ExpectEverythingOnce(job, db, Joined(procs), "3 collectors, 2 killed");
}

TEST_F(SharedRun, ALeasedJobIsNotStartedTwiceAndIsTakenOverOnceTheOwnerIsGone) {
  const rz::DbSettings db = rztest::MariaDb::Settings();
  const std::string job = "leased";
  MakeCollectors(job, 2, {db}, 6);
  Collector& first = *collectors_[0];
  Collector& second = *collectors_[1];
  // The first runs the job alone; while it runs the second is asked to, and refuses; then
  // the first dies in its publish step.
  std::atomic<bool> running{false}, asked{false};
  Proc owner(Args(first, job, false), [&](const std::string& out) {
    if (Count(out, kStored) >= 3) running = true;
    return asked && Count(out, kPosted) >= 5;
  });
  for (int i = 0; i < 2000 && !running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(running) << owner.Out();
  Proc again(Args(second, job, false));
  again.Wait();
  asked = true;
  owner.Wait();
  EXPECT_TRUE(owner.killed) << owner.Out();
  EXPECT_EQ(again.exitCode, 1) << again.Out();
  EXPECT_NE(again.Out().find("running on " + first.Name + " since 20"), std::string::npos)
      << again.Out();
  EXPECT_EQ(Count(again.Out(), kStored), 0) << again.Out();

  // Killed, its lease still stands for a while; then it expires and the job runs.
  Proc early(Args(second, job, false));
  early.Wait();
  EXPECT_EQ(early.exitCode, 1) << early.Out();
  EXPECT_NE(early.Out().find("running on " + first.Name), std::string::npos) << early.Out();
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  Proc late(Args(second, job, false));
  late.Wait();
  ASSERT_EQ(late.exitCode, 0) << late.Out();
  ExpectEverythingOnce(job, db, owner.Out() + late.Out(), "lease taken over after a kill");
}

// ---- the same on a Galera cluster ----

// Three nodes started by the project's script, stopped when the test program ends (also when
// it dies: a watchdog waits for a pipe only this process holds).
struct Cluster {
  rztest::TempDir dir;
  std::vector<int> ports;
  std::vector<pid_t> pids;
  std::string failure;

  std::string Script() const { return std::string(RZ_SOURCE_DIR) + "/scripts/galera-cluster.sh"; }

  Cluster() {
    const std::string folder = (dir.Path() / "cluster").string();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      if (::fork() == 0) {
        ::dup2(fds[0], 0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::setsid();
        ::execl("/bin/sh", "sh", "-c", "read _; bash \"$0\" stop \"$1\"", Script().c_str(),
                folder.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(fds[0]);  // the write end stays open until this process ends
    }
    const std::string command = "bash '" + Script() + "' start '" + folder + "' '" +
                                std::string(RZ_PROGRAM_DIR) + "/Mysql/bin/KiteSoft-mysql' 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      if (::pclose(p) != 0) failure = out;
    }
    std::istringstream lines(out);
    std::string name;
    int port = 0;
    pid_t pid = 0;
    while (lines >> name >> port >> pid)
      if (name.rfind("node", 0) == 0) {
        ports.push_back(port);
        pids.push_back(pid);
      }
    if (failure.empty() && ports.size() != 3) failure = "no three nodes: " + out;
  }
  ~Cluster() {
    const std::string command =
        "bash '" + Script() + "' stop '" + (dir.Path() / "cluster").string() + "'";
    if (std::system(command.c_str()) != 0) std::cerr << "stopping the cluster failed\n";
  }
  rz::DbSettings Node(size_t i) const {
    rz::DbSettings s = rz::DbSettings{};
    s.Port = U16(std::to_string(ports[i]).c_str());
    return s;
  }
};

Cluster& TheCluster() {
  static Cluster cluster;
  return cluster;
}

// Certification conflicts (and transactions aborted for another node's) on the cluster's
// nodes so far: they happen, and no run may show them as failures.
long Conflicts(const Cluster& cluster) {
  long n = 0;
  for (size_t i = 0; i < cluster.ports.size(); ++i) {
    rz::CAdo ado;
    ado.SetType(u"MySql");
    if (!ado.Open(cluster.Node(i))) continue;
    rz::ResultSet rows;
    if (ado.Query(u"SELECT SUM(VARIABLE_VALUE) FROM information_schema.GLOBAL_STATUS WHERE "
                  u"VARIABLE_NAME IN ('WSREP_LOCAL_CERT_FAILURES','WSREP_LOCAL_BF_ABORTS')",
                  rows) &&
        rows.RowCount())
      n += std::atol(std::string(rows.Value(0, 0)).c_str());
  }
  return n;
}

TEST_F(SharedRun, TwoAndThreeCollectorsOnGaleraNodesEachDoAShare) {
  Cluster& cluster = TheCluster();
  ASSERT_TRUE(cluster.failure.empty()) << cluster.failure;
  for (int count : {2, 3}) {
    const std::string job = "galera-" + std::to_string(count);
    MakeCollectors(job, count, {cluster.Node(0), cluster.Node(1), cluster.Node(2)});
    const long conflictsBefore = Conflicts(cluster);
    auto procs = RunAll(job);
    const std::string shares = Shares(procs);
    std::cout << job << ": " << shares << " conflicts settled on the nodes: "
              << Conflicts(cluster) - conflictsBefore << "\n";
    for (size_t i = 0; i < procs.size(); ++i) {
      ASSERT_EQ(procs[i]->exitCode, 0) << procs[i]->Out();
      // No red line but the run's last one.
      EXPECT_EQ(Count(procs[i]->Out(), "! "), Count(procs[i]->Out(), "! 任务完成")) << procs[i]->Out();
      EXPECT_GT(Count(procs[i]->Out(), kStored), 0) << shares;
      EXPECT_GT(Count(procs[i]->Out(), kPosted), 0) << shares;
    }
    // Each node holds the same rows.
    for (size_t n = 0; n < 3; ++n)
      ExpectEverythingOnce(job, cluster.Node(n), Joined(procs),
                           std::to_string(count) + " collectors on Galera nodes, read on node " +
                               std::to_string(n + 1));
  }
}

TEST_F(SharedRun, AKilledGaleraNodeLeavesTheJobToTheOthers) {
  Cluster& cluster = TheCluster();
  ASSERT_TRUE(cluster.failure.empty()) << cluster.failure;
  const std::string job = "galera-node-killed";
  MakeCollectors(job, 3, {cluster.Node(0), cluster.Node(1), cluster.Node(2)});
  const pid_t node3 = cluster.pids[2];
  auto killed = std::make_shared<std::atomic<bool>>(false);
  auto procs = RunAll(job, {{}, {}, [node3, killed](const std::string& out) {
                              if (Count(out, kStored) >= 5 && !killed->exchange(true))
                                ::kill(node3, SIGKILL);
                              return false;  // the collector itself lives on
                            }});
  EXPECT_TRUE(*killed);
  const std::string shares = Shares(procs);
  std::cout << job << ": " << shares << "\n";
  // The collector on the dead node stops with a red line; the others finish the job.
  EXPECT_EQ(procs[2]->exitCode, 1) << procs[2]->Out();
  EXPECT_NE(procs[2]->Out().find("! "), std::string::npos) << procs[2]->Out();
  ASSERT_EQ(procs[0]->exitCode, 0) << procs[0]->Out();
  ASSERT_EQ(procs[1]->exitCode, 0) << procs[1]->Out();
  ExpectEverythingOnce(job, cluster.Node(0), Joined(procs), "3 collectors, Galera node 3 killed");
}

}  // namespace
