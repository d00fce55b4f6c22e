// The collected-data manager's grid on both content database engines: a large table read a
// page at a time by id, values written literally through the escaping statements, flags
// taking numbers only, and the database's own message when a write fails.
#include <gtest/gtest.h>

#include "MariaDbFixture.h"
#include "Sandbox.h"
#include "foundation/Text.h"
#include "tools/DataGrid.h"

using pcutil::Format;
using pcutil::Utf16ToUtf8;

namespace {

class DataGridOn : public ::testing::TestWithParam<const char16_t*> {
 protected:
  rz::DbSettings Db() const {
    // "MySql" takes the MariaDB fixture's settings. Any other value gives ACCESS settings with
    // SqlDb cleared.
    if (std::u16string(GetParam()) == u"MySql") return rztest::MariaDb::Settings();
    rz::DbSettings db;
    db.Type = u"ACCESS";
    db.SqlDb.clear();
    return db;
  }
  // Two labels with ids "1" and "2" become grid columns between the flags and PageUrl. Cells
  // therefore index as 0 ID, 1 已采, 2 已发, 3 标题, 4 内容, 5 PageUrl.
  rz::JobRule Job(const std::u16string& id) const {
    rz::JobRule job;
    job.JobId = id;
    job.JobName = u"数据";
    rz::LabelRule a, b;
    a.Id = u"1";
    a.LabelName = u"标题";
    b.Id = u"2";
    b.LabelName = u"内容";
    job.ContentRex.LabelRex = {a, b};
    return job;
  }
  rztest::Sandbox box_;
};

TEST_P(DataGridOn, PagesAHundredThousandRowsByIdOnePageAtATime) {
  const rz::JobRule job = Job(u"grid-big");
  rz::CDataGrid grid;
  ASSERT_TRUE(grid.Open(Db(), job));
  EXPECT_EQ(grid.Columns(), (std::vector<std::u16string>{u"ID", u"已采", u"已发", u"标题", u"内容", u"PageUrl"}));
  constexpr int kRows = 100000;
  {
    rz::ContentDatabase* db = grid.Database();
    std::vector<std::u16string> urls;
    for (int i = 1; i <= kRows; ++i) urls.push_back(Format(u"http://big.test/%d.html", i));
    // All 100 000 link rows go in as one batch, and only the commit ends it.
    ASSERT_TRUE(db->BeginBatch());
    ASSERT_TRUE(db->InsertLinkRows(urls)) << Utf16ToUtf8(db->LastError);
    ASSERT_TRUE(db->CommitBatch());
  }
  EXPECT_EQ(grid.CountRows(), kRows);

  // Forward through the whole table: every row once, in id order, never more than a page
  // of rows held by the client.
  std::vector<rz::CDataGrid::Row> rows;
  // Paging starts after id 0, so the first page begins at the smallest id. lastId checks that ids
  // only rise across pages.
  long long after = 0, seen = 0, lastId = 0;
  int pages = 0;
  while (true) {
    ASSERT_TRUE(grid.PageAfter(after, rows));
    EXPECT_LE(grid.LastResultRows(), rz::CDataGrid::kPageRows);
    if (rows.empty()) break;
    ++pages;
    for (const auto& r : rows) {
      const long long id = std::atoll(Utf16ToUtf8(r.id).c_str());
      ASSERT_GT(id, lastId);
      lastId = id;
      ++seen;
    }
    // The next page starts after the last id seen, not at a row offset.
    after = lastId;
  }
  EXPECT_EQ(seen, kRows);
  // The loop stops on the first empty page, which is not counted. With 100 rows per page, that
  // means 1000 full pages.
  EXPECT_EQ(pages, kRows / rz::CDataGrid::kPageRows);

  // Backward from the end: the last page, then the one before it.
  ASSERT_TRUE(grid.LastPage(rows));
  // The last page is full because 100 000 rows fill the pages exactly.
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(Utf16ToUtf8(rows.back().cells.back()), "http://big.test/100000.html");
  const long long firstOfLast = std::atoll(Utf16ToUtf8(rows.front().id).c_str());
  ASSERT_TRUE(grid.PageBefore(firstOfLast, rows));
  ASSERT_EQ(rows.size(), 100u);
  // The page before the last one must end on the id just below the last page's first id.
  EXPECT_EQ(std::atoll(Utf16ToUtf8(rows.back().id).c_str()), firstOfLast - 1);
  EXPECT_LE(grid.LastResultRows(), rz::CDataGrid::kPageRows);
  grid.Close();
}

TEST_P(DataGridOn, ValuesAreStoredLiterallyAndFlagsTakeNumbersOnly) {
  const rz::JobRule job = Job(u"grid-values");
  rz::CDataGrid grid;
  ASSERT_TRUE(grid.Open(Db(), job));
  ASSERT_TRUE(grid.Database()->InsertLinkRows({u"http://a.test/1.html", u"http://a.test/2.html"}));
  std::vector<rz::CDataGrid::Row> rows;
  ASSERT_TRUE(grid.PageAfter(0, rows));
  ASSERT_EQ(rows.size(), 2u);
  const std::u16string id = rows[0].id;
  std::u16string error, value;

  // Quotes, backslashes, markup and an SQL fragment must come back unchanged from ReadCell.
  const std::u16string hostile = u"It's \"quoted\" \\ back\\slash <script>alert(1)</script> '); drop table x; --";
  ASSERT_TRUE(grid.SaveCell(id, u"内容", hostile, error)) << Utf16ToUtf8(error);
  ASSERT_TRUE(grid.ReadCell(id, u"内容", value));
  EXPECT_EQ(value, hostile);
  std::u16string longText(500, u'长');
  ASSERT_TRUE(grid.SaveCell(id, u"标题", longText, error));
  ASSERT_TRUE(grid.PageAfter(0, rows));
  // A 500-character title shows in the page cut to kCellPreview characters, with its cut flag set.
  EXPECT_EQ(rows[0].cells[3].size(), rz::CDataGrid::kCellPreview);
  EXPECT_TRUE(rows[0].cut[3]);
  EXPECT_EQ(rows[0].cells[4], hostile);
  EXPECT_EQ(rows[1].cells[4], u"") << "the other row is untouched";

  ASSERT_TRUE(grid.SaveCell(id, u"已采", u"1", error));
  ASSERT_TRUE(grid.ReadCell(id, u"已采", value));
  EXPECT_EQ(value, u"1");
  // The flag columns accept digits only. Every bad value, including the empty string, is refused
  // with the "只能填写数字" message.
  for (const char16_t* bad : {u"1 or 1=1", u"", u"abc", u"1;delete from x"}) {
    EXPECT_FALSE(grid.SaveCell(id, u"已发", bad, error)) << Utf16ToUtf8(bad);
    EXPECT_NE(error.find(u"只能填写数字"), std::u16string::npos);
  }
  // ID and PageUrl cannot be edited, and a row id that is not a plain number is refused.
  EXPECT_FALSE(grid.SaveCell(id, u"ID", u"5", error));
  EXPECT_FALSE(grid.SaveCell(id, u"PageUrl", u"x", error));
  EXPECT_FALSE(grid.SaveCell(u"1 or 1=1", u"内容", u"x", error));

  // A write the database refuses shows its own message: the column is gone behind our back.
  ASSERT_TRUE(grid.Database()->DropColumn(u"标题"));
  // After the column is dropped, the save fails, and the error must carry the database's message
  // naming the column.
  EXPECT_FALSE(grid.SaveCell(id, u"标题", u"x", error));
  EXPECT_FALSE(error.empty());
  EXPECT_NE(Utf16ToUtf8(error).find("标题"), std::string::npos) << Utf16ToUtf8(error);

  // One of the two rows remains, and reading the deleted row fails.
  ASSERT_TRUE(grid.DeleteRow(id, error)) << Utf16ToUtf8(error);
  EXPECT_EQ(grid.CountRows(), 1);
  EXPECT_FALSE(grid.ReadCell(id, u"内容", value));
  grid.Close();
}

INSTANTIATE_TEST_SUITE_P(Engines, DataGridOn, ::testing::Values(u"ACCESS", u"MySql"),
                         [](const auto& info) { return Utf16ToUtf8(info.param); });

}  // namespace
