// The content database's statements, run the same way on both engines: "ACCESS" (an SQLite
// file in a sandbox program folder) and "MySql" (the suite's own MariaDB server).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "MariaDbFixture.h"
#include "Sandbox.h"
#include "foundation/Text.h"
#include "storage/ContentDatabase.h"

namespace fs = std::filesystem;

namespace {

using pcutil::Format;
using pcutil::U16;
using rz::ContentDatabase;
using rz::FieldMap;

const std::u16string kCollected = u"已采", kRewritten = u"已原创", kPublished = u"已发";

class ContentDb : public ::testing::TestWithParam<std::u16string> {
 protected:
  void SetUp() override {
    // Static, so the count runs on across every test in the process. Together with the pid it
    // gives each test a fresh job id, and so fresh tables or a fresh file, so no test sees rows
    // another one left. For example, the third test in process 4321 gets "2026-12-11-4321-3".
    static int counter = 0;
    // Dashes, as in real job ids: MySQL tables are named with them turned into "_".
    jobId_ = Format(u"2026-12-11-%d-%d", static_cast<int>(getpid()), ++counter);
    // MySql takes the suite server's settings whole. For ACCESS, SqlDb is emptied so the file goes
    // to its default place, DB/<job>/Default.mdb under the sandbox, as
    // AccessFileLivesInTheJobFolderOrAtSqlDb checks.
    if (Engine() == u"MySql") {
      settings_ = rztest::MariaDb::Settings();
    } else {
      settings_.Type = u"ACCESS";
      settings_.SqlDb.clear();
    }
  }

  // The engine name comes from the two values given to INSTANTIATE_TEST_SUITE_P at the end; every
  // TEST_P on this fixture runs once for each.
  const std::u16string& Engine() const { return GetParam(); }
  bool IsMySql() const { return Engine() == u"MySql"; }

  // Each call makes a new connection on the same job, so calling it twice gives a second stage's
  // view of the same tables. A failed Open is only an EXPECT, so the object is still returned and
  // the test's later asserts are what stop it. The default labels become the label columns.
  std::unique_ptr<ContentDatabase> Open(const std::vector<std::u16string>& labels = {u"标题", u"内容"}) {
    auto db = std::make_unique<ContentDatabase>(settings_, jobId_);
    EXPECT_TRUE(db->Open(true, labels)) << pcutil::Utf16ToUtf8(db->LastError);
    return db;
  }

  // Every row of the last result, read the way the stages read them.
  static std::vector<FieldMap> Rows(ContentDatabase& db) {
    std::vector<FieldMap> rows;
    // The count is taken once before walking. NextRow runs even when ReadRow fails, so a bad row
    // is skipped rather than read again, and the result can be shorter than RecordCount.
    const long n = db.RecordCount();
    for (long i = 0; i < n; ++i) {
      FieldMap row;
      if (db.ReadRow(row)) rows.push_back(row);
      db.NextRow();
    }
    return rows;
  }

  static std::vector<FieldMap> Select(ContentDatabase& db, const std::u16string& condition = u"") {
    // The condition is appended text, such as "where ..." or "order by ID", and empty means every
    // row. A failed select is reported, and whatever result is current is still read.
    EXPECT_TRUE(db.SelectContent(condition)) << pcutil::Utf16ToUtf8(db.LastError);
    return Rows(db);
  }

  // "where <column>='<value>'", the value escaped for the engine like the program's own.
  static std::u16string Where(ContentDatabase& db, const std::u16string& column,
                              const std::u16string& value) {
    // Quoting comes from the database object, so the literal matches the engine in use. For
    // example, a value it's still ends up as a single string literal in the condition.
    return Format(u"where %s='%s'", db.Column(column), db.Escape(value));
  }

  static std::vector<std::u16string> Columns(ContentDatabase& db) {
    // One row is enough to see the columns in order.
    std::vector<std::u16string> names, values;
    // This reads the names of row 0 of the current result, so the caller must have selected a
    // result with at least one row. That is why the tests insert a link row before calling it.
    db.Connection.GetRow(0, names, values);
    return names;
  }

  static std::u16string Item(const std::u16string& title, const std::u16string& url) {
    return title + url;
  }

  // The test's program folder. The log and DB paths checked below are taken relative to it, and as
  // a member it exists before SetUp runs.
  rztest::Sandbox sandbox_;
  std::u16string jobId_;
  rz::DbSettings settings_;
};

// A short form for gtest failure messages and for comparing with narrow strings.
std::string U8(const std::u16string& s) { return pcutil::Utf16ToUtf8(s); }

TEST_P(ContentDb, CreatesTablesWithLabelColumnsAndKeepsThemOnReopen) {
  auto db = Open({u"标题", u"内容", u"作 者"});
  ASSERT_TRUE(db->InsertLinkRow(u"http://a.example/1"));
  db->SelectContent(u"");
  // The expected order is ID, then the three flags, then the labels in the order given (a space
  // inside a label is kept), with PageUrl last.
  EXPECT_EQ(Columns(*db), (std::vector<std::u16string>{u"ID", kCollected, kRewritten, kPublished,
                                                       u"标题", u"内容", u"作 者", u"PageUrl"}));
  db->Close();

  // A second run on the same database leaves tables and rows as they are.
  auto again = Open({u"别的"});
  // The second Open's label list differs, yet the existing tables and their row are kept and no
  // column 别的 is added.
  auto rows = Select(*again);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][u"PageUrl"], u"http://a.example/1");
  EXPECT_EQ(rows[0][kCollected], u"0");
  EXPECT_EQ(rows[0].count(u"别的"), 0u);
}

TEST_P(ContentDb, JobWithoutLabelsGetsFlagsAndPageUrlOnly) {
  // With no labels, only the fixed columns are created.
  auto db = Open({});
  ASSERT_TRUE(db->InsertLinkRow(u"x"));
  db->SelectContent(u"");
  EXPECT_EQ(Columns(*db), (std::vector<std::u16string>{u"ID", kCollected, kRewritten, kPublished,
                                                       u"PageUrl"}));
}

TEST_P(ContentDb, StoresLinksOnceAndKnowsThemAfterwards) {
  auto db = Open();
  // Links are stored by UrlKey, not by raw address; the test only needs the same key each time.
  const std::u16string key = pcutil::UrlKey(u"http://a.example/news/1.html");
  EXPECT_EQ(db->CountLink(key), 0);
  EXPECT_TRUE(db->InsertLink(key));
  EXPECT_EQ(db->CountLink(key), 1);
  // The unique index rejects the second insert: the link is known.
  EXPECT_FALSE(db->InsertLink(key));
  EXPECT_EQ(db->CountLink(key), 1);
  EXPECT_TRUE(db->InsertLink(pcutil::UrlKey(u"http://a.example/news/2.html")));

  // The apostrophe in the address must survive quoting on insert and come back unchanged.
  ASSERT_TRUE(db->InsertLinkRow(u"http://a.example/it's"));
  // InsertLink writes only to the link table. So the one uncollected Content row here is the link
  // row, which starts with its collected flag at 0.
  auto rows = Select(*db, Format(u"where %s=0", kCollected));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][u"PageUrl"], u"http://a.example/it's");
  EXPECT_FALSE(rows[0][u"ID"].empty());
}

TEST_P(ContentDb, LinkBatchCommitsEverythingButTheRejectedInsert) {
  auto db = Open();
  // A second connection, which sees only what the first has committed.
  auto reader = Open();  // another stage's connection sees only what was committed
  ASSERT_TRUE(db->BeginBatch()) << U8(db->Connection.ErrorText(u""));
  EXPECT_TRUE(db->InsertLink(u"a"));
  // The refused duplicate does not end the batch: a, b and the row all reach the reader after the
  // commit.
  EXPECT_FALSE(db->InsertLink(u"a"));  // known inside the batch as well
  EXPECT_TRUE(db->InsertLinkRow(u"http://a.example/a"));
  EXPECT_TRUE(db->InsertLink(u"b"));
  ASSERT_TRUE(db->CommitBatch());
  EXPECT_EQ(reader->CountLink(u"a"), 1);
  EXPECT_EQ(reader->CountLink(u"b"), 1);
  EXPECT_EQ(Select(*reader).size(), 1u);

  // After the batch every statement commits on its own again.
  EXPECT_TRUE(db->InsertLink(u"c"));
  EXPECT_EQ(reader->CountLink(u"c"), 1);
}

TEST_P(ContentDb, LinkListsInFewStatements) {
  auto db = Open();
  // More keys than one statement takes.
  std::vector<std::u16string> keys, stored;
  // There are 1200 keys, and every third one is stored (i = 0, 3, …, 1197), so 400 are stored.
  // KnownLinks must return exactly those 400 and none of the other 800.
  for (int i = 0; i < 1200; ++i) {
    keys.push_back(pcutil::UrlKey(Format(u"http://a.example/%d", i)));
    if (i % 3 == 0) stored.push_back(keys.back());
  }
  ASSERT_TRUE(db->InsertLinks(stored));
  std::set<std::u16string> known;
  ASSERT_TRUE(db->KnownLinks(keys, known));
  EXPECT_EQ(known, std::set<std::u16string>(stored.begin(), stored.end()));

  // Content rows in order, values byte-exact.
  const std::vector<std::u16string> urls = {u"http://a.example/it's", u"http://a.example/a\\b\"c",
                                            u"http://例子.example/页"};
  ASSERT_TRUE(db->InsertLinkRows(urls));
  std::vector<std::u16string> got;
  // Ordering by ID gives insertion order, so the list must match urls exactly.
  for (const auto& row : Select(*db, u"order by ID")) got.push_back(row.at(u"PageUrl"));
  EXPECT_EQ(got, urls);

  // One known key fails the whole insert; rolled back, the batch leaves nothing behind.
  auto reader = Open();
  ASSERT_TRUE(db->BeginBatch());
  EXPECT_TRUE(db->InsertLinkRows({u"http://a.example/dropped"}));
  // stored[5] is the key for i = 15, which is already known. The whole two-key insert fails, so
  // the new key is not stored either.
  EXPECT_FALSE(db->InsertLinks({pcutil::UrlKey(u"http://a.example/new"), stored[5]}));
  // The rollback also drops the content row inserted earlier in the batch, so the reader still
  // counts only the three urls rows.
  ASSERT_TRUE(db->RollbackBatch());
  EXPECT_EQ(reader->CountLink(pcutil::UrlKey(u"http://a.example/new")), 0);
  EXPECT_EQ(Select(*reader).size(), urls.size());
}

TEST_P(ContentDb, InsertsAndUpdatesItemsThroughTheTemplates) {
  auto db = Open();
  ASSERT_TRUE(db->InsertLinkRow(u"http://a.example/1"));
  // The link row's collected flag is 0, so it is the single uncollected row.
  ASSERT_TRUE(db->SelectUncollected());
  auto rows = Rows(*db);
  ASSERT_EQ(rows.size(), 1u);

  // The content stage: the row's record with the labels, marked collected, written back.
  FieldMap item{{u"ID", rows[0][u"ID"]}, {u"PageUrl", u"http://a.example/1"}, {kCollected, u"1"},
                {u"标题", u"第一篇"}, {u"内容", u"<p>正文</p>"}};
  // ID picks the row to update; the other fields are written into it.
  ASSERT_TRUE(db->UpdateItem(item)) << U8(db->LastError);
  // A new row for a further item of the same page.
  FieldMap second{{u"PageUrl", u"http://a.example/1"}, {kCollected, u"1"}, {u"标题", u"第二篇"},
                  {u"内容", u"b"}};
  ASSERT_TRUE(db->InsertItem(second)) << U8(db->LastError);
  // A keyword item.
  FieldMap keyword{{u"PageUrl", u"http://k.example/"}, {kCollected, u"1"}, {u"标题", u"关键词"},
                   {u"内容", u"k"}};
  ASSERT_TRUE(db->InsertKeywordItem(keyword)) << U8(db->LastError);

  // All three rows are now collected, so nothing is left uncollected.
  EXPECT_TRUE(db->SelectUncollected());
  EXPECT_EQ(db->RecordCount(), 0);
  rows = Select(*db, u"order by ID");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][u"标题"], u"第一篇");
  EXPECT_EQ(rows[0][u"内容"], u"<p>正文</p>");
  EXPECT_EQ(rows[1][u"标题"], u"第二篇");
  EXPECT_EQ(rows[2][u"标题"], u"关键词");
  // Flags the items did not set read back as "0" on every row.
  for (auto& r : rows) {
    EXPECT_EQ(r[kCollected], u"1");
    EXPECT_EQ(r[kPublished], u"0");
    EXPECT_EQ(r[kRewritten], u"0");
  }

  // ReadRow with a record that has names fills only those.
  ASSERT_TRUE(db->SelectContent(u"order by ID"));
  FieldMap some{{u"标题", u""}};
  // Index 1 reads the second row in ID order. Only the names already present in the map are
  // filled.
  ASSERT_TRUE(db->ReadRow(some, 1));
  EXPECT_EQ(some, (FieldMap{{u"标题", u"第二篇"}}));
}

TEST_P(ContentDb, PublishSelectionByCountAndOrder) {
  auto db = Open();
  // There are six items, and only t6 stays uncollected, so it never appears in a publish
  // selection.
  for (int i = 1; i <= 6; ++i)
    ASSERT_TRUE(db->InsertItem({{u"PageUrl", Format(u"u%d", i)},
                                {kCollected, i == 6 ? u"0" : u"1"},
                                {u"标题", Format(u"t%d", i)}}));
  auto ids = [&](int count, int order) {
    // On failure, the SQL built for that count and order is printed.
    EXPECT_TRUE(db->SelectForPublish(count, order)) << U8(db->PublishSelectSql(count, order));
    std::vector<std::u16string> titles;
    for (auto& r : Rows(*db)) titles.push_back(r[u"标题"]);
    return titles;
  };
  using V = std::vector<std::u16string>;
  // Count 0 gives every candidate. Order 0 comes back ascending by ID, order 1 descending, for
  // example (2,1) gives t5, t4, and order 2 in any order, so it is sorted before comparing.
  EXPECT_EQ(ids(0, 0), (V{u"t1", u"t2", u"t3", u"t4", u"t5"}));
  EXPECT_EQ(ids(2, 0), (V{u"t1", u"t2"}));
  EXPECT_EQ(ids(2, 1), (V{u"t5", u"t4"}));
  EXPECT_EQ(ids(0, 1), (V{u"t5", u"t4", u"t3", u"t2", u"t1"}));
  V random = ids(0, 2);
  std::sort(random.begin(), random.end());
  EXPECT_EQ(random, (V{u"t1", u"t2", u"t3", u"t4", u"t5"}));
  EXPECT_EQ(ids(3, 2).size(), 3u);

  // Publishing marks rows; they leave the selection.
  db->SelectForPublish(2, 0);
  for (auto& r : Rows(*db)) ASSERT_TRUE(db->MarkPublished(r[u"ID"])) << U8(db->LastError);
  EXPECT_EQ(ids(0, 0), (V{u"t3", u"t4", u"t5"}));
}

TEST_P(ContentDb, FlagsValuesAndDeletes) {
  auto db = Open();
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(db->InsertItem({{u"PageUrl", Format(u"http://a.example/%d", i)},
                                {kCollected, u"1"},
                                {u"标题", Format(u"t%d", i)}}));
  auto rows = Select(*db, u"order by ID");
  ASSERT_EQ(rows.size(), 3u);
  // IDs are kept as text, the same way ReadRow returns them.
  const std::u16string id1 = rows[0][u"ID"], id2 = rows[1][u"ID"], id3 = rows[2][u"ID"];

  EXPECT_TRUE(db->SetFlag(id1, kPublished, 1));
  EXPECT_TRUE(db->SetFlag(id1, kRewritten, 1));
  EXPECT_TRUE(db->UpdateLabel(id2, u"标题", u"新的'标题"));
  // A condition-like id must make the label update fail rather than reach every row.
  EXPECT_FALSE(db->UpdateLabel(u"1 or 1=1", u"标题", u"x"));
  rows = Select(*db, u"order by ID");
  EXPECT_EQ(rows[0][kPublished], u"1");
  EXPECT_EQ(rows[0][kRewritten], u"1");
  EXPECT_EQ(rows[1][u"标题"], u"新的'标题");

  // Deleting id3, then page 1's row (id1), leaves only id2.
  EXPECT_TRUE(db->DeleteRow(id3));
  EXPECT_TRUE(db->DeleteByPageUrl(u"http://a.example/1"));
  rows = Select(*db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][u"ID"], id2);
}

TEST_P(ContentDb, RecordsDownloadsAndTheirUploads) {
  auto db = Open();
  // Two rows share the page and a third has another one, so the page-1 pending query sees two.
  rz::DownloadRow row{u"http://a.example/a.jpg", u"http://a.example/1", u"/srv/img/a'1.jpg",
                      u"/Image/a.jpg", 1, 0, u"label-1"};
  ASSERT_TRUE(db->AddDownload(row)) << U8(db->LastError);
  row.DownloadUrl = u"http://a.example/b.jpg";
  ASSERT_TRUE(db->AddDownload(row));
  row.PageUrl = u"http://a.example/2";
  ASSERT_TRUE(db->AddDownload(row));

  ASSERT_TRUE(db->SelectPendingUploads(u"http://a.example/1"));
  auto pending = Rows(*db);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0][u"SaveUrl"], u"/srv/img/a'1.jpg");
  EXPECT_EQ(pending[0][u"labelId"], u"label-1");
  // State reads back as the value given when the row was added.
  EXPECT_EQ(pending[0][u"State"], u"1");
  // Marking one row leaves one pending for the page and one row with Upload=1 among the three.
  ASSERT_TRUE(db->MarkUploaded(pending[0][u"ID"]));
  ASSERT_TRUE(db->SelectPendingUploads(u"http://a.example/1"));
  EXPECT_EQ(db->RecordCount(), 1);
  ASSERT_TRUE(db->SelectDownloads(u""));
  EXPECT_EQ(db->RecordCount(), 3);
  ASSERT_TRUE(db->SelectDownloads(u"where Upload=1"));
  EXPECT_EQ(db->RecordCount(), 1);
}

TEST_P(ContentDb, ResetDataOperations) {
  // State before each operation: rows (collected, rewritten, published):
  // (1,0,0) (1,1,1) (1,0,1) and two known links.
  struct Case {
    int op;
    int rows, rewritten, published, links;
    const char* text;
  } cases[] = {
      {0, 3, 0, 2, 2, ""},
      {1, 3, 3, 2, 2, ""},
      {2, 3, 1, 0, 2, "已经标记内容为未发布"},
      {3, 3, 1, 3, 2, "已经标记内容为已发布"},
      {4, 1, 0, 0, 2, "已经删除内容为已发布的数据"},
      {5, 2, 1, 2, 2, "已经删除内容为未发布的数据"},
      {6, 0, 0, 0, 2, "已经清空所有采集内容"},
      {7, 3, 1, 2, 0, "已经清空所有网址库"},
  };
  auto db = Open();
  auto count = [&](const std::u16string& condition) {
    EXPECT_TRUE(db->SelectContent(condition));
    return static_cast<int>(db->RecordCount());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Every case restarts from the same five rows, because each operation changes the state the
    // next one would see. Prefix gives this job's table prefix.
    ASSERT_TRUE(db->ExecuteSql(Format(u"delete from %sContent", db->Prefix())));
    ASSERT_TRUE(db->ExecuteSql(Format(u"delete from %sPageUrl", db->Prefix())));
    ASSERT_TRUE(db->InsertItem({{u"PageUrl", u"a"}, {kCollected, u"1"}, {kRewritten, u"0"}, {kPublished, u"0"}}));
    ASSERT_TRUE(db->InsertItem({{u"PageUrl", u"b"}, {kCollected, u"1"}, {kRewritten, u"1"}, {kPublished, u"1"}}));
    ASSERT_TRUE(db->InsertItem({{u"PageUrl", u"c"}, {kCollected, u"1"}, {kRewritten, u"0"}, {kPublished, u"1"}}));
    ASSERT_TRUE(db->InsertLink(u"k1"));
    ASSERT_TRUE(db->InsertLink(u"k2"));

    ASSERT_TRUE(db->ResetData(c.op)) << U8(db->LastError);
    EXPECT_EQ(count(u""), c.rows);
    EXPECT_EQ(count(Format(u"where %s=1", kRewritten)), c.rewritten);
    EXPECT_EQ(count(Format(u"where %s=1", kPublished)), c.published);
    ASSERT_TRUE(db->QuerySql(Format(u"select * from %sPageUrl", db->Prefix())));
    EXPECT_EQ(db->RecordCount(), c.links);
    // ops 0 and 1 have no text.
    EXPECT_EQ(U8(ContentDatabase::ResetDataText(c.op)), c.text);
  }
  // Only 0 to 7 are accepted; 8 and -1 fail, and the out-of-range value sets the message.
  EXPECT_FALSE(db->ResetData(8));
  EXPECT_EQ(db->LastError, u"无效数据库操作类型！");
  EXPECT_FALSE(db->ResetData(-1));
}

TEST_P(ContentDb, ColumnOperations) {
  auto db = Open({u"标题"});
  // The added column can be written and read like a label from the start.
  ASSERT_TRUE(db->AddColumn(u"来源"));
  ASSERT_TRUE(db->InsertItem({{u"PageUrl", u"p"}, {u"标题", u"t"}, {u"来源", u"s"}}));
  auto rows = Select(*db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][u"来源"], u"s");

  ASSERT_TRUE(db->RenameColumn(u"标题", u"题目"));
  rows = Select(*db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].count(u"标题"), 0u);
  ASSERT_EQ(rows[0].count(u"题目"), 1u);
  // Both engines keep the values (the old engine dropped them with the column).
  EXPECT_EQ(rows[0][u"题目"], u"t");
  std::vector<std::u16string> columns;
  ASSERT_TRUE(db->ColumnNames(columns));
  EXPECT_NE(std::find(columns.begin(), columns.end(), u"题目"), columns.end());
  EXPECT_EQ(std::find(columns.begin(), columns.end(), u"标题"), columns.end());
  // ID stays the first column after the rename.
  EXPECT_EQ(columns.front(), u"ID");

  // After the drop, rows no longer carry the dropped column.
  ASSERT_TRUE(db->DropColumn(u"来源"));
  rows = Select(*db);
  EXPECT_EQ(rows[0].count(u"来源"), 0u);
}

TEST_P(ContentDb, HostileTextIsStoredByteExact) {
  std::u16string big;
  // The pieces are appended until the string reaches 1<<20 = 1048576 UTF-16 units; reserving first
  // avoids repeated regrowth.
  big.reserve(1 << 20);
  while (big.size() < (1u << 20)) big += u"长文本 with 'quotes' \\ and \"more\" ";
  const std::vector<std::u16string> values = {
      u"it's",
      u"back\\slash\\\\ and \\'",
      u"double \"quotes\" \\\"",
      u"'; DROP TABLE x;--",
      u"\"); DROP TABLE Content; --",
      U16("emoji \xF0\x9F\x98\x80 rare \xF0\xA0\x80\x80 end"),
      u"[DB:内容] and (*) and (INSERT1) (#)",
      u"line\r\nbreak\ttab",
      u"",
      big,
  };
  auto db = Open();
  db->SelectContent(u"");
  ASSERT_TRUE(db->InsertLinkRow(u"probe"));
  db->SelectContent(u"");
  // The column list is taken before the loop to show afterwards that no value changed the schema.
  const auto columnsBefore = Columns(*db);

  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    const std::u16string& v = values[i];
    const std::u16string url = Format(u"http://a.example/%d", static_cast<int>(i));
    // Through the insert template, the update template and the direct label update.
    ASSERT_TRUE(db->InsertItem({{u"PageUrl", url}, {kCollected, u"1"}, {u"标题", v}, {u"内容", v}}))
        << U8(db->LastError).substr(0, 300);
    auto rows = Select(*db, Where(*db, u"PageUrl", url));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0][u"标题"] == v);
    EXPECT_TRUE(rows[0][u"内容"] == v);
    const std::u16string id = rows[0][u"ID"];
    // Changed values go through the update path, so escaping on update is tested apart from
    // insert.
    ASSERT_TRUE(db->UpdateItem({{u"ID", id}, {u"标题", v + u"!"}, {u"内容", u"x" + v}}));
    // The ID is numeric text from the engine, so it is joined to the condition as is.
    rows = Select(*db, u"where ID=" + id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0][u"标题"] == v + u"!");
    EXPECT_TRUE(rows[0][u"内容"] == u"x" + v);
    ASSERT_TRUE(db->UpdateLabel(id, u"内容", v));
    EXPECT_TRUE(Select(*db, u"where ID=" + id).at(0)[u"内容"] == v);
    // Each round removes its row, so the next round's address condition finds exactly one.
    EXPECT_TRUE(db->DeleteByPageUrl(url));
    EXPECT_TRUE(Select(*db, u"where ID=" + id).empty());
  }
  // A value too long for its column fails on MySQL instead of being cut short.
  if (IsMySql()) {
    ASSERT_TRUE(db->InsertItem({{u"PageUrl", u"short"}, {u"标题", u"t"}}));
    auto rows = Select(*db, Where(*db, u"PageUrl", u"short"));
    ASSERT_EQ(rows.size(), 1u);
    // big does not fit the PageUrl column. The update must fail and leave "short" in place.
    EXPECT_FALSE(db->UpdateLabel(rows[0][u"ID"], u"PageUrl", big));
    EXPECT_EQ(Select(*db, u"where ID=" + rows[0][u"ID"]).at(0)[u"PageUrl"], u"short");
  }
  // The schema is what it was, and the other tables are still there.
  db->SelectContent(u"");
  EXPECT_EQ(Columns(*db), columnsBefore);
  EXPECT_TRUE(db->SelectDownloads(u""));
  // A count of 0 or more only shows that the link table still answers a query.
  EXPECT_GE(db->CountLink(u"x"), 0);
}

// Addresses, link keys and label ids go into conditions and inserts of their own, not only
// into value columns: each must reach exactly its own rows, whatever it holds.
TEST_P(ContentDb, HostileAddressesReachOnlyTheirOwnRows) {
  const std::vector<std::u16string> urls = {
      u"http://a.example/it's",
      u"http://a.example/x' or '1'='1",
      u"http://a.example/'; --",
      u"http://a.example/'); DELETE FROM Content; --",
      u"http://a.example/back\\slash\\'q",
      u"http://a.example/ends\\",
      u"http://a.example/\"dq\" \\\"",
      U16("http://\xE4\xBE\x8B.example/\xF0\x9F\x98\x80/\xF0\xA0\x80\x80'"),
  };
  // Variants that a condition built without escaping would match (or break on).
  const std::vector<std::u16string> strangers = {u"http://b.example/' or '1'='1",
                                                 u"http://a.example/it", u"x' or 1=1 or '"};
  // A control row with a plain address; every delete below must leave it standing.
  const std::u16string plain = u"http://a.example/plain";
  auto db = Open();
  auto where = [&](const std::u16string& column, const std::u16string& value) {
    return Where(*db, column, value);
  };
  auto pageUrls = [&](const std::vector<FieldMap>& rows) {
    std::multiset<std::u16string> out;
    for (const auto& r : rows) out.insert(r.at(u"PageUrl"));
    return out;
  };

  // Link keys: one at a time, then a multi-row batch; each known once, strangers unknown.
  const std::vector<std::u16string> first(urls.begin(), urls.begin() + 4);
  const std::vector<std::u16string> rest(urls.begin() + 4, urls.end());
  for (const auto& key : first) ASSERT_TRUE(db->InsertLink(key)) << U8(db->LastError);
  ASSERT_TRUE(db->InsertLinks(rest)) << U8(db->LastError);
  for (const auto& key : urls) {
    SCOPED_TRACE(U8(key));
    EXPECT_EQ(db->CountLink(key), 1);
    EXPECT_FALSE(db->InsertLink(key));  // known: the unique key refuses it
  }
  for (const auto& key : strangers) EXPECT_EQ(db->CountLink(key), 0) << U8(key);
  std::set<std::u16string> known;
  std::vector<std::u16string> asked = strangers;
  asked.insert(asked.end(), urls.begin(), urls.end());
  ASSERT_TRUE(db->KnownLinks(asked, known));
  EXPECT_EQ(known, std::set<std::u16string>(urls.begin(), urls.end()));
  // strangers[0] is new but urls[1] is known, so the whole insert fails and strangers[0] stays
  // unknown.
  EXPECT_FALSE(db->InsertLinks({strangers[0], urls[1]}));
  EXPECT_EQ(db->CountLink(strangers[0]), 0);  // the failed batch left nothing behind

  // Content rows: one at a time and in a batch, read back by an escaped condition.
  ASSERT_TRUE(db->InsertLinkRow(plain));
  for (const auto& url : first) ASSERT_TRUE(db->InsertLinkRow(url)) << U8(db->LastError);
  ASSERT_TRUE(db->InsertLinkRows(rest)) << U8(db->LastError);
  for (const auto& url : urls) {
    SCOPED_TRACE(U8(url));
    const auto rows = Select(*db, where(u"PageUrl", url));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].at(u"PageUrl") == url);
  }
  for (const auto& url : strangers) EXPECT_TRUE(Select(*db, where(u"PageUrl", url)).empty());

  // Downloads: every text column hostile; pending uploads are chosen by page address.
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::u16string& url = urls[i];
    for (int n = 0; n < 2; ++n) {
      // Two downloads per address, with a quote or backslash in every text column.
      rz::DownloadRow row{url + Format(u"/img%d'.jpg", n), url, u"/srv/'" + url, u"/Image/\\" + url,
                          1, 0, u"label'" + url};
      ASSERT_TRUE(db->AddDownload(row)) << U8(db->LastError);
    }
  }
  // The plain row's download has no hostile text and must survive every later step.
  ASSERT_TRUE(db->AddDownload({u"http://a.example/p.jpg", plain, u"/srv/p", u"/Image/p", 1, 0, u"3"}));
  for (const auto& url : urls) {
    SCOPED_TRACE(U8(url));
    ASSERT_TRUE(db->SelectPendingUploads(url)) << U8(db->LastError);
    const auto pending = Rows(*db);
    ASSERT_EQ(pending.size(), 2u);
    for (const auto& row : pending) {
      EXPECT_TRUE(row.at(u"PageUrl") == url);
      EXPECT_TRUE(row.at(u"SaveUrl") == u"/srv/'" + url);
      EXPECT_TRUE(row.at(u"ReplaceUrl") == u"/Image/\\" + url);
      EXPECT_TRUE(row.at(u"labelId") == u"label'" + url);
    }
    ASSERT_TRUE(db->MarkUploaded(pending[0].at(u"ID")));
    ASSERT_TRUE(db->SelectPendingUploads(url));
    EXPECT_EQ(db->RecordCount(), 1);
    ASSERT_TRUE(db->SelectDownloads(where(u"labelId", u"label'" + url)));
    // Both rows of the address share its labelId, and marking one uploaded does not change that.
    EXPECT_EQ(db->RecordCount(), 2);
  }
  for (const auto& url : strangers) {
    ASSERT_TRUE(db->SelectPendingUploads(url)) << U8(url);
    EXPECT_EQ(db->RecordCount(), 0) << U8(url);
  }

  // Deleting by address takes that page's rows only; the plain row outlives them all.
  size_t left = urls.size() + 1;
  for (const auto& url : strangers) EXPECT_TRUE(db->DeleteByPageUrl(url));
  EXPECT_EQ(Select(*db).size(), left);
  for (const auto& url : urls) {
    SCOPED_TRACE(U8(url));
    EXPECT_TRUE(db->DeleteByPageUrl(url));
    EXPECT_TRUE(Select(*db, where(u"PageUrl", url)).empty());
    EXPECT_EQ(Select(*db).size(), --left);
  }
  const auto rows = Select(*db);
  EXPECT_EQ(pageUrls(rows), std::multiset<std::u16string>{plain});
  // Nothing else was touched: the link table and the downloads are whole.
  ASSERT_TRUE(db->QuerySql(Format(u"select * from %sPageUrl", db->Prefix())));
  // Exactly the 8 keys: the failed batch added none and the deletes removed none.
  EXPECT_EQ(db->RecordCount(), static_cast<long>(urls.size()));
  ASSERT_TRUE(db->SelectDownloads(u""));
  // 8 × 2 + 1 = 17. Deleting content by address leaves downloads untouched.
  EXPECT_EQ(db->RecordCount(), static_cast<long>(urls.size() * 2 + 1));
}

TEST_P(ContentDb, FailingStatementsAndReads) {
  auto db = Open();
  // A rejected statement is reported on both engines (the file engine does not pretend, as
  // the old one did, that it ran).
  EXPECT_FALSE(db->ExecuteSql(Format(u"update %sContent set NoSuchColumn=1", db->Prefix())));
  // rfind with position 0 checks only that LastError begins with this text.
  EXPECT_EQ(db->LastError.rfind(u"执行数据库操作失败！", 0), 0u);
  // An update naming a column that does not exist must also fail.
  EXPECT_FALSE(db->UpdateItem({{u"ID", u"1"}, {u"NoSuchColumn", u"x"}}));

  // A failing read keeps the reason and logs it with the statement in today's log file.
  EXPECT_FALSE(db->SelectContent(u"where NoSuchColumn=1"));
  EXPECT_FALSE(db->LastError.empty());
  std::string logged;
  // Every file in the sandbox's log folder is read, so the check holds whatever the file is named.
  for (auto& f : fs::directory_iterator(sandbox_ / "log")) logged += rztest::ReadFile(f.path());
  EXPECT_NE(logged.find("where NoSuchColumn=1"), std::string::npos) << logged;
  EXPECT_NE(logged.find("错误原因"), std::string::npos) << logged;
}

TEST_P(ContentDb, DropTablesRemovesContentAndDownloads) {
  auto db = Open();
  ASSERT_TRUE(db->InsertLink(u"k"));
  ASSERT_TRUE(db->InsertLinkRow(u"p"));
  // On MySql the content and download tables go but the link table stays; on ACCESS the whole file
  // is removed.
  ASSERT_TRUE(db->DropTables()) << U8(db->LastError);
  if (IsMySql()) {
    EXPECT_FALSE(db->SelectContent(u""));
    EXPECT_FALSE(db->SelectDownloads(u""));
    EXPECT_EQ(db->CountLink(u"k"), 1);  // the link table stays
  } else {
    EXPECT_FALSE(fs::exists(sandbox_ / ("DB/" + U8(jobId_) + "/Default.mdb")));
  }
}

TEST_P(ContentDb, StagesWriteAtTheSameTime) {
  // Two holders on the same job (a stage's own connection each), two threads on each.
  auto first = Open();
  auto second = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Odd t writes through first and even t through second, 25 each. That makes 100 distinct
      // addresses, so every insert must succeed.
      ContentDatabase& db = t % 2 ? *first : *second;
      for (int i = 0; i < 25; ++i) {
        const std::u16string url = Format(u"http://a.example/%d/%d", t, i);
        EXPECT_TRUE(db.InsertLink(pcutil::UrlKey(url)));
        EXPECT_TRUE(db.InsertLinkRow(url));
      }
    });
  for (auto& th : threads) th.join();
  // Rows are counted through first and links through second, so each side sees all four threads'
  // work.
  EXPECT_EQ(Select(*first).size(), 100u);
  ASSERT_TRUE(second->QuerySql(Format(u"select * from %sPageUrl", second->Prefix())));
  EXPECT_EQ(second->RecordCount(), 100);
}

INSTANTIATE_TEST_SUITE_P(Engines, ContentDb, ::testing::Values(u"ACCESS", u"MySql"),
                         [](const auto& info) { return U8(info.param); });

// ---- engine-specific behaviour ----

TEST(ContentDbOpen, RefusesUnknownEngines) {
  rztest::Sandbox sandbox;
  // Lower-case "mysql" and the empty name are refused like any other. The message is the fixed
  // text followed by the name given.
  for (const char16_t* engine : {u"SQL Server", u"mysql", u""}) {
    rz::DbSettings s;
    s.Type = engine;
    ContentDatabase db(s, u"job");
    EXPECT_FALSE(db.Open(true, {u"标题"}));
    EXPECT_EQ(db.LastError, std::u16string(u"不支持的数据库类型！") + engine);
  }
  // The connection itself answers a wrong engine with the designed text, not a crash.
  rz::CAdo ado;
  ado.SetType(u"SQL Server");
  EXPECT_FALSE(ado.Execute(u"select 1"));
  EXPECT_FALSE(ado.Query(u"select 1"));
  EXPECT_EQ(ado.RecordCount(), 0);
  EXPECT_EQ(ado.ErrorText(u"ctx"), u"ctx");
}

TEST(ContentDbOpen, AccessFileLivesInTheJobFolderOrAtSqlDb) {
  rztest::Sandbox sandbox;
  rz::DbSettings s;
  s.Type = u"ACCESS";
  s.SqlDb.clear();
  {
    ContentDatabase db(s, u"a-b");
    ASSERT_TRUE(db.Open(true, {u"标题"})) << U8(db.LastError);
  }
  EXPECT_TRUE(fs::exists(sandbox / "DB/a-b/Default.mdb"));
  // A backslash in SqlDb becomes a folder under the sandbox: Other/Mine.mdb.
  s.SqlDb = u"Other\\Mine.mdb";
  {
    ContentDatabase db(s, u"a-b");
    ASSERT_TRUE(db.Open(true, {u"标题"})) << U8(db.LastError);
  }
  EXPECT_TRUE(fs::exists(sandbox / "Other/Mine.mdb"));
  // Dashes become underscores and one more underscore is appended: "a-b" gives "a_b_".
  EXPECT_EQ(ContentDatabase::TablePrefix(u"a-b"), u"a_b_");
}

TEST(ContentDbOpen, RefusesWindowsDatabaseFilesWithoutTouchingThem) {
  rztest::Sandbox sandbox;
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"jet", std::string("\x00\x01\x00\x00Standard Jet DB\x00", 20) + std::string(2000, '\x5a'),
       "Access(Jet)"},
      {"ace", std::string("\x00\x01\x00\x00Standard ACE DB\x00", 20) + std::string(2000, '\x11'),
       "Access(Jet)"},
      {"junk", std::string("this is not a database at all, just text"), "不是可以打开的数据库文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = sandbox / ("DB/" + std::string(c.name) + "/Default.mdb");
    rztest::WriteFile(file, c.bytes);
    rz::DbSettings s;
    s.Type = u"ACCESS";
    s.SqlDb.clear();
    ContentDatabase db(s, U16(c.name));
    EXPECT_FALSE(db.Open(true, {u"标题"}));
    EXPECT_NE(U8(db.LastError).find(c.says), std::string::npos) << U8(db.LastError);
    // After a refused Open, DropTables fails as well.
    EXPECT_FALSE(db.DropTables());
    rz::CAdo ado;
    // Creating over the existing file is refused, and the last check shows its bytes are
    // unchanged.
    EXPECT_FALSE(ado.CreateAccessDatabase(U16(file.string().c_str())));
    EXPECT_EQ(rztest::ReadFile(file), c.bytes);
  }
}

TEST(CAdoAccess, RowCursorAndRejectedStatements) {
  rztest::TempDir dir;
  const std::u16string path = U16((dir.Path() / "t.mdb").string().c_str());
  rz::CAdo ado;
  ASSERT_TRUE(ado.CreateAccessDatabase(path));
  ado.SetType(u"ACCESS");
  rz::DbSettings s;
  s.Type = u"ACCESS";
  s.SqlDb = path;
  ASSERT_TRUE(ado.Open(s));
  // autoincrement(1,1) numbers the three rows 1, 2 and 3, which the first read below expects.
  EXPECT_TRUE(ado.Execute(u"CREATE TABLE T (ID autoincrement(1,1) primary key,V TEXT)"));
  for (const char16_t* v : {u"a", u"b", u"c"})
    EXPECT_TRUE(ado.Execute(std::u16string(u"INSERT INTO T (V) VALUES ('") + v + u"')"));
  // Rejected: reported, with the reason kept. Where the old engine's answer is wanted, a
  // rejected statement counts as done, except a duplicate key.
  EXPECT_FALSE(ado.Execute(u"INSERT INTO Missing (V) VALUES ('x')"));
  EXPECT_NE(U8(ado.ErrorText(u"ctx")).find("Missing"), std::string::npos);
  // The lenient call answers true for the missing table, but false for a duplicate on the unique
  // index. The index is dropped afterwards so it does not affect the reads.
  EXPECT_TRUE(ado.ExecuteJetLenient(u"INSERT INTO Missing (V) VALUES ('x')"));
  EXPECT_TRUE(ado.Execute(u"CREATE UNIQUE INDEX VOnce ON T (V)"));
  EXPECT_FALSE(ado.ExecuteJetLenient(u"INSERT INTO T (V) VALUES ('a')"));
  EXPECT_TRUE(ado.Execute(u"DROP INDEX VOnce"));

  ASSERT_TRUE(ado.Query(u"select * from T order by ID"));
  EXPECT_EQ(ado.RecordCount(), 3);
  EXPECT_EQ(ado.FieldCount(), 2);
  std::vector<std::u16string> names, values;
  // -1 reads the current row and returns the field count, 2. It does not move on: the second read
  // still gives a, until MoveNext.
  EXPECT_EQ(ado.GetRow(-1, names, values), 2);
  EXPECT_EQ(values, (std::vector<std::u16string>{u"1", u"a"}));
  values.clear(), names.clear();
  ado.GetRow(-1, names, values);  // stays on the row until MoveNext
  EXPECT_EQ(values[1], u"a");
  EXPECT_TRUE(ado.MoveNext());
  values.clear(), names.clear();
  ado.GetRow(-1, names, values);
  EXPECT_EQ(values[1], u"b");
  values.clear(), names.clear();
  // A non-negative index reads that row directly; 2 is the third row.
  ado.GetRow(2, names, values);
  EXPECT_EQ(values[1], u"c");
  std::vector<std::u16string> picked;
  // The return is the number of names asked for. An unknown name gives an empty value.
  EXPECT_EQ(ado.GetValues(0, {u"V", u"Nope"}, picked), 2);
  EXPECT_EQ(picked, (std::vector<std::u16string>{u"a", u""}));
  std::u16string id;
  // On this engine the call succeeds with an empty id.
  EXPECT_TRUE(ado.LastInsertId(u"T", id));
  EXPECT_TRUE(id.empty());
  EXPECT_TRUE(ado.Close());
  EXPECT_TRUE(ado.Close());  // closing twice does nothing
}

TEST(CAdoMySql, RowAccessByIndexAndLastInsertId) {
  rz::DbSettings s = rztest::MariaDb::Settings();
  rz::CAdo ado;
  ado.SetType(u"MySql");
  ASSERT_TRUE(ado.Open(s)) << U8(ado.ErrorText());
  // The table lives on the shared server across runs, so it is emptied before the three inserts.
  ASSERT_TRUE(ado.Execute(u"CREATE TABLE IF NOT EXISTS cado_rows (ID int NOT NULL auto_increment, V TEXT, PRIMARY KEY(ID))"));
  ASSERT_TRUE(ado.Execute(u"delete from cado_rows"));
  for (const char16_t* v : {u"a", u"b", u"c"})
    ASSERT_TRUE(ado.Execute(std::u16string(u"INSERT INTO cado_rows (V) VALUES ('") + v + u"')"));
  std::u16string id;
  ASSERT_TRUE(ado.LastInsertId(u"cado_rows", id));
  EXPECT_TRUE(pcutil::IsNumber(id) && !id.empty()) << U8(id);

  ASSERT_TRUE(ado.Query(u"select V from cado_rows order by ID"));
  std::vector<std::u16string> names, values;
  EXPECT_EQ(ado.GetRow(2, names, values), 1);
  EXPECT_EQ(values, (std::vector<std::u16string>{u"c"}));
  // Any order of indexes, repeats and "the next row" (-1) give the rows they name.
  const std::vector<std::pair<long, std::u16string>> reads = {
      {0, u"a"}, {1, u"b"}, {1, u"b"}, {-1, u"c"}, {0, u"a"}, {-1, u"b"}, {2, u"c"}, {3, u""}};
  for (const auto& [index, expected] : reads) {
    names.clear(), values.clear();
    ado.GetRow(index, names, values);
    EXPECT_EQ(values.empty() ? u"" : values[0], expected) << index;
  }
  ASSERT_TRUE(ado.Query(u"select V from cado_rows where 1=0"));
  names.clear(), values.clear();
  // On an empty result the field count, 1, is still returned, with no values.
  EXPECT_EQ(ado.GetRow(0, names, values), 1);
  EXPECT_TRUE(values.empty());

  // A rejected statement is reported on this engine.
  EXPECT_FALSE(ado.Execute(u"INSERT INTO no_such_table VALUES (1)"));
  // The error text includes the server's error number.
  EXPECT_NE(U8(ado.ErrorText(u"ctx")).find("错误号1146"), std::string::npos);
}

TEST(CAdoMySql, ReconnectsAfterTheServerKillsTheConnection) {
  rz::DbSettings s = rztest::MariaDb::Settings();
  rz::CAdo victim, killer;
  victim.SetType(u"MySql");
  killer.SetType(u"MySql");
  ASSERT_TRUE(victim.Open(s));
  ASSERT_TRUE(killer.Open(s));
  ASSERT_TRUE(victim.Query(u"SELECT CONNECTION_ID()"));
  std::vector<std::u16string> names, values;
  victim.GetRow(0, names, values);
  ASSERT_EQ(values.size(), 1u);
  // The second connection kills the first by its own id, taken from CONNECTION_ID().
  ASSERT_TRUE(killer.Execute(u"KILL " + values[0]));
  // The next statement must still succeed on the killed connection, and it must then report a
  // connection id.
  EXPECT_TRUE(victim.Execute(u"SELECT 1"));
  ASSERT_TRUE(victim.Query(u"SELECT CONNECTION_ID()"));
  names.clear(), values.clear();
  victim.GetRow(0, names, values);
  EXPECT_NE(values.at(0), u"");
}

TEST(CAdoMySql, TablesAreUtf8mb4AndLongText) {
  rz::DbSettings s = rztest::MariaDb::Settings();
  ContentDatabase db(s, u"a-b");
  ASSERT_TRUE(db.Open(true, {u"标题"})) << U8(db.LastError);
  ASSERT_TRUE(db.QuerySql(u"SHOW CREATE TABLE a_b_Content"));
  std::vector<std::u16string> names, values;
  db.Connection.GetRow(0, names, values);
  ASSERT_EQ(values.size(), 2u);
  const std::string ddl = U8(values[1]);
  // SHOW CREATE TABLE returns the name and the DDL, and the label column must be longtext in
  // utf8mb4.
  EXPECT_NE(ddl.find("`标题` longtext"), std::string::npos) << ddl;
  EXPECT_NE(ddl.find("utf8mb4"), std::string::npos) << ddl;
  // The underscores are escaped so LIKE matches the a_b_ prefix literally, and three tables must
  // carry it.
  ASSERT_TRUE(db.QuerySql(u"SHOW TABLES LIKE 'a\\_b\\_%'"));
  EXPECT_EQ(db.RecordCount(), 3);
}

}  // namespace
