// A whole job through the runner: articles collected from a local site (images downloaded)
// and published in the same run to the fixture CMS, a MariaDB database, a CSV file and the
// FTP server, through the publish step the runner's owner plugs in.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "FixtureCms.h"
#include "FtpFixture.h"
#include "HttpFixture.h"
#include "MariaDbFixture.h"
#include "PublishFixtures.h"
#include "RuleBuilder.h"
#include "Sandbox.h"
#include "collect/Kite.h"
#include "foundation/Text.h"
#include "publish/RunnerStep.h"
#include "storage/Ado.h"
#include "storage/ContentDatabase.h"
#include "store/Settings.h"

namespace fs = std::filesystem;

namespace {

using namespace rz;
using pcutil::Format;
using pcutil::U16;

std::string U8(const std::u16string& s) { return pcutil::Utf16ToUtf8(s); }

// The title mixes quotes, a backslash, an SQL comment, an emoji outside the basic plane and CJK
// text, so the CMS form, the MariaDB row and the CSV field must each hold it unchanged.
const char kHostileTitle[] = "it's \"q\" \\ '; DROP TABLE x;-- 😀 标题";

// Collects the runner's log lines and its finished signal, which can arrive from other threads;
// the mutex guards both the lines and the flag, and the condition variable wakes Wait.
class RunReports : public pcutil::SignalReceiver {
 public:
  void Log(const LogData& d) {
    std::lock_guard lock(m_);
    lines_.push_back(U8(d.Line.Plain()));
  }
  void Finished() {
    std::lock_guard lock(m_);
    done_ = true;
    cv_.notify_all();
  }
  // Returns false if Finished has not come within three minutes; the predicate also covers a
  // Finished that arrived before Wait began and any spurious wakeup.
  bool Wait() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::minutes(3), [&] { return done_; });
  }
  // Joins the lines under the lock with a newline after each; used for text searches and as
  // assertion messages.
  std::string All() {
    std::lock_guard lock(m_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  // Set only by Finished and never reset, so one Wait per instance.
  bool done_ = false;
};

#ifdef RZ_HAVE_PUBLISH_STEP
TEST(PublishEndToEnd, CollectedItemsReachEveryDestination) {
  rztest::QuietPauses quiet;
  rztest::Sandbox sandbox;
  GlobalSettings().OrigType = 0;
  rztest::HttpFixture site;
  rztest::FixtureCms cms;
  rztest::FtpFixture ftp;
  rztest::TempDir out;
  auto page = [](const std::string& body) { return rztest::Page(body, "text/html; charset=utf-8"); };
  for (int n = 1; n <= 3; ++n) {
    // Only article 1 carries the hostile title, so exactly one CMS post, one database row and one
    // CSV field are expected to hold it.
    const std::string title = n == 1 ? kHostileTitle : "Article " + std::to_string(n);
    site.Serve("/a/" + std::to_string(n) + ".html",
               page("<html><body><h1>" + title + "</h1><div id=\"body\">Body " + std::to_string(n) +
                    " <img src=\"/img/p" + std::to_string(n) + ".jpg\"></div></body></html>"));
    // Each image body starts with "IMG", which is how the FTP check further down recognises
    // uploaded images.
    site.Serve("/img/p" + std::to_string(n) + ".jpg", rztest::Page("IMG" + std::to_string(n), "image/jpeg"));
  }

  // The publishing side: the CMS module, a MariaDB target database.
  ASSERT_TRUE(SaveModule(kModuleFolderPost, rztest::CmsModule()));
  PublishModule dbModule;
  dbModule.Name = u"articles";
  // The target below uses the table prefix "cms_", and the test expects the statement to land in
  // cms_article, which is created at the end of this block.
  dbModule.SqlValue = {u"insert into 数据表前缀article(title,body) values('[DB:标题]','[DB:内容]')"};
  ASSERT_TRUE(SaveModule(kModuleFolderDb, dbModule));
  const DbSettings maria = rztest::MariaDb::Settings();
  rztest::ScratchSchema scratch(u"e2e_");
  ASSERT_TRUE(scratch.Ok());
  const std::u16string& schema = scratch.Name();
  // A copy of the fixture settings pointed at the scratch schema, so the table exists only for
  // this test.
  DbSettings targetDb = maria;
  targetDb.SqlDb = schema;
  CAdo target;
  target.SetType(u"MySql");
  ASSERT_TRUE(target.Open(targetDb));
  // utf8mb4 is needed to store the emoji in the hostile title.
  ASSERT_TRUE(target.Execute(u"CREATE TABLE cms_article (id int auto_increment primary key, title longtext, body longtext) CHARSET=utf8mb4"));

  auto job = std::make_shared<JobRule>(rztest::RuleBuilder("e2e-job")
                                           .Articles({site.Url("/a/<1,3,0,1>.html")})
                                           .Label(u"标题", u"<h1>", u"</h1>")
                                           .Label(u"内容", u"<div id=\"body\">", u"</div>", true)
                                           .Threads(1)
                                           .Build());
  job->JobName = u"端到端";
  // The job's own content database is ACCESS with SqlDb cleared, the same settings reused at the
  // end to check the published flags.
  job->DbSettings.Type = u"ACCESS";
  job->DbSettings.SqlDb.clear();
  job->IsPublish = 1;
  job->EnableWebPublish = 1;
  job->WebPublish = {rztest::CmsTarget(cms)};
  job->EnableLocalFile = 1;
  job->LocalFilePublish.ModuleName = u"csv";
  job->LocalFilePublish.ModuleType = u"LocalFile";
  job->LocalFilePublish.LocalPath = U16(out.Path().string().c_str());
  job->LocalFilePublish.ContentTmpl = u"[DB:标题],[DB:内容]";
  job->EnableDB = 1;
  job->DBPublish = {rztest::MariaDbTarget(u"articles", schema, u"cms_")};
  job->EnableFtp = 1;
  job->FtpServer = U16(ftp.Host().c_str());
  job->FtpPort = Format(u"%d", ftp.Port());
  job->UsePassive = u"1";
  job->FtpUserName = U16(rztest::FtpFixture::kUser);
  job->FtpPassword = U16(rztest::FtpFixture::kPassword);
  job->FtpDir = u"/files";
  job->FileWebDir = u"http://img.example/";

  // Declared before the kite so it outlives it; the kite is destroyed at the end of the block,
  // after Wait, before the log is read.
  RunReports reports;
  {
    CKite kite;
    // The publish step is supplied through SetPublishWorker; every destination check below depends
    // on it.
    kite.SetPublishWorker(std::make_unique<CPublishRunnerStep>());
    kite.OnLog.Connect(&reports, &RunReports::Log);
    kite.OnFinished.Connect(&reports, &RunReports::Finished);
    ASSERT_EQ(kite.StartJob(job), 1);
    ASSERT_TRUE(reports.Wait()) << reports.All();
  }
  const std::string log = reports.All();
  EXPECT_NE(log.find("当前进入发布内容步骤,找到要发布的内容3条..."), std::string::npos) << log;
  EXPECT_NE(log.find("内容发布完成,总共采集到内容条数为9个,失败内容0个"), std::string::npos) << log;

  // The CMS: three articles, the hostile title intact, image addresses on the web folder.
  const auto accepted = cms.Accepted();
  // One accepted post per collected article.
  ASSERT_EQ(accepted.size(), 3u) << log;
  int rewritten = 0;
  bool hostile = false;
  for (const auto& a : accepted) {
    // Accumulating with |= and += makes the check independent of the order in which posts were
    // accepted.
    hostile |= a.Form.at("title") == kHostileTitle;
    rewritten += a.Form.at("body").find("src=\"http://img.example/") != std::string::npos;
  }
  EXPECT_TRUE(hostile);
  EXPECT_EQ(rewritten, 3) << accepted[0].Form.at("body");
  // The images on the FTP server, below FtpDir.
  int uploaded = 0;
  // Counts regular files under FtpDir whose content starts with "IMG"; rfind at position 0 is a
  // prefix test.
  for (const auto& e : fs::recursive_directory_iterator(ftp.Root() / "files"))
    uploaded += e.is_regular_file() && rztest::ReadFile(e.path()).rfind("IMG", 0) == 0;
  EXPECT_EQ(uploaded, 3);
  // MariaDB and the CSV file.
  ASSERT_TRUE(target.Query(u"select title from cms_article"));
  EXPECT_EQ(target.RecordCount(), 3);
  bool inDb = false;
  // Three rows, matching the RecordCount asserted just above.
  for (long i = 0; i < 3; ++i) {
    std::vector<std::u16string> names, values;
    target.GetRow(i, names, values);
    // Only the title column is selected, so values[0] is the title.
    inDb |= U8(values[0]) == kHostileTitle;
  }
  EXPECT_TRUE(inDb);
  target.CloseQuery();
  // The CSV file is named after JobName and written in the local encoding, hence the conversion
  // before searching.
  const std::string csv = U8(pcutil::LocalToUtf16(rztest::ReadFile(out.Path() / "端到端.csv")));
  // The CSV form of the title: the field is wrapped in quotes and each embedded quote doubled,
  // while the apostrophe and backslash stay as they are.
  EXPECT_NE(csv.find("\"it's \"\"q\"\" \\ '; DROP TABLE x;-- 😀 标题\""), std::string::npos) << csv;
  // Every item is marked published.
  ContentDatabase db(job->DbSettings, job->JobId);
  ASSERT_TRUE(db.Open(false));
  // No record left for publishing means every collected item was marked published.
  ASSERT_TRUE(db.SelectForPublish(0, 0));
  EXPECT_EQ(db.RecordCount(), 0);
  db.Close();
}
#endif

}  // namespace
