// rule import / rule export / batch, run as the program a script would run, on a sandboxed
// program folder whose jobs keep their content in their own "ACCESS" (SQLite) files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "CliRun.h"
#include "Sandbox.h"
#include "foundation/Text.h"
#include "store/JobRule.h"
#include "store/Settings.h"
#include "store/Sites.h"
#include "tools/ZipBytes.h"

using rztest::RunCli;
namespace fs = std::filesystem;
using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;

namespace {

// Builds a job file whose SiteId, SiteName and JobId belong elsewhere, so import must replace all
// three. type selects the job kind, extra goes just before the closing Cfg, and the two labels let
// the batch checks count LabelRex.
std::string RuleXml(const std::string& name, int type = 1, const std::string& extra = "") {
  return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><Cfg><Type>" + std::to_string(type) +
         "</Type><SiteId>far</SiteId><SiteName>别人的站</SiteName><JobId>old-id</JobId><JobName>" + name +
         "</JobName><ContentRex><LabelRex><Item><Id>1</Id><LabelName>标题</LabelName></Item>"
         "<Item><Id>2</Id><LabelName>内容</LabelName></Item></LabelRex></ContentRex>" + extra + "</Cfg>";
}

// Splits on newlines. A trailing newline adds no empty element ("a\nb\n" gives two lines), and a
// CR before the newline stays in the line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A program folder with one regular site and settings that put content into "ACCESS" files,
// the application's file name set to one shared file (which imported jobs must not use).
struct Folder {
  rztest::Sandbox box;
  // Declared after box, so box is built before root reads its path.
  std::string root = box.Root().string();

  Folder() {
    rz::AppSettings settings;
    rz::DbSettings db;
    db.Type = u"ACCESS";
    // A single shared content file for the application. The import test checks that it is never
    // created and never written into a job.
    db.SqlDb = u"DB/shared.mdb";
    settings.SetDatabase(db);
    EXPECT_TRUE(rz::SaveSettings(settings));
    rz::SiteStore store;
    // Loads the existing index before adding S1, so saving keeps whatever the sandbox already
    // held.
    store.LoadIndex();
    store.AddSite(u"S1", u"新闻站");
    EXPECT_TRUE(store.SaveIndex());
  }
  // Raw bytes of a stored job file, compared byte for byte with what export writes.
  std::string Job(const std::string& id) const { return rztest::ReadFile(box / ("Data/Job/" + id + ".xml")); }
};

}  // namespace

TEST(CliTools, ImportGivesNewJobsOfTheSiteAndExportGivesTheirFilesBack) {
  Folder f;
  rztest::TempDir in;
  // The schedule here is open (IsClose 0). The loop below expects import to close it.
  rztest::WriteFile(in.Path() / "a.xml", RuleXml("新闻", 1, "<PlanJob><IsClose>0</IsClose></PlanJob>"));
  // A name with path parts and, in d.xml, with a drive, a backslash and a pipe, to exercise the
  // export file names.
  rztest::WriteFile(in.Path() / "b.xml", RuleXml("../../etc/passwd"));
  rztest::WriteFile(in.Path() / "c.xml", RuleXml("新闻"));  // the same name as a.xml
  rztest::WriteFile(in.Path() / "d.xml", RuleXml("C:\\Windows\\x|y"));
  std::string zip;
  // One rule inside a subfolder, one text file that is not a rule, and one rule named "..", all in
  // one archive.
  ASSERT_TRUE(rz::WriteZipBytes({{"rules/e.xml", RuleXml("体育")}, {"readme.txt", "not a rule"},
                                 {"f.xml", RuleXml("..")}},
                                zip));
  rztest::WriteFile(in.Path() / "more.zip", zip);

  auto r = RunCli({"--root", f.root, "rule", "import", (in.Path() / "a.xml").string(),
                   (in.Path() / "b.xml").string(), (in.Path() / "c.xml").string(),
                   (in.Path() / "d.xml").string(), (in.Path() / "more.zip").string(), "--site", "S1"});
  // The text file inside the archive is skipped and named: exit 1, but every rule came in.
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("readme.txt"), std::string::npos) << r.err;
  const auto lines = Lines(r.out);
  // Six rules in all: a to d, then e.xml and f.xml from the archive. readme.txt adds no line.
  ASSERT_EQ(lines.size(), 6u) << r.out << r.err;
  std::vector<std::string> ids;
  std::set<std::string> unique;
  for (const auto& line : lines) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    ids.push_back(line.substr(0, tab));
    unique.insert(ids.back());
  }
  EXPECT_EQ(unique.size(), 6u) << "two imports got one id";
  // Lines follow argument order, then archive order, so lines[0] is a.xml and lines[4] is e.xml.
  EXPECT_EQ(lines[0].substr(lines[0].find('\t') + 1), "新闻");
  EXPECT_EQ(lines[4].substr(lines[4].find('\t') + 1), "体育");

  rz::SiteStore store;
  ASSERT_TRUE(store.LoadIndex());
  auto site = store.FindSite(u"S1");
  ASSERT_TRUE(site);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto entry = site->FindJob(Utf8ToUtf16(id));
    ASSERT_TRUE(entry) << "not entered under the site";
    EXPECT_EQ(entry->PlanJob->IsClose, 1) << "an imported job starts with its schedule off";
    auto rule = rz::ReadJobRuleFile(rz::JobFilePath(Utf8ToUtf16(id)));
    ASSERT_TRUE(rule);
    EXPECT_EQ(Utf16ToUtf8(rule->SiteId), "S1");
    EXPECT_EQ(Utf16ToUtf8(rule->SiteName), "新闻站") << "takes the name of the site it was put in";
    // Each job its own content file, not the application's shared one.
    EXPECT_TRUE(fs::exists(f.box / ("DB/" + id + "/Default.mdb")));
  }
  EXPECT_FALSE(fs::exists(f.box / "DB/shared.mdb"));
  EXPECT_EQ(f.Job(ids[0]).find("DB/shared.mdb"), std::string::npos);

  // Export into a folder: names cleaned and unique, bytes as stored.
  rztest::TempDir out;
  std::vector<std::string> args = {"--root", f.root, "rule", "export"};
  args.insert(args.end(), ids.begin(), ids.end());
  args.insert(args.end(), {"--to", (out.Path() / "rules").string()});
  r = RunCli(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("导出完成，一共成功导出：6条规则，失败：0条规则!"), std::string::npos) << r.err;
  // Expected export names in id order. Path characters become underscores, the second 新闻 gets "
  // (2)", and the job named ".." falls back to its id.
  const std::vector<std::string> expected = {"新闻.xml", "___etc_passwd.xml", "新闻 (2).xml",
                                             "C__Windows_x_y.xml", "体育.xml", ids[5] + ".xml"};
  EXPECT_EQ(Lines(r.out), expected);
  std::set<std::string> present;
  // Walks the whole output tree, so a file written above or beside the rules folder would also be
  // caught.
  for (const auto& e : fs::recursive_directory_iterator(out.Path()))
    if (e.is_regular_file()) {
      EXPECT_EQ(e.path().parent_path(), out.Path() / "rules") << e.path();
      present.insert(e.path().filename().string());
    }
  EXPECT_EQ(present, std::set<std::string>(expected.begin(), expected.end())) << "a file left the folder";
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(rztest::ReadFile(out.Path() / "rules" / expected[i]), f.Job(ids[i])) << expected[i];

  // Export into a zip: the same names and bytes as entries.
  const std::string zipPath = (out.Path() / "all.zip").string();
  // The last argument is the --to value, now a .zip path. The test expects an archive whose
  // entries keep the same names, order and bytes.
  args[args.size() - 1] = zipPath;
  r = RunCli(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<rz::ZipEntry> entries;
  std::string error;
  // The limit passed to ReadZipBytes is 1 << 24, that is 16 MiB.
  ASSERT_TRUE(rz::ReadZipBytes(rztest::ReadFile(zipPath), 1 << 24, entries, error)) << error;
  ASSERT_EQ(entries.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(entries[i].name, expected[i]);
    EXPECT_EQ(entries[i].bytes, f.Job(ids[i])) << expected[i];
  }

  // An unknown job is a failure and counted; the others are still written.
  r = RunCli({"--root", f.root, "rule", "export", ids[0], "no-such-job", "--to", (out.Path() / "two").string()});
  EXPECT_EQ(r.exitCode, 1);
  // Only the known job is written, under the same cleaned name as before.
  EXPECT_EQ(r.out, "新闻.xml\n");
  EXPECT_NE(r.err.find("成功导出：1条规则，失败：1条规则"), std::string::npos) << r.err;
}

TEST(CliTools, ImportCountsWhatItCannotTake) {
  Folder f;
  rztest::TempDir in;
  // Type 2 rule: with no site of that kind in the folder, it cannot be placed.
  rztest::WriteFile(in.Path() / "kw.xml", RuleXml("关键词", 2));  // no keyword site
  rztest::WriteFile(in.Path() / "broken.xml", "<Cfg><Type>");
  rztest::WriteFile(in.Path() / "ok.xml", RuleXml("好的"));
  // Valid rule content, but a .txt file given directly is refused and named in the error.
  rztest::WriteFile(in.Path() / "notes.txt", RuleXml("文本"));
  auto r = RunCli({"--root", f.root, "rule", "import", (in.Path() / "kw.xml").string(),
                   (in.Path() / "broken.xml").string(), (in.Path() / "ok.xml").string(),
                   (in.Path() / "notes.txt").string()});
  EXPECT_EQ(r.exitCode, 1);
  ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
  EXPECT_NE(r.out.find("\t好的"), std::string::npos);
  for (const char* name : {"kw.xml", "broken.xml", "notes.txt"}) EXPECT_NE(r.err.find(name), std::string::npos) << name;
  // Without --site the first regular site takes it: the default site of the shipped template.
  rz::SiteStore store;
  ASSERT_TRUE(store.LoadIndex());
  const std::string id = r.out.substr(0, r.out.find('\t'));
  std::shared_ptr<rz::SiteEntry> site;
  // FindJob fills site with the site that holds the job.
  ASSERT_TRUE(store.FindJob(Utf8ToUtf16(id), &site));
  EXPECT_EQ(site->SiteId, store.Sites[0]->SiteId);

  // Bad input.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"rule", "import"}, {"rule", "import", "x.xml", "--site"}, {"rule", "import", "x.xml", "--bogus", "1"},
           {"rule", "export", "j"}, {"rule", "export", "--to", "x"}, {"rule", "import", (in.Path() / "ok.xml").string(), "--site", "nope"}}) {
    // Each case runs with the sandbox root in front. args.back() identifies the failing case in
    // the message.
    std::vector<std::string> full = {"--root", f.root};
    full.insert(full.end(), args.begin(), args.end());
    EXPECT_EQ(RunCli(full).exitCode, 2) << args.back();
  }
}

TEST(CliTools, BatchMakesOneJobPerLineFromACopyOfTheModel) {
  Folder f;
  rztest::TempDir in;
  // A model on a number range (descending, step 2) with a POST and a DB target.
  rztest::WriteFile(
      f.box / "Data/Job/model.xml",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Cfg><Type>1</Type><SiteId>S1</SiteId><SiteName>新闻站</SiteName>"
      "<JobId>model</JobId><JobName>模板</JobName>"
      "<ListUrlRex><Urls><Item>http://a.test/list_&lt;1,10,1,2&gt;.html</Item></Urls></ListUrlRex>"
      "<ContentRex><LabelRex><Item><Id>1</Id><LabelName>标题</LabelName></Item>"
      "<Item><Id>2</Id><LabelName>内容</LabelName></Item></LabelRex></ContentRex>"
      "<WebPublish><Item><ModuleType>POST</ModuleType><ListId>7</ListId></Item>"
      "<Item><ModuleType>DB</ModuleType><ListId>8</ListId></Item></WebPublish></Cfg>");
  {
    rz::SiteStore store;
    store.LoadIndex();
    store.FindSite(u"S1")->AddJob(u"model")->JobName = u"模板";
    store.SaveIndex();
  }
  // Snapshot of the model's bytes. Batch works on copies, and this is checked after the run.
  const std::string before = f.Job("model");

  rztest::WriteFile(in.Path() / "jobs.txt",
                    "体育|http://b.test/sport_(*).html|1|50|12\r\n\r\n"
                    "财经|http://b.test/money_(*).html|a|e|13\n"
                    "只有名字||||\n"
                    "坏行|http://b.test/x.html|1\n"
                    "不会有|http://b.test/y.html|||\n");
  auto r = RunCli({"--root", f.root, "batch", "model", (in.Path() / "jobs.txt").string()});
  EXPECT_EQ(r.exitCode, 1);
  // Three jobs come out, from the lines before the bad one.
  EXPECT_NE(r.err.find("line 4: 填写内容有误！"), std::string::npos) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out << r.err;
  EXPECT_EQ(f.Job("model"), before) << "the model job changed";

  // Start and end from each line replace those of the model's range, while the rest of the range
  // comes from the model. An empty address leaves no list URL, and an empty category leaves the
  // POST target's ListId empty.
  struct Want {
    const char* name;
    std::vector<std::u16string> urls;
    const char16_t* postId;
  } want[] = {
      {"体育", {u"http://b.test/sport_<1,50,1,2>.html"}, u"12"},
      {"财经", {u"http://b.test/money_<a,e,1>.html"}, u"13"},
      {"只有名字", {}, u""},
  };
  rz::SiteStore store;
  ASSERT_TRUE(store.LoadIndex());
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].name);
    const std::string id = lines[i].substr(0, lines[i].find('\t'));
    EXPECT_EQ(lines[i].substr(lines[i].find('\t') + 1), want[i].name);
    auto rule = rz::ReadJobRuleFile(rz::JobFilePath(Utf8ToUtf16(id)));
    ASSERT_TRUE(rule);
    EXPECT_EQ(Utf16ToUtf8(rule->JobName), want[i].name);
    EXPECT_EQ(rule->ListUrlRex.Urls, want[i].urls);
    ASSERT_EQ(rule->WebPublish.size(), 2u);
    EXPECT_EQ(rule->WebPublish[0].ListId, want[i].postId);
    EXPECT_EQ(rule->WebPublish[1].ListId, u"8") << "only POST targets take the category";
    EXPECT_EQ(rule->ContentRex.LabelRex.size(), 2u);
    EXPECT_TRUE(store.FindSite(u"S1")->FindJob(Utf8ToUtf16(id)));
  }

  // An empty name is refused at its line; the lines before it stay made.
  rztest::WriteFile(in.Path() / "empty.txt", "好名字|http://c.test/|||\n  |http://c.test/2|||\n");
  r = RunCli({"--root", f.root, "batch", "model", (in.Path() / "empty.txt").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Lines(r.out).size(), 1u);
  EXPECT_NE(r.err.find("line 2: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("任务名称为空"), std::string::npos) << r.err;

  // A file holding only line breaks has no content: exit 1.
  rztest::WriteFile(in.Path() / "none.txt", "\r\n\n");
  r = RunCli({"--root", f.root, "batch", "model", (in.Path() / "none.txt").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("未填写任何内容！"), std::string::npos);
  // An unknown model exits 1, while a missing file argument is a usage error and exits 2.
  EXPECT_EQ(RunCli({"--root", f.root, "batch", "no-such-model", (in.Path() / "jobs.txt").string()}).exitCode, 1);
  EXPECT_EQ(RunCli({"--root", f.root, "batch", "model"}).exitCode, 2);
}
