// The link worker of the URL step: downloads the job's list pages one by one and hands the
// links of each page to the runner as one ToData.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collect/WorkData.h"
#include "foundation/Worker.h"
#include "store/JobRule.h"

namespace rz {

// A run shared with other collectors reads only the list pages it claims (by index in the
// expanded list). Claim: the next pages to read, or none (`finished`: every page is read; else
// the others hold the rest for now); false when the claim failed. Done: the page is read and
// its links are handed on.
struct ListPageClaims {
  std::function<bool(std::vector<int>& pages, bool& finished)> Claim;
  std::function<void(int page)> Done;
};

class CListUrlThread : public pcutil::CBaseThread {
 public:
  // One list page done. A failed page has ResultCode 0 and Text = its address; when a rule
  // pattern was at fault, Line holds the red line that names it.
  pcutil::Signal1<ToData&> OnListPage;

  CListUrlThread() = default;
  ~CListUrlThread() override;

  // Copies the list section, charset and user agent (the run's; empty: the program's setting)
  // and queues the expanded list addresses; returns PageCount. Separate from Run so the runner
  // knows the step's total before any result.
  int Prepare(const ListRule& rule, const std::u16string& charset, const std::u16string& userAgent = {});
  // Deep 0: every address is an article; one ToData with all of them, then OnAllDone, no
  // download. Otherwise one thread (whatever ThreadCount says) works through the queue.
  int Run();
  // Prepare + Run.
  int StartLinks(const ListRule& rule, const std::u16string& charset);
  // Stop slot: the worker ends after its current page.
  void Stop();
  // Set before Run: the pages are claimed (empty: every page is read).
  void SetPageClaims(ListPageClaims claims) { claims_ = std::move(claims); }
  // How often a shared run whose remaining pages the others hold looks again, in ms.
  static constexpr int kPageWaitMs = 50;

  int PageCount() const { return pageCount_; }
  std::u16string Charset();

 private:
  void Work(uint64_t serial, std::shared_ptr<const ListRule> rule, std::u16string userAgent);
  void WorkClaimed(uint64_t serial, std::shared_ptr<const ListRule> rule, std::u16string userAgent);
  void ReadPage(const ListRule& rule, const std::u16string& address, const std::u16string& userAgent);

  ListRule rule_;
  std::u16string userAgent_;
  std::mutex charsetLock_;
  std::u16string charset_;  // "自动识别" becomes the first detected charset of the run
  pcutil::LockedQueue<std::u16string> pageQueue_;
  std::vector<std::u16string> addresses_;  // the expanded list, for claimed pages
  ListPageClaims claims_;
  int pageCount_ = 0;
  std::atomic<uint64_t> serial_{0};
};

}  // namespace rz
