// Saving an edited job all or nothing, on both content database engines: the rule file, the
// index, the store and the label columns change together, or none of them does.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "MariaDbFixture.h"
#include "Sandbox.h"
#include "app/JobSave.h"
#include "foundation/Text.h"
#include "storage/ContentDatabase.h"

namespace fs = std::filesystem;
using pcutil::Format;
using pcutil::Utf16ToUtf8;

namespace {

// Builds a label whose start and end markers are its name wrapped as an opening and closing tag,
// so a label named "x" is cut between "<x>" and "</x>".
rz::LabelRule Label(const std::u16string& id, const std::u16string& name) {
  rz::LabelRule l;
  l.Id = id;
  l.LabelName = name;
  l.StartStr = u"<" + name + u">";
  l.EndStr = u"</" + name + u">";
  return l;
}

// A rule that ValidateJobRule accepts as it stands (checked just below): a site, a job name, the
// given id and two labels with different names. Each case breaks exactly one of these.
rz::JobRule Rule(const std::u16string& jobId) {
  rz::JobRule r;
  r.SiteId = u"S1";
  r.SiteName = u"新闻站";
  r.JobId = jobId;
  r.JobName = u"新闻";
  r.ContentRex.LabelRex = {Label(u"L1", u"标题"), Label(u"L2", u"内容")};
  return r;
}

// Each case changes one thing in a valid rule and expects exactly one problem. The problem names
// the key, the label's index (-1 for keys of the job itself) and a message that contains the given
// part.
TEST(JobSave, ProblemsNameTheirField) {
  struct Case {
    const char* why;
    std::function<void(rz::JobRule&)> change;
    const char16_t* key;
    int label;
    const char16_t* message;  // a part of the message
  } cases[] = {
      {"no site", [](rz::JobRule& r) { r.SiteId.clear(); }, u"SiteName", -1, u"必须选择所属站点"},
      {"empty name", [](rz::JobRule& r) { r.JobName = u"  "; }, u"JobName", -1, u"任务名称不得为空"},
      {"no id", [](rz::JobRule& r) { r.JobId.clear(); }, u"JobId", -1, u"规则任务ID为空"},
      {"empty label name", [](rz::JobRule& r) { r.ContentRex.LabelRex[1].LabelName.clear(); },
       u"LabelName", 1, u"禁止标签名称为空！"},
      {"two labels, one name", [](rz::JobRule& r) { r.ContentRex.LabelRex[1].LabelName = u"标题"; },
       u"LabelName", 1, u"禁止标签重名！"},
      {"names differ only in case", [](rz::JobRule& r) {
         // Two names that differ only in case count as the same name, and the second label (index
         // 1) is the one reported.
         r.ContentRex.LabelRex[0].LabelName = u"Title";
         r.ContentRex.LabelRex[1].LabelName = u"title";
       }, u"LabelName", 1, u"禁止标签重名！"},
      {"a fixed column", [](rz::JobRule& r) { r.ContentRex.LabelRex[0].LabelName = u"pageurl"; },
       u"LabelName", 0, u"不能用作数据库列名"},
      {"a flag column", [](rz::JobRule& r) { r.ContentRex.LabelRex[1].LabelName = u"已发"; },
       u"LabelName", 1, u"不能用作数据库列名"},
      {"a bracket", [](rz::JobRule& r) { r.ContentRex.LabelRex[0].LabelName = u"a]b"; },
       u"LabelName", 0, u"不能用作数据库列名"},
      {"too long", [](rz::JobRule& r) { r.ContentRex.LabelRex[0].LabelName = std::u16string(65, u'长'); },
       u"LabelName", 0, u"不能用作数据库列名"},
      {"edge blank", [](rz::JobRule& r) { r.ContentRex.LabelRex[0].LabelName = u"标题 "; },
       u"LabelName", 0, u"不能用作数据库列名"},
      {"pattern that does not compile", [](rz::JobRule& r) {
         // Type 1 makes the label use ContentByRex, so its unbalanced group is checked. Compare
         // the last check below, where a broken pattern on a label left at its default type is not
         // checked.
         r.ContentRex.LabelRex[1].ContentRizedeType = 1;
         r.ContentRex.LabelRex[1].ContentByRex = u"<p>(?<content>(.*?)</p>";
       }, u"ContentByRex", 1, u"正则表达式有错误"},
      {"tag filter that does not compile", [](rz::JobRule& r) {
         // Only the second filter fails to compile, and the message must quote that filter rather
         // than the first.
         r.ContentRex.LabelRex[0].HtmlTags = {u"<a.*?>|</a>", u"<b[a-"};
       }, u"HtmlTags", 0, u"<b[a-"},
  };
  // The base rule has to be clean; otherwise every case's size check would fail for a reason other
  // than its own change.
  EXPECT_TRUE(rz::ValidateJobRule(Rule(u"J")).empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    rz::JobRule r = Rule(u"J");
    c.change(r);
    const auto problems = rz::ValidateJobRule(r);
    // ASSERT ends this case before problems[0] is read when the list is empty or too long.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].key, c.key);
    EXPECT_EQ(problems[0].label, c.label);
    EXPECT_NE(problems[0].message.find(c.message), std::u16string::npos) << Utf16ToUtf8(problems[0].message);
  }
  // An unused pattern (the label cuts between markers) does not stop a save.
  rz::JobRule r = Rule(u"J");
  r.ContentRex.LabelRex[0].ContentByRex = u"(";
  EXPECT_TRUE(rz::ValidateJobRule(r).empty());
}

// Runs each save test once per engine named by the parameter. Each test gets its own job id, so
// rule files and content tables from different runs cannot meet.
class JobSaveOn : public ::testing::TestWithParam<std::u16string> {
 protected:
  void SetUp() override {
    // The function-static counter together with the process id keeps job ids distinct across tests
    // in one process and across processes running at the same time.
    static int counter = 0;
    jobId_ = Format(u"2026-12-13-%d-%d", static_cast<int>(getpid()), ++counter);
    // "MySql" takes the MariaDB fixture's connection settings; any other parameter uses the ACCESS
    // type with the database name cleared.
    if (GetParam() == u"MySql") {
      db_ = rztest::MariaDb::Settings();
    } else {
      db_.Type = u"ACCESS";
      db_.SqlDb.clear();
    }
  }
  void TearDown() override {
    rz::ContentDatabase db(db_, jobId_);
    // Drops the job's content tables only when the database opens, so a test that never made one
    // does not fail here.
    if (db.Open(false)) db.DropTables();
  }

  rz::JobSaveResult Save(const rz::JobRule& draft) {
    // Saves with no plan and the fixture's database settings into the shared store, so later
    // FindRule and FindJob calls see the result.
    return rz::SaveJobAllOrNothing(store_, {draft, std::nullopt, db_});
  }

  // A saved job whose content database has run once: its label columns hold a row.
  void SaveAndCollect(const rz::JobRule& rule) {
    // The save comes first so the rule file and index exist. Open(true, names) then gives the
    // table one column per label, and a single row is inserted. For example, label "标题" gets the
    // value "标题的值", which later tests look for under the label's new column name.
    ASSERT_TRUE(Save(rule).ok);
    rz::ContentDatabase db(db_, jobId_);
    std::vector<std::u16string> names;
    for (const auto& l : rule.ContentRex.LabelRex) names.push_back(l.LabelName);
    ASSERT_TRUE(db.Open(true, names)) << Utf16ToUtf8(db.LastError);
    rz::FieldMap row{{u"PageUrl", u"http://a.example/1.html"}};
    for (const auto& n : names) row[n] = n + u"的值";
    ASSERT_TRUE(db.InsertItem(row)) << Utf16ToUtf8(db.LastError);
  }

  std::vector<std::u16string> Columns() {
    rz::ContentDatabase db(db_, jobId_);
    std::vector<std::u16string> names;
    EXPECT_TRUE(db.Open(false));
    EXPECT_TRUE(db.ColumnNames(names));
    return names;
  }

  // Reads the first row selected with an empty condition. Each test inserts one row, so this is
  // that row; a column the row lacks reads as an empty string through operator[].
  std::u16string Value(const std::u16string& column) {
    rz::ContentDatabase db(db_, jobId_);
    EXPECT_TRUE(db.Open(false));
    EXPECT_TRUE(db.SelectContent(u""));
    rz::FieldMap row;
    EXPECT_TRUE(db.ReadRow(row));
    return row[column];
  }

  fs::path RuleFile() const { return box_ / ("Data/Job/" + Utf16ToUtf8(jobId_) + ".xml"); }

  // Everything a failed save must leave as it was.
  struct State {
    std::string file, index;
    // The pointer is kept as well as a copy of its value. A failed save must neither hand out a
    // different rule object nor change the object it already hands out.
    rz::JobRulePtr rule;
    rz::JobRule ruleValue;
    std::u16string entryName;
    std::vector<std::u16string> columns;
  };
  State Snapshot() {
    State s;
    s.file = rztest::ReadFile(RuleFile());
    s.index = rztest::ReadFile(box_ / "Data/Job/JobIndex.xml");
    s.rule = store_.FindRule(jobId_);
    if (s.rule) s.ruleValue = *s.rule;
    if (auto entry = store_.FindJob(jobId_)) s.entryName = entry->JobName;
    s.columns = Columns();
    return s;
  }
  void ExpectUnchanged(const State& before) {
    const State now = Snapshot();
    EXPECT_EQ(now.file, before.file) << "rule file";
    EXPECT_EQ(now.index, before.index) << "index";
    EXPECT_EQ(now.rule, before.rule) << "the store hands out the same rule";
    EXPECT_EQ(*now.rule, before.ruleValue) << "and it was not changed";
    EXPECT_EQ(now.entryName, before.entryName) << "tree row";
    EXPECT_EQ(now.columns, before.columns) << "columns";
  }

  rztest::Sandbox box_;
  rz::SiteStore store_;
  rz::DbSettings db_;
  std::u16string jobId_;
};

TEST_P(JobSaveOn, RenamingALabelAndTheJobChangesFileTreeStoreAndColumnInOneSave) {
  SaveAndCollect(Rule(jobId_));
  // Taken before the save, this pointer stands for a run in progress. The check at the end shows
  // the save installs a new object instead of changing this one.
  rz::JobRulePtr running = store_.FindRule(jobId_);  // what a started run holds

  rz::JobRule edited = *running;
  edited.JobName = u"新闻（改）";
  edited.ContentRex.LabelRex[0].LabelName = u"题目";
  const rz::JobSaveResult result = Save(edited);
  ASSERT_TRUE(result.ok) << Utf16ToUtf8(result.message);

  const std::string file = rztest::ReadFile(RuleFile());
  EXPECT_NE(file.find("<JobName>新闻（改）</JobName>"), std::string::npos);
  EXPECT_NE(file.find("<LabelName>题目</LabelName>"), std::string::npos);
  EXPECT_EQ(store_.FindJob(jobId_)->JobName, u"新闻（改）");
  EXPECT_NE(rztest::ReadFile(box_ / "Data/Job/JobIndex.xml").find("新闻（改）"), std::string::npos);
  EXPECT_EQ(store_.FindRule(jobId_), result.saved);
  EXPECT_EQ(*result.saved, edited);
  EXPECT_EQ(running->ContentRex.LabelRex[0].LabelName, u"标题") << "a running job keeps its rule";

  const auto columns = Columns();
  EXPECT_NE(std::find(columns.begin(), columns.end(), u"题目"), columns.end());
  EXPECT_EQ(std::find(columns.begin(), columns.end(), u"标题"), columns.end());
  // The old column is gone while its value shows up under the new name, so the column was renamed
  // rather than dropped and added again.
  EXPECT_EQ(Value(u"题目"), u"标题的值") << "the column keeps its values";
}

TEST_P(JobSaveOn, ASaveThatFailsAtTheColumnRenameChangesNothing) {
  SaveAndCollect(Rule(jobId_));
  {
    // A column left from an earlier label blocks the second rename; the first has happened
    // by then and must be taken back.
    rz::ContentDatabase db(db_, jobId_);
    ASSERT_TRUE(db.Open(false));
    ASSERT_TRUE(db.AddColumn(u"正文"));
  }
  const State before = Snapshot();
  rz::JobRule edited = *store_.FindRule(jobId_);
  edited.JobName = u"改名";
  edited.ContentRex.LabelRex[0].LabelName = u"题目";
  // Label 1 is renamed onto the column added above. Label 0 is renamed first, so its rename has
  // already happened when the second one collides.
  edited.ContentRex.LabelRex[1].LabelName = u"正文";
  const rz::JobSaveResult result = Save(edited);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.message.find(u"保存规则失败，失败原因：标签名更改导致的问题！"), std::u16string::npos)
      << Utf16ToUtf8(result.message);
  // The snapshot includes the column list, so label 0's column must be back under its old name;
  // the next line checks that its value survived too.
  ExpectUnchanged(before);
  EXPECT_EQ(Value(u"标题"), u"标题的值");
}

TEST_P(JobSaveOn, ASaveThatFailsAtTheFileOrTheIndexPutsTheColumnsBack) {
  SaveAndCollect(Rule(jobId_));
  rz::JobRule edited = *store_.FindRule(jobId_);
  edited.JobName = u"改名";
  edited.ContentRex.LabelRex[0].LabelName = u"题目";
  edited.ContentRex.LabelRex.push_back(Label(u"L3", u"作者"));

  // The same edit is blocked once at the rule file and once at the index, with a fresh snapshot
  // each time, since the first round must also leave everything as it was.
  for (const char* blocked : {"rule file", "index"}) {
    SCOPED_TRACE(blocked);
    const State before = Snapshot();
    // A folder in the file's place: the write (a temporary file renamed over it) fails.
    const fs::path target = std::string(blocked) == "index" ? box_ / "Data/Job/JobIndex.xml" : RuleFile();
    const fs::path aside = target.string() + ".aside";
    // The real file is moved aside and a non-empty folder takes its place, so the save's rename
    // over it fails. The folder is removed and the file restored after the save, before the state
    // is compared.
    fs::rename(target, aside);
    fs::create_directories(target / "x");
    const rz::JobSaveResult result = Save(edited);
    fs::remove_all(target);
    // When the index write fails, the rule file has already been written; this checks that it was
    // restored, and reads it while the index is still blocked.
    if (std::string(blocked) == "index") EXPECT_EQ(rztest::ReadFile(RuleFile()), before.file) << "rule file put back";
    fs::rename(aside, target);
    EXPECT_FALSE(result.ok);
    ExpectUnchanged(before);
  }
}

TEST_P(JobSaveOn, LabelsThatSwapNamesTakeTheirValuesAlong) {
  SaveAndCollect(Rule(jobId_));
  rz::JobRule edited = *store_.FindRule(jobId_);
  // Each new name is the other label's old column, yet each label's values follow it to its new
  // name.
  std::swap(edited.ContentRex.LabelRex[0].LabelName, edited.ContentRex.LabelRex[1].LabelName);
  edited.ContentRex.LabelRex.push_back(Label(u"L3", u"作者"));
  rz::JobSaveResult result = Save(edited);
  ASSERT_TRUE(result.ok) << Utf16ToUtf8(result.message);
  EXPECT_EQ(Value(u"标题"), u"内容的值");
  EXPECT_EQ(Value(u"内容"), u"标题的值");
  auto columns = Columns();
  EXPECT_NE(std::find(columns.begin(), columns.end(), u"作者"), columns.end());

  // A removed label's column stays with its values; a label renamed onto it is refused.
  edited.ContentRex.LabelRex.erase(edited.ContentRex.LabelRex.begin());
  result = Save(edited);
  ASSERT_TRUE(result.ok) << Utf16ToUtf8(result.message);
  EXPECT_EQ(Value(u"内容"), u"标题的值");
  // Label 1 is now the added "作者" label. Renaming it onto the left-over column is refused, and the
  // column's value is not touched.
  edited.ContentRex.LabelRex[1].LabelName = u"内容";
  EXPECT_FALSE(Save(edited).ok);
  EXPECT_EQ(Value(u"内容"), u"标题的值");
}

// The name generator makes the test names end in ACCESS or MySql.
INSTANTIATE_TEST_SUITE_P(Engines, JobSaveOn, ::testing::Values(u"ACCESS", u"MySql"),
                         [](const auto& info) { return Utf16ToUtf8(info.param); });

TEST(JobSave, ANewJobAndAMoveToAnotherSiteKeepOneEntry) {
  rztest::Sandbox box;
  rz::SiteStore store;
  rz::DbSettings db;
  db.Type = u"ACCESS";
  db.SqlDb.clear();
  rz::JobRule rule = Rule(u"J9");
  // The plan is passed only on the first save. The second save passes none, and the store still
  // holds this plan afterwards.
  rz::PlanJob plan{0, 3, u"5", 0, 1000};
  ASSERT_TRUE(rz::SaveJobAllOrNothing(store, {rule, plan, db}).ok);
  ASSERT_TRUE(store.FindSite(u"S1"));
  EXPECT_EQ(*store.FindJob(u"J9")->PlanJob, plan);
  EXPECT_FALSE(fs::exists(box / "DB/J9")) << "no content database is made by a save";

  rule.SiteId = u"S2";
  rule.SiteName = u"体育站";
  ASSERT_TRUE(rz::SaveJobAllOrNothing(store, {rule, std::nullopt, db}).ok);
  std::shared_ptr<rz::SiteEntry> site;
  ASSERT_TRUE(store.FindJob(u"J9", &site));
  EXPECT_EQ(site->SiteId, u"S2");
  EXPECT_TRUE(store.FindSite(u"S1")->Jobs.empty()) << "no second entry under the old site";
  EXPECT_EQ(*store.FindJob(u"J9")->PlanJob, plan) << "the plan moves along";
  // A store that reloads the index from disk produces the same XML, so the move to the other site
  // was written out and not only kept in memory.
  rz::SiteStore reread;
  ASSERT_TRUE(reread.LoadIndex());
  EXPECT_EQ(reread.IndexXml(), store.IndexXml());
}

}  // namespace
