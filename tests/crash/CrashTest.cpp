// A job killed with SIGKILL over and over — during the link step, the content step and the
// publish step, once in the middle of an FTP upload — and then run to the end, the way a
// user's machine or a scheduler kills it. Afterwards every article is stored once and every
// item is at every destination once: the CSV file or one HTML file per item, the fixture
// CMS, a MariaDB and an SQLite database, and its image on the FTP server. A web post whose
// answer was lost in a kill may be missing, never doubled, and the log names it.
//
// A job has one local-file target, so the same kill sequence runs for two jobs side by side:
// one publishing to CSV, one to HTML files; both have every other destination.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "FixtureCms.h"
#include "HttpFixture.h"
#include "LoopbackFtp.h"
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

constexpr int kListPages = 30;
constexpr int kPerPage = 10;
constexpr int kArticles = kListPages * kPerPage;
constexpr int kBigArticle = 4;  // its image is large: an upload that can be cut in the middle
constexpr long kFtpRate = 400000;  // bytes per second of each FTP transfer

std::string ImageName(int n) { return "img" + std::to_string(n) + ".jpg"; }

// The site: list pages of ten links each, articles with a title, a body and one image.
struct Site {
  rztest::HttpFixture http;
  std::map<std::string, std::string> images;  // file name -> bytes

  Site() {
    std::mt19937 random(26);
    for (int p = 1; p <= kListPages; ++p) {
      std::string list = "<html><body><!--list-->";
      for (int i = 1; i <= kPerPage; ++i) {
        const int n = (p - 1) * kPerPage + i;
        list += "<a href=\"/a/" + std::to_string(n) + ".html\">" + std::to_string(n) + "</a>\n";
      }
      http.Serve("/list/" + std::to_string(p) + ".html",
                 rztest::Page(list + "<!--/list--></body></html>", "text/html; charset=utf-8"));
    }
    for (int n = 1; n <= kArticles; ++n) {
      std::string bytes(n == kBigArticle ? 1500000 : 600 + n, '\0');
      for (auto& c : bytes) c = static_cast<char>(random());
      images[ImageName(n)] = bytes;
      http.Serve("/img/" + ImageName(n), rztest::Page(bytes, "image/jpeg"));
      http.Serve("/a/" + std::to_string(n) + ".html",
                 rztest::Page("<html><body><h1>文章 " + std::to_string(n) +
                                  "</h1><div id=\"body\"><p>正文 " + std::to_string(n) +
                                  "</p><img src=\"/img/" + ImageName(n) + "\"></div></body></html>",
                              "text/html; charset=utf-8"));
    }
  }
};

struct RunResult {
  std::string out;
  bool killed = false;
  int exitCode = -1;
};

// Runs rizede-cli; `killWhen` is asked with the output so far after every piece of it and
// every 20 ms, and a true answer kills the run with SIGKILL.
RunResult RunCli(const std::vector<std::string>& args,
                 const std::function<bool(const std::string&)>& killWhen,
                 std::atomic<pid_t>& running) {
  RunResult r;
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
  running = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, 20);
    if (ready > 0) {
      char buf[8192];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n));
    }
    if (!r.killed && killWhen && killWhen(r.out)) {
      ::kill(pid, SIGKILL);
      r.killed = true;
    }
    if (!r.killed && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);  // a run that hangs fails the test below
      r.out += "\n[the run did not end in time]\n";
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  running = 0;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  // Killed from outside (the CMS kills it in the middle of a post).
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) r.killed = true;
  return r;
}

// A half-sent file on the FTP server: the upload's temporary name with some bytes in it.
bool UploadUnderWay(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return false;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 6 && name[0] == '.' && name.ends_with(".part") &&
        it->is_regular_file(ec) && it->file_size(ec) > 100000)
      return true;
  }
  return false;
}

struct KillPoint {
  std::string Where;
  std::function<bool(const std::string& out)> When;
  // A kill the CMS makes itself: called with the CMS after a post it took, and the run.
  std::function<void(std::atomic<pid_t>& run)> OnCmsPost;
  std::function<void()> Before, After;  // around the run
};

// One job with every destination, and what it must end with.
struct CrashJob {
  std::string Id;
  std::string Format;  // "csv" or "html"
  fs::path Out;        // its local files
  rztest::FixtureCms Cms;
  std::unique_ptr<rz::CAdo> Maria;  // the job's MariaDB target database
  std::u16string Schema;
  rz::DbSettings Lite;              // the SQLite target
  std::vector<RunResult> Runs;
  std::vector<std::string> Points;  // where each kill landed
};

const char16_t kInsert[] =
    u"insert into 数据表前缀article(title,body,url) values('[DB:标题]','[DB:内容]','[采集页面地址]')";

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rz::AppSettings settings;
    settings.FixedPauseMs = 0;
    ASSERT_TRUE(rz::SaveSettings(settings));
    ASSERT_TRUE(rz::SaveModule(rz::kModuleFolderPost, rztest::CmsModule()));
    rz::PublishModule db;
    db.Name = u"crash-db";
    db.SqlValue = {kInsert};
    ASSERT_TRUE(rz::SaveModule(rz::kModuleFolderDb, db));
  }
  void TearDown() override {
    for (auto& job : jobs_)
      if (job->Maria) job->Maria->Execute(Format(u"DROP DATABASE %s", job->Schema));
  }

  CrashJob& AddJob(const std::string& id, const std::string& format) {
    auto job = std::make_unique<CrashJob>();
    job->Id = id;
    job->Format = format;
    job->Out = box_.Root() / ("out-" + id);
    const rz::DbSettings server = rztest::MariaDb::Settings();
    job->Schema = Format(u"crash_%s_%d", U16(format.c_str()), static_cast<int>(::getpid()));
    job->Maria = std::make_unique<rz::CAdo>();
    job->Maria->SetType(u"MySql");
    EXPECT_TRUE(job->Maria->Open(server));
    job->Maria->Execute(Format(u"DROP DATABASE IF EXISTS %s", job->Schema));
    EXPECT_TRUE(job->Maria->Execute(Format(u"CREATE DATABASE %s CHARACTER SET utf8mb4", job->Schema)));
    EXPECT_TRUE(job->Maria->Execute(Format(
        u"CREATE TABLE %s.t_article (id int auto_increment primary key, title text, body "
        u"longtext, url varchar(200)) ENGINE=InnoDB",
        job->Schema)));
    // An insert waits while the test holds the job's lock: a kill can then land while an item
    // is part way through its destinations.
    EXPECT_TRUE(job->Maria->Execute(Format(
        u"CREATE TRIGGER %s.hold BEFORE INSERT ON %s.t_article FOR EACH ROW SET @held = "
        u"GET_LOCK('%s', 60), @freed = RELEASE_LOCK('%s')",
        job->Schema, job->Schema, job->Schema, job->Schema)))
        << U8(job->Maria->ErrorText());
    job->Lite.Type = u"ACCESS";
    job->Lite.SqlDb = U16((box_.Root() / (id + "-target.db")).string().c_str());
    rz::CAdo lite;
    lite.SetType(u"ACCESS");
    EXPECT_TRUE(lite.CreateAccessDatabase(job->Lite.SqlDb));
    EXPECT_TRUE(lite.Open(job->Lite));
    EXPECT_TRUE(lite.Execute(
        u"CREATE TABLE t_article (id autoincrement(1,1) primary key, title TEXT, body TEXT, url TEXT)"));
    lite.Close();

    rz::JobRule rule = rztest::RuleBuilder(id)
                           .ListPages({site_.http.Url("/list/<1," + std::to_string(kListPages) + ",0,1>.html")})
                           .Label(u"标题", u"<h1>", u"</h1>")
                           .Label(u"内容", u"<div id=\"body\">", u"</div>", true)
                           .Threads(2)
                           .Build();
    rule.IsPublish = 1;
    rule.PublishThreadCount = 3;

    rule.EnableWebPublish = 1;
    rz::PublishTarget web;
    web.Name = u"cms";
    web.ModuleName = u"FixtureCms";
    web.ModuleType = u"POST";
    web.PostHost = U16(job->Cms.Host().c_str());
    web.Charset = u"utf-8";
    web.SqlUser = U16(rztest::FixtureCms::kUser);
    web.SqlPsw = U16(rztest::FixtureCms::kPassword);
    web.ListId = u"3";
    web.IsWebLogin = 1;
    web.IsUserCookies = 0;
    rule.WebPublish = {web};

    rule.EnableLocalFile = 1;
    rule.LocalFilePublish.ModuleName = U16(format.c_str());
    rule.LocalFilePublish.ModuleType = u"LocalFile";
    rule.LocalFilePublish.LocalPath = U16(job->Out.string().c_str());
    rule.LocalFilePublish.ContentTmpl =
        format == "csv" ? u"[DB:ID],[DB:标题],[DB:内容]" : u"<h1>[DB:标题]</h1>[DB:内容]<!--end [DB:ID]-->";
    rule.LocalFilePublish.FileNameTmpl = u"item-[DB:ID]";

    rule.EnableDB = 1;
    rz::PublishTarget maria;
    maria.ModuleName = u"crash-db";
    maria.ModuleType = u"MySql";
    maria.SqlHost = server.SqlHost;
    maria.SqlUser = server.SqlUser;
    maria.SqlPsw = server.SqlPsw;
    maria.Port = server.Port;
    maria.SqlDb = job->Schema;
    maria.TablePre = u"t_";
    rz::PublishTarget sqlite;
    sqlite.ModuleName = u"crash-db";
    sqlite.ModuleType = u"ACCESS";
    sqlite.SqlDb = job->Lite.SqlDb;
    sqlite.TablePre = u"t_";
    rule.DBPublish = {maria, sqlite};

    rule.EnableFtp = 1;
    rule.FtpServer = U16(ftp_.Host().c_str());
    rule.FtpPort = U16(std::to_string(ftp_.Port()).c_str());
    rule.UsePassive = u"1";
    rule.FtpUserName = U16(ftp_.User().c_str());
    rule.FtpPassword = U16(ftp_.Password().c_str());
    rule.FtpDir = U16((ftp_.UploadDir() + "/" + id).c_str());
    rule.FileWebDir = U16(("http://img.example/" + id + "/").c_str());
    EXPECT_TRUE(rz::SaveJobRule(rule));
    jobs_.push_back(std::move(job));
    return *jobs_.back();
  }

  std::vector<std::string> CliArgs(const CrashJob& job) {
    const rz::DbSettings db = rztest::MariaDb::Settings();
    return {"--root", box_.Root().string(), "run", job.Id, "--host", U8(db.SqlHost), "--port",
            U8(db.Port), "--user", U8(db.SqlUser), "--database", U8(db.SqlDb)};
  }

  // Every kill point of the sequence, then a run to the end.
  void KillOverAndOver(CrashJob& job) {
    const fs::path ftpFolder = ftp_.Folder() / job.Id;
    auto links = [](int n) {
      return [n](const std::string& out) { return Count(out, "采网址--成功采集到新网址") >= n; };
    };
    auto articles = [](int n) {
      return [n](const std::string& out) { return Count(out, "采内容--成功采集内容") >= n; };
    };
    auto items = [](int n) {
      return [n](const std::string& out) { return Count(out, "发布内容--成功发布内容") >= n; };
    };
    const std::vector<KillPoint> points = {
        {"link step, after 60 links", links(60)},
        {"link step, after 100 more links", links(100)},
        {"content step, after 30 articles", articles(30)},
        {"content step, after 50 more articles", articles(50)},
        {"content step, after 50 more articles", articles(50)},
        {"content step, after 50 more articles", articles(50)},
        {"publish step, an FTP upload half sent",
         [ftpFolder](const std::string&) { return UploadUnderWay(ftpFolder); }},
        {"publish step, after 20 items", items(20)},
        // The CMS took the post and the run dies before the answer reaches it.
        {"publish step, a web post taken, its answer lost", {},
         [](std::atomic<pid_t>& run) {
           if (const pid_t pid = run.load()) ::kill(pid, SIGKILL);
           std::this_thread::sleep_for(std::chrono::milliseconds(200));
         }},
        // The post answered, the local file written, the MariaDB insert held: killed there.
        {"publish step, between the destinations of an item", {},
         [](std::atomic<pid_t>& run) {
           std::thread([&run] {
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
             if (const pid_t pid = run.load()) ::kill(pid, SIGKILL);
           }).detach();
         },
         [&job] { job.Maria->Execute(Format(u"DO GET_LOCK('%s', 0)", job.Schema)); },
         [&job] { job.Maria->Execute(Format(u"DO RELEASE_LOCK('%s')", job.Schema)); }},
        {"publish step, after 40 more items", items(40)},
        {"publish step, after 40 more items", items(40)},
        {"publish step, after 40 more items", items(40)},
    };
    std::atomic<pid_t> running{0};
    for (const auto& point : points) {
      if (point.OnCmsPost) {
        auto once = std::make_shared<std::atomic<bool>>(false);
        job.Cms.SetOnAccepted([once, &point, &running] {
          if (!once->exchange(true)) point.OnCmsPost(running);
        });
      }
      if (point.Before) point.Before();
      RunResult r = RunCli(CliArgs(job), point.When, running);
      job.Cms.SetOnAccepted(nullptr);
      if (point.After) point.After();
      job.Points.push_back(point.Where + (r.killed ? "" : " (not reached: the run ended)"));
      job.Runs.push_back(std::move(r));
    }
    job.Runs.push_back(RunCli(CliArgs(job), {}, running));
    job.Points.push_back("run to the end");
  }

  rztest::Sandbox box_;
  Site site_;
  rztest::LoopbackFtp ftp_{kFtpRate};
  std::vector<std::unique_ptr<CrashJob>> jobs_;
};

// Per destination: item id -> how often it arrived.
using Arrivals = std::map<std::string, int>;

struct Tally {
  int items = 0, lost = 0, duplicated = 0, unknown = 0;
};

TEST_F(CrashTest, KilledRunsLoseNothingAndPublishNothingTwice) {
  std::cout << "FTP server: " << ftp_.Kind() << "\n";
  CrashJob& csv = AddJob("crash-csv", "csv");
  CrashJob& html = AddJob("crash-html", "html");
  ASSERT_FALSE(HasFailure());
  {
    std::thread other([&] { KillOverAndOver(html); });
    KillOverAndOver(csv);
    other.join();
  }

  std::ostringstream table;
  table << "| job | destination | kill points | items | lost | duplicated | needs checking (logged) |\n"
        << "|---|---|---|---|---|---|---|\n";
  for (auto& jobPtr : jobs_) {
    CrashJob& job = *jobPtr;
    SCOPED_TRACE(job.Id);
    std::string all;
    int kills = 0;
    for (size_t i = 0; i < job.Runs.size(); ++i) {
      all += job.Runs[i].out;
      kills += job.Runs[i].killed;
      std::cout << job.Id << " run " << i + 1 << ": " << job.Points[i] << "\n";
    }
    // The kill in the middle of a web post is never sent again and is named in the log; the
    // kill between destinations is taken up where it stopped.
    EXPECT_GE(Count(all, "请检查："), 1) << all;
    EXPECT_GE(Count(all, "发布内容--上次运行已发布到"), 1) << all;
    std::cout << job.Id << ": " << Count(all, "请检查：") << " unknown web posts named, "
              << Count(all, "发布内容--上次运行已发布到") << " destinations taken up again\n";
    const RunResult& last = job.Runs.back();
    ASSERT_EQ(last.exitCode, 0) << last.out;
    EXPECT_GE(kills, 10) << all;
    EXPECT_NE(last.out.find("状态：任务完成"), std::string::npos) << last.out;

    // The content database: every article once, collected and published; each image
    // recorded once and uploaded.
    rz::ContentDatabase db(rztest::MariaDb::Settings(), U16(job.Id.c_str()));
    ASSERT_TRUE(db.Open(false)) << U8(db.LastError);
    ASSERT_TRUE(db.SelectContent(u""));
    std::map<std::string, std::string> idOfUrl;  // PageUrl -> ID
    std::map<std::string, std::string> urlOfId;
    int collected = 0, published = 0, rows = 0;
    for (long i = 0; i < db.RecordCount(); ++i) {
      rz::FieldMap row;
      ASSERT_TRUE(db.ReadRow(row, i));
      ++rows;
      idOfUrl[U8(row[u"PageUrl"])] = U8(row[u"ID"]);
      urlOfId[U8(row[u"ID"])] = U8(row[u"PageUrl"]);
      collected += row[u"已采"] == u"1";
      published += row[u"已发"] == u"1";
    }
    db.CloseQuery();
    EXPECT_EQ(rows, kArticles);
    EXPECT_EQ(idOfUrl.size(), static_cast<size_t>(kArticles));
    EXPECT_EQ(collected, kArticles);
    EXPECT_EQ(published, kArticles);
    ASSERT_TRUE(db.SelectDownloads(u""));
    std::map<std::string, int> recordsPerPage;
    std::set<std::string> savedNames;
    int uploaded = 0;
    for (long i = 0; i < db.RecordCount(); ++i) {
      rz::FieldMap row;
      ASSERT_TRUE(db.ReadRow(row, i));
      ++recordsPerPage[U8(row[u"PageUrl"])];
      savedNames.insert(fs::path(U8(row[u"SaveUrl"])).filename().string());
      uploaded += row[u"Upload"] == u"1";
    }
    db.CloseQuery();
    db.Close();
    EXPECT_EQ(recordsPerPage.size(), static_cast<size_t>(kArticles));
    for (const auto& [page, n] : recordsPerPage) EXPECT_EQ(n, 1) << page;
    EXPECT_EQ(uploaded, kArticles);

    // Items a killed web post left unknown: logged, never sent again.
    std::set<std::string> unknown;
    for (const auto& [url, id] : idOfUrl)
      if (all.find("请检查：" + url + "\n") != std::string::npos) unknown.insert(id);

    std::map<std::string, Arrivals> arrivals;
    auto bodyPointsAtTheWeb = [&](const std::string& body, const std::string& where) {
      EXPECT_EQ(Count(body, "http://img.example/" + job.Id + "/Image/"), 1) << where << ": " << body;
    };
    // The local files.
    if (job.Format == "csv") {
      int files = 0;
      for (const auto& e : fs::directory_iterator(job.Out)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name.starts_with(job.Id) && name.ends_with(".csv")) << name;
        ++files;
        const std::string text = U8(pcutil::LocalToUtf16(rztest::ReadFile(e.path())));
        // Whole rows only: three quoted fields and the line end.
        size_t at = 0;
        while (at < text.size()) {
          const size_t end = text.find("\r\n", at);
          ASSERT_NE(end, std::string::npos) << "a torn row at the end of " << name;
          const std::string row = text.substr(at, end - at);
          ASSERT_TRUE(row.size() > 2 && row.front() == '"' && row.back() == '"') << row;
          const std::string id = row.substr(1, row.find('"', 1) - 1);
          ++arrivals["CSV"][id];
          bodyPointsAtTheWeb(row, "CSV");
          at = end + 2;
        }
      }
      EXPECT_GE(files, 2);  // earlier runs' files are kept
    } else {
      for (const auto& e : fs::directory_iterator(job.Out)) {
        const std::string name = e.path().filename().string();
        ASSERT_TRUE(name.starts_with("item-") && name.ends_with(".html")) << "left behind: " << name;
        const std::string id = name.substr(5, name.size() - 10);
        const std::string text = U8(pcutil::LocalToUtf16(rztest::ReadFile(e.path())));
        EXPECT_TRUE(text.ends_with("<!--end " + id + "-->")) << name << " is not whole";
        ++arrivals["HTML"][id];
        bodyPointsAtTheWeb(text, name);
      }
    }
    // The CMS.
    for (const auto& a : job.Cms.Accepted()) {
      const auto it = idOfUrl.find(a.Form.at("src"));
      ASSERT_NE(it, idOfUrl.end()) << a.Form.at("src");
      ++arrivals["CMS"][it->second];
      bodyPointsAtTheWeb(a.Form.at("body"), "CMS");
    }
    // The databases.
    auto readTarget = [&](rz::CAdo& target, const std::u16string& sql, const std::string& name) {
      rz::ResultSet found;
      ASSERT_TRUE(target.Query(sql, found)) << U8(target.ErrorText());
      for (size_t r = 0; r < found.RowCount(); ++r) {
        const auto it = idOfUrl.find(std::string(found.Value(r, 0)));
        ASSERT_NE(it, idOfUrl.end()) << found.Value(r, 0);
        ++arrivals[name][it->second];
        bodyPointsAtTheWeb(std::string(found.Value(r, 1)), name);
      }
    };
    readTarget(*job.Maria, Format(u"select url, body from %s.t_article", job.Schema), "MariaDB");
    rz::CAdo lite;
    lite.SetType(u"ACCESS");
    ASSERT_TRUE(lite.Open(job.Lite));
    readTarget(lite, u"select url, body from t_article", "SQLite");
    lite.Close();
    // The FTP server: every image whole, under the name it was saved as, nothing half sent.
    std::set<std::string> onServer;
    for (const auto& e : fs::recursive_directory_iterator(ftp_.Folder() / job.Id)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.ends_with(".part")) << "half sent: " << name;
      std::string original;
      for (const auto& [site, bytes] : site_.images)
        if (name.ends_with(site) && (original.empty() || site.size() > original.size())) original = site;
      ASSERT_FALSE(original.empty()) << name;
      EXPECT_EQ(rztest::ReadFile(e.path()), site_.images.at(original)) << name << " is not whole";
      onServer.insert(name);
      ++arrivals["FTP"][idOfUrl[site_.http.Url("/a/" + original.substr(3, original.size() - 7) + ".html")]];
    }
    EXPECT_EQ(onServer, savedNames);

    for (const std::string dest : {job.Format == "csv" ? "CSV" : "HTML", "CMS", "MariaDB", "SQLite", "FTP"}) {
      Tally t;
      const Arrivals& got = arrivals[dest];
      for (const auto& [url, id] : idOfUrl) {
        const auto it = got.find(id);
        const int n = it == got.end() ? 0 : it->second;
        if (n > 1) ++t.duplicated;
        if (n >= 1) ++t.items;
        // Only a web post may be missing, and only when the log says it needs checking.
        const bool excused = dest == std::string("CMS") && unknown.count(id);
        if (n == 0 && !excused) ++t.lost;
        if (excused) ++t.unknown;  // named in the log, arrived or not
        EXPECT_LE(n, 1) << dest << " got item " << id << " " << n << " times";
        EXPECT_TRUE(n == 1 || excused) << dest << " is missing item " << id << " (" << url << ")";
      }
      table << "| " << job.Id << " | " << dest << " | " << kills << " | " << t.items << " | "
            << t.lost << " | " << t.duplicated << " | " << t.unknown << " |\n";
    }
  }
  std::cout << table.str();
  RecordProperty("tally", table.str());
}

}  // namespace
