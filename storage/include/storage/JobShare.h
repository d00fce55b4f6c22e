// Several collectors on one database (one MariaDB server, or the nodes of a Galera cluster):
// who runs a job, and for a shared job, which collector works on which row.
//
// Lease: one row per job in `rizede_lease` (job id, owner, expiry), taken before a run starts
// and renewed by a heartbeat while it lasts. A second collector asked to run the job does not
// start it while the lease is alive; once the owner is gone the lease expires and the job can
// run. Everything is plain rows and conditional updates: nothing relies on GET_LOCK, which a
// cluster does not replicate. A conflict between two nodes' commits is run again.
//
// Shared jobs: every collector running the job holds a row in `rizede_member` (its step and
// expiry) and claims batches of rows of the content table (columns rz_owner, rz_until) with
// one conditional update, works on them and releases them; the heartbeat renews the claims
// of a live collector, so a claim of one that died expires and is taken by another. Before
// an item goes to a destination the collector records it in `rizede_delivery` inside the
// same transaction that proves the claim is still its own; a collector that takes over an
// item sees what the dead one began and never sends it there again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/Ado.h"
#include "storage/ContentDatabase.h"
#include "store/DbSettings.h"

namespace rz {

// Who runs a job, as its lease says.
struct LeaseHolder {
  std::u16string Owner;  // the holder's instance name
  std::u16string Since;  // when it took the lease, "YYYY-MM-DD HH:MM:SS" (server time)
  bool Shared = false;
};

// The claim columns of a shared job's content table: never part of an item's fields.
bool IsClaimColumn(const std::u16string& name);

class CJobShare {
 public:
  // `seconds`: how long a lease or claim lasts without renewal. `shared`: the run shares the
  // job with other collectors (claims) instead of running it alone.
  CJobShare(const DbSettings& db, const std::u16string& jobId, const std::u16string& owner,
            int seconds, bool shared);
  ~CJobShare();  // stops the heartbeat and releases the lease, membership and claims
  CJobShare(const CJobShare&) = delete;
  CJobShare& operator=(const CJobShare&) = delete;

  enum class Take { Taken, Held, Failed };
  // Takes the job's lease (creating the tables it needs). Held: another collector runs the
  // job (`holder` says who and since when); a shared run joins a lease held for a shared run.
  // Failed: the database could not be reached (`error`).
  Take Acquire(LeaseHolder& holder, std::u16string& error);

  // Renews the lease (and the membership and claims of a shared run) every third of its
  // time on a thread of its own. `lost` is called once, on that thread, when the lease is no
  // longer this run's: another collector took it, or no renewal got through for two thirds
  // of its time (the others take over soon after, so this run must stop).
  void StartHeartbeat(std::function<void(const std::u16string& why)> lost);
  // The step this run is in (1481 links, 1482 content, 1485 publish), for the others: written
  // at once, since a collector waits for the others to leave the earlier steps.
  void SetStep(int step);
  // Gives up the lease and everything claimed; the heartbeat ends.
  void Release();

  bool Shared() const { return shared_; }
  const std::u16string& Owner() const { return owner_; }
  const std::u16string& Token() const { return token_; }

  // ---- claims (shared runs) ----
  // A step's claims start afresh: rows handed on and failed in an earlier step are forgotten.
  void BeginStep(int step);
  // Claims up to `max` rows of the step (1482: not collected; 1485: collected, not published;
  // `order` 1 newest first, 2 random) and reads every row this run holds and has not handed
  // on yet. False when the database failed.
  bool Claim(int step, int max, int order, std::vector<FieldMap>& rows);
  // Whether the step has nothing left for this run: no row of the step that it has not
  // tried is free or held by another, and no live collector of the job is in an earlier
  // step (it may still add rows). False when the database failed.
  bool StepDone(int step, bool& done);
  // Work on a row ended: its claim is released; a row that failed stays failed for this run
  // (it is not claimed again by it, the others may try it). `okReleased`: the rows that went
  // well released their claims with their write (ReleaseAssignments), only the others are.
  void Finished(const std::vector<std::u16string>& ids, const std::vector<bool>& ok,
                bool okReleased = false);
  // The assignments that release a row's claim if it is still this run's, for an update of
  // the row.
  std::u16string ReleaseAssignments() const;
  bool ReleaseAllClaims();
  // Rows handed on in this step whose work has not ended yet.
  int Outstanding();
  // Waits until fewer than `ahead` rows are outstanding (woken as work on rows ends), at
  // most `most`; true when there is room.
  bool WaitForRoom(int ahead, std::chrono::milliseconds most);

  // ---- list pages (shared runs) ----
  // The link step's list pages are split among the collectors of the run: each page is read
  // by one of them. `count` pages (0 .. count-1) are made known to the run.
  bool BeginPages(int count);
  // Claims the next free list page(s); none claimed: `finished` says whether every page of
  // the run is read (else the others hold the rest; a dead one's expire and come free).
  // False when the database failed.
  bool ClaimPages(int max, std::vector<int>& pages, bool& finished);
  // The page was read and its links are stored.
  void PageDone(int page);
  // Uncollected / publishable rows of the whole job (for the step's first line).
  long CountRows(int step);

  // ---- deliveries (shared runs) ----
  // Before item `id` goes to destination `dest`: proves the claim is still this run's (and
  // extends it) and records the delivery as begun, in one transaction. False: the item is
  // no longer this run's, or the database failed; it must not be sent.
  bool BeginDelivery(const std::u16string& id, const std::u16string& dest);
  // 'D' delivered, 'U' unknown (sent, answer lost), 'N' not delivered (the record goes).
  void EndDelivery(const std::u16string& id, const std::u16string& dest, char16_t state);
  // What other collectors recorded for the item at each destination ('S' begun, 'D', 'U');
  // this collector's own records are left to its journal. False when they cannot be read (the
  // item must not be sent then).
  bool Deliveries(const std::u16string& id, std::map<std::u16string, char16_t>& out);
  // The item is published: its records go.
  void ForgetDeliveries(const std::u16string& id);
  // Whether any other collector left a delivery record of the job. A run that has the job to
  // itself asks once when its publish step starts: while it holds the lease nobody else adds
  // any, so without them no item needs its own look-up. False when the database failed.
  bool OthersRecorded(bool& any);

  // For tests: the time the heartbeat last renewed everything.
  std::chrono::steady_clock::time_point LastRenewal() const;

 private:
  bool EnsureTables(std::u16string& error);
  bool Renew(bool& taken);
  void Beat();
  std::u16string Quote(const std::u16string& value) const;
  std::u16string StepCondition(int step) const;
  std::u16string FailedCondition();
  bool Count(const std::u16string& sql, long& n);
  void WriteStep();

  DbSettings settings_;
  std::u16string jobId_, owner_, token_;
  std::u16string host_;  // this machine's name: a lease of ours held by a dead process here
  int seconds_;
  bool shared_;
  std::u16string content_;  // the content table's name
  std::u16string run_;      // a shared run: the token of the collector that began it
  CAdo conn_;               // leases, claims and deliveries
  CAdo beat_;               // the heartbeat's own connection
  std::atomic<bool> acquired_{false};

  std::mutex stateLock_;
  std::set<std::u16string> handed_;  // rows of this step handed on
  std::set<std::u16string> failed_;  // rows of this step that failed here
  std::set<std::u16string> ended_;   // rows of this step whose work ended
  long long claimCursor_ = 0;        // the last row claimed in the step's order (0: none yet)
  std::atomic<int> step_{0};
  std::condition_variable roomFree_;  // work on rows ended (under stateLock_)
  int pageCount_ = 0;                 // list pages of this run
  int pageCursor_ = 0;                // where this collector claims its next list page
  std::set<int> pagesHanded_;         // list pages this collector read or reads

  std::mutex beatLock_;
  std::condition_variable beatWake_;
  bool stopBeat_ = false;
  std::thread beatThread_;
  std::function<void(const std::u16string&)> lost_;
  std::atomic<std::chrono::steady_clock::rep> lastRenewal_{0};
};

}  // namespace rz
