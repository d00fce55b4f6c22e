/*
 * CAdo gives one interface over the database engines. SetType builds the MySQL or SQLite engine
 * from the type name and passes on the strict-write and session settings kept here. Each statement
 * goes to the engine under lock_. Query keeps its rows whole in result_, and cursor_ walks them. A
 * missing engine sends the bad-engine text to the diagnostic log and gives false or zero. The
 * engine decides whether reading a row moves the cursor, so GetRow and MoveNext between them
 * advance it once per row either way.
 */
#include "storage/Ado.h"

#include "AdoEngine.h"
#include "foundation/DiagLog.h"
#include "foundation/Text.h"

namespace rz {

const char16_t CAdo::kBadEngineMessage[] = u"数据库类型为空,此为软件BUG,请向官方反映详细操作!";

CAdo::CAdo() = default;

CAdo::~CAdo() = default;

void CAdo::SetType(const std::u16string& type) {
  std::lock_guard lock(lock_);
  // The same type with an engine already made keeps the connection and its current result; a new
  // type drops both.
  if (type == type_ && engine_) return;
  type_ = type;
  result_.Clear();
  hasResult_ = false;
  if (type == u"MySql")
    engine_ = MakeMySqlEngine();
  else if (type == u"ACCESS")
    engine_ = MakeSqliteEngine();
  else
    engine_.reset();
  // A fresh engine starts from its defaults, so the settings stored on CAdo are applied to it
  // again.
  if (engine_) {
    engine_->SetStrictWrites(strict_);
    engine_->SetSessionStatements(session_);
    readAdvances_ = engine_->ReadAdvances();
  }
}

void CAdo::SetStrictWrites(bool strict) {
  std::lock_guard lock(lock_);
  strict_ = strict;
  if (engine_) engine_->SetStrictWrites(strict);
}

void CAdo::KeepConnection(bool keep) {
  std::lock_guard lock(lock_);
  if (engine_) engine_->SetKeepConnection(keep);
}

bool CAdo::BadEngine() {
  // No message box on this platform: the text goes to the diagnostic log.
  pcutil::WriteDiagnosticLog(kBadEngineMessage);
  // Callers that return long or int turn this into 0.
  return false;
}

bool CAdo::IsOpen() const { return engine_ && engine_->IsOpen(); }

bool CAdo::Open(const DbSettings& settings) {
  std::lock_guard lock(lock_);
  if (!engine_) return BadEngine();
  return engine_->Open(settings);
}

bool CAdo::Close() {
  std::lock_guard lock(lock_);
  if (!engine_) return false;
  result_.Clear();
  hasResult_ = false;
  engine_->Close();
  return true;
}

bool CAdo::CreateAccessDatabase(const std::u16string& path) {
  std::u16string error;
  long code = 0;
  // The file is created without the lock. The lock is taken only to store the error, so ErrorText
  // reports it. With no engine the error is not kept.
  if (CreateSqliteFile(path, error, code)) return true;
  std::lock_guard lock(lock_);
  if (engine_) engine_->SetError(error, code);
  return false;
}

bool CAdo::Execute(const std::u16string& sql) {
  std::lock_guard lock(lock_);
  if (!engine_) return BadEngine();
  return engine_->Execute(sql);
}

bool CAdo::ExecuteJetLenient(const std::u16string& sql) {
  std::lock_guard lock(lock_);
  if (!engine_) return BadEngine();
  if (engine_->Execute(sql)) return true;
  // For ACCESS, a failed statement still counts as done unless it broke a unique key; for MySQL a
  // failure stays a failure.
  return type_ == u"ACCESS" && !engine_->LastFailureWasDuplicateKey();
}

bool CAdo::Query(const std::u16string& sql) {
  // Under the lock: a statement sent while another thread's statement is on the same
  // connection would break the client protocol.
  std::lock_guard lock(lock_);
  hasResult_ = false;
  cursor_ = 0;
  if (!engine_) {
    result_.Clear();
    return BadEngine();
  }
  hasResult_ = engine_->Query(sql, result_);
  return hasResult_;
}

bool CAdo::QueryLocked(const std::u16string& sql) {
  // On an ACCESS database this returns false without running the statement.
  if (type_ != u"MySql") return false;
  return Query(sql);
}

// Fills the caller's rows and leaves result_ and cursor_ alone, so a walk through Query's result
// can go on afterwards.
bool CAdo::Query(const std::u16string& sql, ResultSet& rows) {
  std::lock_guard lock(lock_);
  if (!engine_) {
    rows.Clear();
    return BadEngine();
  }
  return engine_->Query(sql, rows);
}

bool CAdo::ExecutePrepared(const std::u16string& sql, const std::vector<BoundValue>& values) {
  std::lock_guard lock(lock_);
  if (!engine_) return BadEngine();
  return engine_->ExecutePrepared(sql, values);
}

bool CAdo::ExecutePreparedRows(const std::u16string& sql,
                               const std::vector<const std::vector<BoundValue>*>& rows) {
  std::lock_guard lock(lock_);
  if (!engine_) return BadEngine();
  return engine_->ExecutePreparedRows(sql, rows);
}

bool CAdo::Execute(const std::u16string& sql, long long& affected) {
  std::lock_guard lock(lock_);
  // `affected` reads 0 after any failure. AffectedRows is read under the same lock, so no other
  // statement can run in between.
  affected = 0;
  if (!engine_) return BadEngine();
  if (!engine_->Execute(sql)) return false;
  affected = engine_->AffectedRows();
  return true;
}

bool CAdo::ExecutePrepared(const std::u16string& sql, const std::vector<BoundValue>& values,
                           long long& affected) {
  std::lock_guard lock(lock_);
  affected = 0;
  if (!engine_) return BadEngine();
  if (!engine_->ExecutePrepared(sql, values)) return false;
  affected = engine_->AffectedRows();
  return true;
}

bool CAdo::LastFailureWasConflict() {
  std::lock_guard lock(lock_);
  return engine_ && engine_->LastFailureWasConflict();
}

void CAdo::SetSessionStatements(std::vector<std::u16string> statements) {
  std::lock_guard lock(lock_);
  session_ = std::move(statements);
  if (engine_) engine_->SetSessionStatements(session_);
}

bool CAdo::LastFailureMayHaveRun() {
  std::lock_guard lock(lock_);
  return engine_ && engine_->LastFailureMayHaveRun();
}

bool CAdo::LastInsertId(const std::u16string& table, std::u16string& id) {
  id.clear();
  std::lock_guard lock(lock_);
  // With no engine this reports success with an empty id instead of going through BadEngine.
  if (!engine_) return true;
  return engine_->LastInsertId(table, id);
}

long CAdo::RecordCount() {
  if (!engine_) return BadEngine();
  // 0 before any Query, after a failed one, and after CloseQuery.
  return hasResult_ ? static_cast<long>(result_.RowCount()) : 0;
}

int CAdo::FieldCount() {
  if (!engine_) return BadEngine();
  return hasResult_ ? static_cast<int>(result_.ColumnCount()) : 0;
}

int CAdo::GetRow(long index, std::vector<std::u16string>& names,
                 std::vector<std::u16string>& values) {
  if (!engine_) return BadEngine();
  if (!hasResult_) return 0;
  const size_t columns = result_.ColumnCount();
  // Index -1 reads the row at cursor_. Any other negative index reads nothing. For example, with 3
  // rows, index 5 sets cursor_ to 5 and returns the column count with nothing appended, so callers
  // tell a missing row by the empty names.
  if (index != -1) {
    if (index < 0) return static_cast<int>(columns);
    cursor_ = static_cast<size_t>(index);
  }
  if (cursor_ >= result_.RowCount()) return static_cast<int>(columns);
  for (size_t c = 0; c < columns; ++c) {
    // Names and values are appended to whatever the vectors already hold.
    names.push_back(pcutil::Utf8ToUtf16(result_.Names()[c]));
    values.push_back(pcutil::Utf8ToUtf16(std::string(result_.Value(cursor_, c))));
  }
  if (readAdvances_) ++cursor_;
  return static_cast<int>(columns);
}

int CAdo::GetValues(long index, const std::vector<std::u16string>& names,
                    std::vector<std::u16string>& values) {
  if (!engine_) return BadEngine();
  std::vector<std::u16string> rowNames, rowValues;
  GetRow(index, rowNames, rowValues);
  if (rowNames.empty()) return 0;
  values.clear();
  // Each wanted name takes the first column with that name, or an empty value when no column has
  // it.
  for (const auto& wanted : names) {
    std::u16string value;
    for (size_t c = 0; c < rowNames.size(); ++c)
      if (rowNames[c] == wanted) {
        value = rowValues[c];
        break;
      }
    values.push_back(value);
  }
  return static_cast<int>(names.size());
}

bool CAdo::MoveNext() {
  if (!engine_) return BadEngine();
  // For advancing engines GetRow already moved on. For the others, the end of the rows gives
  // false.
  if (readAdvances_) return true;  // rows are addressed by index
  if (!hasResult_ || cursor_ >= result_.RowCount()) return false;
  ++cursor_;
  return true;
}

bool CAdo::CloseQuery() {
  if (!engine_) return BadEngine();
  // Only the held result goes; the connection stays open.
  result_.Clear();
  hasResult_ = false;
  cursor_ = 0;
  return true;
}

std::u16string CAdo::ErrorText(const std::u16string& context) {
  std::lock_guard lock(lock_);
  // With no engine, the context is returned unchanged.
  return engine_ ? engine_->ErrorText(context) : context;
}

}  // namespace rz
