/*
 * Implements the editor's modal page dialogs: content paging, text replacement, list-page
 * addresses, rewrite-rule parameters, and a folder and file chooser that walks the local file
 * system. Each dialog is a CFormDialog over a plain record D, and a FormTable maps page element
 * ids to that record's fields. When the page finishes loading, the record is written into it. Each
 * button first reads the whole page back into the record, then acts on it, and often writes it
 * back again. The public functions at the bottom build a view from the caller's data and run it
 * modally. They copy the edited record back only when the dialog ends with a result of 1, which
 * End produces for OK.
 */
#include "app/EditorDialogs.h"

#include <algorithm>
#include <filesystem>

#include "app/MainFrame.h"
#include "app/RecordDialog.h"
#include "collect/ListUrl.h"
#include "collect/PostProcess.h"
#include "foundation/Text.h"

namespace rz {

using pcutil::Format;
using pcutil::ReplaceAll;

namespace fs = std::filesystem;

// Converts the function name to UTF-16 for Invoke; the arguments go through unchanged as a JSON
// array.
void CallFunction(CRizedeHtmlCtrl& page, const std::string& function, const Json& args) {
  page.Invoke(pcutil::Utf8ToUtf16(function), args);
}

// Parses a stored "old|new" item. Anything that does not split into exactly two pieces gives a
// pair of empty strings. Inside each piece, kBarMarker is turned back into a literal bar.
std::pair<std::u16string, std::u16string> SplitReplacement(const std::u16string& item) {
  std::vector<std::u16string> pieces;
  if (!pcutil::Split(item, u"|", pieces, true) || pieces.size() != 2) return {};
  return {ReplaceAll(pieces[0], kBarMarker, u"|"), ReplaceAll(pieces[1], kBarMarker, u"|")};
}

// Inverse of SplitReplacement: literal bars in either text are replaced by kBarMarker first, so
// the one bar added here stays the only separator. For example, old "a|b" and new "c" give the
// escaped "a|b", then "|", then "c".
std::u16string JoinReplacement(const std::u16string& oldText, const std::u16string& newText) {
  return ReplaceAll(oldText, u"|", kBarMarker) + u"|" + ReplaceAll(newText, u"|", kBarMarker);
}

// ---------------------------------------------------------------- rewrite rule parameters

std::array<int, 3> OriginReadOnly(int paramNum) {
  // Flags which of the three parameters are unused (1) for a rule taking paramNum of them. For
  // example, paramNum 2 gives {0,0,1}, so only the third is read-only; 0 or less makes all three
  // read-only, and 3 or more makes none read-only.
  return {paramNum < 1 ? 1 : 0, paramNum < 2 ? 1 : 0, paramNum < 3 ? 1 : 0};
}

// Gives a copy for display in which every unused parameter holds kUnusedParam, so stored values in
// unused slots are not shown.
LabelOriginal OriginParamsShown(const LabelOriginal& rule) {
  LabelOriginal shown = rule;
  const auto unused = OriginReadOnly(rule.ParamNum);
  std::u16string* params[] = {&shown.Param1, &shown.Param2, &shown.Param3};
  for (size_t i = 0; i < 3; ++i)
    if (unused[i]) *params[i] = kUnusedParam;
  return shown;
}

// Starts from the stored rule and takes only the editable parameters from the edited copy. The
// kUnusedParam placeholders shown in read-only fields therefore never overwrite stored values.
LabelOriginal OriginParamsTaken(const LabelOriginal& rule, const LabelOriginal& edited) {
  LabelOriginal taken = rule;
  const auto unused = OriginReadOnly(rule.ParamNum);
  if (!unused[0]) taken.Param1 = edited.Param1;
  if (!unused[1]) taken.Param2 = edited.Param2;
  if (!unused[2]) taken.Param3 = edited.Param3;
  return taken;
}

// ---------------------------------------------------------------- list page addresses

ListUrlForm ListUrlFormOf(const std::u16string& item, std::vector<int>& panels) {
  ListUrlForm form;
  std::vector<std::u16string> fields;
  std::u16string base;
  // ClassifyListUrl returns a kind plus split fields and the base address. Kinds 1 and 2 index
  // fields directly, so they rely on it having filled at least four and three entries
  // respectively.
  const int kind = ClassifyListUrl(item, fields, base);
  auto first = [](const std::u16string& s) { return s.substr(0, 1); };
  panels.clear();
  switch (kind) {
    // Kind 0 treats the item as plain addresses; the panels vector lists the sections that
    // CListUrlView's Filled passes to ShowConfig.
    case 0:
      form.oneurls = item;
      panels = {2, 2};
      break;
    case 3:
      // A "#FILE#" prefix (6 characters) is stripped only when it starts the item; AddFile writes
      // items with this prefix.
      form.txtpath = item.rfind(u"#FILE#", 0) == 0 ? item.substr(6) : item;
      panels = {3, 2};
      break;
    case 1:
      form.mulradio = 0;
      form.numstart = fields[0];
      form.numend = fields[1];
      // The reverse flag is 1 only when the field is numeric and non-zero. Checking IsNumber first
      // keeps std::stoi from seeing text it cannot parse.
      form.isdaoxu = pcutil::IsNumber(fields[2]) && std::stoi(pcutil::Utf16ToUtf8(fields[2])) != 0 ? 1 : 0;
      form.multiple = fields[3];
      form.mulurltxt = base;
      form.urllistview = ListUrlPreview(form);
      panels = {2};
      break;
    case 2:
      form.mulradio = 1;
      // Letter ranges keep only the first character of each bound; an empty field stays empty.
      form.charstart = first(fields[0]);
      form.charend = first(fields[1]);
      form.isdaoxu = pcutil::IsNumber(fields[2]) && std::stoi(pcutil::Utf16ToUtf8(fields[2])) != 0 ? 1 : 0;
      form.mulurltxt = base;
      form.urllistview = ListUrlPreview(form);
      panels = {2};
      break;
    // Any other kind only selects panel 1 and leaves the form at its defaults.
    default:
      panels = {1};
      break;
  }
  return form;
}

namespace {
// Lowercases ASCII letters only; other characters compare as they are.
std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}
bool HasItem(const std::vector<std::u16string>& list, const std::u16string& item) {
  // Duplicate test used before adding addresses: equal ignoring ASCII case.
  return std::any_of(list.begin(), list.end(), [&](const std::u16string& e) { return Lower(e) == Lower(item); });
}
std::u16string RangeItem(const ListUrlForm& form) {
  const std::u16string reverse = form.isdaoxu ? u"1" : u"0";
  // Letter mode passes an empty multiple, while number mode passes the user's step; the reverse
  // flag goes as "1" or "0".
  if (form.mulradio == 1) return BuildListUrl(form.mulurltxt, form.charstart, form.charend, reverse, u"");
  return BuildListUrl(form.mulurltxt, form.numstart, form.numend, reverse, form.multiple);
}
}  // namespace

bool BuildRangeItem(const ListUrlForm& form, std::u16string& item, std::u16string& message) {
  if (form.mulradio == 1) {
    if (form.charstart.empty() || form.charend.empty()) {
      message = u"请正确填写信息！";
      return false;
    }
  } else {
    if (!pcutil::IsNumber(form.numstart)) {
      message = u"起始数字要为数字！";
      return false;
    }
    if (!pcutil::IsNumber(form.numend)) {
      message = u"结束数字要为数字！";
      return false;
    }
    if (!pcutil::IsNumber(form.multiple)) {
      message = u"间隔倍数请填写为数字！";
      return false;
    }
  }
  // substr clamps on short input, so an address under 7 characters simply fails the comparison.
  if (form.mulurltxt.substr(0, 7) != u"http://") {
    message = u"必须以http://开头！";
    return false;
  }
  if (form.mulurltxt.find(u"(*)") == std::u16string::npos) {
    message = Format(u"无通配符！%s", u"(*)");
    return false;
  }
  item = RangeItem(form);
  return true;
}

std::u16string ListUrlPreview(const ListUrlForm& form) {
  std::vector<std::u16string> lines;
  // Expands the range item that would be built from the current fields, passing 5 as the count,
  // then appends a closing marker line. Every line ends in CRLF for the multi-line text box.
  ExpandListUrl(RangeItem(form), lines, 5);
  lines.push_back(u"。。。。。。");
  std::u16string out;
  for (const auto& l : lines) out += l + u"\r\n";
  return out;
}

void AddSingleAddresses(ListUrlForm& form) {
  std::vector<std::u16string> lines;
  // One address per CRLF-separated line. Blank lines are skipped, and so is any line already in
  // the list ignoring ASCII case, including repeats earlier in the same input.
  pcutil::Split(form.oneurls, u"\r\n", lines);
  for (const auto& line : lines)
    if (!line.empty() && !HasItem(form.urllist, line)) form.urllist.push_back(line);
}

// ---------------------------------------------------------------- tables

FormTable<MultiPageRule> MultiPageForm() {
  // Each entry ties a page element id to a key of MultiPageFields; the rule lambda hands KeyField
  // the record itself as the object those keys address.
  const auto& t = MultiPageFields();
  auto rule = [](MultiPageRule& r) -> void* { return &r; };
  return {
      KeyField<MultiPageRule>(u"multiPageType", FormKind::Radio, t, rule, u"MultiPageType"),
      KeyField<MultiPageRule>(u"ModeAllStart", FormKind::Value, t, rule, u"Start"),
      KeyField<MultiPageRule>(u"ModeAllEnd", FormKind::Value, t, rule, u"End"),
      KeyField<MultiPageRule>(u"mustUrl", FormKind::Value, t, rule, u"MustUrl"),
      KeyField<MultiPageRule>(u"gatherFormat", FormKind::Value, t, rule, u"GatherFormat"),
      KeyField<MultiPageRule>(u"urlFormat", FormKind::Value, t, rule, u"UrlFormat"),
      KeyField<MultiPageRule>(u"numstart", FormKind::Value, t, rule, u"StartId"),
      KeyField<MultiPageRule>(u"step", FormKind::Value, t, rule, u"Step"),
      KeyField<MultiPageRule>(u"mustContent", FormKind::Value, t, rule, u"MustContent"),
  };
}


FormTable<ListUrlForm> ListUrlFormTable() {
  FormTable<ListUrlForm> t = {
      MemberText(u"oneurls", &ListUrlForm::oneurls),       MemberText(u"mulurltxt", &ListUrlForm::mulurltxt),
      MemberText(u"txtpath", &ListUrlForm::txtpath),       MemberText(u"numstart", &ListUrlForm::numstart),
      MemberText(u"numend", &ListUrlForm::numend),         MemberText(u"charstart", &ListUrlForm::charstart),
      MemberText(u"charend", &ListUrlForm::charend),       MemberText(u"multiple", &ListUrlForm::multiple),
      MemberNumber(u"mulradio", FormKind::Radio, &ListUrlForm::mulradio),
      MemberNumber(u"isdaoxu", FormKind::Box, &ListUrlForm::isdaoxu),
      MemberText(u"urllistview", &ListUrlForm::urllistview),
  };
  // The address list is a List field whose options use each address as both text and value.
  // Reading back keeps the texts in page order along with the selected index.
  FormField<ListUrlForm> list;
  list.element = u"urllist";
  list.kind = FormKind::List;
  list.get = [](ListUrlForm& f) {
    FormValue v;
    for (const auto& u : f.urllist) v.options.emplace_back(u, u);
    v.number = f.selected;
    return v;
  };
  list.set = [](ListUrlForm& f, const FormValue& v) {
    f.urllist.clear();
    for (const auto& [text, value] : v.options) f.urllist.push_back(text);
    f.selected = v.number;
  };
  t.push_back(list);
  return t;
}

// ---------------------------------------------------------------- dialog views

namespace {

// A modal page editing a copy of D through its form table: Save reads the page whole and
// closes with OK; Cancel and the close button close with Cancel.
template <class D>
class CFormDialog : public CRizedeHtmlCtrl {
 public:
  // The record is held by value, so the caller's data changes only when it copies value back after
  // an OK result.
  CFormDialog(CPageHost& host, std::u16string file, FormTable<D> table, D value)
      : CRizedeHtmlCtrl(host), value(std::move(value)), file_(std::move(file)), table_(std::move(table)) {}
  void OnInitialUpdate() override { NavigatePage(file_); }
  // Values are loaded before Filled runs, so subclasses can adjust visibility from the loaded
  // record.
  void OnDocumentComplete(const std::u16string&) override {
    Load();
    Filled();
  }
  std::vector<EventEntry> EventTable() override {
    std::vector<EventEntry> map = {
        {kEventById, kEvClick, u"Save", [this](const CElement&) { return OnSave(); }},
        {kEventById, kEvClick, u"Cancel", [this](const CElement&) { return End(0); }},
    };
    for (auto& e : MoreEvents()) map.push_back(std::move(e));
    return map;
  }
  long OnWindowMessage(int message, long long param) override {
    // kMsgDialogEnd carries the result to end with.
    if (message == kMsgDialogEnd) return End(static_cast<int>(param));
    return CRizedeHtmlCtrl::OnWindowMessage(message, param);  // a close request ends with Cancel
  }

  D value;

 protected:
  virtual std::vector<EventEntry> MoreEvents() { return {}; }
  virtual void Filled() {}
  virtual bool Check() { return true; }  // after a read on Save: whether to close
  void Load() { rz::LoadForm(*this, u"dialog", table_, value); }
  // On a failed read, the per-field errors and a summary note are shown and the handler stops. A
  // successful read clears any earlier field errors.
  bool Read() {
    FormReadError error;
    if (!rz::ReadForm(*this, table_, value, error)) {
      std::vector<std::pair<std::u16string, std::u16string>> fields(error.fields.begin(), error.fields.end());
      ShowFieldErrors(fields);
      Note(error.message);
      return false;
    }
    ShowFieldErrors({});
    return true;
  }
  void Note(const std::u16string& text) { CallFunction(*this, "ShowNote", Json::array({pcutil::Utf16ToUtf8(text)})); }
  // Save closes only when the whole page reads without error and Check accepts it; the 1 returned
  // marks the click as handled in every case.
  int OnSave() {
    if (Read() && Check()) End(1);
    return 1;
  }
  int End(int ok) {
    // Any non-zero ok ends with 1 and zero ends with 2; callers accept only a result of 1.
    Host().EndDialog(PageId(), ok ? 1 : 2);
    return 1;
  }

 private:
  std::u16string file_;
  FormTable<D> table_;
};

class CMultiPageView : public CFormDialog<MultiPageRule> {
 public:
  using CFormDialog::CFormDialog;

 protected:
  void Filled() override { ShowRows(value.MultiPageType); }
  std::vector<EventEntry> MoreEvents() override {
    // The type radio is re-read on every click so the shown row groups follow the new choice
    // without waiting for Save.
    return {{kEventById, kEvClick, u"multiPageType", [this](const CElement&) {
               if (Read()) ShowRows(value.MultiPageType);
               return 1;
             }}};
  }

 private:
  void Row(int flag, int group) {
    CallFunction(*this, "HideRow", Json::array({flag, "group_" + std::to_string(group)}));
  }
  // Type 0 passes flag 1 for group 0 and 0 for groups 1–9. Type 1 passes 1 for groups 1–5 and 0
  // for groups 0 and 6–9. Type 2 passes 1 for groups 6–9 and 0 for groups 1–5, leaving group 0 as
  // it was. Other types change nothing.
  void ShowRows(int type) {
    if (type == 0) {
      Row(1, 0);
      for (int g = 1; g <= 9; ++g) Row(0, g);
    } else if (type == 1) {
      for (int g = 1; g <= 5; ++g) Row(1, g);
      Row(0, 0);
      for (int g = 6; g <= 9; ++g) Row(0, g);
    } else if (type == 2) {
      for (int g = 6; g <= 9; ++g) Row(1, g);
      for (int g = 1; g <= 5; ++g) Row(0, g);
    }
  }
};

struct Replacement {
  std::u16string oldStr, newStr;
};

class CListUrlView : public CFormDialog<ListUrlForm> {
 public:
  CListUrlView(CPageHost& host, CMainFrame& frame, std::vector<int> panels, ListUrlForm form)
      : CFormDialog(host, u"AddUrlList.html", ListUrlFormTable(), std::move(form)),
        frame_(frame), panels_(std::move(panels)) {}

 protected:
  void Filled() override {
    // Each panel chosen by ListUrlFormOf is passed to ShowConfig together with 3.
    for (int p : panels_) CallFunction(*this, "ShowConfig", Json::array({p, 3}));
  }
  std::vector<EventEntry> MoreEvents() override {
    // Wraps a list action: read the page, change the record, then write the whole record back so
    // the list and fields match it. If the read fails, nothing changes.
    auto act = [this](std::function<void()> f) {
      return [this, f](const CElement&) {
        if (Read()) {
          f();
          Load();
        }
        return 1;
      };
    };
    // Only the preview changes: the fields the user is typing in are not written again.
    auto preview = [this](const CElement&) {
      if (Read()) {
        value.urllistview = ListUrlPreview(value);
        SetValue(u"urllistview", value.urllistview);
      }
      return 1;
    };
    std::vector<EventEntry> map = {
        {kEventById, kEvClick, u"addoneurl", act([this] { AddSingleAddresses(value); })},
        {kEventById, kEvClick, u"addtxtpath", act([this] { AddFile(); })},
        {kEventById, kEvClick, u"mulurlwildcard", act([this] { AddRange(); })},
        {kEventById, kEvClick, u"addhttpheader", act([this] {
           if (value.mulurltxt.rfind(u"http://", 0) != 0) value.mulurltxt = u"http://" + value.mulurltxt;
         })},
        {kEventById, kEvClick, u"clearallurl", act([this] {
           value.urllist.clear();
           value.selected = -1;
         })},
        {kEventById, kEvClick, u"delurl", act([this] {
           // Only an in-range selection is erased. The selection then goes to 0 even when the list
           // is now empty, whereas clearing sets it to -1.
           if (value.selected >= 0 && value.selected < static_cast<int>(value.urllist.size()))
             value.urllist.erase(value.urllist.begin() + value.selected);
           value.selected = 0;
         })},
        {kEventById, kEvClick, u"mulradio", preview},
        {kEventById, kEvClick, u"isdaoxu", preview},
    };
    // The range fields refresh the preview on every change, through sink events.
    for (const char16_t* id : {u"numstart", u"numend", u"charstart", u"charend", u"multiple", u"mulurltxt"})
      map.push_back({kEventSink, kEvChange, id, preview});
    return map;
  }

 private:
  void AddFile() {
    std::u16string path = value.txtpath;
    // Opens the chooser at the current path in file mode, filtered to .txt; a cancelled chooser
    // leaves everything as it was.
    if (!ChoosePathDialog(Host(), u"选择网址列表文件", true, u".txt", path)) return;
    std::error_code ec;
    if (!fs::is_regular_file(pcutil::ToFsPath(path), ec)) {
      frame_.MessageBox(u"文本路径不存在，请重新选择!");
      return;
    }
    value.txtpath = path;
    // The "#FILE#" prefix marks the entry as a file of addresses, which ListUrlFormOf strips
    // again. Unlike ranges and single addresses, file entries are not checked for duplicates.
    value.urllist.push_back(u"#FILE#" + path);
  }
  void AddRange() {
    std::u16string item, message;
    if (!BuildRangeItem(value, item, message)) {
      frame_.MessageBox(message);
      return;
    }
    // The built range item is compared with the existing entries ignoring ASCII case.
    if (HasItem(value.urllist, item)) {
      frame_.MessageBox(u"已经存在相同地址！");
      return;
    }
    value.urllist.push_back(item);
    value.urllistview = ListUrlPreview(value);
  }

  CMainFrame& frame_;
  std::vector<int> panels_;
};

FormTable<Replacement> ReplacementForm() {
  return {MemberText(u"oldStr", &Replacement::oldStr), MemberText(u"newStr", &Replacement::newStr)};
}

FormTable<LabelOriginal> OriginForm() {
  const auto& t = LabelOriginalFields();
  auto rule = [](LabelOriginal& r) -> void* { return &r; };
  return {KeyField<LabelOriginal>(u"param1", FormKind::Value, t, rule, u"Param1"),
          KeyField<LabelOriginal>(u"param2", FormKind::Value, t, rule, u"Param2"),
          KeyField<LabelOriginal>(u"param3", FormKind::Value, t, rule, u"Param3")};
}

class COriginView : public CRecordDialogView<LabelOriginal> {
 public:
  COriginView(CPageHost& host, CMainFrame& frame, const LabelOriginal& rule)
      : CRecordDialogView(host, frame, u"EditOriginalParam.html", OriginForm(), OriginParamsShown(rule)) {}

 protected:
  void Shown() override {
    SetText(u"name", Format(u"\u00a0编辑伪原创名称-%s", value.Name));
    SetText(u"help", value.Help);
    CallFunction(*this, "ShowMoreHelp", Json::array({pcutil::Utf16ToUtf8(value.HelpUrl)}));
    const auto flags = OriginReadOnly(value.ParamNum);
    // Sends the same read-only flags that OriginParamsShown and OriginParamsTaken use, keeping the
    // display and the saved result consistent.
    CallFunction(*this, "IsReadOnly", Json::array({flags[0], flags[1], flags[2]}));
  }
};

// ---- the folder and file chooser: the server's folders, walked from the page ----

struct PathForm {
  std::u16string current;
  // Pairs of display text and value; a folder's value ends with '/', which is how the handlers
  // tell folders from files.
  OptionList entries;
  int selected = -1;
  std::u16string fileName;  // a file to be written: its name in the folder shown
};

class CPathView : public CFormDialog<PathForm> {
 public:
  // Save mode always lists files. A save start path is split so its file name pre-fills fileName
  // and its parent folder is opened.
  CPathView(CPageHost& host, bool files, std::u16string extension, std::u16string start, bool save = false)
      : CFormDialog(host, u"PathChooser.html", Table(), {}), files_(files || save), save_(save),
        extension_(std::move(extension)) {
    if (save) {
      value.fileName = pcutil::Utf8ToUtf16(fs::path(pcutil::ToFsPath(start)).filename().string());
      start = pcutil::Utf8ToUtf16(fs::path(pcutil::ToFsPath(start)).parent_path().string());
    }
    const std::u16string name = value.fileName;
    // Enter lists the folder and resets the selection; the file name is kept across the call.
    Enter(start);
    value.fileName = name;
  }
  std::u16string chosen;

 protected:
  void Filled() override { CallFunction(*this, "ShowSaveName", Json::array({save_ ? 1 : 0})); }
  std::vector<EventEntry> MoreEvents() override {
    // Opens the selected folder. In file mode, a selected file that passes Check ends the dialog
    // at once. Otherwise the reloaded page shows the folder entered, or the unchanged one.
    auto open = [this](const CElement&) {
      if (Read()) {
        const std::u16string sub = Selected();
        if (!sub.empty() && sub.back() == u'/') Enter(Join(sub.substr(0, sub.size() - 1)));
        else if (!sub.empty() && files_ && Check()) return End(1);
        Load();
      }
      return 1;
    };
    return {{kEventById, kEvClick, u"up", [this](const CElement&) {
               if (Read()) {
                 // Goes to the parent of the folder shown; at a root, parent_path returns the root
                 // itself.
                 fs::path p(pcutil::ToFsPath(value.current));
                 Enter(pcutil::Utf8ToUtf16(p.parent_path().string()));
                 Load();
               }
               return 1;
             }},
            {kEventById, kEvClick, u"open", open},
            {kEventById, kEvDblClick, u"entries", open},
            {kEventById, kEvClick, u"go", [this](const CElement&) {
               if (Read()) {
                 // Re-lists the typed path; Enter falls back to its parent or the program folder
                 // when it is not a folder.
                 Enter(value.current);
                 Load();
               }
               return 1;
             }}};
  }
  // Sets chosen and decides whether Save may close.
  bool Check() override {
    const std::u16string sub = Selected();
    if (save_) {
      // A file chosen from the list gives its name; the name typed is the one written.
      std::u16string name = value.fileName;
      // A typed name takes priority; a selected file supplies the name only when nothing was
      // typed. A selected folder never does.
      if (!sub.empty() && sub.back() != u'/' && name.empty()) name = sub;
      if (name.empty() || name.find(u'/') != std::u16string::npos) {
        Note(u"请填写文件名");
        return false;
      }
      // The extension is appended unless the name already ends with it, case-sensitively; for
      // example, with ".txt", "list" becomes "list.txt" while "a.txt" stays as it is.
      if (!extension_.empty() && (name.size() < extension_.size() ||
                                  name.compare(name.size() - extension_.size(), extension_.size(), extension_) != 0))
        name += extension_;
      chosen = Join(name);
      return true;
    }
    if (files_) {
      if (sub.empty() || sub.back() == u'/') {
        Note(u"请选择一个文件");
        return false;
      }
      chosen = Join(sub);
      return true;
    }
    // In folder mode, a selected folder is returned; with no folder selected, the folder shown is
    // returned.
    chosen = !sub.empty() && sub.back() == u'/' ? Join(sub.substr(0, sub.size() - 1)) : value.current;
    return true;
  }

 private:
  static FormTable<PathForm> Table() {
    FormTable<PathForm> t = {MemberText(u"current", &PathForm::current), MemberText(u"fileName", &PathForm::fileName)};
    FormField<PathForm> list;
    list.element = u"entries";
    list.kind = FormKind::Pairs;
    list.get = [](PathForm& f) {
      FormValue v;
      v.options = f.entries;
      v.number = f.selected;
      return v;
    };
    // Only the selection is read back from the page; the entries stay as Enter built them.
    list.set = [](PathForm& f, const FormValue& v) { f.selected = v.number; };
    t.push_back(list);
    return t;
  }
  std::u16string Selected() const {
    // A negative or stale index gives an empty string, which every caller treats as no selection.
    if (value.selected < 0 || value.selected >= static_cast<int>(value.entries.size())) return {};
    return value.entries[static_cast<size_t>(value.selected)].second;
  }
  std::u16string Join(const std::u16string& name) const {
    return pcutil::Utf8ToUtf16((fs::path(pcutil::ToFsPath(value.current)) / pcutil::ToFsPath(name)).string());
  }
  void Enter(const std::u16string& folder) {
    std::error_code ec;
    fs::path p(pcutil::ToFsPath(folder));
    // A path that is not a folder falls back to its parent, then to the program folder, so the
    // dialog always shows an existing folder.
    if (!fs::is_directory(p, ec)) p = p.parent_path();
    if (p.empty() || !fs::is_directory(p, ec)) p = pcutil::ToFsPath(pcutil::ProgramPath(u""));
    // weakly_canonical resolves "." and ".." parts so the shown path and the Up parent are
    // normalized.
    p = fs::weakly_canonical(p, ec);
    value.current = pcutil::Utf8ToUtf16(p.string());
    std::vector<std::u16string> dirs, files;
    // An error opening or advancing the listing ends the loop, leaving whatever was collected so
    // far; folders that cannot be read are skipped.
    for (fs::directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::u16string name = pcutil::Utf8ToUtf16(it->path().filename().string());
      std::error_code e2;
      // Subfolders are always listed. Files are listed only in file mode, and only when they end
      // with the extension (case-sensitive) or no extension is set.
      if (it->is_directory(e2)) dirs.push_back(name);
      else if (files_ && (extension_.empty() || (name.size() >= extension_.size() &&
                                                  name.compare(name.size() - extension_.size(), extension_.size(),
                                                               extension_) == 0)))
        files.push_back(name);
    }
    std::sort(dirs.begin(), dirs.end());
    std::sort(files.begin(), files.end());
    value.entries.clear();
    // Folders come first, each sorted group in code-unit order. A folder's value carries the
    // trailing '/' that the handlers test.
    for (const auto& d : dirs) value.entries.emplace_back(u"[目录] " + d, d + u"/");
    for (const auto& f : files) value.entries.emplace_back(f, f);
    value.selected = -1;
  }

  bool files_;
  bool save_;
  std::u16string extension_;
};

int Run(CPageHost& host, CRizedeHtmlCtrl& view, const char* title, int width, int height) {
  return host.RunModal(view, {{"title", title}, {"width", width}, {"height", height}});
}

}  // namespace

bool EditMultiPageDialog(CPageHost& host, CMainFrame&, MultiPageRule& rule) {
  CMultiPageView view(host, u"MultiPage.html", MultiPageForm(), rule);
  // The rule is replaced only on OK; any other result leaves it unchanged.
  if (Run(host, view, "内容分页设置", 640, 360) != 1) return false;
  rule = view.value;
  return true;
}

bool EditReplacementDialog(CPageHost& host, std::u16string& item) {
  // A malformed item opens the dialog with both fields empty.
  auto [oldText, newText] = SplitReplacement(item);
  CFormDialog<Replacement> view(host, u"ReplaceStr.html", ReplacementForm(), Replacement{oldText, newText});
  if (Run(host, view, "内容替换", 460, 200) != 1) return false;
  item = JoinReplacement(view.value.oldStr, view.value.newStr);
  return true;
}

bool ListUrlDialog(CPageHost& host, CMainFrame& frame, const std::u16string& item,
                   std::vector<std::u16string>& items) {
  std::vector<int> panels;
  ListUrlForm form = ListUrlFormOf(item, panels);
  CListUrlView view(host, frame, panels, form);
  if (Run(host, view, "添加列表网址", 680, 540) != 1) return false;
  // On OK, the caller's list is replaced by the dialog's whole list, not appended to.
  items = view.value.urllist;
  return true;
}

bool OriginParamDialog(CPageHost& host, CMainFrame& frame, LabelOriginal& origin) {
  COriginView view(host, frame, origin);
  if (Run(host, view, "编辑伪原创参数", 520, 230) != 1) return false;
  // Only the parameters that OriginReadOnly marks editable are taken from the dialog; the other
  // fields of origin keep their values.
  origin = OriginParamsTaken(origin, view.value);
  return true;
}

bool ChooseSaveFileDialog(CPageHost& host, const std::u16string& title, const std::u16string& extension,
                          std::u16string& path) {
  // Save mode: the file name of path pre-fills the name box, and the result is the shown folder
  // joined with the final name.
  CPathView view(host, true, extension, path, true);
  const std::string caption = pcutil::Utf16ToUtf8(title);
  if (host.RunModal(view, {{"title", caption}, {"width", 520}, {"height", 450}}) != 1) return false;
  path = view.chosen;
  return true;
}

bool ChoosePathDialog(CPageHost& host, const std::u16string& title, bool files,
                      const std::u16string& extension, std::u16string& path) {
  // files selects file mode; otherwise a folder is chosen, and path gets it only on OK.
  CPathView view(host, files, extension, path);
  const std::string caption = pcutil::Utf16ToUtf8(title);
  if (host.RunModal(view, {{"title", caption}, {"width", 520}, {"height", 420}}) != 1) return false;
  path = view.chosen;
  return true;
}

}  // namespace rz
