// "ACCESS": a local database file, kept as SQLite. The Jet statements the system issues are
// rewritten for SQLite first (JetSql.h).
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "AdoEngine.h"
#include "foundation/Text.h"
#include "foundation/TextBuffer.h"
#include "storage/Ado.h"
#include "storage/JetSql.h"

namespace rz {

namespace {

using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;

std::string ReadHead(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string head(n, '\0');
  in.read(head.data(), static_cast<std::streamsize>(n));
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

bool FileExists(const std::string& path, off_t* size = nullptr) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  if (size) *size = st.st_size;
  return S_ISREG(st.st_mode);
}

std::u16string JetRefusal(const std::u16string& path) {
  return pcutil::Format(
      u"%s 是 Windows 版 Access(Jet) 数据库文件,本程序不能打开它:这里的 ACCESS 数据库是 "
      u"SQLite 格式。请在 Windows 上把这个任务的数据转到 MySql 数据库后再使用,文件未作任何改动。",
      path);
}

class SqliteEngine final : public CAdoEngine {
 public:
  ~SqliteEngine() override { Close(); }

  bool Open(const DbSettings& settings) override {
    Close();
    const std::string path = pcutil::ToFsPath(settings.SqlDb);
    off_t size = 0;
    if (!FileExists(path, &size)) {
      SetError(pcutil::Format(u"找不到数据库文件 %s", settings.SqlDb), 0);
      return false;
    }
    if (IsJetDatabaseFile(settings.SqlDb)) {
      SetError(JetRefusal(settings.SqlDb), 0);
      return false;
    }
    if (size > 0 && ReadHead(path, 16) != std::string("SQLite format 3\0", 16)) {
      SetError(pcutil::Format(u"%s 不是可以打开的数据库文件", settings.SqlDb), SQLITE_NOTADB);
      return false;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      SetError(Utf8ToUtf16(db ? sqlite3_errmsg(db) : "out of memory"), rc);
      sqlite3_close_v2(db);
      return false;
    }
    // Stages of one job open their own connections to the same file: wait for each other.
    sqlite3_busy_timeout(db, 30000);
    // A write-ahead log: readers (the tools, `rizede-cli db`) and a run's writes never wait
    // for each other, and a commit is an append without a sync of its own. With
    // synchronous=NORMAL a power loss can take the last commits, never the file. The mode is
    // kept in the file; a file another process holds open keeps its mode and still works.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    db_ = db;
    return true;
  }

  void Close() override {
    for (auto& [text, stmt] : prepared_) sqlite3_finalize(stmt);
    prepared_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  bool IsOpen() const override { return db_ != nullptr; }

  bool Execute(const std::u16string& sql) override {
    if (!db_) {
      SetError(u"数据库没有打开", 0);
      return false;
    }
    const std::string bytes = Utf16ToUtf8(JetToSqlite(sql));
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, bytes.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      SetError(Utf8ToUtf16(message ? message : sqlite3_errstr(rc)),
               sqlite3_extended_errcode(db_));
      sqlite3_free(message);
      return false;
    }
    return true;
  }

  bool Query(const std::u16string& sql, ResultSet& rows) override {
    rows.Clear();
    if (!db_) {
      SetError(u"数据库没有打开", 0);
      return false;
    }
    const std::string bytes = Utf16ToUtf8(JetToSqlite(sql));
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, bytes.c_str(), static_cast<int>(bytes.size()), &stmt, nullptr);
    if (rc != SQLITE_OK || !stmt) {
      SetDbError();
      sqlite3_finalize(stmt);
      return false;
    }
    const int columns = sqlite3_column_count(stmt);
    std::vector<std::string> names;
    for (int c = 0; c < columns; ++c) {
      const char* name = sqlite3_column_name(stmt, c);
      names.emplace_back(name ? name : "");
    }
    rows.SetNames(std::move(names));
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        rows.AddValue(text ? std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt, c)))
                           : std::string_view());
      }
    }
    if (rc != SQLITE_DONE) {
      SetDbError();
      sqlite3_finalize(stmt);
      rows.Clear();
      return false;
    }
    sqlite3_finalize(stmt);
    return true;
  }

  bool ExecutePrepared(const std::u16string& sql, const std::vector<BoundValue>& values) override {
    if (!db_) {
      SetError(u"数据库没有打开", 0);
      return false;
    }
    sqlite3_stmt* stmt = Prepared(Utf16ToUtf8(JetToSqlite(sql)));
    if (!stmt) return false;
    if (static_cast<size_t>(sqlite3_bind_parameter_count(stmt)) != values.size()) {
      SetError(u"语句参数个数不符", 0);
      return false;
    }
    // The texts' UTF-8 one after another in one buffer, bound once all are in.
    std::string& text = sendBuffer_;
    text.clear();
    std::vector<size_t> ends(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      if (!values[i].IsNumber) pcutil::AppendUtf8(text, values[i].Value());
      ends[i] = text.size();
    }
    for (size_t i = 0; i < values.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      if (values[i].IsNumber) {
        sqlite3_bind_int64(stmt, at, values[i].Number);
      } else {
        const size_t start = i == 0 ? 0 : ends[i - 1];
        // The text lives until the statement has run: no copy.
        sqlite3_bind_text(stmt, at, text.data() + start, static_cast<int>(ends[i] - start),
                          SQLITE_STATIC);
      }
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    const bool ok = rc == SQLITE_DONE;
    if (!ok) SetDbError();
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (text.capacity() > kKeptBuffer) std::string().swap(text);
    return ok;
  }

  // The file engine numbers rows itself; there is nothing to ask.
  bool LastInsertId(const std::u16string&, std::u16string&) override { return true; }

  bool LastFailureWasDuplicateKey() const override {
    return errorCode_ == SQLITE_CONSTRAINT_UNIQUE || errorCode_ == SQLITE_CONSTRAINT_PRIMARYKEY;
  }

  bool LastFailureMayHaveRun() const override { return false; }

  long long AffectedRows() const override { return db_ ? sqlite3_changes64(db_) : 0; }

  bool ReadAdvances() const override { return false; }

  std::u16string ErrorText(const std::u16string& context) const override {
    return pcutil::Format(u"错误原因：%s-错误码：%ld-%s", errorMessage_, errorCode_, context);
  }

 private:
  void SetDbError() { SetError(Utf8ToUtf16(sqlite3_errmsg(db_)), sqlite3_extended_errcode(db_)); }

  // The connection's prepared statement for `text`, prepared now when it has none.
  sqlite3_stmt* Prepared(const std::string& text) {
    if (auto it = prepared_.find(text); it != prepared_.end()) return it->second;
    // A job writes with a handful of statements; anything beyond that is not worth keeping.
    if (prepared_.size() >= kMaxPrepared) {
      for (auto& [t, stmt] : prepared_) sqlite3_finalize(stmt);
      prepared_.clear();
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK ||
        !stmt) {
      SetDbError();
      sqlite3_finalize(stmt);
      return nullptr;
    }
    prepared_.emplace(text, stmt);
    return stmt;
  }

  static constexpr size_t kMaxPrepared = 16;
  static constexpr size_t kKeptBuffer = 1 << 20;  // a few pages' worth

  sqlite3* db_ = nullptr;
  std::string sendBuffer_;  // the text values of a prepared statement, as UTF-8
  std::map<std::string, sqlite3_stmt*> prepared_;  // by statement text
};

}  // namespace

std::unique_ptr<CAdoEngine> MakeSqliteEngine() { return std::make_unique<SqliteEngine>(); }

bool CreateSqliteFile(const std::u16string& path, std::u16string& error, long& code) {
  const std::string fsPath = pcutil::ToFsPath(path);
  off_t size = 0;
  if (FileExists(fsPath, &size) && size > 0) {
    // Never overwrite: the file may be a user's database brought from Windows.
    error = IsJetDatabaseFile(path) ? JetRefusal(path)
                                    : pcutil::Format(u"数据库文件 %s 已经存在", path);
    code = 0;
    return false;
  }
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(fsPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    error = Utf8ToUtf16(db ? sqlite3_errmsg(db) : "out of memory");
    code = rc;
  }
  sqlite3_close_v2(db);
  return rc == SQLITE_OK;
}

bool IsJetDatabaseFile(const std::u16string& path) {
  std::string head = ReadHead(pcutil::ToFsPath(path), 32);
  if (head.size() < 19) return false;
  std::string tag = head.substr(4, 15);
  return tag == "Standard Jet DB" || tag == "Standard ACE DB";
}

}  // namespace rz
