// The collected-data manager's view of a job's content table: one page of rows at a time,
// found by the row id (keyset paging), so a table of any size costs one page of memory;
// single values written through the escaping statements, rows deleted by id.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/ContentDatabase.h"
#include "store/JobRule.h"

namespace rz {

class CDataGrid {
 public:
  static constexpr int kPageRows = 100;
  // A value longer than this is shown cut in the grid; the text box gets it whole.
  static constexpr size_t kCellPreview = 200;

  struct Row {
    std::u16string id;
    std::vector<std::u16string> cells;  // one per column, cut to kCellPreview
    std::vector<bool> cut;              // which cells were cut
  };

  // Opens the job's content database (tables made from the labels when missing).
  bool Open(const DbSettings& settings, const JobRule& job);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }

  // ID, 已采, 已发, the labels in label order (a label named "PageUrl" left out), PageUrl.
  const std::vector<std::u16string>& Columns() const { return columns_; }
  static bool IsFlagColumn(const std::u16string& column);
  // The columns the grid never edits: ID and PageUrl.
  static bool IsReadOnlyColumn(const std::u16string& column);

  // The page of rows after the id (0: the first page), or before it (the previous page).
  bool PageAfter(long long id, std::vector<Row>& rows);
  bool PageBefore(long long id, std::vector<Row>& rows);
  // The last page of the table.
  bool LastPage(std::vector<Row>& rows);
  // Rows of the table, -1 when they cannot be counted.
  long long CountRows();
  // One whole value; false when the row is gone.
  bool ReadCell(const std::u16string& id, const std::u16string& column, std::u16string& value);

  // Writes a value: the flags take whole numbers only, every other column the text as it is,
  // escaped for the engine. False with the database's message (or why the value was refused).
  bool SaveCell(const std::u16string& id, const std::u16string& column, const std::u16string& text,
                std::u16string& error);
  bool DeleteRow(const std::u16string& id, std::u16string& error);

  // Rows the last page read held on the client (at most kPageRows).
  long LastResultRows() const { return lastResultRows_; }
  ContentDatabase* Database() { return db_.get(); }

 private:
  bool ReadRows(const std::u16string& condition, bool descending, std::vector<Row>& rows);
  std::u16string SelectList() const;
  std::u16string DbError() const;

  std::unique_ptr<ContentDatabase> db_;
  std::vector<std::u16string> columns_;
  long lastResultRows_ = 0;
};

}  // namespace rz
