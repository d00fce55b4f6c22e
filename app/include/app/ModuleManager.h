// The publish module managers: one page for the web modules (folder "POST"), one for the
// database modules (folder "DB"), and the random-value dialog of a web module. The page edits
// a draft of the current module; a module is written whole (new file first, the old one
// removed only after that) and a failed write is said, never shown as saved.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/Form.h"
#include "platform/HtmlCtrl.h"
#include "store/PublishModule.h"

namespace rz {

class CMainFrame;
struct HttpCapture;

struct ModuleDraft {
  PublishModule module;
  int rand = -1;  // the chosen random-value entry

  bool operator==(const ModuleDraft&) const = default;
};

// The page fields of the two managers.
FormTable<ModuleDraft> WebModuleForm();
FormTable<ModuleDraft> DbModuleForm();
// The module as the page gives it back: lists through their joined text (empty entries gone).
PublishModule ModuleAsShown(const PublishModule& module, bool web);
// A random-value entry as the list shows it: "name|url|begin|end", the bar marker as "|".
std::u16string RandValueText(const RandValueEntry& entry);
// The first of format(1), format(2), ... (one "%d" or "%s%d" with `base`) not in `names`.
std::u16string FirstFreeName(const std::vector<std::u16string>& names, const std::u16string& base);
// Whether a relative address field holds an address of its own ("scheme://", "//host").
bool HoldsScheme(const std::u16string& text);
// Why the module may not be written under its name (empty: it may). `listName` is the name it
// has in the list now.
std::u16string ModuleProblem(bool web, const PublishModule& module, const std::u16string& listName);
// An address the HTTP request tool captured, as a module holds it: the part after the site.
std::u16string SitePath(const std::u16string& address);

class CModuleManagerView : public CRizedeHtmlCtrl {
 public:
  // web: the web modules, otherwise the database modules; `preselect`: the module shown first.
  CModuleManagerView(CPageHost& host, CMainFrame& frame, bool web, std::u16string preselect);

  void OnInitialUpdate() override;
  void OnDocumentComplete(const std::u16string& url) override;
  std::vector<EventEntry> EventTable() override;
  // Closed only when the changes are saved or let go; ends as taken (1).
  void OnCloseRequest() override;

  // The actions of the page's buttons (public for tests).
  bool Save();            // validate and write; false when refused or the write failed
  void AddModule();
  void SaveAsModule();
  void DeleteModule();
  void ResetModule();
  void SwitchModule(int index);
  bool Close();           // false: the dialog stays open
  bool HasChanges();      // reads the page

  const std::vector<std::u16string>& Names() const { return names_; }
  int Current() const { return current_; }
  const ModuleDraft& Draft() const { return draft_; }

  // Questions and messages: 1 for OK (or Yes). Replaceable for tests.
  std::function<int(const std::u16string& text, bool okCancel)> ask;
  // The HTTP request tool; mode 0 everything, 1 the cookie line. False: nothing taken over.
  std::function<bool(int mode, const std::u16string& start, HttpCapture& capture)> httpTool;
  // Edits a random-value entry (the dialog); replaceable for tests.
  std::function<bool(RandValueEntry& entry)> editRandValue;

 private:
  const std::u16string& Folder() const;
  FormTable<ModuleDraft> Form() const;
  bool ReadPage();
  void ShowPage();
  void ShowList();
  void LoadCurrent();
  bool AskBeforeLeaving(const std::u16string& question);
  bool Write();
  void EditRand(int mode);  // 0 add, 1 modify, 2 delete
  void TakeFromTool(bool login);

  CMainFrame& frame_;
  bool web_;
  std::u16string preselect_;
  std::vector<std::u16string> names_;
  int current_ = -1;
  ModuleDraft draft_;
  PublishModule stored_;  // the current module as it was loaded or written
  bool storedLoaded_ = false;
};

// Runs a manager as a modal dialog. Returns when it closes.
void ModuleManagerDialog(CPageHost& host, CMainFrame& frame, bool web, const std::u16string& preselect);
// The random-value dialog: edits the entry, true when saved.
bool RandValueDialog(CPageHost& host, CMainFrame& frame, RandValueEntry& entry);

}  // namespace rz
