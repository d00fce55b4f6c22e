// The delivery journal of a job's publishing (DB/<JobId>/PublishJournal.txt). A run can be
// killed at any moment; the journal says, per item and destination, how far each delivery
// got, so that the next run neither sends an item twice nor leaves it out:
//
//   <id>                     every destination of the item was tried and one took it: the
//                            next run sets its published flag (a crash came before that)
//   S <id> <dest> <kind> ... a delivery began; the kind says how to find out how it ended:
//                            csv <file> <offset> <length>   a row appended at offset
//                            file <temporary> <final>       a file written, then renamed
//                            xa <xid> / mark / db           a database transaction
//                            web                            a form post
//   R <id> <dest>            the delivery is complete but not yet final (file written before
//                            its rename, transaction prepared before its commit)
//   D <id> <dest>            the destination took the item
//   N <id> <dest>            it did not (the item may be sent there again)
//   U <id> <dest>            whether it arrived cannot be known: never sent there again
//
// One line per event, fields separated by tabs, written with one append each.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "store/JobRule.h"

namespace rz {

class ContentDatabase;

// How far the delivery of one item to one destination got, as the journal knows it.
enum class Delivery : int {
  None = 0,  // nothing known: send it
  Started,   // began and did not end (only a database destination keeps this after replay)
  Ready,     // complete, not final (a prepared database transaction)
  Done,
  Unknown,   // never send again; the log says it needs checking
};

// The journal's key of a destination: the target's identity (kind, module, site or database,
// folder), so that it stays the same across runs while the job's targets do.
std::u16string DestinationKey(const PublishTarget& target);

// Prior deliveries of the items a replay left open: id -> destination key -> state.
using PriorDeliveries = std::map<std::u16string, std::map<std::u16string, Delivery>>;

// Reads the journal: the ids of whole deliveries get their published flag set; deliveries
// that a crash cut off are settled where the destination tells (a CSV row complete or
// removed again, a file renamed into place or its temporary removed; a web post becomes
// Unknown). The journal is then written anew with only what is still open. Returns the
// states of the items left open; `marked` gets the ids whose flag was set.
PriorDeliveries ReplayPublishJournal(ContentDatabase& db, const std::u16string& jobId,
                                     std::set<std::u16string>* marked = nullptr);

// The journal's appends. Each returns false when the line could not be written.
class CDeliveryJournal {
 public:
  explicit CDeliveryJournal(std::u16string jobId) : jobId_(std::move(jobId)) {}

  bool Started(const std::u16string& id, const std::u16string& dest,
               const std::vector<std::u16string>& how);
  bool Ready(const std::u16string& id, const std::u16string& dest);
  bool Done(const std::u16string& id, const std::u16string& dest);
  bool NotDone(const std::u16string& id, const std::u16string& dest);
  bool Unknown(const std::u16string& id, const std::u16string& dest);
  // The item was tried everywhere and delivered somewhere: its flag is due.
  bool Delivered(const std::u16string& id);

  const std::u16string& JobId() const { return jobId_; }

 private:
  bool Append(const std::vector<std::u16string>& fields);
  std::u16string jobId_;
};

// The journal's hold on one delivery in progress, handed to a destination: it records the
// steps the destination alone can tell (where a CSV row goes, a file's temporary name, a
// prepared transaction). A destination called without one (test publishing) records nothing.
struct DeliveryStep {
  CDeliveryJournal* Journal = nullptr;
  std::u16string Id, Dest;
  Delivery Prior = Delivery::None;
  // Set by a destination that cannot settle the delivery now (a prepared transaction whose
  // commit failed): the journal keeps what it said, and the next run settles it.
  mutable bool KeepOpen = false;

  void Started(const std::vector<std::u16string>& how) const {
    if (Journal) Journal->Started(Id, Dest, how);
  }
  void Ready() const {
    if (Journal) Journal->Ready(Id, Dest);
  }
};

bool AppendPublishJournal(const std::u16string& jobId, const std::u16string& id);

}  // namespace rz
