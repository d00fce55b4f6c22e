// CAdo: one connection to a database, on one of two engines chosen by name.
//   "MySql"  — a MySQL/MariaDB server through MariaDB Connector/C.
//   "ACCESS" — a local database file (e.g. DB/<JobId>/Default.mdb), kept as SQLite. The Jet
//              statements the system issues are rewritten for SQLite (see JetSql.h).
// Callers pass SQL text and read rows as column names and text values. Each engine is its own
// implementation behind one interface; CAdo holds the lock and the current result.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/ResultSet.h"
#include "store/DbSettings.h"

namespace rz {

class CAdoEngine;

// A value for a "?" marker of a prepared statement: text, or a whole number.
struct BoundValue {
  std::u16string Text;
  bool IsNumber = false;
  long long Number = 0;
  const std::u16string* Ref = nullptr;  // text the caller keeps (View)

  const std::u16string& Value() const { return Ref ? *Ref : Text; }

  static BoundValue Of(std::u16string text) { return BoundValue{std::move(text), false, 0}; }
  static BoundValue OfNumber(long long n) { return BoundValue{{}, true, n}; }
  // The caller's text without a copy (page-sized values): it must outlive the statement.
  static BoundValue View(const std::u16string& text) { return BoundValue{{}, false, 0, &text}; }
};

class CDatabase {
 public:
  virtual ~CDatabase() = default;
};

class CAdoInterface : public CDatabase {};

class CAdo : public CAdoInterface {
 public:
  CAdo();
  ~CAdo() override;
  CAdo(const CAdo&) = delete;
  CAdo& operator=(const CAdo&) = delete;

  // The engine name, compared exactly: "MySql" or "ACCESS". Must precede Open.
  void SetType(const std::u16string& type);
  const std::u16string& Type() const { return type_; }

  bool Open(const DbSettings& settings);
  bool Close();
  bool IsOpen() const;
  // Creates an empty database file at `path` ("ACCESS"). Refuses a file that exists already.
  bool CreateAccessDatabase(const std::u16string& path);

  // A statement without rows: true when the engine accepted it.
  bool Execute(const std::u16string& sql);
  // Execute as the old Jet provider answered it on "ACCESS": a rejected statement counts as
  // done, except a unique-key violation (that is how a known link is recognised). For the
  // best-effort statements that rely on it (table creation, the drop of a column rename).
  // "MySql": the same as Execute.
  bool ExecuteJetLenient(const std::u16string& sql);
  // A statement with rows; the whole result is kept on the client (random row access) as the
  // current result.
  bool Query(const std::u16string& sql);
  bool QueryLocked(const std::u16string& sql);
  // A statement with rows into the caller's own result set; the current result stays.
  bool Query(const std::u16string& sql, ResultSet& rows);
  // A statement with "?" markers, its values sent apart from the text (MySQL's binary
  // protocol; SQLite binds them in place): nothing is escaped, and the server does not parse
  // page-sized literals. Prepared once per connection and statement text, then reused.
  bool ExecutePrepared(const std::u16string& sql, const std::vector<BoundValue>& values);
  // The same statement for several rows of values, in order, stopping at the first failure.
  // "MySql" sends them in one round trip (array binding) when the server takes that; where a
  // row fails the statement fails as a whole, so it belongs in a transaction.
  bool ExecutePreparedRows(const std::u16string& sql,
                           const std::vector<const std::vector<BoundValue>*>& rows);
  // Execute and ExecutePrepared that also tell how many rows the statement changed (a
  // conditional update that found its row changed one).
  bool Execute(const std::u16string& sql, long long& affected);
  bool ExecutePrepared(const std::u16string& sql, const std::vector<BoundValue>& values,
                       long long& affected);
  // The last failure lost the connection while the statement ran: the server may have run it.
  bool LastFailureMayHaveRun();
  // The last failure was a transaction rolled back by the server to settle a conflict with
  // another one (a deadlock, a cluster's certification conflict): it may be run again. A
  // statement outside a transaction is run again by the connection itself.
  bool LastFailureWasConflict();
  // Statements run at the start of every connection, also one made again after a break
  // (session settings such as the isolation level). Must precede Open.
  void SetSessionStatements(std::vector<std::u16string> statements);
  // "MySql": the id of the last insert on this connection. Other engines: true, empty id.
  bool LastInsertId(const std::u16string& table, std::u16string& id);

  long RecordCount();
  int FieldCount();
  // Appends the names and values of row `index` (-1: the current row) and returns the column
  // count; nothing is appended when there is no such row. "MySql" reads advance to the next
  // row; "ACCESS" reads stay on the row until MoveNext.
  int GetRow(long index, std::vector<std::u16string>& names, std::vector<std::u16string>& values);
  int GetValues(long index, const std::vector<std::u16string>& names,
                std::vector<std::u16string>& values);
  bool MoveNext();
  bool CloseQuery();

  // The reason of the last failure, with `context` worked in.
  std::u16string ErrorText(const std::u16string& context = u"");

  // Session strict mode on "MySql" (set again after every reconnect): a write that does not
  // fit fails instead of being cut or changed silently.
  void SetStrictWrites(bool strict);

  // While set, a connection that broke is not replaced by a new one: the statements of an
  // open transaction must fail rather than run outside it on a new connection ("MySql").
  void KeepConnection(bool keep);

  // Holds the connection's lock across several statements (database publishing keeps an
  // insert and its LAST_INSERT_ID() together). The lock is recursive.
  std::unique_lock<std::recursive_mutex> Hold() { return std::unique_lock(lock_); }

  // The message for an unknown engine name.
  static const char16_t kBadEngineMessage[];

 private:
  bool BadEngine();

  std::u16string type_;
  bool strict_ = false;
  std::vector<std::u16string> session_;
  std::recursive_mutex lock_;
  std::unique_ptr<CAdoEngine> engine_;  // none for an unknown engine name
  bool readAdvances_ = false;
  ResultSet result_;
  bool hasResult_ = false;
  size_t cursor_ = 0;  // the current row of result_
};

// Recognises a database file made by the Windows Access/Jet engine (.mdb/.accdb signature).
bool IsJetDatabaseFile(const std::u16string& path);

}  // namespace rz
