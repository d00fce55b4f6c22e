#include "storage/JobShare.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "foundation/DiagLog.h"
#include "foundation/Text.h"

namespace rz {

using pcutil::Format;

namespace {

// The affected-row count of a conditional update is the rows it matched, also when a value
// did not change (two renewals within one millisecond).
constexpr int kClientFoundRows = 2;
// Attempts of a transaction rolled back by a conflict with another collector's commit.
constexpr int kConflictAttempts = 8;

std::u16string NewToken() {
  std::random_device random;
  std::u16string token;
  const char16_t digits[] = u"0123456789abcdef";
  for (int i = 0; i < 32; ++i) token += digits[random() % 16];
  return token;
}

bool IsDigits(const std::u16string& s) {
  if (s.empty() || s.size() > 18) return false;
  for (char16_t c : s)
    if (c < u'0' || c > u'9') return false;
  return true;
}

}  // namespace

bool IsClaimColumn(const std::u16string& name) {
  return name == u"rz_owner" || name == u"rz_until";
}

CJobShare::CJobShare(const DbSettings& db, const std::u16string& jobId,
                     const std::u16string& owner, int seconds, bool shared)
    : settings_(db),
      jobId_(jobId),
      owner_(owner.substr(0, 250)),
      token_(NewToken()),
      seconds_(std::max(2, seconds)),
      shared_(shared),
      content_(ContentDatabase::TablePrefix(jobId) + u"Content") {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) host_ = pcutil::Utf8ToUtf16(host);
  settings_.ClientFlags |= kClientFoundRows;
  // Claims read only committed rows and lock only the rows they take; on a cluster a read
  // waits until the node has applied what the others committed before it.
  const std::vector<std::u16string> session = {
      u"SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED",
      u"SET SESSION wsrep_sync_wait=1"};
  for (CAdo* c : {&conn_, &beat_}) {
    c->SetType(u"MySql");
    c->SetSessionStatements(session);
  }
}

CJobShare::~CJobShare() { Release(); }

std::u16string CJobShare::Quote(const std::u16string& value) const {
  return u"'" + ContentDatabase::EscapeValue(value, u"MySql") + u"'";
}

bool CJobShare::Count(const std::u16string& sql, long& n) {
  ResultSet rows;
  if (!conn_.Query(sql, rows) || rows.RowCount() < 1) return false;
  n = std::atol(std::string(rows.Value(0, 0)).c_str());
  return true;
}

bool CJobShare::EnsureTables(std::u16string& error) {
  if (!conn_.IsOpen() && !conn_.Open(settings_)) {
    error = conn_.ErrorText();
    return false;
  }
  const std::u16string tail = u") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  const std::vector<std::u16string> tables = {
      u"CREATE TABLE IF NOT EXISTS rizede_lease (job VARCHAR(190) NOT NULL PRIMARY KEY, "
      u"owner VARCHAR(250) NOT NULL, token CHAR(32) NOT NULL, shared TINYINT NOT NULL DEFAULT 0, "
      u"since DATETIME NOT NULL, expires DATETIME(3) NOT NULL, ver BIGINT NOT NULL DEFAULT 0, "
      u"host VARCHAR(250) NOT NULL DEFAULT '', pid INT NOT NULL DEFAULT 0" + tail,
      u"CREATE TABLE IF NOT EXISTS rizede_member (job VARCHAR(190) NOT NULL, token CHAR(32) NOT "
      u"NULL, owner VARCHAR(250) NOT NULL, step INT NOT NULL, expires DATETIME(3) NOT NULL, "
      u"PRIMARY KEY (job, token)" + tail,
      u"CREATE TABLE IF NOT EXISTS rizede_delivery (job VARCHAR(190) NOT NULL, item BIGINT NOT "
      u"NULL, dest CHAR(32) NOT NULL, state CHAR(1) NOT NULL, owner VARCHAR(250) NOT NULL, "
      u"PRIMARY KEY (job, item, dest)" + tail,
      u"CREATE TABLE IF NOT EXISTS rizede_page (job VARCHAR(190) NOT NULL, run CHAR(32) NOT NULL, "
      u"page INT NOT NULL, owner CHAR(32) NULL, until DATETIME(3) NULL, done TINYINT NOT NULL "
      u"DEFAULT 0, PRIMARY KEY (job, run, page)" + tail};
  for (const auto& sql : tables)
    if (!conn_.Execute(sql)) {
      error = conn_.ErrorText();
      return false;
    }
  if (!shared_) return true;
  // The claim columns, made once: a schema change on a cluster stops every node's writes to
  // the table for a moment, so it is not sent when the columns are there.
  long have = 0;
  if (!Count(Format(u"SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() "
                    u"AND TABLE_NAME=%s AND COLUMN_NAME IN ('rz_owner','rz_until')",
                    Quote(content_)),
             have)) {
    error = conn_.ErrorText();
    return false;
  }
  if (have < 2 &&
      !conn_.Execute(Format(u"ALTER TABLE %s ADD COLUMN IF NOT EXISTS rz_owner CHAR(32) NULL, "
                            u"ADD COLUMN IF NOT EXISTS rz_until DATETIME(3) NULL, "
                            u"ADD INDEX IF NOT EXISTS rz_owner (rz_owner), "
                            u"ADD INDEX IF NOT EXISTS rz_flags (`已采`, `已发`)",
                            content_))) {
    error = conn_.ErrorText();
    return false;
  }
  return true;
}

CJobShare::Take CJobShare::Acquire(LeaseHolder& holder, std::u16string& error) {
  if (!EnsureTables(error)) return Take::Failed;
  const std::u16string job = Quote(jobId_);
  // The lease row exists (expired) before anyone takes it, so that every collector updates
  // the same row and two takers always conflict.
  if (!conn_.Execute(Format(u"INSERT IGNORE INTO rizede_lease (job, owner, token, shared, since, "
                            u"expires) VALUES (%s, '', '', 0, NOW(), '2000-01-01')",
                            job))) {
    error = conn_.ErrorText();
    return Take::Failed;
  }
  for (int attempt = 0; attempt < 50; ++attempt) {
    ResultSet row;
    if (!conn_.Query(Format(u"SELECT owner, token, shared, DATE_FORMAT(since, '%%Y-%%m-%%d "
                            u"%%H:%%i:%%s'), expires < NOW(3), ver, host, pid FROM rizede_lease "
                            u"WHERE job=%s",
                            job),
                     row) ||
        row.RowCount() != 1) {
      error = conn_.ErrorText();
      return Take::Failed;
    }
    auto value = [&](size_t c) { return pcutil::Utf8ToUtf16(std::string(row.Value(0, c))); };
    holder.Owner = value(0);
    holder.Since = value(3);
    holder.Shared = value(2) == u"1";
    // This collector restarted after it died (a crash, a kill): its own lease, held by a
    // process of this machine that is gone, is taken back at once.
    const long pid = std::atol(pcutil::Utf16ToUtf8(value(7)).c_str());
    const bool restarted = holder.Owner == owner_ && value(6) == host_ && pid > 0 &&
                           pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
                           errno == ESRCH;
    const bool expired = value(4) == u"1" || restarted;
    const std::u16string ver = value(5);
    if (!expired && value(1) != token_ && !(shared_ && holder.Shared)) return Take::Held;
    long long changed = 0;
    std::u16string sql;
    if (!expired && shared_ && holder.Shared) {
      // A shared run in progress: this collector joins it; the lease keeps its first owner.
      sql = Format(u"UPDATE rizede_lease SET expires=GREATEST(expires, NOW(3) + INTERVAL %d "
                   u"SECOND), ver=ver+1 WHERE job=%s AND ver=%s",
                   seconds_, job, ver);
    } else {
      sql = Format(u"UPDATE rizede_lease SET owner=%s, token=%s, shared=%d, since=NOW(), "
                   u"expires=NOW(3) + INTERVAL %d SECOND, ver=ver+1, host=%s, pid=%d WHERE "
                   u"job=%s AND ver=%s",
                   Quote(owner_), Quote(token_), shared_ ? 1 : 0, seconds_, Quote(host_),
                   static_cast<int>(::getpid()), job, ver);
    }
    if (!conn_.Execute(sql, changed)) {
      error = conn_.ErrorText();
      return Take::Failed;
    }
    if (changed == 1) {
      const bool joined = shared_ && holder.Shared && !expired;
      if (!joined) {
        holder.Owner = owner_;
        holder.Since.clear();
      }
      // A shared run is named by the token of the collector that began it; what an earlier
      // run left of its list pages goes.
      run_ = joined ? value(1) : token_;
      if (shared_ && !joined)
        conn_.Execute(Format(u"DELETE FROM rizede_page WHERE job=%s AND run<>%s", job, Quote(run_)));
      acquired_ = true;
      lastRenewal_ = std::chrono::steady_clock::now().time_since_epoch().count();
      if (shared_) {
        if (!conn_.Execute(Format(u"REPLACE INTO rizede_member (job, token, owner, step, expires) "
                                  u"VALUES (%s, %s, %s, %d, NOW(3) + INTERVAL %d SECOND)",
                                  job, Quote(token_), Quote(owner_), step_.load(), seconds_))) {
          error = conn_.ErrorText();
          Release();
          return Take::Failed;
        }
      }
      return Take::Taken;
    }
    // Someone renewed or took it meanwhile: look again.
  }
  error = u"租约被频繁修改，无法取得";
  return Take::Failed;
}

bool CJobShare::Renew(bool& taken) {
  taken = false;
  if (!beat_.IsOpen() && !beat_.Open(settings_)) return false;
  const std::u16string job = Quote(jobId_), token = Quote(token_);
  long long changed = 0;
  const std::u16string mine = shared_ ? Format(u"(token=%s OR shared=1)", token)
                                      : Format(u"token=%s", token);
  if (!beat_.Execute(Format(u"UPDATE rizede_lease SET expires=GREATEST(expires, NOW(3) + INTERVAL "
                            u"%d SECOND), ver=ver+1 WHERE job=%s AND %s",
                            seconds_, job, mine),
                     changed))
    return false;
  if (changed != 1) {
    taken = true;
    return false;
  }
  if (!shared_) return true;
  return beat_.Execute(Format(u"INSERT INTO rizede_member (job, token, owner, step, expires) VALUES "
                              u"(%s, %s, %s, %d, NOW(3) + INTERVAL %d SECOND) ON DUPLICATE KEY "
                              u"UPDATE step=VALUES(step), expires=VALUES(expires)",
                              job, token, Quote(owner_), step_.load(), seconds_)) &&
         beat_.Execute(Format(u"UPDATE %s FORCE INDEX (rz_owner) SET rz_until=NOW(3) + INTERVAL "
                              u"%d SECOND WHERE rz_owner=%s",
                              content_, seconds_, token)) &&
         beat_.Execute(Format(u"UPDATE rizede_page SET until=NOW(3) + INTERVAL %d SECOND WHERE "
                              u"job=%s AND run=%s AND owner=%s AND done=0",
                              seconds_, job, Quote(run_), token));
}

void CJobShare::StartHeartbeat(std::function<void(const std::u16string& why)> lost) {
  if (beatThread_.joinable() || !acquired_) return;
  lost_ = std::move(lost);
  stopBeat_ = false;
  beatThread_ = std::thread([this] { Beat(); });
}

void CJobShare::Beat() {
  using clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(seconds_ * 1000 / 3);
  // No renewal for two thirds of the lease: the others may take over after the last third.
  const auto deadline = std::chrono::milliseconds(seconds_ * 2000 / 3);
  std::unique_lock lock(beatLock_);
  for (;;) {
    beatWake_.wait_for(lock, period, [&] { return stopBeat_; });
    if (stopBeat_) return;
    lock.unlock();
    bool taken = false;
    const bool ok = Renew(taken);
    std::u16string why;
    if (ok) {
      lastRenewal_ = clock::now().time_since_epoch().count();
    } else if (taken) {
      why = u"其他采集器已接管此任务";
    } else if (clock::now() - clock::time_point(clock::duration(lastRenewal_.load())) > deadline) {
      why = u"无法续约（" + beat_.ErrorText() + u"），其他采集器将接管此任务";
    }
    lock.lock();
    if (!why.empty()) {
      stopBeat_ = true;
      lock.unlock();
      pcutil::WriteDiagnosticLog(u"任务租约失效：" + jobId_ + u" " + why);
      if (lost_) lost_(why);
      return;
    }
  }
}

std::chrono::steady_clock::time_point CJobShare::LastRenewal() const {
  using clock = std::chrono::steady_clock;
  return clock::time_point(clock::duration(lastRenewal_.load()));
}

void CJobShare::SetStep(int step) {
  step_ = step;
  WriteStep();
}

void CJobShare::WriteStep() {
  if (!shared_ || !acquired_) return;
  conn_.Execute(Format(u"UPDATE rizede_member SET step=%d WHERE job=%s AND token=%s", step_.load(),
                       Quote(jobId_), Quote(token_)));
}

void CJobShare::Release() {
  {
    std::lock_guard lock(beatLock_);
    stopBeat_ = true;
  }
  beatWake_.notify_all();
  roomFree_.notify_all();
  if (beatThread_.joinable() && beatThread_.get_id() != std::this_thread::get_id())
    beatThread_.join();
  if (!acquired_) return;
  acquired_ = false;
  const std::u16string job = Quote(jobId_), token = Quote(token_);
  if (shared_) {
    ReleaseAllClaims();
    conn_.Execute(Format(u"DELETE FROM rizede_member WHERE job=%s AND token=%s", job, token));
    // The last member of a shared run gives the lease up; while others run it stays.
    conn_.Execute(Format(u"UPDATE rizede_lease SET expires=NOW(3) - INTERVAL 1 SECOND, ver=ver+1 "
                         u"WHERE job=%s AND shared=1 AND NOT EXISTS (SELECT 1 FROM rizede_member "
                         u"WHERE job=%s AND expires >= NOW(3))",
                         job, job));
  } else {
    conn_.Execute(Format(u"UPDATE rizede_lease SET expires=NOW(3) - INTERVAL 1 SECOND, ver=ver+1 "
                         u"WHERE job=%s AND token=%s",
                         job, token));
  }
  conn_.Close();
  beat_.Close();
}

// ---- claims ----

void CJobShare::BeginStep(int step) {
  {
    std::lock_guard lock(stateLock_);
    handed_.clear();
    failed_.clear();
    ended_.clear();
    claimCursor_ = 0;
    step_ = step;
  }
  WriteStep();
}

std::u16string CJobShare::StepCondition(int step) const {
  return step == 1485 ? u"`已采`=1 AND `已发`=0" : u"`已采`=0";
}

// The rows that failed here are left to the others.
std::u16string CJobShare::FailedCondition() {
  std::lock_guard lock(stateLock_);
  if (failed_.empty()) return u"";
  std::u16string list;
  for (const auto& id : failed_) list += (list.empty() ? u"" : u",") + id;
  return u" AND ID NOT IN (" + list + u")";
}

bool CJobShare::Claim(int step, int max, int order, std::vector<FieldMap>& rows) {
  rows.clear();
  if (!acquired_) return false;  // released: nothing is claimed any more
  const std::u16string token = Quote(token_), cond = StepCondition(step);
  const std::u16string orderBy = order == 1 ? u"ID DESC" : order == 2 ? u"RAND()" : u"ID";
  long long cursor;
  {
    std::lock_guard lock(stateLock_);
    cursor = claimCursor_;
  }
  // In ID order the claim goes on after the rows it took last, so that it does not walk
  // (and lock) every row done before; only when nothing is free after them does it look at
  // the rows before (those a dead collector's claim or another's failure left free).
  std::vector<std::u16string> ranges{u""};
  if (order != 2 && cursor > 0)
    ranges.insert(ranges.begin(), Format(order == 1 ? u" AND ID<%s" : u" AND ID>%s",
                                         pcutil::Utf8ToUtf16(std::to_string(cursor))));
  for (const auto& range : ranges) {
    if (max <= 0) break;
    long long changed = 0;
    if (!conn_.Execute(Format(u"UPDATE %s SET rz_owner=%s, rz_until=NOW(3) + INTERVAL %d SECOND "
                              u"WHERE %s AND (rz_until IS NULL OR rz_until < NOW(3))%s%s ORDER BY "
                              u"%s LIMIT %d",
                              content_, token, seconds_, cond, FailedCondition(), range, orderBy,
                              max),
                       changed))
      return false;
    if (changed > 0) break;
  }
  ResultSet found;
  if (!conn_.Query(Format(u"SELECT * FROM %s FORCE INDEX (rz_owner) WHERE rz_owner=%s AND %s ORDER "
                          u"BY ID",
                          content_, token, cond),
                   found))
    return false;
  std::lock_guard lock(stateLock_);
  for (size_t r = 0; r < found.RowCount(); ++r) {
    FieldMap row;
    for (size_t c = 0; c < found.ColumnCount(); ++c) {
      const std::u16string name = pcutil::Utf8ToUtf16(found.Names()[c]);
      if (!IsClaimColumn(name)) row[name] = pcutil::Utf8ToUtf16(std::string(found.Value(r, c)));
    }
    const std::u16string id = row[u"ID"];
    if (failed_.count(id) || !handed_.insert(id).second) continue;
    const long long value = std::atoll(pcutil::Utf16ToUtf8(id).c_str());
    if (order == 0) claimCursor_ = std::max(claimCursor_, value);
    if (order == 1) claimCursor_ = claimCursor_ > 0 ? std::min(claimCursor_, value) : value;
    rows.push_back(std::move(row));
  }
  return true;
}

bool CJobShare::StepDone(int step, bool& done) {
  done = false;
  long open = 0, before = 0;
  if (!Count(Format(u"SELECT COUNT(*) FROM %s WHERE %s AND (rz_owner IS NULL OR rz_owner<>%s)%s",
                    content_, StepCondition(step), Quote(token_), FailedCondition()),
             open))
    return false;
  if (open > 0) return true;
  if (!Count(Format(u"SELECT COUNT(*) FROM rizede_member WHERE job=%s AND token<>%s AND step<%d "
                    u"AND expires >= NOW(3)",
                    Quote(jobId_), Quote(token_), step),
             before))
    return false;
  done = before == 0;
  return true;
}

std::u16string CJobShare::ReleaseAssignments() const {
  // rz_until first: the assignments run in order, and the second sees the first's result.
  const std::u16string token = Quote(token_);
  return Format(u"rz_until=IF(rz_owner=%s, NULL, rz_until), rz_owner=IF(rz_owner=%s, NULL, rz_owner)",
                token, token);
}

void CJobShare::Finished(const std::vector<std::u16string>& ids, const std::vector<bool>& ok,
                         bool okReleased) {
  std::u16string list;
  {
    std::lock_guard lock(stateLock_);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!IsDigits(ids[i])) continue;
      if (handed_.count(ids[i])) ended_.insert(ids[i]);
      const bool good = i >= ok.size() || ok[i];
      if (!good) failed_.insert(ids[i]);
      if (!good || !okReleased) list += (list.empty() ? u"" : u",") + ids[i];
    }
  }
  // The feed may claim more at once; the release below only frees the rows for the others.
  roomFree_.notify_all();
  if (list.empty()) return;
  conn_.Execute(Format(u"UPDATE %s FORCE INDEX (rz_owner) SET rz_owner=NULL, rz_until=NULL WHERE "
                       u"rz_owner=%s AND ID IN (%s)",
                       content_, Quote(token_), list));
}

int CJobShare::Outstanding() {
  std::lock_guard lock(stateLock_);
  return static_cast<int>(handed_.size() - ended_.size());
}

bool CJobShare::WaitForRoom(int ahead, std::chrono::milliseconds most) {
  std::unique_lock lock(stateLock_);
  return roomFree_.wait_for(lock, most, [&] {
    return !acquired_ || static_cast<int>(handed_.size() - ended_.size()) < ahead;
  });
}

// ---- list pages ----

bool CJobShare::BeginPages(int count) {
  {
    std::lock_guard lock(stateLock_);
    pageCount_ = std::max(0, count);
    pagesHanded_.clear();
    // Each collector starts somewhere else among the pages, so that they do not all reach for
    // the same first free page (on a cluster, two nodes' claims of one row conflict).
    std::random_device random;
    pageCursor_ = pageCount_ > 0 ? static_cast<int>(random() % pageCount_) : 0;
  }
  if (!acquired_ || count <= 0) return acquired_;
  const std::u16string job = Quote(jobId_), run = Quote(run_);
  long have = 0;
  if (!Count(Format(u"SELECT COUNT(*) FROM rizede_page WHERE job=%s AND run=%s AND page<%d", job,
                    run, count),
             have))
    return false;
  if (have >= count) return true;
  // Every collector of the run makes the same rows; the ones there already are kept.
  constexpr int kRowsPerStatement = 500;
  for (int from = 0; from < count; from += kRowsPerStatement) {
    std::u16string values;
    for (int p = from; p < std::min(count, from + kRowsPerStatement); ++p)
      values += Format(u"%s(%s, %s, %d)", values.empty() ? u"" : u",", job, run, p);
    if (!conn_.Execute(u"INSERT IGNORE INTO rizede_page (job, run, page) VALUES " + values))
      return false;
  }
  return true;
}

bool CJobShare::ClaimPages(int max, std::vector<int>& pages, bool& finished) {
  pages.clear();
  finished = false;
  if (!acquired_) return false;
  int count, cursor;
  {
    std::lock_guard lock(stateLock_);
    count = pageCount_;
    cursor = pageCursor_;
  }
  if (count <= 0) {
    finished = true;
    return true;
  }
  const std::u16string job = Quote(jobId_), run = Quote(run_), token = Quote(token_);
  // From the cursor to the end, then from the start: the pages of the others' regions are
  // passed over once.
  for (int from : {cursor, 0}) {
    long long changed = 0;
    if (!conn_.Execute(Format(u"UPDATE rizede_page SET owner=%s, until=NOW(3) + INTERVAL %d SECOND "
                              u"WHERE job=%s AND run=%s AND page>=%d AND page<%d AND done=0 AND "
                              u"(until IS NULL OR until<NOW(3)) ORDER BY page LIMIT %d",
                              token, seconds_, job, run, from, count, std::max(1, max)),
                       changed))
      return false;
    if (changed > 0) break;
    if (from == 0) break;
  }
  ResultSet found;
  if (!conn_.Query(Format(u"SELECT page FROM rizede_page WHERE job=%s AND run=%s AND owner=%s AND "
                          u"done=0 AND page<%d ORDER BY page",
                          job, run, token, count),
                   found))
    return false;
  {
    std::lock_guard lock(stateLock_);
    for (size_t r = 0; r < found.RowCount(); ++r) {
      const int page = std::atoi(std::string(found.Value(r, 0)).c_str());
      if (!pagesHanded_.insert(page).second) continue;  // read already (its mark failed)
      pages.push_back(page);
      pageCursor_ = page + 1;
    }
  }
  if (!pages.empty()) return true;
  // Nothing free: finished once no page is left that this collector has not read.
  long open = 0;
  if (!Count(Format(u"SELECT COUNT(*) FROM rizede_page WHERE job=%s AND run=%s AND page<%d AND "
                    u"done=0 AND (owner IS NULL OR owner<>%s)",
                    job, run, count, token),
             open))
    return false;
  finished = open == 0;
  return true;
}

void CJobShare::PageDone(int page) {
  if (!acquired_) return;
  conn_.Execute(Format(u"UPDATE rizede_page SET done=1, until=NULL WHERE job=%s AND run=%s AND "
                       u"page=%d AND owner=%s",
                       Quote(jobId_), Quote(run_), page, Quote(token_)));
}

bool CJobShare::ReleaseAllClaims() {
  if (!shared_ || !conn_.IsOpen()) return false;
  return conn_.Execute(Format(u"UPDATE %s FORCE INDEX (rz_owner) SET rz_owner=NULL, rz_until=NULL "
                              u"WHERE rz_owner=%s",
                              content_, Quote(token_)));
}

long CJobShare::CountRows(int step) {
  long n = 0;
  Count(Format(u"SELECT COUNT(*) FROM %s WHERE %s", content_, StepCondition(step)), n);
  return n;
}

// ---- deliveries ----

bool CJobShare::BeginDelivery(const std::u16string& id, const std::u16string& dest) {
  if (!IsDigits(id)) return false;
  const std::u16string record =
      Format(u"INSERT INTO rizede_delivery (job, item, dest, state, owner) VALUES (%s, %s, %s, "
             u"'S', %s) ON DUPLICATE KEY UPDATE state='S', owner=VALUES(owner)",
             Quote(jobId_), id, Quote(dest), Quote(owner_));
  // A run that has the job to itself has no claims to prove.
  if (!shared_) return conn_.Execute(record);
  auto hold = conn_.Hold();
  for (int attempt = 0; attempt < kConflictAttempts; ++attempt) {
    // The transaction starts on a live connection (made again here when it broke), and no
    // statement of it may run on another one.
    if (!conn_.Execute(u"START TRANSACTION")) return false;
    conn_.KeepConnection(true);
    long long mine = 0;
    bool ok = conn_.Execute(Format(u"UPDATE %s SET rz_until=NOW(3) + INTERVAL %d SECOND WHERE "
                                   u"ID=%s AND rz_owner=%s",
                                   content_, seconds_, id, Quote(token_)),
                            mine);
    if (ok && mine == 1) ok = conn_.Execute(record) && conn_.Execute(u"COMMIT");
    const bool conflict = !ok && conn_.LastFailureWasConflict();
    if (!ok || mine != 1) conn_.Execute(u"ROLLBACK");
    conn_.KeepConnection(false);
    if (ok && mine == 1) return true;
    if (!conflict) return false;
  }
  return false;
}

void CJobShare::EndDelivery(const std::u16string& id, const std::u16string& dest, char16_t state) {
  if (!IsDigits(id)) return;
  const std::u16string where =
      Format(u"WHERE job=%s AND item=%s AND dest=%s", Quote(jobId_), id, Quote(dest));
  if (state == u'N')
    conn_.Execute(u"DELETE FROM rizede_delivery " + where);
  else
    conn_.Execute(Format(u"UPDATE rizede_delivery SET state='%s' ", std::u16string(1, state)) + where);
}

bool CJobShare::Deliveries(const std::u16string& id, std::map<std::u16string, char16_t>& out) {
  out.clear();
  if (!IsDigits(id)) return false;
  ResultSet rows;
  // What this collector itself began, its own journal settles better (it can look at its
  // files and ask its transactions): only the others' records count here.
  if (!conn_.Query(Format(u"SELECT dest, state FROM rizede_delivery WHERE job=%s AND item=%s "
                          u"AND owner<>%s",
                          Quote(jobId_), id, Quote(owner_)),
                   rows))
    return false;
  for (size_t r = 0; r < rows.RowCount(); ++r) {
    const std::string state(rows.Value(r, 1));
    if (!state.empty()) out[pcutil::Utf8ToUtf16(std::string(rows.Value(r, 0)))] = state[0];
  }
  return true;
}

bool CJobShare::OthersRecorded(bool& any) {
  ResultSet rows;
  if (!conn_.Query(Format(u"SELECT 1 FROM rizede_delivery WHERE job=%s AND owner<>%s LIMIT 1",
                          Quote(jobId_), Quote(owner_)),
                   rows))
    return false;
  any = rows.RowCount() > 0;
  return true;
}

void CJobShare::ForgetDeliveries(const std::u16string& id) {
  if (!IsDigits(id)) return;
  conn_.Execute(
      Format(u"DELETE FROM rizede_delivery WHERE job=%s AND item=%s", Quote(jobId_), id));
}

}  // namespace rz
