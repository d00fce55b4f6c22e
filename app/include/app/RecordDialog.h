// A small modal page editing one record through its form table (a random value of a web
// module, the parameters of a rewrite rule). "Save" takes the page and ends confirmed;
// "Cancel" and the window's close button end unconfirmed, but first ask when the page differs
// from what it showed: Yes saves, No closes without saving, Cancel keeps the dialog open.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "app/MainFrame.h"
#include "platform/Form.h"
#include "platform/HtmlCtrl.h"

namespace rz {

template <class D>
class CRecordDialogView : public CRizedeHtmlCtrl {
 public:
  CRecordDialogView(CPageHost& host, CMainFrame& frame, std::u16string file, FormTable<D> table, D shown)
      : CRizedeHtmlCtrl(host), value(std::move(shown)), file_(std::move(file)), table_(std::move(table)) {
    ask = [&frame](const std::u16string& text) { return frame.AskYesNoCancel(text); };
    say = [&frame](const std::u16string& text) { frame.MessageBox(text); };
  }

  void OnInitialUpdate() override { NavigatePage(file_); }
  void OnDocumentComplete(const std::u16string&) override {
    rz::LoadForm(*this, u"record", table_, value);
    Shown();
  }
  std::vector<EventEntry> EventTable() override {
    return {{kEventById, kEvClick, u"Save", [this](const CElement&) {
               Save();
               return 1;
             }},
            {kEventById, kEvClick, u"Cancel", [this](const CElement&) {
               Close();
               return 1;
             }}};
  }
  void OnCloseRequest() override { Close(); }

  // Takes the page into `value` and ends confirmed; false when the page could not be read.
  bool Save() {
    D taken = value;
    if (!Read(taken)) return false;
    value = std::move(taken);
    End(1);
    return true;
  }
  // Closing without "Save": asks first when something was edited.
  void Close() {
    D taken = value;
    if (!Read(taken)) return;
    if (taken == value) return End(2);
    const int answer = ask(u"您已经编辑了数据,是否保存数据?");
    if (answer == 1) {
      value = std::move(taken);
      End(1);
    } else if (answer == 2) {
      End(2);
    }
  }
  // 0 while open, 1 confirmed, 2 cancelled.
  int EndCode() const { return endCode_; }

  // The record as shown; after a confirmed end, as saved.
  D value;
  // The Yes/No/Cancel question (1 Yes, 2 No, anything else Cancel) and the message of a page
  // that could not be read. Replaceable for tests.
  std::function<int(const std::u16string&)> ask;
  std::function<void(const std::u16string&)> say;

 protected:
  // After the form was filled: what else the page shows.
  virtual void Shown() {}

 private:
  bool Read(D& into) {
    FormReadError error;
    if (rz::ReadForm(*this, table_, into, error)) return true;
    say(error.message);
    return false;
  }
  void End(int code) {
    endCode_ = code;
    Host().EndDialog(PageId(), code);
  }

  std::u16string file_;
  FormTable<D> table_;
  int endCode_ = 0;
};

}  // namespace rz
