// "MySql": a MySQL/MariaDB server through MariaDB Connector/C.
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <thread>

#include "AdoEngine.h"
#include "foundation/Text.h"
#include "foundation/TextBuffer.h"

namespace rz {

namespace {

using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;

unsigned ParsePort(const std::u16string& port) {
  unsigned value = 0;
  for (char16_t c : port) {
    if (c < u'0' || c > u'9') break;
    value = value * 10 + static_cast<unsigned>(c - u'0');
    if (value > 65535) return 0;
  }
  return value;
}

// A healthy idle connection has nothing to read. Input or a hang-up means the server closed
// it (KILL, restart, wait_timeout) or sent an error first; only then is a ping needed, so a
// statement costs one round trip instead of two.
bool ConnectionQuiet(MYSQL* conn) {
  const int fd = static_cast<int>(mysql_get_socket(conn));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) == 0;
}

class MySqlEngine final : public CAdoEngine {
 public:
  ~MySqlEngine() override { Disconnect(); }

  bool Open(const DbSettings& settings) override {
    settings_ = settings;
    return Connect();
  }

  void Close() override { Disconnect(); }

  bool IsOpen() const override { return conn_ != nullptr; }

  bool Execute(const std::u16string& sql) override {
    affected_ = 0;
    for (int attempt = 0;; ++attempt) {
      if (!Ensure()) return false;
      if (Send(sql)) break;
      if (!RetryConflict(attempt)) return false;
    }
    affected_ = static_cast<long long>(mysql_affected_rows(conn_));
    // A statement that returns rows anyway must be read off, or the connection falls out of step.
    if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
    return true;
  }

  bool Query(const std::u16string& sql, ResultSet& rows) override {
    rows.Clear();
    if (!Ensure() || !Send(sql)) return false;
    // Rows are taken straight into the result set: the client library keeps no second copy.
    MYSQL_RES* r = mysql_use_result(conn_);
    if (!r) {
      if (mysql_field_count(conn_) == 0) return true;  // a statement without rows
      SetConnectionError();
      return false;
    }
    const unsigned columns = mysql_num_fields(r);
    MYSQL_FIELD* fields = mysql_fetch_fields(r);
    std::vector<std::string> names;
    names.reserve(columns);
    for (unsigned c = 0; c < columns; ++c) names.emplace_back(fields[c].name, fields[c].name_length);
    rows.SetNames(std::move(names));
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      const unsigned long* lengths = mysql_fetch_lengths(r);
      for (unsigned c = 0; c < columns; ++c)
        rows.AddValue(row[c] ? std::string_view(row[c], lengths[c]) : std::string_view());
    }
    const bool failed = mysql_errno(conn_) != 0;
    mysql_free_result(r);
    if (failed) {
      rows.Clear();
      SetConnectionError();
      DropIfBroken();
      return false;
    }
    return true;
  }

  bool ExecutePrepared(const std::u16string& sql, const std::vector<BoundValue>& values) override {
    affected_ = 0;
    for (int attempt = 0;; ++attempt) {
      if (ExecutePreparedOnce(sql, values)) return true;
      if (!RetryConflict(attempt)) return false;
    }
  }

  bool ExecutePreparedOnce(const std::u16string& sql, const std::vector<BoundValue>& values) {
    if (!Ensure()) return false;
    MYSQL_STMT* stmt = Prepared(Utf16ToUtf8(sql));
    if (!stmt) return false;
    if (mysql_stmt_param_count(stmt) != values.size()) {
      SetError(u"语句参数个数不符", 0);
      return false;
    }
    const size_t n = values.size();
    // The texts' UTF-8 one after another in the connection's buffer; bound once all are in.
    std::string& text = sendBuffer_;
    text.clear();
    std::vector<size_t> starts(n);
    std::vector<long long> numbers(n);
    std::vector<unsigned long> lengths(n);
    for (size_t i = 0; i < n; ++i) {
      if (values[i].IsNumber) {
        numbers[i] = values[i].Number;
        continue;
      }
      starts[i] = text.size();
      pcutil::AppendUtf8(text, values[i].Value());
      lengths[i] = static_cast<unsigned long>(text.size() - starts[i]);
    }
    std::vector<MYSQL_BIND> binds(n);
    for (size_t i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      b = MYSQL_BIND{};
      if (values[i].IsNumber) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &numbers[i];
      } else {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = text.data() + starts[i];
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
      }
    }
    const bool ok = SetArraySize(stmt, 0) && mysql_stmt_bind_param(stmt, binds.data()) == 0 &&
                    mysql_stmt_execute(stmt) == 0;
    if (ok) affected_ = static_cast<long long>(mysql_stmt_affected_rows(stmt));
    if (!ok) SetStatementError(stmt);
    KeepBufferSmall();
    if (ok) return true;
    if (errorCode_ == CR_SERVER_GONE_ERROR || errorCode_ == CR_SERVER_LOST) Disconnect();
    return false;
  }

  bool ExecutePreparedRows(const std::u16string& sql,
                           const std::vector<const std::vector<BoundValue>*>& rows) override {
    if (rows.size() < 2) return CAdoEngine::ExecutePreparedRows(sql, rows);
    if (!Ensure()) return false;
    MYSQL_STMT* stmt = Prepared(Utf16ToUtf8(sql));
    if (!stmt) return false;
    const size_t columns = rows[0]->size();
    // A server without array binding, or values whose kinds differ from row to row, go one
    // row at a time.
    bool uniform = ServerTakesArrays();
    for (const auto* values : rows) {
      if (values->size() != columns) uniform = false;
      for (size_t c = 0; uniform && c < columns; ++c)
        uniform = (*values)[c].IsNumber == (*rows[0])[c].IsNumber;
    }
    if (!uniform || mysql_stmt_param_count(stmt) != columns)
      return CAdoEngine::ExecutePreparedRows(sql, rows);
    // Column by column: an array of numbers, or of pointers into one buffer of UTF-8 text
    // with an array of lengths.
    const size_t n = rows.size();
    std::string& text = sendBuffer_;
    text.clear();
    std::vector<size_t> starts(columns * n);
    std::vector<unsigned long> lengths(columns * n);
    std::vector<long long> numbers(columns * n);
    for (size_t c = 0; c < columns; ++c) {
      for (size_t r = 0; r < n; ++r) {
        const BoundValue& v = (*rows[r])[c];
        const size_t cell = c * n + r;
        if (v.IsNumber) {
          numbers[cell] = v.Number;
          continue;
        }
        starts[cell] = text.size();
        pcutil::AppendUtf8(text, v.Value());
        lengths[cell] = static_cast<unsigned long>(text.size() - starts[cell]);
      }
    }
    std::vector<char*> pointers(columns * n);
    for (size_t cell = 0; cell < pointers.size(); ++cell) pointers[cell] = text.data() + starts[cell];
    std::vector<MYSQL_BIND> binds(columns);
    for (size_t c = 0; c < columns; ++c) {
      MYSQL_BIND& b = binds[c];
      b = MYSQL_BIND{};
      if ((*rows[0])[c].IsNumber) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &numbers[c * n];
      } else {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = &pointers[c * n];
        b.length = &lengths[c * n];
      }
    }
    const bool ok = SetArraySize(stmt, static_cast<unsigned>(n)) &&
                    mysql_stmt_bind_param(stmt, binds.data()) == 0 && mysql_stmt_execute(stmt) == 0;
    if (!ok) SetStatementError(stmt);
    SetArraySize(stmt, 0);
    KeepBufferSmall();
    if (ok) return true;
    if (errorCode_ == CR_SERVER_GONE_ERROR || errorCode_ == CR_SERVER_LOST) Disconnect();
    return false;
  }

  bool LastInsertId(const std::u16string& table, std::u16string& id) override {
    if (!conn_) {
      SetError(u"数据库没有打开", 0);
      return false;
    }
    // No reconnect here: on a new connection the id of the insert is gone.
    if (!Send(u"SELECT LAST_INSERT_ID() from " + table, false)) return false;
    MYSQL_RES* r = mysql_store_result(conn_);
    if (!r) {
      SetConnectionError();
      return false;
    }
    if (MYSQL_ROW row = mysql_fetch_row(r)) {
      unsigned long* lengths = mysql_fetch_lengths(r);
      if (row[0]) id = Utf8ToUtf16(std::string(row[0], lengths[0]));
    }
    mysql_free_result(r);
    return true;
  }

  bool LastFailureWasDuplicateKey() const override { return errorCode_ == ER_DUP_ENTRY; }

  bool LastFailureMayHaveRun() const override { return errorCode_ == CR_SERVER_LOST; }

  long long AffectedRows() const override { return affected_; }

  bool LastFailureWasConflict() const override { return errorCode_ == ER_LOCK_DEADLOCK; }

  bool ReadAdvances() const override { return true; }

  std::u16string ErrorText(const std::u16string& context) const override {
    return pcutil::Format(u"错误原因：%s %s 错误号%d", errorMessage_, context,
                          static_cast<int>(errorCode_));
  }

 private:
  void Disconnect() {
    // Statements first: they belong to the connection.
    for (auto& [text, stmt] : prepared_) mysql_stmt_close(stmt);
    prepared_.clear();
    if (conn_) mysql_close(conn_);
    conn_ = nullptr;
  }

  // The connection's prepared statement for `text`, prepared now when it has none.
  MYSQL_STMT* Prepared(const std::string& text) {
    if (auto it = prepared_.find(text); it != prepared_.end()) return it->second;
    // A job writes with a handful of statements; anything beyond that is not worth keeping.
    if (prepared_.size() >= kMaxPrepared) {
      for (auto& [t, stmt] : prepared_) mysql_stmt_close(stmt);
      prepared_.clear();
    }
    MYSQL_STMT* stmt = mysql_stmt_init(conn_);
    if (!stmt) {
      SetConnectionError();
      return nullptr;
    }
    if (mysql_stmt_prepare(stmt, text.data(), static_cast<unsigned long>(text.size())) != 0) {
      SetStatementError(stmt);
      mysql_stmt_close(stmt);
      if (errorCode_ == CR_SERVER_GONE_ERROR || errorCode_ == CR_SERVER_LOST) Disconnect();
      return nullptr;
    }
    prepared_.emplace(text, stmt);
    return stmt;
  }

  // MariaDB (not MySQL) 10.2.7 and later run a statement for an array of values at once.
  bool ServerTakesArrays() {
    unsigned long caps = 0, extended = 0;
    if (mariadb_get_infov(conn_, MARIADB_CONNECTION_SERVER_CAPABILITIES, &caps) != 0 ||
        mariadb_get_infov(conn_, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended) != 0)
      return false;
    return !(caps & CLIENT_MYSQL) && (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
  }

  // The values' buffer is not kept beyond a few pages' worth.
  void KeepBufferSmall() {
    if (sendBuffer_.capacity() > kKeptBuffer) std::string().swap(sendBuffer_);
  }

  static bool SetArraySize(MYSQL_STMT* stmt, unsigned size) {
    return mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size) == 0;
  }

  void SetStatementError(MYSQL_STMT* stmt) {
    SetError(Utf8ToUtf16(mysql_stmt_error(stmt)), static_cast<long>(mysql_stmt_errno(stmt)));
  }

  bool Connect() {
    Disconnect();
    conn_ = mysql_init(nullptr);
    if (!conn_) {
      SetError(u"mysql_init failed", 0);
      return false;
    }
    // utf8mb4: plain "utf8" cannot carry characters outside the BMP (emoji, rare CJK).
    mysql_options(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Always TCP: "localhost" must reach the configured port, not a system server's socket.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(conn_, MYSQL_OPT_PROTOCOL, &protocol);
    unsigned timeout = 10;
    mysql_options(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    const std::string host = Utf16ToUtf8(settings_.SqlHost), user = Utf16ToUtf8(settings_.SqlUser),
                      psw = Utf16ToUtf8(settings_.SqlPsw), db = Utf16ToUtf8(settings_.SqlDb);
    if (!mysql_real_connect(conn_, host.c_str(), user.c_str(), psw.c_str(), db.c_str(),
                            ParsePort(settings_.Port), nullptr,
                            static_cast<unsigned long>(settings_.ClientFlags))) {
      SetConnectionError();
      Disconnect();
      return false;
    }
    // Reconnection is done here, in full, rather than by the client library, so that the
    // session settings below are set again on every new connection.
    for (const char* s : {"set interactive_timeout=1073741824", "set global max_connections=32000"})
      mysql_query(conn_, s);
    if (strict_)
      mysql_query(conn_,
                  "SET SESSION sql_mode=TRIM(BOTH ',' FROM CONCAT(@@sql_mode,',STRICT_ALL_TABLES'))");
    for (const auto& statement : sessionStatements_) {
      const std::string bytes = Utf16ToUtf8(statement);
      mysql_real_query(conn_, bytes.data(), bytes.size());
    }
    return true;
  }

  // A statement of its own (no transaction open) that the server rolled back to settle a
  // conflict — a deadlock, or on a cluster a certification conflict with another node's
  // commit — ran not at all: it is sent again, a few times, after a short wait. Inside a
  // transaction the caller decides, since the whole transaction is gone.
  bool RetryConflict(int attempt) {
    if (keep_ || errorCode_ != ER_LOCK_DEADLOCK || attempt >= kConflictRetries) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + 3 * attempt));
    return true;
  }

  // Reconnects with the saved settings when the server went away.
  bool Ensure() {
    if (keep_) {
      if (conn_) return true;  // a broken one fails the statement
      SetError(u"与数据库服务器的连接已断开", CR_SERVER_LOST);
      return false;
    }
    if (conn_ && (ConnectionQuiet(conn_) || mysql_ping(conn_) == 0)) return true;
    return Connect();
  }

  // One statement on the open connection; `retry`: once more on a new connection when the
  // server had gone away before it arrived.
  bool Send(const std::u16string& sql, bool retry = true) {
    const std::string bytes = Utf16ToUtf8(sql);
    if (mysql_real_query(conn_, bytes.data(), bytes.size()) == 0) return true;
    // "Gone away" means the statement never reached the server, so sending it again on a new
    // connection cannot run it twice. A connection lost during the statement is not retried:
    // the server may have run it.
    if (retry && !keep_ && mysql_errno(conn_) == CR_SERVER_GONE_ERROR && Connect() &&
        mysql_real_query(conn_, bytes.data(), bytes.size()) == 0)
      return true;
    if (conn_) {
      SetConnectionError();
      DropIfBroken();
    }
    return false;
  }

  void SetConnectionError() {
    SetError(Utf8ToUtf16(mysql_error(conn_)), static_cast<long>(mysql_errno(conn_)));
  }

  // A broken connection is replaced before the next statement.
  void DropIfBroken() {
    const unsigned code = mysql_errno(conn_);
    if (code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST) Disconnect();
  }

  static constexpr size_t kMaxPrepared = 16;
  static constexpr size_t kKeptBuffer = 1 << 20;
  static constexpr int kConflictRetries = 10;

  long long affected_ = 0;

  DbSettings settings_;
  std::string sendBuffer_;  // the text values of a prepared statement, as UTF-8
  MYSQL* conn_ = nullptr;
  std::map<std::string, MYSQL_STMT*> prepared_;  // by statement text
};

}  // namespace

std::unique_ptr<CAdoEngine> MakeMySqlEngine() { return std::make_unique<MySqlEngine>(); }

}  // namespace rz
