/*
 * Builds and runs the SQL for one job's store of content rows, link keys and download records,
 * either on a MySQL server or in a local database file opened under the type "ACCESS". On MySQL
 * every table name carries a prefix made from the job id; in the file database the tables keep
 * bare names, so most statements are one format string with an empty prefix. Open must succeed
 * first, optionally creating the tables; the stage methods then read through Connection's open
 * result or write through it. Values reach SQL in three ways: escaped inline, through
 * FillTemplate's "[DB:name]" placeholders, or as bound parameters (BoundWrite feeding WriteItems).
 * Failures leave a message in LastError, and many are also written to the diagnostic log.
 */
#include "storage/ContentDatabase.h"
#include "storage/JobShare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>

#include "foundation/DiagLog.h"
#include "foundation/Text.h"

namespace rz {

namespace {

using pcutil::Format;

// Names of the three flag columns of Content. They are created as small integers defaulting to 0,
// and a new row's flag values are written without quotes.
const char16_t kCollected[] = u"已采";
const char16_t kRewritten[] = u"已原创";
const char16_t kPublished[] = u"已发";

// True only for the three flag names. BuildInsert and BoundWrite use it to decide that a value
// goes in as a number.
bool IsFlag(const std::u16string& name) {
  return name == kCollected || name == kPublished || name == kRewritten;
}

// Wraps a column name as a template placeholder, e.g. "Title" becomes "[DB:Title]". A name already
// in that form (at least 5 characters, starting "[DB:" and ending "]") is returned unchanged, so
// it is never wrapped twice.
std::u16string Placeholder(const std::u16string& name) {
  if (name.size() >= 5 && name.rfind(u"[DB:", 0) == 0 && name.back() == u']') return name;
  return u"[DB:" + name + u"]";
}

// Accepts only ASCII 0-9 with no sign, so "", "-1" and "1.0" all fail. This is the gate for every
// ID that is placed unquoted into a statement.
bool IsDigits(const std::u16string& s) {
  if (s.empty()) return false;
  for (char16_t c : s)
    if (c < u'0' || c > u'9') return false;
  return true;
}

// A flag goes into an insert unquoted; anything but a plain number would break (or change)
// the statement, so it is stored as 0.
std::u16string FlagValue(const std::u16string& value) {
  // One leading minus is allowed. "-3" stays "-3", while "1.5", "" and a lone "-" become "0",
  // because the remainder after the sign must be all digits.
  std::u16string v = value;
  if (!v.empty() && v[0] == u'-') v.erase(0, 1);
  return IsDigits(v) ? value : u"0";
}

// The write-ahead log and its index next to a database file.
void RemoveLogFiles(const std::string& databasePath) {
  // The error_code overload keeps a missing file from throwing; a file that cannot be removed is
  // ignored.
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(databasePath + suffix, ec);
}

// Compares at most part.size() characters from i, so a match that would run past the end of the
// text fails. i must not exceed text.size().
bool StartsAt(const std::u16string& text, size_t i, const std::u16string& part) {
  return text.compare(i, part.size(), part) == 0;
}

}  // namespace

// DbName holds the job id. It yields both the MySQL table prefix and the default database file
// path.
ContentDatabase::ContentDatabase(const DbSettings& settings, const std::u16string& jobId)
    : Settings(settings), DbName(jobId) {
  Connection.SetStrictWrites(true);
}

ContentDatabase::~ContentDatabase() { Close(); }

// Every "-" becomes "_" and one "_" is appended, e.g. "a-b" gives "a_b_".
std::u16string ContentDatabase::TablePrefix(const std::u16string& jobId) {
  return pcutil::ReplaceAll(jobId, u"-", u"_") + u"_";
}

// The prefix is empty outside MySQL, which lets the shared format strings name the bare tables of
// the file database.
std::u16string ContentDatabase::Prefix() const { return IsMySql() ? TablePrefix(DbName) : u""; }

// With no path set, the file is DB/<jobId>/Default.mdb under the program directory. The emptiness
// check comes first, so sqlDb[0] is always valid. "C:\x.db" and "/data/x.db" are kept as they are;
// "data/x.db" is made program-relative.
std::u16string ContentDatabase::AccessPath(const std::u16string& sqlDb,
                                           const std::u16string& jobId) {
  if (sqlDb.empty()) return pcutil::ProgramPath(u"DB/" + jobId + u"/Default.mdb");
  // A path with a drive (Windows) or a root is used as it is; others are program-relative.
  if (sqlDb.find(u':') != std::u16string::npos || sqlDb[0] == u'/') return sqlDb;
  return pcutil::ProgramPath(sqlDb);
}

std::u16string ContentDatabase::EscapeValue(const std::u16string& value,
                                            const std::u16string& engine) {
  // MySQL: a backslash before \ ' and "; Access: ' doubled. Values are often whole pages, so
  // the result is sized first and written in place.
  const bool mysql = engine == u"MySql";
  auto special = [mysql](char16_t c) {
    return c == u'\'' || (mysql && (c == u'\\' || c == u'"'));
  };
  size_t extra = 0;
  for (char16_t c : value) extra += special(c);
  // Nothing to escape, so the value is returned without a second pass.
  if (extra == 0) return value;
  std::u16string out(value.size() + extra, u'\0');
  char16_t* p = out.data();
  for (char16_t c : value) {
    if (special(c)) *p++ = mysql ? u'\\' : u'\'';
    *p++ = c;
  }
  return out;
}

// MySQL names are quoted with backticks, and an inner backtick is doubled. Other engines use
// square brackets around the unchanged name, which is why ColumnNameProblem refuses "]".
std::u16string ContentDatabase::ColumnRef(const std::u16string& name,
                                          const std::u16string& engine) {
  if (engine == u"MySql") return u"`" + pcutil::ReplaceAll(name, u"`", u"``") + u"`";
  return u"[" + name + u"]";
}

// Prepares an insert template for FillTemplate. "(*)" becomes the column list. "(#)" becomes a
// list in which each ordinary field appears as '[DB:name]', to be filled later, while each flag
// appears as its numeric value. ID is left out so the table assigns it. Example: a record with
// only Title gives "[Title]" and "'[DB:Title]'" on the file database.
std::u16string ContentDatabase::BuildInsert(const std::u16string& sqlTemplate,
                                            const FieldMap& record, const std::u16string& engine) {
  std::u16string columns, values;
  for (const auto& [name, value] : record) {
    if (name == u"ID") continue;
    columns += ColumnRef(name, engine) + u",";
    values += IsFlag(name) ? FlagValue(value) + u"," : u"'" + Placeholder(name) + u"',";
  }
  // Drops the trailing comma. An empty record leaves both lists empty.
  if (!columns.empty()) columns.pop_back();
  if (!values.empty()) values.pop_back();
  return pcutil::ReplaceAll(pcutil::ReplaceAll(sqlTemplate, u"(*)", columns), u"(#)", values);
}

// One pass over the template: every placeholder and list marker is replaced where it stands
// in the template, and inserted values are never scanned again — a value that happens to
// contain "[DB:x]" or "(*)" is stored as it is.
std::u16string ContentDatabase::FillTemplate(const std::u16string& sqlTemplate,
                                             const FieldMap& record,
                                             const std::u16string& engine) {
  // "(*)" takes precedence: a template containing it never gets its "(INSERT1)"/"(INSERT2)"
  // markers expanded.
  const bool star = sqlTemplate.find(u"(*)") != std::u16string::npos;
  const bool insert = !star && sqlTemplate.find(u"(INSERT1)") != std::u16string::npos;
  // Values can be whole pages: the lists are only built when the template names them.
  std::vector<std::pair<std::u16string, std::u16string>> slots;  // placeholder, escaped value
  std::u16string setList, insertColumns, insertValues;
  size_t valueSize = 0;
  for (const auto& [name, value] : record) {
    // Every field, ID included, gets a placeholder slot so that "where ID=[DB:ID]" can be filled.
    // ID is only kept out of the lists.
    slots.emplace_back(Placeholder(name), EscapeValue(value, engine));
    const std::u16string& escaped = slots.back().second;
    valueSize += escaped.size();
    if (name == u"ID") continue;
    // Set-list entries take the form col='escaped', and flags are quoted here too.
    if (star) setList.append(ColumnRef(name, engine)).append(u"='").append(escaped).append(u"',");
    if (insert) {
      insertColumns.append(ColumnRef(name, engine)).append(u",");
      insertValues.append(u"'").append(escaped).append(u"',");
    }
  }
  for (auto* list : {&setList, &insertColumns, &insertValues})
    if (!list->empty()) list->pop_back();

  std::u16string out;
  // Reserves space for the template, every escaped value and 64 characters of slack. Longer lists
  // just make the string grow.
  out.reserve(sqlTemplate.size() + valueSize + 64);
  for (size_t i = 0; i < sqlTemplate.size();) {
    // When one placeholder is a prefix of another at the same spot, such as "[DB:x]" and "[DB:x]]"
    // for the names x and x], the longest one is used.
    if (StartsAt(sqlTemplate, i, u"[DB:")) {
      const std::pair<std::u16string, std::u16string>* best = nullptr;
      for (const auto& slot : slots)
        if (StartsAt(sqlTemplate, i, slot.first) &&
            (!best || slot.first.size() > best->first.size()))
          best = &slot;
      // A "[DB:" with no matching field falls through and is copied literally, one character at a
      // time.
      if (best) {
        out += best->second;
        i += best->first.size();
        continue;
      }
    }
    if (star && StartsAt(sqlTemplate, i, u"(*)")) {
      out += setList;
      // 3 is the length of "(*)"; the 9 used below is the length of "(INSERT1)" and "(INSERT2)".
      i += 3;
      continue;
    }
    if (insert && StartsAt(sqlTemplate, i, u"(INSERT1)")) {
      out += insertColumns;
      i += 9;
      continue;
    }
    if (insert && StartsAt(sqlTemplate, i, u"(INSERT2)")) {
      out += insertValues;
      i += 9;
      continue;
    }
    out += sqlTemplate[i++];
  }
  return out;
}

// For ACCESS the resolved file path is stored back into Settings.SqlDb and kept for later calls.
// Any type other than ACCESS or MySql is refused before anything is opened.
bool ContentDatabase::Open(bool create, const std::vector<std::u16string>& labelNames) {
  LastError.clear();
  if (Settings.Type == u"ACCESS") {
    Settings.SqlDb = AccessPath(Settings.SqlDb, DbName);
  } else if (Settings.Type != u"MySql") {
    LastError = u"不支持的数据库类型！" + Settings.Type;
    return false;
  }
  // CreateTables may already have opened the connection (it always does for MySQL), hence the
  // IsOpen check before opening.
  if (create && !CreateTables(labelNames)) {
    LastError = u"创建数据库-内容表出错" + Connection.ErrorText();
    return false;
  }
  Connection.SetType(Settings.Type);
  if (!Connection.IsOpen() && !Connection.Open(Settings)) {
    LastError = u"连接导出的数据库出错！" + Connection.ErrorText();
    return false;
  }
  return true;
}

// For MySQL every CREATE TABLE has IF NOT EXISTS, so running it again changes nothing. For ACCESS
// a non-empty existing file counts as done, and its schema is not checked. Any other type returns
// false.
bool ContentDatabase::CreateTables(const std::vector<std::u16string>& labelNames) {
  const std::u16string& type = Settings.Type;
  if (type == u"MySql") {
    Connection.SetType(type);
    if (!Connection.Open(Settings)) return false;
    const std::u16string p = Prefix();
    // LONGTEXT for labels: article bodies often pass the 64 KB of TEXT. utf8mb4 holds every
    // character (plain utf8 stops at three bytes).
    if (!Connection.Execute(Format(
            u"CREATE TABLE IF NOT EXISTS %sDownloadFile(ID int(11) NOT NULL auto_increment,"
            u"DownloadUrl TEXT, PageUrl TEXT, SaveUrl TEXT, ReplaceUrl TEXT,State tinyint(1) "
            u"default 0,Upload tinyint(1) default 0,labelId TEXT,PRIMARY KEY(ID)) "
            u"CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;",
            p)))
      return false;
    if (!Connection.Execute(Format(
            u"CREATE TABLE IF NOT EXISTS %sPageUrl(ID int(11) NOT NULL auto_increment,url "
            u"VARCHAR(250),PRIMARY KEY(ID)) CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;",
            p)))
      return false;
    // The result is ignored: on a second run the index already exists, and that error must not
    // stop creation.
    Connection.Execute(Format(u"CREATE UNIQUE INDEX PersonIndex ON %sPageUrl(url)", p));
    std::u16string columns;
    // Each label becomes a LONGTEXT column. Every entry ends with a comma because PageUrl follows
    // it in the statement, so an empty label list still yields valid SQL.
    for (const auto& name : labelNames) columns += ColumnRef(name, type) + u" LONGTEXT,";
    return Connection.Execute(Format(
        u"CREATE TABLE IF NOT EXISTS %sContent (ID int(11) NOT NULL auto_increment,已采 "
        u"tinyint(1) default 0,已原创 tinyint(1) default 0,已发 tinyint(1) default 0,%s "
        u"PageUrl TEXT,PRIMARY KEY(ID)) CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;",
        p, columns));
  }
  if (type == u"ACCESS") {
    Settings.SqlDb = AccessPath(Settings.SqlDb, DbName);
    const std::string path = pcutil::ToFsPath(Settings.SqlDb);
    // Zero-initialised, so a failed stat leaves st_size at 0. The unlink below is then also tried
    // and simply fails when there is no file.
    struct stat st {};
    // An existing file is left as it is (an empty one is a creation that never finished).
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
    std::error_code ec;
    std::filesystem::path fsPath(path);
    // Errors here are swallowed into ec. A directory that could not be made shows up as a failure
    // of CreateAccessDatabase.
    if (fsPath.has_parent_path()) std::filesystem::create_directories(fsPath.parent_path(), ec);
    if (st.st_size == 0) ::unlink(path.c_str());
    RemoveLogFiles(path);  // a log left by an earlier file must not be read into a new one
    if (!Connection.CreateAccessDatabase(Settings.SqlDb)) return false;
    Connection.SetType(type);
    if (!Connection.Open(Settings)) return false;
    // The old engine's creation counted as done whatever the provider said.
    Connection.ExecuteJetLenient(
        u"CREATE TABLE DownloadFile (ID autoincrement(1,1) primary key,DownloadUrl TEXT,"
        u"PageUrl TEXT, SaveUrl TEXT, ReplaceUrl TEXT,State short default 0,Upload short "
        u"default 0,labelId TEXT)");
    Connection.ExecuteJetLenient(u"CREATE TABLE PageUrl (ID autoincrement(1,1) primary key,Url TEXT)");
    Connection.ExecuteJetLenient(u"CREATE  Unique INDEX PersonIndex ON PageUrl (Url) ");
    std::u16string columns;
    for (const auto& name : labelNames) columns += ColumnRef(name, type) + u" TEXT,";
    // Only the Content table's result decides the return value; the earlier lenient statements
    // count regardless of their outcome.
    return Connection.ExecuteJetLenient(Format(
        u"CREATE TABLE Content (ID autoincrement(1,1) primary key,已采 short default 0,已原创 "
        u"short default 0,已发 short default 0,%s PageUrl TEXT)",
        columns));
  }
  return false;
}

// The column type matches CreateTables: LONGTEXT on MySQL, TEXT otherwise.
bool ContentDatabase::AddColumn(const std::u16string& label) {
  const std::u16string sql =
      IsMySql() ? Format(u"ALTER TABLE %sContent ADD COLUMN %s LONGTEXT", Prefix(), Column(label))
                : Format(u"ALTER TABLE Content ADD COLUMN %s TEXT", Column(label));
  if (Connection.Execute(sql)) return true;
  LastError = u"增加数据库内容表列出错" + Connection.ErrorText();
  return false;
}

bool ContentDatabase::DropColumn(const std::u16string& label) {
  const std::u16string sql =
      IsMySql() ? Format(u"ALTER TABLE %sContent DROP COLUMN %s", Prefix(), Column(label))
                : Format(u"ALTER TABLE Content DROP COLUMN %s", Column(label));
  if (Connection.Execute(sql)) return true;
  LastError = u"删除数据库内容表列出错" + Connection.ErrorText();
  return false;
}

// MySQL's CHANGE COLUMN needs the type restated, and LONGTEXT is kept so the column matches its
// creation.
bool ContentDatabase::RenameColumn(const std::u16string& oldName,
                                   const std::u16string& newName) {
  if (IsMySql()) {
    if (Connection.Execute(Format(u"ALTER TABLE %sContent change COLUMN %s %s LONGTEXT",
                                  Prefix(), Column(oldName), Column(newName))))
      return true;
    LastError = u"修改数据库内容表列出错" + Connection.ErrorText();
    return false;
  }
  // The old engine had no rename and dropped the column's values with it; SQLite renames in
  // place.
  if (Connection.Execute(Format(u"ALTER TABLE Content RENAME COLUMN %s TO %s", Column(oldName),
                                Column(newName))))
    return true;
  LastError = u"修改数据库内容表列出错" + Connection.ErrorText();
  return false;
}

bool ContentDatabase::ColumnNames(std::vector<std::u16string>& names) {
  names.clear();
  const std::u16string sql =
      IsMySql() ? Format(u"SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE "
                         u"TABLE_SCHEMA=DATABASE() AND TABLE_NAME='%sContent' ORDER BY "
                         u"ORDINAL_POSITION",
                         Escape(Prefix()))
                : std::u16string(u"PRAGMA table_info(Content)");
  if (!Read(sql)) return false;
  const std::u16string column = IsMySql() ? u"COLUMN_NAME" : u"name";
  const long n = Connection.RecordCount();
  for (long i = 0; i < n; ++i) {
    std::vector<std::u16string> values;
    if (Connection.GetValues(i, {column}, values) > 0 && !values.empty() &&
        !IsClaimColumn(values[0]))
      names.push_back(values[0]);
  }
  // Releases the result so the next Read starts clean.
  Connection.CloseQuery();
  return true;
}

// An empty result means the name is accepted. Case is folded for ASCII only, so "PageURL" and "Id"
// clash with the fixed columns. The name is refused when it has leading or trailing spaces or
// tabs, is over 64 UTF-16 units, contains a control character, or contains "]".
std::u16string ContentDatabase::ColumnNameProblem(const std::u16string& name) {
  if (name.empty()) return u"名称为空";
  std::u16string lower = name;
  for (auto& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  for (const char16_t* fixed : {u"id", u"pageurl", kCollected, kRewritten, kPublished, u"rz_owner", u"rz_until"})
    if (lower == fixed) return u"这是内容表已有的列";
  if (name.front() == u' ' || name.back() == u' ' || name.front() == u'\t' || name.back() == u'\t')
    return u"首尾不能有空格";
  if (name.size() > 64) return u"不能超过64个字符";
  for (char16_t c : name) {
    if (c < 0x20 || c == 0x7f) return u"不能含控制字符";
    if (c == u']') return u"不能含“]”";
  }
  return {};
}

// On success the result stays open in Connection until CloseQuery. On failure LastError holds the
// driver's text, and the statement is logged with it.
bool ContentDatabase::Read(const std::u16string& sql) {
  if (Connection.Query(sql)) return true;
  LastError = Connection.ErrorText();
  pcutil::WriteDiagnosticLog(LastError + u" " + sql);
  return false;
}

// The condition is appended verbatim, e.g. "where ID=5"; the caller is responsible for its
// content.
bool ContentDatabase::SelectContent(const std::u16string& condition) {
  return Read(Format(u"select * from %sContent %s", Prefix(), condition));
}

bool ContentDatabase::QuerySql(const std::u16string& sql) { return Read(sql); }

// Here LastError records the statement itself, while the driver's error text goes only to the log.
bool ContentDatabase::ExecuteSql(const std::u16string& sql) {
  if (Connection.Execute(sql)) return true;
  LastError = u"执行数据库操作失败！" + sql;
  pcutil::WriteDiagnosticLog(Connection.ErrorText(sql));
  return false;
}

bool ContentDatabase::ExecuteTemplate(const std::u16string& sqlTemplate, const FieldMap& record) {
  return ExecuteSql(FillTemplate(sqlTemplate, record, Settings.Type));
}

// An empty record is filled with every column of the row except the claim columns. A non-empty
// record only has its existing keys updated, so its key set acts as a filter and unknown columns
// are dropped. Returns false when GetRow yields no columns.
bool ContentDatabase::ReadRow(FieldMap& record, long index) {
  std::vector<std::u16string> names, values;
  Connection.GetRow(index, names, values);
  if (names.empty()) return false;
  if (record.empty()) {
    // The claims of a shared job are the collectors' bookkeeping, not part of the item.
    for (size_t i = 0; i < names.size(); ++i)
      if (!IsClaimColumn(names[i])) record[names[i]] = values[i];
    return true;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    auto it = record.find(names[i]);
    if (it != record.end()) it->second = values[i];
  }
  return true;
}

// Only ACCESS moves a cursor; other types address rows by index and always succeed.
bool ContentDatabase::NextRow() {
  if (Settings.Type != u"ACCESS") return true;
  if (Connection.MoveNext()) return true;
  pcutil::WriteDiagnosticLog(u"移动到下条记录出错,MoveNext！");
  return false;
}

void ContentDatabase::Close() {
  Connection.CloseQuery();
  Connection.Close();
}

// Messages exist for operations 2-7 only; 0, 1 and anything else give an empty string.
std::u16string ContentDatabase::ResetDataText(int operation) {
  switch (operation) {
    case 2: return u"已经标记内容为未发布";
    case 3: return u"已经标记内容为已发布";
    case 4: return u"已经删除内容为已发布的数据";
    case 5: return u"已经删除内容为未发布的数据";
    case 6: return u"已经清空所有采集内容";
    case 7: return u"已经清空所有网址库";
    default: return u"";
  }
}

// Both tables are indexed by operation. 0 and 1 clear or set the rewritten flag, 2 and 3 the
// published flag, 4 and 5 delete published or unpublished rows, 6 empties Content and 7 empties
// PageUrl. Messages for 2-7 come from ResetDataText.
bool ContentDatabase::ResetData(int operation) {
  static const char16_t* const kAccess[] = {
      u"update Content set [已原创]=0 where [已原创]=1", u"update Content set 已原创=1 where 已原创=0",
      u"update Content set [已发]=0 where [已发]=1",     u"update Content set 已发=1 where 已发=0",
      u"delete * from content where 已发=1",             u"delete * from content where [已发]=0",
      u"delete * from content",                          u"delete * from PageUrl"};
  // Table names are written as created: servers on case-sensitive file systems tell
  // "Content" and "content" apart.
  static const char16_t* const kMySql[] = {
      u"update %sContent set 已原创=0 where 已原创=1", u"update %sContent set 已原创=1 where 已原创=0",
      u"update %sContent set 已发=0 where 已发=1",     u"update %sContent set 已发=1 where 已发=0",
      u"delete  from %sContent where 已发=1",          u"delete  from %sContent where 已发=0",
      u"delete from %sContent",                        u"delete from %sPageUrl"};
  // The range check must precede the array index.
  if (operation < 0 || operation > 7) {
    LastError = u"无效数据库操作类型！";
    return false;
  }
  return ExecuteSql(IsMySql() ? Format(kMySql[operation], Prefix())
                              : std::u16string(kAccess[operation]));
}

// An empty type is treated as the file database. Close comes first so the file is not held open
// while it is deleted. A missing file counts as removed, since remove reports no error for it.
bool ContentDatabase::DropTables() {
  if (Settings.Type == u"ACCESS" || Settings.Type.empty()) {
    Close();
    const std::u16string path = AccessPath(Settings.SqlDb, DbName);
    // Only our own database files are deleted: a Windows database file (or anything else
    // found at that path) was never opened or copied.
    const std::string fsPath = pcutil::ToFsPath(path);
    std::error_code ec;
    // On error file_size returns the largest uintmax_t, which is also > 0, so the !ec test is what
    // keeps a missing file out of the header check.
    if (std::filesystem::file_size(fsPath, ec) > 0 && !ec) {
      std::string head(16, '\0');
      if (FILE* f = std::fopen(fsPath.c_str(), "rb")) {
        // A short read shrinks head, so any file under 16 bytes fails the header comparison.
        head.resize(std::fread(head.data(), 1, head.size(), f));
        std::fclose(f);
      }
      if (head != std::string("SQLite format 3\0", 16)) {
        LastError = u"不能删除不是本程序建立的数据库文件 " + path;
        return false;
      }
    }
    ec.clear();
    std::filesystem::remove(fsPath, ec);
    if (ec) return false;
    RemoveLogFiles(fsPath);
    return true;
  }
  // On MySQL, Content and DownloadFile are dropped and PageUrl is kept. The first failure stops
  // the loop, so DownloadFile survives if dropping Content fails.
  for (const char16_t* table : {u"Content", u"DownloadFile"}) {
    if (!Connection.Execute(Format(u"drop table %s%s", Prefix(), std::u16string(table)))) {
      LastError = Connection.ErrorText();
      return false;
    }
  }
  return true;
}

// ---- statements of the stages ----

int ContentDatabase::CountLink(const std::u16string& key) {
  // Counts PageUrl rows whose url equals the key. Returns -1 when the query fails or the first
  // value is not plain digits.
  if (!Read(Format(u"select count(*)  from %sPageUrl where url='%s'", Prefix(), Escape(key))))
    return -1;
  std::vector<std::u16string> names, values;
  Connection.GetRow(0, names, values);
  if (values.empty() || !IsDigits(values[0])) return -1;
  return std::stoi(pcutil::Utf16ToUtf8(values[0]));
}

// The unique index on the link column makes a duplicate key fail. LastError is set but nothing is
// logged.
bool ContentDatabase::InsertLink(const std::u16string& key) {
  const std::u16string sql =
      IsMySql() ? Format(u"INSERT INTO %sPageUrl (Url) VALUES ('%s')", Prefix(), Escape(key))
                : Format(u"INSERT INTO PageUrl (Url) VALUES ('%s')", Escape(key));
  // A rejected insert means the link is known; that is no error worth logging.
  if (Connection.Execute(sql)) return true;
  LastError = u"执行数据库操作失败！" + sql;
  return false;
}

// The URL goes through a template, so FillTemplate escapes it. The new row's flags take their
// default of 0, which marks it uncollected.
bool ContentDatabase::InsertLinkRow(const std::u16string& pageUrl) {
  const std::u16string tpl =
      IsMySql() ? Format(u"INSERT INTO %sContent (PageUrl) VALUES ('%s')", Prefix(), u"[DB:PageUrl]")
                : Format(u"INSERT INTO Content (PageUrl) VALUES ('%s')", u"[DB:PageUrl]");
  return ExecuteTemplate(tpl, {{u"PageUrl", pageUrl}});
}

namespace {

// Rows per statement of the link lists: a list page rarely has more links, and a statement
// stays far below the server's packet limit.
constexpr size_t kLinksPerStatement = 500;

// "('a'),('b')" or "'a','b'" for the values [from, to).
std::u16string ValueList(const std::vector<std::u16string>& values, size_t from, size_t to,
                         bool rows, const std::u16string& engine) {
  // from == to gives an empty string.
  std::u16string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += u',';
    out += rows ? u"('" : u"'";
    out += ContentDatabase::EscapeValue(values[i], engine);
    out += rows ? u"')" : u"'";
  }
  return out;
}

}  // namespace

bool ContentDatabase::KnownLinks(const std::vector<std::u16string>& keys,
                                 std::set<std::u16string>& known) {
  auto hold = Connection.Hold();  // the result must stay ours until it is read
  // known is only added to, never cleared. Empty keys run no query and return true.
  for (size_t from = 0; from < keys.size(); from += kLinksPerStatement) {
    const size_t to = std::min(keys.size(), from + kLinksPerStatement);
    if (!Read(Format(u"select Url as LinkKey from %sPageUrl where Url in (%s)", Prefix(),
                     ValueList(keys, from, to, false, Settings.Type))))
      return false;
    std::vector<std::u16string> names, values;
    for (long i = 0, n = RecordCount(); i < n; ++i) {
      names.clear(), values.clear();
      if (Connection.GetRow(i, names, values) < 1 || values.empty()) return false;
      known.insert(values[0]);
    }
    // Each chunk's result is closed before the next query.
    CloseQuery();
  }
  return true;
}

// Each chunk is its own statement with no transaction around them, so a failure in a later chunk
// leaves the earlier chunks' rows written.
bool ContentDatabase::InsertValues(const std::u16string& table, const std::u16string& column,
                                   const std::vector<std::u16string>& values) {
  for (size_t from = 0; from < values.size(); from += kLinksPerStatement) {
    const std::u16string sql =
        Format(u"INSERT INTO %s%s (%s) VALUES %s", Prefix(), table, column,
               ValueList(values, from, std::min(values.size(), from + kLinksPerStatement), true,
                         Settings.Type));
    if (!Connection.Execute(sql)) {
      LastError = u"执行数据库操作失败！" + sql;
      return false;
    }
  }
  return true;
}

bool ContentDatabase::InsertLinks(const std::vector<std::u16string>& keys) {
  return InsertValues(u"PageUrl", u"Url", keys);
}

bool ContentDatabase::InsertLinkRows(const std::vector<std::u16string>& pageUrls) {
  return InsertValues(u"Content", u"PageUrl", pageUrls);
}

// Must be followed by CommitBatch or RollbackBatch. Both release the kept connection even when
// their own statement fails.
bool ContentDatabase::BeginBatch() {
  // A file's write lock at once: a batch that reads before it writes could not wait for it.
  if (!Connection.Execute(IsMySql() ? u"START TRANSACTION" : u"BEGIN IMMEDIATE")) return false;
  // A statement of the batch sent on a new connection would not be part of it.
  Connection.KeepConnection(true);
  return true;
}

bool ContentDatabase::CommitBatch() {
  const bool ok = Connection.Execute(u"COMMIT");
  Connection.KeepConnection(false);
  return ok;
}

bool ContentDatabase::RollbackBatch() {
  const bool ok = Connection.Execute(u"ROLLBACK");
  Connection.KeepConnection(false);
  return ok;
}

bool ContentDatabase::SelectUncollected() {
  return SelectContent(Format(u"where %s=0", kCollected));
}

// Fetches the count and max ID of uncollected rows in one query, into a separate ResultSet.
// Anything other than one row of two columns is a failure. The numbers are parsed as decimal; a
// non-numeric count returns false.
bool ContentDatabase::CountUncollected(long& count, long long& lastId) {
  count = 0;
  lastId = 0;
  ResultSet rows;
  const std::u16string sql =
      Format(u"select count(*), max(ID) from %sContent where %s=0", Prefix(), kCollected);
  if (!Connection.Query(sql, rows) || rows.RowCount() != 1 || rows.ColumnCount() != 2) {
    LastError = Connection.ErrorText();
    pcutil::WriteDiagnosticLog(LastError + u" " + sql);
    return false;
  }
  auto number = [](std::string_view text, long long& value) {
    value = 0;
    return std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc();
  };
  long long n = 0;
  if (!number(rows.Value(0, 0), n)) return false;
  count = static_cast<long>(n);
  // With no rows, max() is NULL, so it is not parsed and lastId stays 0.
  if (n > 0 && !number(rows.Value(0, 1), lastId)) return false;  // max() is NULL for none
  return true;
}

// Pages by key, not offset: rows with afterId < ID <= lastId, in ID order, at most limit of them.
// The caller passes the last ID it saw as the next afterId. lastId, taken from CountUncollected,
// keeps rows added afterwards out of the scan. Example: afterId 0, lastId 250, limit 100 returns
// at most the first 100 uncollected IDs.
bool ContentDatabase::SelectUncollectedPage(long long afterId, long long lastId, size_t limit,
                                            ResultSet& rows) {
  const std::u16string where =
      Format(u"where %s=0 and ID>%s and ID<=%s order by ID", kCollected,
             pcutil::Utf8ToUtf16(std::to_string(afterId)), pcutil::Utf8ToUtf16(std::to_string(lastId)));
  const std::u16string n = pcutil::Utf8ToUtf16(std::to_string(limit));
  const std::u16string sql =
      IsMySql() ? Format(u"select ID,PageUrl from %sContent %s limit %s", Prefix(), where, n)
                : Format(u"select top %s ID,PageUrl from Content %s", n, where);
  if (Connection.Query(sql, rows)) return true;
  LastError = Connection.ErrorText();
  pcutil::WriteDiagnosticLog(LastError + u" " + sql);
  return false;
}

// Selects rows that are collected but not yet published. Order 1 gives newest first by id, 2 gives
// random order, anything else gives no order; count <= 0 means no limit. Example with count 10 and
// order 1 on MySQL: "... order by id desc LIMIT 10"; on the file database: "select top 10 * from
// Content where ... order by id desc".
std::u16string ContentDatabase::PublishSelectSql(int count, int order) const {
  std::u16string orderText;
  if (order == 1) orderText = u" order by id desc";
  if (order == 2) orderText = IsMySql() ? u" order by RAND()" : u" order by rnd(id)";
  const std::u16string p = Prefix();
  if (count <= 0)
    return Format(u"select  * from %sContent where %s=1 and %s=0 %s", p, kCollected, kPublished,
                  u"") +
           orderText;
  if (IsMySql())
    return Format(u"select * from %sContent where %s=1 and %s=0 %s", p, kCollected, kPublished,
                  u"") +
           orderText + Format(u" LIMIT %d", count);
  return Format(u"select top %d * from %sContent where %s=1 and %s=0 %s", count, p, kCollected,
                kPublished, orderText);
}

bool ContentDatabase::SelectForPublish(int count, int order) {
  return Read(PublishSelectSql(count, order));
}

// The set list comes from FillTemplate expanding "(*)", with ID left out, and the ID comes from
// "[DB:ID]". Example: {ID:"7", Title:"a'b"} gives update Content set [Title]='a''b' where ID=7 on
// the file database.
bool ContentDatabase::UpdateItem(const FieldMap& record) {
  // The ID goes into the statement as it is: anything but a number would change its meaning.
  auto id = record.find(u"ID");
  if (id == record.end() || !IsDigits(id->second)) {
    LastError = u"执行数据库操作失败！" + (id == record.end() ? std::u16string() : id->second);
    return false;
  }
  return ExecuteTemplate(Format(u"update %sContent set (*) where ID=%s", Prefix(), u"[DB:ID]"),
                         record);
}

// BuildInsert consumes "(*)" and "(#)" first. FillTemplate therefore sees no "(*)" and only
// substitutes the escaped values for the placeholders.
bool ContentDatabase::InsertItem(const FieldMap& record) {
  return ExecuteTemplate(
      BuildInsert(Format(u"INSERT INTO %sContent ((*)) VALUES ((#))", Prefix()), record,
                  Settings.Type),
      record);
}

// Unlike InsertItem, every field here, flags included, goes in as a quoted string.
bool ContentDatabase::InsertKeywordItem(const FieldMap& record) {
  return ExecuteTemplate(
      Format(u"INSERT INTO %sContent (%s) VALUES(%s)", Prefix(), u"(INSERT1)", u"(INSERT2)"),
      record);
}

bool ContentDatabase::DeleteByPageUrl(const std::u16string& pageUrl) {
  return ExecuteSql(
      Format(u"delete from %sContent  where PageUrl='%s'", Prefix(), Escape(pageUrl)));
}

// Builds a parameterised statement for one write, with a "?" per field in record order and ID
// excluded. Returns false for a missing record, a record holding only ID, or an unusable ID.
// AlsoSet is appended unchanged to an update's set list.
bool ContentDatabase::BoundWrite(const ItemWrite& write, std::u16string& sql,
                                 std::vector<BoundValue>& values) const {
  values.clear();
  const std::u16string& engine = Settings.Type;
  if (write.Kind == ItemWriteKind::DeleteByPageUrl) {
    sql = Format(u"delete from %sContent  where PageUrl=?", Prefix());
    values.push_back(BoundValue::View(write.PageUrl));
    return true;
  }
  if (!write.Record) return false;
  std::u16string columns, marks;
  for (const auto& [name, value] : *write.Record) {
    if (name == u"ID") continue;
    if (write.Kind == ItemWriteKind::Update) {
      columns.append(ColumnRef(name, engine)).append(u"=?,");
    } else {
      columns.append(ColumnRef(name, engine)).append(u",");
      marks.append(u"?,");
    }
    // A new row's flags go in as numbers, as the insert template writes them.
    const bool flag = write.Kind == ItemWriteKind::Insert && IsFlag(name);
    values.push_back(flag ? BoundValue::Of(FlagValue(value)) : BoundValue::View(value));
  }
  if (columns.empty()) return false;
  columns.pop_back();
  if (write.Kind == ItemWriteKind::Update && !write.AlsoSet.empty())
    columns.append(u",").append(write.AlsoSet);
  if (!marks.empty()) marks.pop_back();
  switch (write.Kind) {
    case ItemWriteKind::Update: {
      auto id = write.Record->find(u"ID");
      // The 18-digit limit guarantees stoll cannot overflow: 999999999999999999 is below the
      // 64-bit maximum of 9223372036854775807.
      if (id == write.Record->end() || !IsDigits(id->second) || id->second.size() > 18) return false;
      sql = Format(u"update %sContent set %s where ID=?", Prefix(), columns);
      values.push_back(BoundValue::OfNumber(std::stoll(pcutil::Utf16ToUtf8(id->second))));
      return true;
    }
    case ItemWriteKind::Insert:
      sql = Format(u"INSERT INTO %sContent (%s) VALUES (%s)", Prefix(), columns, marks);
      return true;
    case ItemWriteKind::InsertKeyword:
      sql = Format(u"INSERT INTO %sContent (%s) VALUES(%s)", Prefix(), columns, marks);
      return true;
    default:
      return false;
  }
}

// The per-write fallback path, using the string-built statements one at a time.
bool ContentDatabase::WriteAlone(const ItemWrite& write) {
  switch (write.Kind) {
    case ItemWriteKind::Update: return write.Record && UpdateItem(*write.Record);
    case ItemWriteKind::Insert: return write.Record && InsertItem(*write.Record);
    case ItemWriteKind::InsertKeyword: return write.Record && InsertKeywordItem(*write.Record);
    case ItemWriteKind::DeleteByPageUrl: return DeleteByPageUrl(write.PageUrl);
  }
  return false;
}

// ok[i] reports each write, and *together is true only when the whole group was written at once.
// If any write cannot be bound, everything falls back to WriteAlone. When more than one statement
// is bound, they run in a transaction. Consecutive writes with identical SQL are sent as one row
// group, e.g. [update A, update B, delete C] gives two ExecutePreparedRows calls.
void ContentDatabase::WriteItems(const std::vector<ItemWrite>& writes, std::vector<bool>& ok,
                                 bool* together) {
  if (together) *together = false;
  ok.assign(writes.size(), false);
  if (writes.empty()) return;
  std::vector<std::pair<std::u16string, std::vector<BoundValue>>> statements(writes.size());
  bool bound = true;
  for (size_t i = 0; i < writes.size() && bound; ++i)
    bound = BoundWrite(writes[i], statements[i].first, statements[i].second);
  if (bound) {
    auto hold = Connection.Hold();  // nothing else between the group's statements
    bool written = false, mayHaveRun = false;
    if (statements.size() == 1) {
      // One write needs no transaction around it.
      written = Connection.ExecutePrepared(statements[0].first, statements[0].second);
      // Checked only after a failure, so that a write which may already have reached the table is
      // not repeated.
      mayHaveRun = !written && Connection.LastFailureMayHaveRun();
    } else if (Connection.Execute(IsMySql() ? u"START TRANSACTION" : u"BEGIN IMMEDIATE")) {
      // A statement of the group sent on a new connection would run outside the transaction.
      Connection.KeepConnection(true);
      bool all = true;
      // Writes in a row with the same statement (nearly always the whole group: the updates
      // of collected rows) go together, on MariaDB in one round trip.
      std::vector<const std::vector<BoundValue>*> rows;
      for (size_t i = 0; all && i < statements.size();) {
        size_t end = i + 1;
        while (end < statements.size() && statements[end].first == statements[i].first) ++end;
        rows.clear();
        for (size_t k = i; k < end; ++k) rows.push_back(&statements[k].second);
        all = Connection.ExecutePreparedRows(statements[i].first, rows);
        i = end;
      }
      written = all && Connection.Execute(u"COMMIT");
      // Only meaningful when every statement succeeded but COMMIT failed, which leaves the outcome
      // unknown.
      mayHaveRun = all && !written && Connection.LastFailureMayHaveRun();
      // The result of the rollback is ignored; the fallback or the mayHaveRun report follows
      // either way.
      if (!written) Connection.Execute(u"ROLLBACK");
      Connection.KeepConnection(false);
    }
    if (written) {
      ok.assign(writes.size(), true);
      if (together) *together = true;
      return;
    }
    // Retrying one by one could apply the writes twice, so every ok entry stays false.
    if (mayHaveRun) {
      LastError = u"执行数据库操作失败！" + Connection.ErrorText();
      pcutil::WriteDiagnosticLog(LastError);
      return;
    }
  }
  // Reached when binding failed, BEGIN failed, or the group failed without possibly having run.
  for (size_t i = 0; i < writes.size(); ++i) ok[i] = WriteAlone(writes[i]);
}

// A non-numeric id becomes -1. The update then matches no row, since IDs count up from 1, and
// still reports the statement's success.
bool ContentDatabase::MarkPublished(const std::u16string& id) {
  return ExecuteTemplate(
      Format(u"update %sContent set %s=1 where ID=%s", Prefix(), kPublished, u"[DB:ID]"),
      {{u"ID", IsDigits(id) ? id : u"-1"}});
}

bool ContentDatabase::UpdateLabel(const std::u16string& id, const std::u16string& label,
                                  const std::u16string& value) {
  if (!IsDigits(id)) {
    LastError = u"执行数据库操作失败！" + id;
    return false;
  }
  // The id has passed the digits check before going in unquoted; only the value needs escaping.
  return ExecuteSql(Format(u"update %sContent set %s='%s' where ID=%s", Prefix(), Column(label),
                           Escape(value), id));
}

bool ContentDatabase::SetFlag(const std::u16string& id, const std::u16string& flag, int value) {
  if (!IsDigits(id)) {
    LastError = u"执行数据库操作失败！" + id;
    return false;
  }
  // The flag value is formatted as an integer, so the statement stays numeric.
  return ExecuteSql(
      Format(u"update %sContent set %s=%s where ID=%s", Prefix(), Column(flag),
             Format(u"%d", value), id));
}

bool ContentDatabase::DeleteRow(const std::u16string& id) {
  if (!IsDigits(id)) {
    LastError = u"执行数据库操作失败！" + id;
    return false;
  }
  // On the file database the prefix is empty, so the lowercase table name follows there.
  return ExecuteSql(IsMySql() ? Format(u"delete  from %sContent  where ID=%s", Prefix(), id)
                              : Format(u"delete * from %scontent  where ID=%s", Prefix(), id));
}

// State and Upload are written as quoted numbers. On failure, LastError is replaced with a
// download-specific message that includes the statement.
bool ContentDatabase::AddDownload(const DownloadRow& row) {
  const std::u16string sql = Format(
      u"INSERT INTO %sDownloadFile (DownloadUrl,PageUrl,SaveUrl,ReplaceUrl, State ,Upload,labelId) "
      u"VALUES ('%s','%s','%s','%s','%d','%d','%s')",
      Prefix(), Escape(row.DownloadUrl), Escape(row.PageUrl), Escape(row.SaveUrl),
      Escape(row.ReplaceUrl), row.State, row.Upload, Escape(row.LabelId));
  if (ExecuteSql(sql)) return true;
  LastError = Format(u"数据库操作-写入下载出错%s", sql);
  return false;
}

bool ContentDatabase::SelectPendingUploads(const std::u16string& pageUrl) {
  return Read(Format(u"select * from %sDownloadFile where PageUrl='%s' and Upload=0", Prefix(),
                     Escape(pageUrl)));
}

bool ContentDatabase::MarkUploaded(const std::u16string& id) {
  if (!IsDigits(id)) {
    LastError = u"执行数据库操作失败！" + id;
    return false;
  }
  return ExecuteSql(Format(u"Update %sDownloadFile set Upload=1 where ID=%s", Prefix(), id));
}

// Only rows not yet uploaded are deleted.
bool ContentDatabase::DeleteDownloads(const std::u16string& pageUrl) {
  return ExecuteSql(
      IsMySql() ? Format(u"delete from %sDownloadFile where PageUrl='%s' and Upload=0", Prefix(),
                         Escape(pageUrl))
                : Format(u"delete * from DownloadFile where PageUrl='%s' and Upload=0",
                         Escape(pageUrl)));
}

// Collects one hash per distinct page that still has pending uploads, sorted so a PageHash result
// can be found with a binary search. Both hash UTF-8 text with std::hash, so the values only
// compare within one running program.
bool ContentDatabase::UnfinishedDownloadPages(std::vector<uint64_t>& hashes) {
  hashes.clear();
  ResultSet rows;
  const std::u16string sql =
      Format(u"select distinct PageUrl from %sDownloadFile where Upload=0", IsMySql() ? Prefix() : u"");
  if (!Connection.Query(sql, rows)) {
    LastError = Connection.ErrorText();
    return false;
  }
  hashes.reserve(rows.RowCount());
  for (size_t i = 0; i < rows.RowCount(); ++i)
    hashes.push_back(std::hash<std::string_view>()(rows.Value(i, 0)));
  std::sort(hashes.begin(), hashes.end());
  return true;
}

uint64_t ContentDatabase::PageHash(const std::u16string& pageUrl) {
  return std::hash<std::string_view>()(pcutil::Utf16ToUtf8(pageUrl));
}

// The condition is appended verbatim. On the file database the lowercase table name is used.
bool ContentDatabase::SelectDownloads(const std::u16string& condition) {
  return Read(IsMySql() ? Format(u"select * from %sDownloadFile %s", Prefix(), condition)
                        : Format(u"select * from downloadfile %s", condition));
}

}  // namespace rz
