// Statements with bound values on both engines, and the file engine's readers and writers
// working on one file at the same time.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MariaDbFixture.h"
#include "Sandbox.h"
#include "foundation/Text.h"
#include "storage/Ado.h"
#include "storage/ContentDatabase.h"

namespace {

using pcutil::Format;
using pcutil::U16;
using rz::BoundValue;
using rz::CAdo;

std::string U8(const std::u16string& s) { return pcutil::Utf16ToUtf8(s); }

// Values that break statements built as text, and one of page size.
std::vector<std::u16string> HostileValues() {
  std::u16string big;
  while (big.size() < 300000) big += u"长文本 with 'quotes' \\ and \"more\" ?, ";
  return {u"it's",
          u"back\\slash\\\\ and \\'",
          u"'; DROP TABLE x;--",
          u"? and ?1 and :name and @v",
          U16("emoji \xF0\x9F\x98\x80 rare \xF0\xA0\x80\x80 end"),
          u"[DB:内容] (*) (INSERT1)",
          u"line\r\nbreak\ttab",
          u"",
          big};
}

class Prepared : public ::testing::TestWithParam<std::u16string> {
 protected:
  void SetUp() override {
    ado_.SetType(GetParam());
    rz::DbSettings s;
    if (GetParam() == u"MySql") {
      s = rztest::MariaDb::Settings();
      table_ = Format(u"prep_%d", static_cast<int>(getpid()));
    } else {
      s.Type = u"ACCESS";
      s.SqlDb = U16((dir_.Path() / "t.mdb").string().c_str());
      ASSERT_TRUE(ado_.CreateAccessDatabase(s.SqlDb));
      table_ = u"prep";
    }
    ASSERT_TRUE(ado_.Open(s)) << U8(ado_.ErrorText());
    ado_.Execute(u"DROP TABLE " + table_);
    ASSERT_TRUE(ado_.Execute(
        Format(u"CREATE TABLE %s (ID int NOT NULL, V LONGTEXT, N int, PRIMARY KEY(ID))", table_)))
        << U8(ado_.ErrorText());
  }
  void TearDown() override { ado_.Execute(u"DROP TABLE " + table_); }

  std::u16string Value(long long id) {
    EXPECT_TRUE(ado_.Query(Format(u"select V from %s where ID=%d", table_, static_cast<int>(id))));
    std::vector<std::u16string> names, values;
    ado_.GetRow(0, names, values);
    return values.empty() ? u"<no row>" : values[0];
  }

  rztest::TempDir dir_;
  CAdo ado_;
  std::u16string table_;
};

TEST_P(Prepared, ValuesAreStoredAsTheyAreAndStatementsAreReused) {
  const auto values = HostileValues();
  const std::u16string insert = Format(u"INSERT INTO %s (ID, V, N) VALUES (?, ?, ?)", table_);
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE(ado_.ExecutePrepared(insert, {BoundValue::OfNumber(static_cast<long long>(i)),
                                              BoundValue::Of(values[i]), BoundValue::Of(u"7")}))
        << i << " " << U8(ado_.ErrorText());
  }
  for (size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(Value(static_cast<long long>(i)) == values[i]) << i;

  // The same text again, now an update; a number given as text lands as a number.
  const std::u16string update = Format(u"update %s set V=?, N=? where ID=?", table_);
  ASSERT_TRUE(ado_.ExecutePrepared(update, {BoundValue::Of(u"x'y"), BoundValue::Of(u"42"),
                                            BoundValue::OfNumber(0)}));
  EXPECT_EQ(Value(0), u"x'y");
  ASSERT_TRUE(ado_.Query(Format(u"select N from %s where N=42", table_)));
  EXPECT_EQ(ado_.RecordCount(), 1);

  // Failures are reported and leave the connection usable: a duplicate key, a wrong number of
  // values, a statement that does not parse.
  EXPECT_FALSE(ado_.ExecutePrepared(insert, {BoundValue::OfNumber(1), BoundValue::Of(u"dup"),
                                             BoundValue::Of(u"1")}));
  EXPECT_EQ(Value(1), values[1]);
  EXPECT_FALSE(ado_.ExecutePrepared(update, {BoundValue::Of(u"only one")}));
  EXPECT_FALSE(ado_.ExecutePrepared(u"update no_such_table set V=?", {BoundValue::Of(u"v")}));
  EXPECT_FALSE(ado_.ErrorText().empty());
  EXPECT_TRUE(ado_.ExecutePrepared(update, {BoundValue::Of(u"after"), BoundValue::Of(u"1"),
                                            BoundValue::OfNumber(2)}));
  EXPECT_EQ(Value(2), u"after");
}

// A transaction around prepared statements commits or rolls back all of them.
TEST_P(Prepared, TransactionsHoldPreparedWrites) {
  const bool mysql = GetParam() == u"MySql";
  const std::u16string insert = Format(u"INSERT INTO %s (ID, V) VALUES (?, ?)", table_);
  ASSERT_TRUE(ado_.Execute(mysql ? u"START TRANSACTION" : u"BEGIN"));
  ASSERT_TRUE(ado_.ExecutePrepared(insert, {BoundValue::OfNumber(1), BoundValue::Of(u"a")}));
  ASSERT_TRUE(ado_.Execute(u"ROLLBACK"));
  EXPECT_EQ(Value(1), u"<no row>");
  ASSERT_TRUE(ado_.Execute(mysql ? u"START TRANSACTION" : u"BEGIN"));
  for (int id : {1, 2, 3})
    ASSERT_TRUE(ado_.ExecutePrepared(insert, {BoundValue::OfNumber(id), BoundValue::Of(u"b")}));
  ASSERT_TRUE(ado_.Execute(u"COMMIT"));
  ASSERT_TRUE(ado_.Query(Format(u"select * from %s", table_)));
  EXPECT_EQ(ado_.RecordCount(), 3);
}

INSTANTIATE_TEST_SUITE_P(Engines, Prepared, ::testing::Values(u"ACCESS", u"MySql"),
                         [](const auto& info) { return U8(info.param); });

// A prepared statement belongs to its connection: after the server dropped the connection the
// next call connects again and prepares it anew.
TEST(PreparedMySql, PreparesAgainOnANewConnection) {
  const rz::DbSettings s = rztest::MariaDb::Settings();
  CAdo victim, killer;
  victim.SetType(u"MySql");
  killer.SetType(u"MySql");
  ASSERT_TRUE(victim.Open(s));
  ASSERT_TRUE(killer.Open(s));
  const std::u16string table = Format(u"prep_kill_%d", static_cast<int>(getpid()));
  ASSERT_TRUE(victim.Execute(Format(u"CREATE TABLE IF NOT EXISTS %s (V TEXT)", table)));
  const std::u16string insert = Format(u"INSERT INTO %s (V) VALUES (?)", table);
  ASSERT_TRUE(victim.ExecutePrepared(insert, {BoundValue::Of(u"before")}));
  ASSERT_TRUE(victim.Query(u"SELECT CONNECTION_ID()"));
  std::vector<std::u16string> names, values;
  victim.GetRow(0, names, values);
  ASSERT_TRUE(killer.Execute(u"KILL " + values.at(0)));
  EXPECT_TRUE(victim.ExecutePrepared(insert, {BoundValue::Of(u"after")})) << U8(victim.ErrorText());
  ASSERT_TRUE(killer.Query(Format(u"select V from %s order by V", table)));
  EXPECT_EQ(killer.RecordCount(), 2);
  killer.Execute(u"DROP TABLE " + table);
}

// A reader in the middle of a read (the data manager, `rizede-cli db`) does not hold up a
// run's writes, and a run's open transaction does not hold up the reader.
TEST(FileEngine, ReadersAndWritersDoNotWaitForEachOther) {
  rztest::Sandbox sandbox;
  rz::DbSettings settings;
  settings.Type = u"ACCESS";
  settings.SqlDb.clear();
  rz::ContentDatabase run(settings, u"readers");
  ASSERT_TRUE(run.Open(true, {u"标题"})) << U8(run.LastError);
  ASSERT_TRUE(run.InsertLinkRow(u"http://a.example/1"));

  rz::ContentDatabase tool(settings, u"readers");
  ASSERT_TRUE(tool.Open(false)) << U8(tool.LastError);
  ASSERT_TRUE(tool.QuerySql(u"PRAGMA journal_mode"));
  std::vector<std::u16string> names, values;
  tool.Connection.GetRow(0, names, values);
  EXPECT_EQ(values, std::vector<std::u16string>{u"wal"});

  // The reader's transaction keeps its view while the run writes and commits.
  ASSERT_TRUE(tool.ExecuteSql(u"BEGIN"));
  ASSERT_TRUE(tool.SelectContent(u""));
  EXPECT_EQ(tool.RecordCount(), 1);
  ASSERT_TRUE(run.BeginBatch());
  ASSERT_TRUE(run.InsertLinkRow(u"http://a.example/2"));
  ASSERT_TRUE(run.CommitBatch()) << U8(run.Connection.ErrorText());
  ASSERT_TRUE(run.InsertLinkRow(u"http://a.example/3"));
  ASSERT_TRUE(tool.SelectContent(u""));
  EXPECT_EQ(tool.RecordCount(), 1);
  ASSERT_TRUE(tool.ExecuteSql(u"COMMIT"));
  ASSERT_TRUE(tool.SelectContent(u""));
  EXPECT_EQ(tool.RecordCount(), 3);

  // The run in the middle of a transaction: the reader sees what was committed before it.
  ASSERT_TRUE(run.BeginBatch());
  ASSERT_TRUE(run.InsertLinkRow(u"http://a.example/4"));
  ASSERT_TRUE(tool.SelectContent(u""));
  EXPECT_EQ(tool.RecordCount(), 3);
  ASSERT_TRUE(run.CommitBatch());
  ASSERT_TRUE(tool.SelectContent(u""));
  EXPECT_EQ(tool.RecordCount(), 4);

  // Deleting the database takes its log files along: a new file starts empty.
  tool.Close();
  ASSERT_TRUE(run.DropTables()) << U8(run.LastError);
  for (const char* suffix : {"", "-wal", "-shm"})
    EXPECT_FALSE(std::filesystem::exists(sandbox / (std::string("DB/readers/Default.mdb") + suffix)))
        << suffix;
  rz::ContentDatabase fresh(settings, u"readers");
  ASSERT_TRUE(fresh.Open(true, {u"标题"}));
  ASSERT_TRUE(fresh.SelectContent(u""));
  EXPECT_EQ(fresh.RecordCount(), 0);
}

}  // namespace

namespace {

// A job's content database on each engine, for the content step's group writes.
class ItemGroups : public ::testing::TestWithParam<std::u16string> {
 protected:
  void SetUp() override {
    static int counter = 0;
    rz::DbSettings settings;
    if (GetParam() == u"MySql") {
      settings = rztest::MariaDb::Settings();
    } else {
      settings.Type = u"ACCESS";
      settings.SqlDb.clear();
    }
    db_ = std::make_unique<rz::ContentDatabase>(
        settings, Format(u"groups-%d-%d", static_cast<int>(getpid()), ++counter));
    ASSERT_TRUE(db_->Open(true, {u"标题", u"内容"})) << U8(db_->LastError);
  }

  std::vector<rz::FieldMap> Rows() {
    EXPECT_TRUE(db_->QuerySql(Format(u"select * from %sContent order by ID", db_->Prefix())));
    std::vector<rz::FieldMap> rows;
    for (long i = 0; i < db_->RecordCount(); ++i) {
      rz::FieldMap row;
      if (db_->ReadRow(row, i)) rows.push_back(row);
    }
    return rows;
  }

  // The server's count of a statement kind so far (MySql).
  long long Counter(const std::u16string& name) {
    rz::CAdo probe;
    probe.SetType(u"MySql");
    EXPECT_TRUE(probe.Open(rztest::MariaDb::Settings()));
    EXPECT_TRUE(probe.Query(u"SHOW GLOBAL STATUS LIKE '" + name + u"'"));
    std::vector<std::u16string> names, values;
    probe.GetRow(0, names, values);
    return values.size() == 2 ? std::stoll(U8(values[1])) : -1;
  }

  rztest::Sandbox sandbox_;
  std::unique_ptr<rz::ContentDatabase> db_;
};

using rz::FieldMap;
using rz::ItemWrite;
using rz::ItemWriteKind;

TEST_P(ItemGroups, AGroupIsWrittenTogetherAndABadItemFailsAlone) {
  for (const char16_t* url : {u"http://a.example/1", u"http://a.example/2", u"http://a.example/3"})
    ASSERT_TRUE(db_->InsertLinkRow(url));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  const std::u16string id1 = rows[0][u"ID"], id2 = rows[1][u"ID"];
  const auto hostile = HostileValues();

  // Every kind of write in one group, values as they are.
  const FieldMap collected = {{u"ID", id1}, {u"PageUrl", u"http://a.example/1"}, {u"已采", u"1"},
                              {u"标题", hostile[0]}, {u"内容", hostile.back()}};
  const FieldMap further = {{u"PageUrl", u"http://a.example/1"}, {u"已采", u"1"}, {u"标题", hostile[3]}};
  const FieldMap keyword = {{u"PageUrl", u"http://k.example/"}, {u"已采", u"1"}, {u"标题", hostile[5]}};
  std::vector<ItemWrite> writes = {{ItemWriteKind::Update, &collected, {}},
                                   {ItemWriteKind::Insert, &further, {}},
                                   {ItemWriteKind::InsertKeyword, &keyword, {}},
                                   {ItemWriteKind::DeleteByPageUrl, nullptr, u"http://a.example/3"}};
  const bool mysql = GetParam() == u"MySql";
  const long long executes = mysql ? Counter(u"Com_stmt_execute") : 0;
  const long long commits = mysql ? Counter(u"Com_commit") : 0;
  std::vector<bool> ok;
  db_->WriteItems(writes, ok);
  EXPECT_EQ(ok, std::vector<bool>(4, true)) << U8(db_->LastError);
  if (mysql) {
    // Four prepared statements, one commit.
    EXPECT_EQ(Counter(u"Com_stmt_execute") - executes, 4);
    EXPECT_EQ(Counter(u"Com_commit") - commits, 1);
  }
  rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][u"已采"], u"1");
  EXPECT_TRUE(rows[0][u"标题"] == hostile[0]);
  EXPECT_TRUE(rows[0][u"内容"] == hostile.back());
  EXPECT_EQ(rows[1][u"PageUrl"], u"http://a.example/2");  // untouched
  EXPECT_EQ(rows[1][u"已采"], u"0");
  EXPECT_TRUE(rows[2][u"标题"] == hostile[3]);
  EXPECT_EQ(rows[2][u"已采"], u"1");
  EXPECT_TRUE(rows[3][u"标题"] == hostile[5]);

  // A write the database refuses: the group is written again one by one and only that item
  // fails.
  const FieldMap before = {{u"ID", id2}, {u"标题", u"before the bad one"}};
  const FieldMap bad = {{u"ID", id2}, {u"NoSuchColumn", u"x"}};
  const FieldMap after = {{u"PageUrl", u"http://a.example/after"}, {u"已采", u"1"}, {u"标题", u"after"}};
  writes = {{ItemWriteKind::Update, &before, {}},
            {ItemWriteKind::Update, &bad, {}},
            {ItemWriteKind::Insert, &after, {}}};
  db_->WriteItems(writes, ok);
  EXPECT_EQ(ok, (std::vector<bool>{true, false, true}));
  rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1][u"标题"], u"before the bad one");
  EXPECT_EQ(rows[4][u"标题"], u"after");

  // An ID that is not a number is refused; the others are written.
  const FieldMap noNumber = {{u"ID", u"1 or 1=1"}, {u"标题", u"everywhere"}};
  const FieldMap fine = {{u"ID", id1}, {u"标题", u"fine"}};
  writes = {{ItemWriteKind::Update, &noNumber, {}}, {ItemWriteKind::Update, &fine, {}}};
  db_->WriteItems(writes, ok);
  EXPECT_EQ(ok, (std::vector<bool>{false, true}));
  rows = Rows();
  EXPECT_EQ(rows[0][u"标题"], u"fine");
  EXPECT_EQ(rows[1][u"标题"], u"before the bad one");

  writes.clear();
  db_->WriteItems(writes, ok);
  EXPECT_TRUE(ok.empty());
}

// The usual group: the updates of collected rows, all with the same columns. On MariaDB they
// go to the server as one statement with an array of values; a row the server refuses fails
// that statement, and the group is written again one by one.
TEST_P(ItemGroups, UpdatesWithTheSameColumnsGoTogether) {
  const auto hostile = HostileValues();
  for (size_t i = 0; i < hostile.size(); ++i)
    ASSERT_TRUE(db_->InsertLinkRow(Format(u"http://b.example/%d", static_cast<int>(i))));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), hostile.size());
  std::vector<FieldMap> items(rows.size());
  std::vector<ItemWrite> writes;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Each value in a different place of the array: titles forwards, bodies backwards.
    items[i] = {{u"ID", rows[i][u"ID"]}, {u"已采", u"1"}, {u"标题", hostile[i]},
                {u"内容", hostile[hostile.size() - 1 - i]}};
    writes.push_back({ItemWriteKind::Update, &items[i], {}});
  }
  const bool mysql = GetParam() == u"MySql";
  // The server counts every row as an execution, but the whole array as one request.
  const long long requests = mysql ? Counter(u"Questions") : 0;
  std::vector<bool> ok;
  db_->WriteItems(writes, ok);
  EXPECT_EQ(ok, std::vector<bool>(writes.size(), true)) << U8(db_->LastError);
  // Begin, prepare, the array, commit, and the three of the counter's own connection; one
  // request per row would make it 15.
  if (mysql) EXPECT_LE(Counter(u"Questions") - requests, 7);
  rows = Rows();
  ASSERT_EQ(rows.size(), hostile.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][u"已采"], u"1") << i;
    EXPECT_TRUE(rows[i][u"标题"] == hostile[i]) << i;
    EXPECT_TRUE(rows[i][u"内容"] == hostile[hostile.size() - 1 - i]) << i;
  }

  // The same statement, and the server refuses the middle row (a flag that is no number;
  // the file engine takes it as text).
  const FieldMap first = {{u"ID", rows[0][u"ID"]}, {u"已采", u"1"}, {u"标题", u"first again"}};
  const FieldMap refused = {{u"ID", rows[1][u"ID"]}, {u"已采", u"yes"}, {u"标题", u"refused"}};
  const FieldMap last = {{u"ID", rows[2][u"ID"]}, {u"已采", u"1"}, {u"标题", u"last again"}};
  writes = {{ItemWriteKind::Update, &first, {}},
            {ItemWriteKind::Update, &refused, {}},
            {ItemWriteKind::Update, &last, {}}};
  db_->WriteItems(writes, ok);
  EXPECT_EQ(ok, (std::vector<bool>{true, !mysql, true}));
  rows = Rows();
  EXPECT_EQ(rows[0][u"标题"], u"first again");
  EXPECT_EQ(rows[1][u"标题"], mysql ? hostile[1] : u"refused");
  EXPECT_EQ(rows[2][u"标题"], u"last again");
}

INSTANTIATE_TEST_SUITE_P(Engines, ItemGroups, ::testing::Values(u"ACCESS", u"MySql"),
                         [](const auto& info) { return U8(info.param); });

}  // namespace
