// Database publishing: a module's statements run for one item, in one transaction.
#include "foundation/Pause.h"
#include "foundation/Text.h"
#include "patterns/Regex.h"
#include "publish/Destinations.h"
#include "publish/PublishThread.h"
#include "publish/Template.h"
#include "storage/ContentDatabase.h"
#include "storage/ResultSet.h"

namespace rz {

using pcutil::Format;

DbSettings TargetDbSettings(const PublishTarget& target, const DbSettings& contentDb,
                            const std::u16string& jobId) {
  if (target.ModuleType == u"SAMEDB") {
    DbSettings s = contentDb;
    if (s.Type == u"ACCESS") s.SqlDb = ContentDatabase::AccessPath(s.SqlDb, jobId);
    return s;
  }
  DbSettings s;
  s.Type = target.ModuleType;
  s.SqlHost = target.SqlHost;
  s.SqlUser = target.SqlUser;
  s.SqlPsw = target.SqlPsw;
  s.SqlDb = target.SqlDb;
  s.Port = target.Port;
  if (s.Type == u"ACCESS" && !s.SqlDb.empty() && s.SqlDb[0] != u'/' && s.SqlDb[0] != u'\\')
    s.SqlDb = pcutil::ProgramPath(s.SqlDb);  // relative to the program folder
  return s;
}

bool TestDatabaseConnection(const DbSettings& settings, std::u16string& message) {
  if (settings.Type != u"MySql" && settings.Type != u"ACCESS") {
    message = Format(u"%s（%s）", CAdo::kBadEngineMessage, settings.Type);
    return false;
  }
  CAdo c;
  c.SetType(settings.Type);
  if (!c.Open(settings)) {
    message = c.ErrorText();
    if (message.empty()) message = u"连接数据库失败";
    return false;
  }
  c.Close();
  message = u"数据库连接成功!";
  return true;
}

namespace {

// In the target file itself: a commit is atomic within one file only (the engine keeps its
// files in WAL mode, where attached files commit one after another).
const char16_t kMarkTable[] = u"rizede_delivered";

// No reconnection while a transaction is open: its statements would run outside it.
struct KeptConnection {
  CAdo& db;
  explicit KeptConnection(CAdo& d) : db(d) { db.KeepConnection(true); }
  ~KeptConnection() { db.KeepConnection(false); }
};

// The XA transaction name of one item at one destination (at most 64 bytes).
std::u16string XaId(const DeliveryStep& step) {
  return u"rizede-" + pcutil::UrlKey(step.Journal->JobId() + u"|" + step.Id + u"|" + step.Dest);
}

std::u16string Quoted(const std::u16string& text, const std::u16string& engine) {
  return u"'" + ContentDatabase::EscapeValue(text, engine) + u"'";
}

// Whether the server holds `xid` prepared (a killed run got that far); false with `error`
// set when it cannot be asked.
bool XaPrepared(CAdo& db, const std::u16string& xid, std::u16string& error) {
  ResultSet rows;
  if (!db.Query(u"XA RECOVER", rows)) {
    error = db.ErrorText();
    return false;
  }
  for (size_t r = 0; r < rows.RowCount(); ++r)
    if (pcutil::Utf8ToUtf16(std::string(rows.Value(r, rows.ColumnCount() - 1))) == xid) return true;
  return false;
}

}  // namespace

bool PrepareDeliveryMarks(CAdo& db, const std::u16string& jobId) {
  if (db.Type() != u"ACCESS" || jobId.empty()) return false;
  return db.Execute(Format(u"CREATE TABLE IF NOT EXISTS %s (job TEXT NOT NULL, dest TEXT NOT "
                           u"NULL, item TEXT NOT NULL, PRIMARY KEY (job, dest, item))",
                           kMarkTable));
}

int PublishToDatabase(CPublishThread& runner, ToData& item, const PublishTarget& target,
                      const PublishModule& module, const DeliveryStep* step) {
  PublishDestination* dest = runner.FindDestination(target);
  std::shared_ptr<CAdo> db = dest ? dest->Connection : nullptr;
  if (!db) {
    std::u16string text = Format(u"数据库入库--连接数据库失败 主机:%s 数据库:%s", target.SqlHost, target.SqlDb);
    if (dest && !dest->ConnectionError.empty()) text += u" " + dest->ConnectionError;
    SetResultLine(item, pcutil::TextLine(text, u"red"));
    return kPublishDbFailed;
  }
  const std::u16string engine = db->Type();
  const bool mysql = engine == u"MySql";
  auto failed = [&](const std::u16string& error) {
    SetResultLine(item, pcutil::MarkupLine(u"<font color=\"red\">数据库入库--执行语句出错:%s</font>", error));
  };
  const std::u16string done = Format(u"数据库入库--入库成功 入库模块:%s", module.Name);

  std::lock_guard publishing(runner.PublishLock());
  auto held = db->Hold();  // nothing else on this connection until the item is done
  KeptConnection kept(*db);
  const bool journalled = step && step->Journal;
  const std::u16string xid = journalled && mysql ? XaId(*step) : u"";
  const bool marks = journalled && !mysql && dest->DeliveryMarks;

  if (!xid.empty() && (step->Prior == Delivery::Started || step->Prior == Delivery::Ready)) {
    // A killed run had this item on its way here: the server knows how far it got.
    std::u16string error;
    const bool prepared = XaPrepared(*db, xid, error);
    if (!error.empty() || (prepared && !db->Query(u"XA COMMIT " + Quoted(xid, engine)))) {
      step->KeepOpen = true;  // asked again by the next run
      failed(error.empty() ? db->ErrorText() : error);
      return kPublishDbFailed;
    }
    if (prepared || step->Prior == Delivery::Ready) {
      item.Text = done;
      return kPublishDbDone;
    }
    // Never prepared: the server dropped it with the connection. It is sent again.
  }

  bool xa = !xid.empty();
  if (xa) {
    step->Started({u"xa", xid});
    xa = db->Query(u"XA START " + Quoted(xid, engine));
  }
  if (!xa) {
    if (journalled) step->Started({marks ? u"mark" : u"db"});
    // Query, not Execute: it reports every failure on both engines. A file's write lock is
    // taken at once: a transaction that has read first (the delivery mark) cannot wait for
    // it later, and would fail at its first write as soon as another connection to the file
    // (the job's own, marking items published) has written in between.
    if (!db->Query(mysql ? u"START TRANSACTION" : u"BEGIN IMMEDIATE")) {
      failed(db->ErrorText());
      return kPublishDbFailed;
    }
  }
  auto rollback = [&] {
    if (xa) {
      db->Query(u"XA END " + Quoted(xid, engine));
      db->Query(u"XA ROLLBACK " + Quoted(xid, engine));
    } else {
      db->Query(u"ROLLBACK");
    }
  };
  if (marks) {
    // Delivered already (the marker commits with the statements): nothing is sent twice.
    ResultSet seen;
    if (!db->Query(Format(u"SELECT count(*) FROM %s WHERE job=%s AND dest=%s AND item=%s",
                          kMarkTable, Quoted(step->Journal->JobId(), engine),
                          Quoted(step->Dest, engine), Quoted(step->Id, engine)),
                   seen)) {
      failed(db->ErrorText());
      rollback();
      return kPublishDbFailed;
    }
    if (seen.RowCount() == 1 && std::string(seen.Value(0, 0)) != "0") {
      rollback();
      item.Text = done;
      return kPublishDbDone;
    }
  }
  bool ok = true;
  for (const std::u16string& tmpl : module.SqlValue) {
    if (tmpl.empty()) continue;
    std::u16string sql = ExpandPublishTemplate(tmpl, item, target, &module, Database, engine);
    std::vector<std::u16string> found;
    bool tagged = false;
    try {
      tagged = pcutil::RegexCaptureOdd(u"\\[文章编号:(.*?)\\]", sql, 0, found) && !found.empty();
    } catch (const pcutil::RegexError&) {
      tagged = false;
    }
    if (tagged) {
      std::u16string id;
      if (!db->LastInsertId(found[0], id)) {
        failed(db->ErrorText());
        ok = false;
        break;
      }
      sql = pcutil::ReplaceAll(sql, Format(u"[文章编号:%s]", found[0]), id);
    }
    if (!db->Query(sql)) {
      failed(db->ErrorText());
      ok = false;
      break;
    }
    db->CloseQuery();
    pcutil::UnitPause();
  }
  if (ok && marks &&
      !db->Query(Format(u"INSERT INTO %s (job, dest, item) VALUES (%s, %s, %s)", kMarkTable,
                        Quoted(step->Journal->JobId(), engine), Quoted(step->Dest, engine),
                        Quoted(step->Id, engine)))) {
    failed(db->ErrorText());
    ok = false;
  }
  if (ok && xa) {
    // Prepared and journalled before the commit: a run killed in between finds it prepared
    // and commits it then.
    ok = db->Query(u"XA END " + Quoted(xid, engine)) && db->Query(u"XA PREPARE " + Quoted(xid, engine));
    if (!ok) {
      failed(db->ErrorText());
      db->Query(u"XA ROLLBACK " + Quoted(xid, engine));
      return kPublishDbFailed;
    }
    step->Ready();
    if (!db->Query(u"XA COMMIT " + Quoted(xid, engine))) {
      step->KeepOpen = true;  // prepared: the next run commits it
      failed(db->ErrorText());
      return kPublishDbFailed;
    }
  } else if (ok && !db->Query(u"COMMIT")) {
    failed(db->ErrorText());
    ok = false;
  }
  if (!ok) {
    if (!xa || !step->KeepOpen) rollback();
    return kPublishDbFailed;
  }
  db->CloseQuery();
  item.Text = done;
  return kPublishDbDone;
}

}  // namespace rz
