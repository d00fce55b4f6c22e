/*
 * Shows a job's Content table as pages of rows and edits single cells. Open fixes the column list:
 * ID, the two flag columns, the job's labels that exist as columns, then PageUrl. Every page query
 * selects those columns in that order. ReadRows fetches at most kPageRows rows ordered by ID, and
 * PageAfter, PageBefore and LastPage only choose its condition and direction. ReadCell, SaveCell
 * and DeleteRow need an all-digit ID and, where a column is named, one from that list.
 */
#include "tools/DataGrid.h"

#include <algorithm>

#include "foundation/Text.h"

namespace rz {

using pcutil::Format;

namespace {

// One to 18 ASCII digits, so the ID fits a signed 64-bit integer and goes into SQL without quotes.
bool IsId(const std::u16string& id) {
  return !id.empty() && id.size() <= 18 && std::all_of(id.begin(), id.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

}  // namespace

// These two columns hold numbers and are written through SetFlag.
bool CDataGrid::IsFlagColumn(const std::u16string& column) { return column == u"已采" || column == u"已发"; }

// ID and PageUrl are shown but never saved.
bool CDataGrid::IsReadOnlyColumn(const std::u16string& column) { return column == u"ID" || column == u"PageUrl"; }

bool CDataGrid::Open(const DbSettings& settings, const JobRule& job) {
  // Any previous database is closed first. When db->Open fails, the grid stays closed with no
  // columns changed.
  Close();
  std::vector<std::u16string> labels;
  for (const auto& l : job.ContentRex.LabelRex) labels.push_back(l.LabelName);
  auto db = std::make_unique<ContentDatabase>(settings, job.JobId);
  if (!db->Open(true, labels)) return false;
  // A label added after the table was made has no column yet: it is not shown.
  std::vector<std::u16string> present;
  db->ColumnNames(present);
  auto has = [&](const std::u16string& name) {
    // An empty list from ColumnNames is taken as unknown, so every label is shown.
    return present.empty() || std::find(present.begin(), present.end(), name) != present.end();
  };
  db_ = std::move(db);
  columns_ = {u"ID", u"已采", u"已发"};
  for (const auto& l : labels)
    if (l != u"PageUrl" && has(l)) columns_.push_back(l);
  columns_.push_back(u"PageUrl");
  return true;
}

void CDataGrid::Close() {
  if (db_) {
    db_->CloseQuery();
    db_->Close();
  }
  db_.reset();
  lastResultRows_ = 0;
}

std::u16string CDataGrid::SelectList() const {
  std::u16string list;
  // Each name passes through db_->Column, in columns_ order.
  for (const auto& c : columns_) list += (list.empty() ? u"" : u",") + db_->Column(c);
  return list;
}

std::u16string CDataGrid::DbError() const {
  std::u16string text = db_->Connection.ErrorText();
  // The connection's error text is preferred; LastError is the fallback.
  return text.empty() ? db_->LastError : text;
}

bool CDataGrid::ReadRows(const std::u16string& condition, bool descending, std::vector<Row>& rows) {
  rows.clear();
  lastResultRows_ = 0;
  if (!db_) return false;
  // Only one page is asked for: the server hands over kPageRows rows, never the table.
  const std::u16string order = descending ? u"desc" : u"asc";
  // MySQL gets "limit" and other servers get "top". Descending order is used for the page before
  // an ID and for the last page.
  const std::u16string sql =
      db_->IsMySql()
          ? Format(u"select %s from %sContent %s order by ID %s limit %d", SelectList(), db_->Prefix(), condition, order, kPageRows)
          : Format(u"select top %d %s from %sContent %s order by ID %s", kPageRows, SelectList(), db_->Prefix(), condition, order);
  if (!db_->QuerySql(sql)) return false;
  lastResultRows_ = db_->RecordCount();
  for (long i = 0; i < lastResultRows_; ++i) {
    std::vector<std::u16string> names, values;
    db_->Connection.GetRow(i, names, values);
    // A row with no names ends the loop, even if the count promised more rows.
    if (names.empty()) break;
    Row row;
    for (const auto& column : columns_) {
      std::u16string value;
      for (size_t k = 0; k < names.size(); ++k)
        if (names[k] == column) value = values[k];
      const bool cut = value.size() > kCellPreview;
      if (cut) {
        // A cell longer than kCellPreview UTF-16 units is cut and flagged. A high surrogate left
        // at the end is dropped, so no half pair remains; ReadCell gives the full text.
        value.resize(kCellPreview);
        if (value.back() >= 0xD800 && value.back() <= 0xDBFF) value.pop_back();
      }
      row.cells.push_back(std::move(value));
      row.cut.push_back(cut);
    }
    row.id = row.cells.empty() ? std::u16string() : row.cells[0];
    rows.push_back(std::move(row));
  }
  db_->CloseQuery();
  // Descending pages are reversed, so rows always come back in ascending ID order.
  if (descending) std::reverse(rows.begin(), rows.end());
  return true;
}

bool CDataGrid::PageAfter(long long id, std::vector<Row>& rows) {
  return ReadRows(Format(u"where ID > %s", pcutil::Utf8ToUtf16(std::to_string(id))), false, rows);
}

bool CDataGrid::PageBefore(long long id, std::vector<Row>& rows) {
  // Fetches the rows just below id, newest first, then reversed. With IDs 1–10 and a page of
  // three, PageBefore(8) reads 7, 6, 5 and returns 5, 6, 7.
  return ReadRows(Format(u"where ID < %s", pcutil::Utf8ToUtf16(std::to_string(id))), true, rows);
}

bool CDataGrid::LastPage(std::vector<Row>& rows) { return ReadRows(u"", true, rows); }

long long CDataGrid::CountRows() {
  // Returns -1 with no database, a failed query or no row; otherwise the first field of the first
  // row is parsed.
  if (!db_ || !db_->QuerySql(Format(u"select count(*) as n from %sContent", db_->Prefix()))) return -1;
  FieldMap row;
  long long n = -1;
  if (db_->ReadRow(row, 0) && !row.empty()) n = std::atoll(pcutil::Utf16ToUtf8(row.begin()->second).c_str());
  db_->CloseQuery();
  return n;
}

bool CDataGrid::ReadCell(const std::u16string& id, const std::u16string& column, std::u16string& value) {
  value.clear();
  if (!db_ || !IsId(id) || std::find(columns_.begin(), columns_.end(), column) == columns_.end()) return false;
  // Reads the full, uncut value; the column must be one of the grid's columns.
  if (!db_->QuerySql(Format(u"select %s from %sContent where ID=%s", db_->Column(column), db_->Prefix(), id))) return false;
  std::vector<std::u16string> names, values;
  db_->Connection.GetRow(0, names, values);
  db_->CloseQuery();
  if (values.empty()) return false;
  value = values[0];
  return true;
}

bool CDataGrid::SaveCell(const std::u16string& id, const std::u16string& column, const std::u16string& text,
                         std::u16string& error) {
  error.clear();
  if (!db_) {
    error = u"数据库没有打开。";
    return false;
  }
  if (!IsId(id) || IsReadOnlyColumn(column) || std::find(columns_.begin(), columns_.end(), column) == columns_.end()) {
    error = u"这一格不能修改。";
    return false;
  }
  bool ok;
  if (IsFlagColumn(column)) {
    // Flags are numbers: text there would go into the statement unquoted.
    std::u16string digits = text;
    // One optional minus sign and one to nine digits keep atoi inside int range: at most
    // ±999,999,999.
    const bool negative = !digits.empty() && digits[0] == u'-';
    if (negative) digits.erase(0, 1);
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
      error = Format(u"“%s”只能填写数字。", column);
      return false;
    }
    const int value = std::atoi(pcutil::Utf16ToUtf8(digits).c_str()) * (negative ? -1 : 1);
    ok = db_->SetFlag(id, column, value);
  } else {
    ok = db_->UpdateLabel(id, column, text);
  }
  // A failed write reports the connection's error text when there is one.
  if (!ok) error = DbError();
  return ok;
}

bool CDataGrid::DeleteRow(const std::u16string& id, std::u16string& error) {
  error.clear();
  if (!db_ || !IsId(id)) {
    error = u"没有选中的行。";
    return false;
  }
  if (!db_->DeleteRow(id)) {
    error = DbError();
    return false;
  }
  return true;
}

}  // namespace rz
