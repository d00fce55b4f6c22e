#include "collect/ListUrlThread.h"

#include <chrono>
#include <thread>

#include "collect/ListPage.h"
#include "collect/ListUrl.h"
#include "foundation/Pause.h"

namespace rz {

CListUrlThread::~CListUrlThread() { StopAndWait(); }

int CListUrlThread::Prepare(const ListRule& rule, const std::u16string& charset,
                            const std::u16string& userAgent) {
  rule_ = rule;
  userAgent_ = userAgent;
  {
    std::lock_guard lock(charsetLock_);
    charset_ = charset;
  }
  pageQueue_.Clear();
  std::vector<std::u16string> addresses;
  for (const auto& item : rule_.Urls) ExpandListUrl(item, addresses, 0);
  for (const auto& a : addresses) pageQueue_.Push(a);
  pageCount_ = static_cast<int>(addresses.size());
  addresses_ = std::move(addresses);
  return pageCount_;
}

int CListUrlThread::Run() {
  const uint64_t serial = ++serial_;
  if (rule_.Deep == 0) {
    // The list addresses are the articles themselves: nothing to download.
    ToData page;
    std::u16string address;
    while (pageQueue_.Pop(address)) page.Links.push_back(address);
    page.Text = page.Links.empty() ? std::u16string() : page.Links.back();
    page.ResultCode = 1;
    OnListPage.Emit(page);
    OnAllDone.Emit();
    return 1;
  }
  // One list page at a time, whatever ThreadCount says.
  rule_.ThreadCount = 1;
  // The thread keeps its own copy: a later run's Prepare must not change it under the thread.
  auto rule = std::make_shared<const ListRule>(rule_);
  if (claims_.Claim) {
    StartPool(1, [this, serial, rule, userAgent = userAgent_](uint32_t) {
      WorkClaimed(serial, rule, userAgent);
    });
    return 1;
  }
  StartPool(1, [this, serial, rule, userAgent = userAgent_](uint32_t) { Work(serial, rule, userAgent); });
  return 1;
}

int CListUrlThread::StartLinks(const ListRule& rule, const std::u16string& charset) {
  Prepare(rule, charset);
  return Run();
}

void CListUrlThread::Stop() { IsRunning = 0; }

std::u16string CListUrlThread::Charset() {
  std::lock_guard lock(charsetLock_);
  return charset_;
}

void CListUrlThread::Work(uint64_t serial, std::shared_ptr<const ListRule> rule, std::u16string userAgent) {
  while (IsRunning.load() && serial_.load() == serial) {
    if (pageQueue_.Count() == 0) break;
    std::u16string address;
    if (!pageQueue_.Pop(address)) break;
    ReadPage(*rule, address, userAgent);
  }
}

void CListUrlThread::ReadPage(const ListRule& rule, const std::u16string& address,
                              const std::u16string& userAgent) {
  ToData page;
  pcutil::LogLine problem;
  std::u16string charset = Charset();
  ParseListPage(rule, charset, address, page, &problem, userAgent);
  {
    std::lock_guard lock(charsetLock_);
    charset_ = charset;
  }
  page.Line = problem;
  OnListPage.Emit(page);
  pcutil::UnitPause();
}

// The pages this collector claims, until every page of the run is read: at the end it waits
// for the pages the others still read, since one of them may die and leave its page free.
void CListUrlThread::WorkClaimed(uint64_t serial, std::shared_ptr<const ListRule> rule,
                                 std::u16string userAgent) {
  auto running = [&] { return IsRunning.load() && serial_.load() == serial; };
  while (running()) {
    std::vector<int> pages;
    bool finished = false;
    if (claims_.Claim(pages, finished) && pages.empty() && finished) break;
    if (pages.empty()) {
      // The others hold the rest, or the database failed (the link writes find that out).
      std::this_thread::sleep_for(std::chrono::milliseconds(kPageWaitMs));
      pcutil::CBaseThread::PassGate();
      continue;
    }
    for (int index : pages) {
      if (!running()) return;
      if (index < 0 || index >= static_cast<int>(addresses_.size())) continue;
      ReadPage(*rule, addresses_[index], userAgent);
      // A stopped run has not stored this page's links: it stays claimed and expires.
      if (running()) claims_.Done(index);
    }
  }
}

}  // namespace rz
