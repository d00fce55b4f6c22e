// A job's content database: the links it knows, its items (one column per label plus the
// flags 已采/已原创/已发) and its downloaded files. "ACCESS": one file per job
// (DB/<JobId>/Default.mdb); "MySql": tables prefixed with the job id.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "storage/Ado.h"
#include "storage/ResultSet.h"
#include "store/DbSettings.h"

namespace rz {

// An item's columns: name -> value, ordered by name.
using FieldMap = std::map<std::u16string, std::u16string>;

// One row of the DownloadFile table.
struct DownloadRow {
  std::u16string DownloadUrl, PageUrl, SaveUrl, ReplaceUrl;
  int State = 0;
  int Upload = 0;
  std::u16string LabelId;
};

// One write of the content step: a collected item into its stored row (by ID), a new row
// (a further item of a page), a keyword job's new row, or the removal of a dropped item's row.
enum class ItemWriteKind { Update, Insert, InsertKeyword, DeleteByPageUrl };

struct ItemWrite {
  ItemWriteKind Kind = ItemWriteKind::Update;
  const FieldMap* Record = nullptr;  // the rows' values (not for a removal)
  std::u16string PageUrl;            // the removal's address
  // More assignments of an update written with its group (a shared run releases the row's
  // claim in the same statement).
  std::u16string AlsoSet;
};

class ContentDatabase {
 public:
  ContentDatabase(const DbSettings& settings, const std::u16string& jobId);
  ~ContentDatabase();
  ContentDatabase(const ContentDatabase&) = delete;
  ContentDatabase& operator=(const ContentDatabase&) = delete;

  DbSettings Settings;   // copy of the job's settings ("ACCESS": SqlDb becomes the file path)
  CAdo Connection;
  std::u16string DbName;  // the job id
  std::u16string LastError;

  bool Open(bool create, const std::vector<std::u16string>& labelNames = {});
  bool CreateTables(const std::vector<std::u16string>& labelNames);
  bool AddColumn(const std::u16string& label);
  bool DropColumn(const std::u16string& label);
  // Renames a label column, keeping its values.
  bool RenameColumn(const std::u16string& oldName, const std::u16string& newName);
  // The columns of the content table in table order; empty when there is no table yet.
  // False when they cannot be read.
  bool ColumnNames(std::vector<std::u16string>& names);
  // Why the engines would refuse a label name as a column, or empty when it is fit: the
  // fixed columns (ID, PageUrl and the flags, in any case), blanks at either end, control
  // characters, "]", more than 64 characters.
  static std::u16string ColumnNameProblem(const std::u16string& name);

  bool SelectContent(const std::u16string& condition);
  bool QuerySql(const std::u16string& sql);
  bool ExecuteSql(const std::u16string& sql);
  bool ExecuteTemplate(const std::u16string& sqlTemplate, const FieldMap& record);
  // Reads row `index` (-1: the current row). An empty record gets every column; otherwise
  // only the values of the names it has are filled. False when there is no such row.
  bool ReadRow(FieldMap& record, long index = -1);
  bool NextRow();
  long RecordCount() { return Connection.RecordCount(); }
  void CloseQuery() { Connection.CloseQuery(); }
  void Close();
  bool ResetData(int operation);
  bool DropTables();

  // The text shown after ResetData operation n (empty for 0, 1 and unknown numbers).
  static std::u16string ResetDataText(int operation);

  bool IsMySql() const { return Settings.Type == u"MySql"; }
  // MySQL: the job id with "-" turned into "_", plus "_". Access: empty.
  std::u16string Prefix() const;
  std::u16string Escape(const std::u16string& value) const { return EscapeValue(value, Settings.Type); }
  // A column name quoted for the engine: `name` / [name].
  std::u16string Column(const std::u16string& name) const { return ColumnRef(name, Settings.Type); }

  // --- the statements of the system, built for this database's engine and prefix ---
  // Link collection: the count of a link key (-1 on failure); storing a new key (false when
  // the key is known or the insert failed); the content row of a new link.
  int CountLink(const std::u16string& key);
  bool InsertLink(const std::u16string& key);
  bool InsertLinkRow(const std::u16string& pageUrl);
  // A list page's links in a few statements instead of two per link: the stored keys among
  // `keys` (false when they cannot be read), and the keys and content rows of new links, each
  // kind in multi-row inserts.
  bool KnownLinks(const std::vector<std::u16string>& keys, std::set<std::u16string>& known);
  bool InsertLinks(const std::vector<std::u16string>& keys);
  bool InsertLinkRows(const std::vector<std::u16string>& pageUrls);
  // Statements between BeginBatch and CommitBatch are committed together: one log flush
  // instead of one per statement. A statement that fails inside fails alone; the others
  // still commit, unless RollbackBatch drops them all.
  bool BeginBatch();
  bool CommitBatch();
  bool RollbackBatch();
  // Rows not yet collected.
  bool SelectUncollected();
  // The same rows in pages, so that a step over a large job never holds them all: how many
  // there are and the highest ID among them (0 when none), then the ID and PageUrl of up to
  // `limit` of them after `afterId` and up to `lastId`, in ID order, into `rows`.
  bool CountUncollected(long& count, long long& lastId);
  bool SelectUncollectedPage(long long afterId, long long lastId, size_t limit, ResultSet& rows);
  // Collected, unpublished rows: at most `count` (0: all), order 1 newest first, 2 random.
  std::u16string PublishSelectSql(int count, int order) const;
  bool SelectForPublish(int count, int order);
  // Storing a collected item: update of its row (record holds ID) or a new row.
  bool UpdateItem(const FieldMap& record);
  bool InsertItem(const FieldMap& record);
  bool InsertKeywordItem(const FieldMap& record);
  bool DeleteByPageUrl(const std::u16string& pageUrl);
  // Several items' writes, in order, in one transaction, each a prepared statement with its
  // values bound (nothing escaped, no page-sized literal for the server to parse). When the
  // group cannot be written so, every write is made again alone with its designed statement
  // (UpdateItem, InsertItem, InsertKeywordItem, DeleteByPageUrl), so a bad item fails alone.
  // `ok[i]` tells how write i went. A commit whose connection was lost may have been made:
  // then nothing is written again and every write counts as failed, as a lost statement does.
  // `together` (when given) says whether the group's own statements wrote it (with AlsoSet);
  // the writes one by one leave AlsoSet out.
  void WriteItems(const std::vector<ItemWrite>& writes, std::vector<bool>& ok,
                  bool* together = nullptr);
  bool MarkPublished(const std::u16string& id);
  bool UpdateLabel(const std::u16string& id, const std::u16string& label,
                   const std::u16string& value);
  bool SetFlag(const std::u16string& id, const std::u16string& flag, int value);
  bool DeleteRow(const std::u16string& id);
  bool AddDownload(const DownloadRow& row);
  bool SelectPendingUploads(const std::u16string& pageUrl);
  bool MarkUploaded(const std::u16string& id);
  bool SelectDownloads(const std::u16string& condition);
  // The records of an item's files not yet uploaded (a collection that was cut off).
  bool DeleteDownloads(const std::u16string& pageUrl);
  // The pages that have files not yet uploaded, as sorted hashes of their addresses
  // (PageHash): a page whose hash is not among them has none. False when unreadable.
  bool UnfinishedDownloadPages(std::vector<uint64_t>& hashes);
  static uint64_t PageHash(const std::u16string& pageUrl);

  // --- statement building, shared with database publishing and the tools ---
  static std::u16string EscapeValue(const std::u16string& value, const std::u16string& engine);
  static std::u16string ColumnRef(const std::u16string& name, const std::u16string& engine);
  // Expands "(*)" and "(#)" of an insert template from the record's names (ID left out).
  static std::u16string BuildInsert(const std::u16string& sqlTemplate, const FieldMap& record,
                                    const std::u16string& engine);
  // Fills a template with the record's values (placeholders "[DB:name]", "(*)", "(INSERT1)"
  // and "(INSERT2)"), escaping every value for the engine.
  static std::u16string FillTemplate(const std::u16string& sqlTemplate, const FieldMap& record,
                                     const std::u16string& engine);
  // The prefix of a job's MySQL tables.
  static std::u16string TablePrefix(const std::u16string& jobId);
  // Where a job's "ACCESS" file lives: SqlDb, or DB/<JobId>/Default.mdb when empty.
  static std::u16string AccessPath(const std::u16string& sqlDb, const std::u16string& jobId);

 private:
  bool Read(const std::u16string& sql);
  // The prepared form of a write; false when it has none the designed statement would agree
  // with (an ID that is not a number, no columns).
  bool BoundWrite(const ItemWrite& write, std::u16string& sql, std::vector<BoundValue>& values) const;
  bool WriteAlone(const ItemWrite& write);
  // One column of new rows, in multi-row inserts.
  bool InsertValues(const std::u16string& table, const std::u16string& column,
                    const std::vector<std::u16string>& values);
  std::u16string pathOpened_;
};

}  // namespace rz
