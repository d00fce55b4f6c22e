// The lease and claim statements against the suite's MariaDB server, one collector played by
// one CJobShare: who may run a job, when a lease can be taken over, which rows each shared
// run gets, and that a collector whose claim was taken over cannot deliver the item.
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "MariaDbFixture.h"
#include "foundation/Text.h"
#include "storage/Ado.h"
#include "storage/ContentDatabase.h"
#include "storage/JobShare.h"

namespace {

using pcutil::Format;
using pcutil::U16;
using rz::CJobShare;

std::string U8(const std::u16string& s) { return pcutil::Utf16ToUtf8(s); }

std::u16string JobId(const char* name) {
  return Format(u"%s-%d", U16(name), static_cast<int>(::getpid()));
}

// A job's content table with `rows` uncollected links.
void MakeJob(const std::u16string& jobId, int rows) {
  rz::ContentDatabase db(rztest::MariaDb::Settings(), jobId);
  ASSERT_TRUE(db.Open(true, {u"标题"})) << U8(db.LastError);
  for (int i = 1; i <= rows; ++i)
    ASSERT_TRUE(db.InsertLinkRow(Format(u"http://site.example/a/%d.html", i)));
  db.Close();
}

long Query(const std::u16string& sql) {
  rz::CAdo ado;
  ado.SetType(u"MySql");
  EXPECT_TRUE(ado.Open(rztest::MariaDb::Settings()));
  rz::ResultSet rows;
  EXPECT_TRUE(ado.Query(sql, rows)) << U8(ado.ErrorText());
  return rows.RowCount() ? std::atol(std::string(rows.Value(0, 0)).c_str()) : -1;
}

void Exec(const std::u16string& sql) {
  rz::CAdo ado;
  ado.SetType(u"MySql");
  ASSERT_TRUE(ado.Open(rztest::MariaDb::Settings()));
  ASSERT_TRUE(ado.Execute(sql)) << U8(ado.ErrorText());
}

// Each test's job on the suite's server, with what Acquire reports.
class ShareTest : public ::testing::Test {
 protected:
  // A job of its own named after `name`, with `rows` uncollected links.
  void Job(const char* name, int rows) {
    job = JobId(name);
    table = rz::ContentDatabase::TablePrefix(job) + u"Content";
    MakeJob(job, rows);
  }

  const rz::DbSettings db = rztest::MariaDb::Settings();
  std::u16string job;
  std::u16string table;  // the job's content table
  rz::LeaseHolder holder;
  std::u16string error;
};
using JobLease = ShareTest;
using ItemClaims = ShareTest;
using ListPageClaims = ShareTest;

TEST_F(JobLease, HeldWhileRenewedTakenOverOnceExpired) {
  Job("lease", 1);

  CJobShare first(db, job, u"collector-1", 2, false);
  ASSERT_EQ(first.Acquire(holder, error), CJobShare::Take::Taken) << U8(error);
  first.StartHeartbeat(nullptr);
  // Renewed past its two seconds, it stays held; the second one is told by whom and since when.
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  {
    CJobShare second(db, job, u"collector-2", 2, false);
    ASSERT_EQ(second.Acquire(holder, error), CJobShare::Take::Held) << U8(error);
    EXPECT_EQ(holder.Owner, u"collector-1");
    EXPECT_EQ(holder.Since.size(), 19u) << U8(holder.Since);
    // A shared run cannot join a lease held for a run of its own either.
    CJobShare shared(db, job, u"collector-3", 2, true);
    EXPECT_EQ(shared.Acquire(holder, error), CJobShare::Take::Held) << U8(error);
  }
  first.Release();
  {
    // Released at the end of a run: the next one takes it at once.
    CJobShare second(db, job, u"collector-2", 2, false);
    EXPECT_EQ(second.Acquire(holder, error), CJobShare::Take::Taken) << U8(error);
  }

  // An owner whose heartbeat stopped (a killed collector): taken over once it expired, and
  // the old owner, should it come back, finds it lost.
  CJobShare dead(db, job, u"collector-1", 2, false);
  ASSERT_EQ(dead.Acquire(holder, error), CJobShare::Take::Taken) << U8(error);
  CJobShare next(db, job, u"collector-2", 2, false);
  EXPECT_EQ(next.Acquire(holder, error), CJobShare::Take::Held);
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  ASSERT_EQ(next.Acquire(holder, error), CJobShare::Take::Taken) << U8(error);
  std::atomic<int> lost{0};
  std::u16string why;
  dead.StartHeartbeat([&](const std::u16string& w) {
    why = w;
    lost = 1;
  });
  for (int i = 0; i < 50 && !lost; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(lost) << "the old owner did not notice";
  EXPECT_NE(why.find(u"接管"), std::u16string::npos) << U8(why);
}

TEST_F(JobLease, SharedRunsJoinAndTheLastOneGivesTheLeaseUp) {
  Job("join", 1);
  auto one = std::make_unique<CJobShare>(db, job, u"one", 5, true);
  ASSERT_EQ(one->Acquire(holder, error), CJobShare::Take::Taken) << U8(error);
  auto two = std::make_unique<CJobShare>(db, job, u"two", 5, true);
  ASSERT_EQ(two->Acquire(holder, error), CJobShare::Take::Taken) << U8(error);
  EXPECT_EQ(holder.Owner, u"one");  // joined the run "one" began
  CJobShare alone(db, job, u"alone", 5, false);
  EXPECT_EQ(alone.Acquire(holder, error), CJobShare::Take::Held);
  one.reset();
  EXPECT_EQ(alone.Acquire(holder, error), CJobShare::Take::Held) << "two still runs";
  two.reset();
  EXPECT_EQ(alone.Acquire(holder, error), CJobShare::Take::Taken) << U8(error);
}

TEST_F(ItemClaims, EachRowToOneRunTheDeadOnesTakenOverAndFencedOff) {
  Job("claims", 40);
  CJobShare a(db, job, u"a", 3, true), b(db, job, u"b", 3, true);
  ASSERT_EQ(a.Acquire(holder, error), CJobShare::Take::Taken) << U8(error);
  ASSERT_EQ(b.Acquire(holder, error), CJobShare::Take::Taken) << U8(error);
  a.BeginStep(1482);
  b.BeginStep(1482);

  // Claimed from two threads at once, batch after batch: every row goes to exactly one.
  std::set<std::u16string> gotA, gotB;
  auto drain = [this](CJobShare& share, std::set<std::u16string>& got) {
    for (int i = 0; i < 20; ++i) {
      std::vector<rz::FieldMap> rows;
      ASSERT_TRUE(share.Claim(1482, 3, 0, rows));
      std::vector<std::u16string> ids;
      for (auto& row : rows) {
        EXPECT_EQ(row.count(u"rz_owner"), 0u) << "claim columns are no fields";
        EXPECT_TRUE(got.insert(row[u"ID"]).second);
        ids.push_back(row[u"ID"]);
      }
      // Half of them "fail": left to the other run, never claimed here again.
      std::vector<bool> ok;
      for (size_t k = 0; k < ids.size(); ++k) {
        ok.push_back(k % 2 == 0);
        if (ok.back()) Exec(Format(u"UPDATE %s SET `已采`=1 WHERE ID=%s", table, ids[k]));
      }
      share.Finished(ids, ok);
    }
  };
  std::thread ta([&] { drain(a, gotA); });
  drain(b, gotB);
  ta.join();
  std::set<std::u16string> all(gotA.begin(), gotA.end());
  all.insert(gotB.begin(), gotB.end());
  EXPECT_EQ(all.size(), 40u);
  EXPECT_GT(gotA.size(), 5u);
  EXPECT_GT(gotB.size(), 5u);
  // A row failed in one run may be tried once in the other, never twice in the same one.
  EXPECT_LE(gotA.size() + gotB.size(), 60u);
  EXPECT_EQ(Query(Format(u"SELECT COUNT(*) FROM %s WHERE rz_owner IS NOT NULL", table)), 0);

  // b holds a row and stops renewing (killed): after the claim time a takes it over, and b's
  // attempt to deliver it is refused.
  Exec(Format(u"UPDATE %s SET `已采`=1, `已发`=0", table));
  a.BeginStep(1485);
  b.BeginStep(1485);
  std::vector<rz::FieldMap> rows;
  ASSERT_TRUE(b.Claim(1485, 1, 0, rows));
  ASSERT_EQ(rows.size(), 1u);
  const std::u16string id = rows[0][u"ID"];
  ASSERT_TRUE(b.BeginDelivery(id, u"dest-1"));
  b.EndDelivery(id, u"dest-1", u'D');
  bool done = true;
  ASSERT_TRUE(a.StepDone(1485, done));
  EXPECT_FALSE(done);
  Exec(Format(u"UPDATE %s SET rz_until=NOW(3) - INTERVAL 1 SECOND WHERE ID=%s", table, id));
  std::vector<rz::FieldMap> taken;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(a.Claim(1485, 16, 0, taken));
    bool has = false;
    for (auto& row : taken) has = has || row[u"ID"] == id;
    if (has) break;
  }
  EXPECT_FALSE(b.BeginDelivery(id, u"dest-2")) << "the item is a's now";
  std::map<std::u16string, char16_t> prior;
  ASSERT_TRUE(a.Deliveries(id, prior));
  EXPECT_EQ(prior[u"dest-1"], u'D');
  EXPECT_EQ(prior.count(u"dest-2"), 0u);
  ASSERT_TRUE(a.BeginDelivery(id, u"dest-2"));
}

// A stored row gives its claim up in the statement that stores it, unless the claim is no
// longer this run's (taken over after it expired): then the new holder keeps it.
TEST_F(ItemClaims, AStoredRowReleasesItsOwnClaimOnly) {
  Job("release", 4);
  CJobShare a(db, job, u"a", 30, true), b(db, job, u"b", 30, true);
  ASSERT_EQ(a.Acquire(holder, error), CJobShare::Take::Taken) << U8(error);
  ASSERT_EQ(b.Acquire(holder, error), CJobShare::Take::Taken) << U8(error);
  a.BeginStep(1482);
  std::vector<rz::FieldMap> rows;
  ASSERT_TRUE(a.Claim(1482, 4, 0, rows));
  ASSERT_EQ(rows.size(), 4u);
  // The last row's claim went to b meanwhile.
  Exec(Format(u"UPDATE %s SET rz_owner=%s WHERE ID=%s", table, u"'" + b.Token() + u"'",
              rows[3][u"ID"]));

  rz::ContentDatabase content(db, job);
  ASSERT_TRUE(content.Open(false)) << U8(content.LastError);
  std::vector<rz::FieldMap> stored(rows.size());
  std::vector<rz::ItemWrite> writes;
  for (size_t i = 0; i < rows.size(); ++i) {
    stored[i] = {{u"ID", rows[i][u"ID"]}, {u"已采", u"1"}, {u"标题", u"t"}};
    writes.push_back({rz::ItemWriteKind::Update, &stored[i], {}, a.ReleaseAssignments()});
  }
  std::vector<bool> ok;
  bool together = false;
  content.WriteItems(writes, ok, &together);
  ASSERT_TRUE(together) << U8(content.LastError);
  EXPECT_EQ(Query(Format(u"SELECT COUNT(*) FROM %s WHERE `已采`=1 AND rz_owner IS NULL AND "
                         u"rz_until IS NULL",
                         table)),
            3);
  EXPECT_EQ(Query(Format(u"SELECT COUNT(*) FROM %s WHERE rz_owner=%s AND rz_until IS NOT NULL",
                         table, u"'" + b.Token() + u"'")),
            1);
  content.Close();
}

// The list pages of a shared run: each read by one collector; a page whose reader died comes
// free once its claim expired, and nobody leaves the link step before it is read; the next
// run reads every page again.
TEST_F(ListPageClaims, EachPageReadOnceADeadReadersPageTakenOver) {
  Job("pages", 1);
  constexpr int kPages = 30;
  auto a = std::make_unique<CJobShare>(db, job, u"a", 2, true);
  auto b = std::make_unique<CJobShare>(db, job, u"b", 2, true);
  ASSERT_EQ(a->Acquire(holder, error), CJobShare::Take::Taken) << U8(error);
  ASSERT_EQ(b->Acquire(holder, error), CJobShare::Take::Taken) << U8(error);
  ASSERT_TRUE(a->BeginPages(kPages));
  ASSERT_TRUE(b->BeginPages(kPages));

  // a takes one page and dies with it (no mark, no heartbeat).
  std::vector<int> pages;
  bool finished = true;
  ASSERT_TRUE(a->ClaimPages(1, pages, finished));
  ASSERT_EQ(pages.size(), 1u);
  const int lost = pages[0];

  // b and a third collector read the rest at the same time: every page once.
  auto c = std::make_unique<CJobShare>(db, job, u"c", 2, true);
  ASSERT_EQ(c->Acquire(holder, error), CJobShare::Take::Taken) << U8(error);
  ASSERT_TRUE(c->BeginPages(kPages));
  std::vector<int> readB, readC;
  auto read = [](CJobShare& share, std::vector<int>& got) {
    for (;;) {
      std::vector<int> next;
      bool done = false;
      ASSERT_TRUE(share.ClaimPages(1, next, done));
      if (next.empty()) {
        EXPECT_FALSE(done) << "the dead reader's page is still open";
        return;
      }
      for (int p : next) {
        got.push_back(p);
        share.PageDone(p);
      }
    }
  };
  std::thread tc([&] { read(*c, readC); });
  read(*b, readB);
  tc.join();
  std::multiset<int> all(readB.begin(), readB.end());
  all.insert(readC.begin(), readC.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kPages - 1));
  EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), all.size()) << "a page read twice";
  EXPECT_EQ(all.count(lost), 0u);

  // Once a's claim expired, the page is b's; then the link step is over for everyone.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  ASSERT_TRUE(b->ClaimPages(1, pages, finished));
  ASSERT_EQ(pages, std::vector<int>{lost});
  b->PageDone(lost);
  for (CJobShare* share : {b.get(), c.get()}) {
    ASSERT_TRUE(share->ClaimPages(1, pages, finished));
    EXPECT_TRUE(pages.empty());
    EXPECT_TRUE(finished);
  }

  // The next shared run reads every page again.
  a.reset();
  b.reset();
  c.reset();
  CJobShare next(db, job, u"next", 2, true);
  ASSERT_EQ(next.Acquire(holder, error), CJobShare::Take::Taken) << U8(error);
  EXPECT_EQ(holder.Owner, u"next");
  ASSERT_TRUE(next.BeginPages(kPages));
  std::set<int> again;
  for (int i = 0; i < kPages + 1; ++i) {
    ASSERT_TRUE(next.ClaimPages(1, pages, finished));
    for (int p : pages) {
      again.insert(p);
      next.PageDone(p);
    }
    if (pages.empty()) break;
  }
  EXPECT_EQ(again.size(), static_cast<size_t>(kPages));
  EXPECT_TRUE(finished);
}

// A run that has the job to itself asks once whether others left delivery records: its own
// never count, another collector's (one that died in its publish step) do, and then each
// item's look-up sees them.
TEST_F(ItemClaims, ARunAloneLooksUpDeliveriesOnlyWhenOthersLeftSome) {
  Job("alone", 2);
  {
    CJobShare mine(db, job, u"collector-1", 5, false);
    ASSERT_EQ(mine.Acquire(holder, error), CJobShare::Take::Taken) << U8(error);
    bool any = true;
    ASSERT_TRUE(mine.OthersRecorded(any));
    EXPECT_FALSE(any) << "no records at all";
    ASSERT_TRUE(mine.BeginDelivery(u"1", u"dest-1"));
    mine.EndDelivery(u"1", u"dest-1", u'D');
    ASSERT_TRUE(mine.OthersRecorded(any));
    EXPECT_FALSE(any) << "its own records do not count";
  }
  CJobShare next(db, job, u"collector-2", 5, false);
  ASSERT_EQ(next.Acquire(holder, error), CJobShare::Take::Taken) << U8(error);
  bool any = false;
  ASSERT_TRUE(next.OthersRecorded(any));
  EXPECT_TRUE(any) << "the first collector's record";
  std::map<std::u16string, char16_t> prior;
  ASSERT_TRUE(next.Deliveries(u"1", prior));
  EXPECT_EQ(prior[u"dest-1"], u'D');
  ASSERT_TRUE(next.Deliveries(u"2", prior));
  EXPECT_TRUE(prior.empty());
}

}  // namespace
