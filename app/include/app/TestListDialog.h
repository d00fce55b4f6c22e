// The list test dialog of the job editor: a modeless overlay listing each list page of the
// editor's list section (as it stands, unsaved) with the links found on it. A worker thread of
// its own runs the list test and posts a copy of each page's result to the UI loop; closing
// stops it after the current page and never waits for it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/HtmlCtrl.h"
#include "store/JobRule.h"

namespace rz {

struct ListTestPage;

class CTestListUrlDlg : public CRizedeHtmlCtrl {
 public:
  // `pick` gets the address the user double-clicked (the editor tests it); `closed` is
  // called once the dialog has been closed (the owner may then delete it, later).
  CTestListUrlDlg(CPageHost& host, ListRule rule, std::u16string charset,
                  std::function<void(const std::u16string&)> pick, std::function<void()> closed);
  ~CTestListUrlDlg() override;

  // Opens the dialog and starts the test.
  void Open();
  void Close();
  bool Running() const { return running_; }
  bool IsClosed() const { return closed_flag_; }

  void OnInitialUpdate() override;
  void OnDocumentComplete(const std::u16string& url) override;
  std::vector<EventEntry> EventTable() override;
  void OnCloseRequest() override { Close(); }

  // On the UI thread: one page's result, and the end of the test.
  void PageTested(size_t index, const ListTestPage& page);
  void Finished();

  // The tree as the dialog holds it (tests).
  struct Root {
    std::u16string address;
    std::vector<std::u16string> links;
    bool done = false;
  };
  const std::vector<Root>& Roots() const { return roots_; }

 private:
  void Start();
  std::u16string AddressOfNode(const std::u16string& id) const;

  ListRule rule_;
  std::u16string charset_;
  std::function<void(const std::u16string&)> pick_;
  std::function<void()> closed_;
  std::vector<Root> roots_;
  std::shared_ptr<std::atomic<bool>> stop_;
  bool running_ = false, closed_flag_ = false;
};

}  // namespace rz
