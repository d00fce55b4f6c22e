// The dialogs of the job editor: multi-page settings, one replacement item, the list page
// address editor, a rewrite rule's parameters, and the server-side folder and file chooser.
// Each edits a copy and hands it back only when the user saves it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/Form.h"
#include "platform/HtmlCtrl.h"
#include "store/JobRule.h"

namespace rz {

// Calls a script function of the page with plain values (numbers, texts, true/false).
void CallFunction(CRizedeHtmlCtrl& page, const std::string& function, const Json& args = Json::array());

// Notification from a dialog's page view to its dialog: 1 close with OK, 0 with Cancel.
constexpr int kMsgDialogEnd = 1490;

// ---- replacement items: old + "|" + new, a "|" inside either part written as the marker ----
// The two parts of an item; both empty unless it splits into exactly two pieces.
std::pair<std::u16string, std::u16string> SplitReplacement(const std::u16string& item);
std::u16string JoinReplacement(const std::u16string& oldText, const std::u16string& newText);

// ---- a rewrite rule's parameters: those beyond the rule's ParamNum show a placeholder and
// cannot be edited; what the rule holds in them is kept ----
constexpr const char16_t* kUnusedParam = u"无用参数";
// 1 for each of the three parameters the rule does not use (the page makes it read-only).
std::array<int, 3> OriginReadOnly(int paramNum);
// The rule as its dialog shows it: the unused parameters as the placeholder.
LabelOriginal OriginParamsShown(const LabelOriginal& rule);
// The rule with the parameters it uses taken from the dialog's `edited` copy.
LabelOriginal OriginParamsTaken(const LabelOriginal& rule, const LabelOriginal& edited);

// ---- list page address editor ----
struct ListUrlForm {
  std::u16string oneurls, mulurltxt, txtpath;
  std::u16string numstart = u"1", numend = u"10", charstart = u"a", charend = u"z", multiple = u"1";
  int mulradio = 0;  // 0 numbers, 1 letters
  int isdaoxu = 1;   // reverse order
  std::u16string urllistview;
  std::vector<std::u16string> urllist;
  int selected = -1;

  bool operator==(const ListUrlForm&) const = default;
};
// The fields for a stored item being edited, and the panel the page shows (ShowConfig).
ListUrlForm ListUrlFormOf(const std::u16string& item, std::vector<int>& panels);
// The range item of the fields, or a message when they do not make one.
bool BuildRangeItem(const ListUrlForm& form, std::u16string& item, std::u16string& message);
// The preview: up to four addresses and a line of dots, each line ended by CR LF.
std::u16string ListUrlPreview(const ListUrlForm& form);
// Adds the single addresses (one a line, empty lines skipped, no case-blind repeats).
void AddSingleAddresses(ListUrlForm& form);

// Runs the dialogs (UI thread). Each returns whether the user saved.
class CMainFrame;
bool EditMultiPageDialog(CPageHost& host, CMainFrame& frame, MultiPageRule& rule);
bool EditReplacementDialog(CPageHost& host, std::u16string& item);
// Edits the list items: `items` comes back with the addresses the user gathered.
bool ListUrlDialog(CPageHost& host, CMainFrame& frame, const std::u16string& item,
                   std::vector<std::u16string>& items);
// Edits the parameters of one rule of a label's rewrite chain (only those it uses).
bool OriginParamDialog(CPageHost& host, CMainFrame& frame, LabelOriginal& origin);
// A path on the server: a folder, or a file when `files` is set (with the extension filter,
// e.g. ".txt"; empty shows every file).
bool ChoosePathDialog(CPageHost& host, const std::u16string& title, bool files,
                      const std::u16string& extension, std::u16string& path);
// A file to be written: a folder and a name (the extension added when missing). `path` gives
// the folder and name offered first.
bool ChooseSaveFileDialog(CPageHost& host, const std::u16string& title, const std::u16string& extension,
                          std::u16string& path);

// The table of the multi-page page (also walked by tests).
FormTable<MultiPageRule> MultiPageForm();
FormTable<ListUrlForm> ListUrlFormTable();

}  // namespace rz
