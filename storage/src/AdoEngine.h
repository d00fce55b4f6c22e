// The engines behind CAdo: one interface, one implementation per engine. CAdo keeps the
// connection's lock and the current result; an engine only talks to its database.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/Ado.h"
#include "storage/ResultSet.h"
#include "store/DbSettings.h"

namespace rz {

class CAdoEngine {
 public:
  virtual ~CAdoEngine() = default;

  virtual bool Open(const DbSettings& settings) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // A statement without rows: true only when the engine accepted it.
  virtual bool Execute(const std::u16string& sql) = 0;
  // A statement with rows, read whole into `rows`.
  virtual bool Query(const std::u16string& sql, ResultSet& rows) = 0;
  virtual bool ExecutePrepared(const std::u16string& sql,
                               const std::vector<BoundValue>& values) = 0;
  // The statement once per row of values, in order, stopping at the first that fails; an
  // engine that can sends them all at once.
  virtual bool ExecutePreparedRows(const std::u16string& sql,
                                   const std::vector<const std::vector<BoundValue>*>& rows) {
    for (const auto* values : rows)
      if (!ExecutePrepared(sql, *values)) return false;
    return true;
  }
  virtual bool LastInsertId(const std::u16string& table, std::u16string& id) = 0;
  // The last failure was a unique-key violation.
  virtual bool LastFailureWasDuplicateKey() const = 0;
  // The last failure lost the connection during the statement (it may have run).
  virtual bool LastFailureMayHaveRun() const = 0;
  // Whether reading the current row moves the cursor on (rows of a server result are
  // fetched in turn) or leaves it until MoveNext (a file's record set).
  virtual bool ReadAdvances() const = 0;
  virtual std::u16string ErrorText(const std::u16string& context) const = 0;
  // Rows the last statement changed (MySQL: matched rows are not counted when unchanged).
  virtual long long AffectedRows() const = 0;
  // The last failure was a transaction the server rolled back to settle a conflict (a
  // deadlock, or a cluster's certification conflict): running it again may succeed.
  virtual bool LastFailureWasConflict() const { return false; }
  // Statements run on every new connection, after the session settings of the engine.
  void SetSessionStatements(std::vector<std::u16string> statements) {
    sessionStatements_ = std::move(statements);
  }

  // Session strict mode where the engine has one (a write that does not fit fails).
  void SetStrictWrites(bool strict) { strict_ = strict; }
  // No reconnection while set (a transaction is open on the connection).
  void SetKeepConnection(bool keep) { keep_ = keep; }
  void SetError(std::u16string message, long code) {
    errorMessage_ = std::move(message);
    errorCode_ = code;
  }

 protected:
  bool strict_ = false;
  bool keep_ = false;
  std::vector<std::u16string> sessionStatements_;
  std::u16string errorMessage_;
  long errorCode_ = 0;
};

std::unique_ptr<CAdoEngine> MakeMySqlEngine();
std::unique_ptr<CAdoEngine> MakeSqliteEngine();
// An empty SQLite file at `path`; never over an existing one.
bool CreateSqliteFile(const std::u16string& path, std::u16string& error, long& code);

}  // namespace rz
