/*
 * Runs the modal page that lists, edits, adds, copies and deletes the publish modules of one
 * folder: the web-post modules or the database modules, chosen by the web flag. Each module's
 * fields move between a PublishModule and the page through a FormTable of get/set pairs, held in a
 * ModuleDraft together with the chosen random-value row. The view keeps the folder's names, the
 * current index, the draft being edited and the last copy known to match the file. Every action
 * that leaves the current module first asks about unsaved edits, and each write is checked by
 * ModuleProblem before it reaches the module files.
 */
#include "app/ModuleManager.h"

#include <algorithm>

#include "app/EditorDialogs.h"
#include "app/HttpTool.h"
#include "app/MainFrame.h"
#include "app/RecordDialog.h"
#include "app/ToolDialogs.h"
#include "foundation/Text.h"
#include "publish/ModuleFiles.h"

namespace rz {

using pcutil::Format;
using pcutil::ReplaceAll;

namespace {

// Question shown before switching, adding or copying while the current module has unsaved edits.
constexpr char16_t kLeaveQuestion[] =
    u"您已经更改当前模块数据，是否保存模块？\r\n\r\n点确定保存当前模块,取消则不保存";

// Puts the separator only between items, so an empty list gives an empty string and one item gives
// that item alone.
std::u16string Join(const std::vector<std::u16string>& list, const std::u16string& separator) {
  std::u16string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? separator : u"") + list[i];
  return out;
}

// Splits and then drops empty pieces, so blank lines vanish: "a\r\n\r\nb" with "\r\n" gives
// {"a","b"}, and Join of that is no longer the text that came in.
std::vector<std::u16string> Cut(const std::u16string& text, const std::u16string& separator) {
  std::vector<std::u16string> pieces, out;
  pcutil::Split(text, separator, pieces, true);
  for (auto& p : pieces)
    if (!p.empty()) out.push_back(std::move(p));
  return out;
}

using Member = std::u16string PublishModule::*;
using ListMember = std::vector<std::u16string> PublishModule::*;

// Binds one page element to one string member of the draft's module, copying the text both ways
// unchanged.
FormField<ModuleDraft> ModuleText(const std::u16string& element, Member member) {
  FormField<ModuleDraft> f;
  f.element = element;
  f.kind = FormKind::Value;
  f.get = [member](ModuleDraft& d) {
    FormValue v;
    v.text = d.module.*member;
    return v;
  };
  f.set = [member](ModuleDraft& d, const FormValue& v) { d.module.*member = v.text; };
  return f;
}

// Binds one page element to one list member: the page shows the items joined by the separator, and
// reading it back cuts the text again and drops empty items.
FormField<ModuleDraft> ModuleList(const std::u16string& element, ListMember member,
                                 const std::u16string& separator) {
  FormField<ModuleDraft> f;
  f.element = element;
  f.kind = FormKind::Value;
  f.get = [member, separator](ModuleDraft& d) {
    FormValue v;
    v.text = Join(d.module.*member, separator);
    return v;
  };
  f.set = [member, separator](ModuleDraft& d, const FormValue& v) { d.module.*member = Cut(v.text, separator); };
  return f;
}

// The database kinds a database module may be made for, by the names the job page shows.
std::vector<std::u16string> DbKindNames() {
  std::vector<std::u16string> names;
  for (const auto& k : ModuleKinds())
    if (k.Type != u"POST" && k.Type != u"LocalFile") names.push_back(k.Name);
  return names;
}

// Falls back to the type string itself when no known kind has that type, so the picker still shows
// something for an unknown type.
std::u16string KindName(const std::u16string& type) {
  for (const auto& k : ModuleKinds())
    if (k.Type == type) return k.Name;
  return type;
}

}  // namespace

// Builds the one-line label of a random-value row: the name and the three texts joined by "|",
// with the escape token in each text turned back into "|". The name is used as it is.
std::u16string RandValueText(const RandValueEntry& e) {
  auto bar = [](const std::u16string& s) { return ReplaceAll(s, u"#竖线转义符#", u"|"); };
  return Format(u"%s|%s|%s|%s", e.Name, bar(e.Url), bar(e.CodeBegin), bar(e.CodeEnd));
}

FormTable<ModuleDraft> WebModuleForm() {
  FormField<ModuleDraft> ubb;
  ubb.element = u"isUBB";
  ubb.kind = FormKind::Box;
  // The page sees only 0 or 1, whatever nonzero value the module holds.
  ubb.get = [](ModuleDraft& d) {
    FormValue v;
    v.number = d.module.IsUBB != 0 ? 1 : 0;
    return v;
  };
  ubb.set = [](ModuleDraft& d, const FormValue& v) {
    // Writes only when on/off differs, so a stored nonzero value other than 1 survives a read of
    // an unchanged box.
    if ((d.module.IsUBB != 0) != (v.number != 0)) d.module.IsUBB = v.number ? 1 : 0;
  };
  FormField<ModuleDraft> rand;
  rand.element = u"randlist";
  rand.kind = FormKind::Pairs;
  rand.get = [](ModuleDraft& d) {
    FormValue v;
    for (size_t i = 0; i < d.module.RandValue.size(); ++i)
      v.options.emplace_back(RandValueText(d.module.RandValue[i]), Format(u"%d", static_cast<int>(i)));
    v.number = d.rand;
    return v;
  };
  // The entries are the program's; the page only says which one is chosen.
  rand.set = [](ModuleDraft& d, const FormValue& v) {
    // An index outside the rows, such as -1 from an empty selection, means no row is chosen.
    d.rand = v.number >= 0 && v.number < static_cast<int>(d.module.RandValue.size()) ? v.number : -1;
  };
  return {
      ModuleText(u"modulename", &PublishModule::Name),
      ubb,
      ModuleText(u"moduleversion", &PublishModule::CmsVersion),
      ModuleText(u"loginurl", &PublishModule::LoginUrl),
      ModuleText(u"logincodeurl", &PublishModule::LoginCodeUrl),
      ModuleText(u"loginpost", &PublishModule::LoginPost),
      ModuleList(u"loginerror", &PublishModule::LoginErrorStr, u"\r\n"),
      ModuleList(u"loginok", &PublishModule::LoginOkStr, u"\r\n"),
      ModuleText(u"listurl", &PublishModule::ListUrl),
      ModuleText(u"refererlisturl", &PublishModule::RefererListUrl),
      ModuleText(u"listcodestart", &PublishModule::ListCodeStart),
      ModuleText(u"listcodeend", &PublishModule::ListCodeEnd),
      ModuleText(u"listrex", &PublishModule::ListRex),
      ModuleText(u"articleurl", &PublishModule::ArticleUrl),
      ModuleText(u"referercontenturl", &PublishModule::refererContentUrl),
      ModuleText(u"articlepost", &PublishModule::ArticlePost),
      ModuleList(u"articleerror", &PublishModule::ArticleErrorStr, u"\r\n"),
      ModuleList(u"articleok", &PublishModule::ArticleOkStr, u"|"),
      ModuleList(u"randuser", &PublishModule::RandUser, u"\r\n"),
      rand,
      ModuleText(u"help", &PublishModule::Help),
  };
}

FormTable<ModuleDraft> DbModuleForm() {
  FormField<ModuleDraft> kind;
  kind.element = u"moduletype";
  kind.kind = FormKind::Pick;
  kind.get = [](ModuleDraft& d) {
    FormValue v;
    v.text = KindName(d.module.Type);
    for (const auto& n : DbKindNames()) v.options.emplace_back(n, n);
    return v;
  };
  // A name that maps to no type leaves the module's type as it was.
  kind.set = [](ModuleDraft& d, const FormValue& v) {
    const std::u16string type = ModuleTypeByName(v.text);
    if (!type.empty()) d.module.Type = type;
  };
  return {
      ModuleText(u"modulename", &PublishModule::Name),
      kind,
      ModuleList(u"sql", &PublishModule::SqlValue, u"\r\n"),
      ModuleText(u"help", &PublishModule::Help),
  };
}

// Passes each field of the module through its page form, so the result holds only what the page
// would show and send back: for example, empty list items are dropped and the UBB flag is 0 or 1.
// Comparing two such results tells whether the page differs from the file. The draft's chosen row
// stays -1 because the source draft's is -1.
PublishModule ModuleAsShown(const PublishModule& module, bool web) {
  ModuleDraft d{module, -1};
  ModuleDraft out{module, -1};
  for (const auto& f : web ? WebModuleForm() : DbModuleForm()) f.set(out, f.get(d));
  return out.module;
}

// Tries base1, base2, … and returns the first that is not in the list: with {"A1","A2"} and base
// "A" it gives "A3". The base alone is never returned.
std::u16string FirstFreeName(const std::vector<std::u16string>& names, const std::u16string& base) {
  for (int n = 1;; ++n) {
    const std::u16string name = base + Format(u"%d", n);
    if (std::find(names.begin(), names.end(), name) == names.end()) return name;
  }
}

bool HoldsScheme(const std::u16string& text) {
  if (text.rfind(u"//", 0) == 0) return true;
  const size_t at = text.find(u"://");
  if (at == std::u16string::npos || at == 0) return false;
  // Only a scheme's letters before it: "a.php?u=http://x" is a path with a parameter.
  for (size_t i = 0; i < at; ++i) {
    const char16_t c = text[i];
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                    (i > 0 && ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.'));
    if (!ok) return false;
  }
  return true;
}

// Returns the message for the first problem found, or an empty string. The duplicate and bad-name
// checks run only when the name differs from the one in the list, so keeping a module's own name
// never counts as a duplicate.
std::u16string ModuleProblem(bool web, const PublishModule& m, const std::u16string& listName) {
  if (m.Name.empty()) return web ? u"网站代码/模块名称禁止为空" : u"数据库模块名称禁止为空";
  const std::u16string folder = web ? kModuleFolderPost : kModuleFolderDb;
  if (m.Name != listName) {
    const auto names = ListModules(folder);
    if (std::find(names.begin(), names.end(), m.Name) != names.end())
      return u"已经存在相同名称的模块，请修改模块名称！";
    // A name the file system cannot hold as one file of the folder.
    if (m.Name == u"." || m.Name == u".." || m.Name.find_first_of(u"/\\") != std::u16string::npos)
      return u"模块名称不能包含 / 或 \\";
  }
  // Web modules hold only the part after the site address, so any address that starts with a
  // scheme is refused.
  if (web)
    for (const auto* address : {&m.LoginUrl, &m.LoginCodeUrl, &m.ListUrl, &m.RefererListUrl, &m.ArticleUrl,
                                &m.refererContentUrl})
      if (HoldsScheme(*address)) return u"所有地址只填写网站地址后的后缀,不得以http://开头";
  return {};
}

std::u16string SitePath(const std::u16string& address) {
  const size_t scheme = address.find(u"://");
  if (scheme == std::u16string::npos) return address;
  const size_t path = address.find(u'/', scheme + 3);
  if (path == std::u16string::npos) return u"";
  return address.substr(path + 1);
}

// ---------------------------------------------------------------- the manager page

CModuleManagerView::CModuleManagerView(CPageHost& host, CMainFrame& frame, bool web, std::u16string preselect)
    : CRizedeHtmlCtrl(host), frame_(frame), web_(web), preselect_(std::move(preselect)) {
  // The message box and the random-value editor are replaceable members; the code treats a return
  // of 1 from ask as the user confirming.
  ask = [this](const std::u16string& text, bool okCancel) { return frame_.MessageBox(text, u"提示", okCancel); };
  editRandValue = [this](RandValueEntry& entry) { return RandValueDialog(Host(), frame_, entry); };
}

const std::u16string& CModuleManagerView::Folder() const {
  // Function-local statics, so the returned reference outlives the call.
  static const std::u16string post = kModuleFolderPost, db = kModuleFolderDb;
  return web_ ? post : db;
}

FormTable<ModuleDraft> CModuleManagerView::Form() const {
  FormTable<ModuleDraft> t = web_ ? WebModuleForm() : DbModuleForm();
  return t;
}

void CModuleManagerView::OnInitialUpdate() { NavigatePage(web_ ? u"WebModule.html" : u"DBModule.html"); }

// Reads the folder again each time the page loads. A preselected name that is not in the folder
// leaves no module chosen, and with no preselection the first module is chosen.
void CModuleManagerView::OnDocumentComplete(const std::u16string&) {
  names_ = ListModules(Folder());
  current_ = -1;
  if (!preselect_.empty()) {
    auto it = std::find(names_.begin(), names_.end(), preselect_);
    if (it != names_.end()) current_ = static_cast<int>(it - names_.begin());
  } else if (!names_.empty()) {
    current_ = 0;
  }
  LoadCurrent();
  // Tells the page whether the HTTP tool rows can be used, which is only when the tool hook is
  // set.
  if (web_) Invoke(u"ShowToolRows", Json::array({httpTool ? 1 : 0}));
}

void CModuleManagerView::LoadCurrent() {
  // The draft starts blank with the folder's default type, so when no module is chosen or the file
  // can't be read, the page shows an empty module.
  storedLoaded_ = false;
  draft_ = {};
  draft_.module.Type = web_ ? u"POST" : u"MySql";
  if (current_ >= 0 && current_ < static_cast<int>(names_.size())) {
    if (PublishModulePtr m = LoadModule(Folder(), names_[static_cast<size_t>(current_)])) {
      stored_ = *m;
      storedLoaded_ = true;
      draft_.module = *m;
    } else {
      // A module that cannot be read shows its name, and counts as changed until written.
      draft_.module.Name = names_[static_cast<size_t>(current_)];
    }
  }
  ShowPage();
}

void CModuleManagerView::ShowList() {
  OptionList options;
  for (const auto& n : names_) options.emplace_back(n, n);
  SetSelectOptions(u"modulelist", options, current_);
}

void CModuleManagerView::ShowPage() {
  ShowList();
  rz::LoadForm(*this, u"module", Form(), draft_);
}

// On failure the bad fields are marked and the message is shown; the draft may already hold some
// of the page's values.
bool CModuleManagerView::ReadPage() {
  FormReadError error;
  if (!rz::ReadForm(*this, Form(), draft_, error)) {
    ShowFieldErrors({error.fields.begin(), error.fields.end()});
    ask(error.message, false);
    return false;
  }
  return true;
}

bool CModuleManagerView::HasChanges() {
  // With no module chosen there is nothing to lose.
  if (current_ < 0 || current_ >= static_cast<int>(names_.size())) return false;
  if (!ReadPage()) return true;  // what the page holds is not known: it is not dropped silently
  if (!storedLoaded_) return true;
  // Both sides go through ModuleAsShown, so differences the page cannot show do not count as
  // changes.
  return ModuleAsShown(draft_.module, web_) != ModuleAsShown(stored_, web_);
}

bool CModuleManagerView::Write() {
  // The name in the list is the file being replaced; it is empty when no module is chosen, and
  // then the write is a plain new module.
  const std::u16string listName =
      current_ >= 0 && current_ < static_cast<int>(names_.size()) ? names_[static_cast<size_t>(current_)] : u"";
  const std::u16string problem = ModuleProblem(web_, draft_.module, listName);
  if (!problem.empty()) {
    ask(problem, false);
    return false;
  }
  if (web_) draft_.module.Type = u"POST";
  if (!SaveRenamedModule(Folder(), listName, draft_.module)) {
    ask(Format(u"模块“%s”保存失败，请检查模块目录是否可写！原来的模块文件没有改动。", draft_.module.Name), false);
    return false;
  }
  // Keeps the list and the stored copy in step with the file after a rename, so the next
  // HasChanges compares against what was written.
  if (current_ >= 0 && current_ < static_cast<int>(names_.size())) names_[static_cast<size_t>(current_)] = draft_.module.Name;
  stored_ = draft_.module;
  storedLoaded_ = true;
  ShowList();
  Invoke(u"ShowSaveTip");
  return true;
}

bool CModuleManagerView::Save() {
  if (!ReadPage()) return false;
  // A page read with no module chosen has nothing to save.
  if (current_ < 0) return false;
  // Nothing to write when the page holds what the file holds.
  if (storedLoaded_ && ModuleAsShown(draft_.module, web_) == ModuleAsShown(stored_, web_) &&
      draft_.module.Name == names_[static_cast<size_t>(current_)]) {
    // Even with nothing to write, the module still has to pass the checks before the save tip is
    // shown.
    const std::u16string problem = ModuleProblem(web_, draft_.module, names_[static_cast<size_t>(current_)]);
    if (!problem.empty()) {
      ask(problem, false);
      return false;
    }
    Invoke(u"ShowSaveTip");
    return true;
  }
  return Write();
}

// Asks about unsaved changes of the current module; false when the action must stop (a
// refused or failed write).
bool CModuleManagerView::AskBeforeLeaving(const std::u16string& question) {
  // Any answer other than 1 goes on without saving and drops the edits; the action is stopped only
  // when a confirmed write fails.
  if (!HasChanges()) return true;
  if (ask(question, true) != 1) return true;
  return Write();
}

void CModuleManagerView::SwitchModule(int index) {
  // Selecting the current module again, or an index outside the list, does nothing.
  if (index == current_ || index < 0 || index >= static_cast<int>(names_.size())) return;
  if (!AskBeforeLeaving(kLeaveQuestion)) {
    ShowList();  // the selection goes back to the module being left
    return;
  }
  current_ = index;
  LoadCurrent();
}

// Writes the new, empty module to its file at once under a free name, so it appears in the list
// only after that write succeeds.
void CModuleManagerView::AddModule() {
  if (!AskBeforeLeaving(kLeaveQuestion)) return;
  ModuleDraft fresh;
  fresh.module.Type = web_ ? u"POST" : u"MySql";
  fresh.module.Name = FirstFreeName(names_, u"新建");
  if (!SaveModule(Folder(), fresh.module)) {
    ask(Format(u"模块“%s”保存失败，请检查模块目录是否可写！", fresh.module.Name), false);
    // After a failed write the current module is shown again from its file.
    LoadCurrent();
    return;
  }
  names_.push_back(fresh.module.Name);
  current_ = static_cast<int>(names_.size()) - 1;
  draft_ = fresh;
  stored_ = fresh.module;
  storedLoaded_ = true;
  ShowPage();
  Invoke(u"ShowSaveTip");
}

void CModuleManagerView::SaveAsModule() {
  if (current_ < 0) return;
  if (!AskBeforeLeaving(kLeaveQuestion)) return;
  // Reads the page again so the copy holds what the page shows now.
  if (!ReadPage()) return;
  ModuleDraft copy = draft_;
  if (web_) copy.module.Type = u"POST";
  // The copy's name is the current name with the first free number added, for example "Blog"
  // becomes "Blog1".
  copy.module.Name = FirstFreeName(names_, draft_.module.Name);
  if (!SaveModule(Folder(), copy.module)) {
    ask(Format(u"模块“%s”保存失败，请检查模块目录是否可写！", copy.module.Name), false);
    return;
  }
  names_.push_back(copy.module.Name);
  current_ = static_cast<int>(names_.size()) - 1;
  draft_ = copy;
  draft_.rand = -1;
  stored_ = copy.module;
  storedLoaded_ = true;
  ShowPage();
  Invoke(u"ShowSaveTip");
}

void CModuleManagerView::DeleteModule() {
  // The folder must keep at least one module, so with one or none the delete is refused before any
  // question.
  if (names_.size() < 2) {
    ask(u"至少得保留一个模块！", false);
    return;
  }
  if (current_ < 0 || ask(u"您是否要删除模块？", true) != 1) return;
  const std::u16string name = names_[static_cast<size_t>(current_)];
  if (!RemoveModule(Folder(), name)) {
    ask(Format(u"模块“%s”删除失败，请检查模块目录是否可写！", name), false);
    return;
  }
  names_.erase(names_.begin() + current_);
  // Moves to the module before the deleted one, or to the first when the first was deleted.
  current_ = std::max(0, current_ - 1);
  LoadCurrent();
}

void CModuleManagerView::ResetModule() {
  if (ask(u"您确定要重置当前模块吗?", true) != 1) return;
  // Reloads the module from its file, dropping the page's edits.
  LoadCurrent();
}

// The same as AskBeforeLeaving, with a question that speaks of leaving without saving.
bool CModuleManagerView::Close() {
  if (!HasChanges()) return true;
  if (ask(u"您已经更改当前模块数据，是否保存模块？\r\n\r\n点确定保存当前模块,取消则不保存退出", true) != 1) return true;
  return Write();
}

// Mode 0 adds a row, mode 1 edits the chosen row, and any other mode deletes the chosen row. The
// changes stay in the draft until the module is saved.
void CModuleManagerView::EditRand(int mode) {
  if (!ReadPage()) return;
  auto& entries = draft_.module.RandValue;
  if (mode == 0) {
    RandValueEntry entry;
    if (!editRandValue(entry)) return;
    // The name is the tag replaced in the article body: the first number not taken (a count
    // would give a name twice after a delete).
    std::vector<std::u16string> taken;
    // For example, with the tags numbered 1 and 3 taken, the new row gets number 2.
    for (const auto& e : entries) taken.push_back(e.Name);
    for (int n = 1;; ++n) {
      entry.Name = Format(u"[登录随机值%d]", n);
      if (std::find(taken.begin(), taken.end(), entry.Name) == taken.end()) break;
    }
    entries.push_back(entry);
    draft_.rand = static_cast<int>(entries.size()) - 1;
  } else {
    // Editing and deleting need a chosen row; otherwise nothing happens.
    if (draft_.rand < 0 || draft_.rand >= static_cast<int>(entries.size())) return;
    if (mode == 1) {
      RandValueEntry copy = entries[static_cast<size_t>(draft_.rand)];
      if (!editRandValue(copy)) return;
      // Only the three texts are copied back, so the row keeps its name and with it the tag used
      // in article bodies.
      auto& e = entries[static_cast<size_t>(draft_.rand)];
      e.Url = copy.Url;
      e.CodeBegin = copy.CodeBegin;
      e.CodeEnd = copy.CodeEnd;
    } else {
      entries.erase(entries.begin() + draft_.rand);
      draft_.rand = -1;
    }
  }
  // Only the form is loaded again; the module list is left as it is.
  rz::LoadForm(*this, u"module", Form(), draft_);
}

void CModuleManagerView::TakeFromTool(bool login) {
  if (!httpTool || !ReadPage()) return;
  HttpCapture capture;
  // Closing the tool without taking anything leaves the fields as they were.
  if (!httpTool(0, u"", capture)) return;
  // The page is read again after the tool closes, so edits made meanwhile are in the draft before
  // two of its fields are overwritten.
  if (!ReadPage()) return;
  const std::u16string path = SitePath(capture.PostUrl);
  // Login data is filled in without a question; article data is shown first and filled in only on
  // confirmation.
  if (login) {
    draft_.module.LoginUrl = path;
    draft_.module.LoginPost = capture.PostData;
  } else {
    std::u16string text = u"您获取的数据为以下：\r\n\r\n";
    if (!capture.PostUrl.empty()) text += Format(u"host: %s\r\n", capture.PostUrl);
    if (!capture.PostData.empty()) text += Format(u"post: %s\r\n", capture.PostData);
    text += u"\r\n是否要自动填写当前数据？";
    if (ask(text, true) != 1) return;
    draft_.module.ArticleUrl = path;
    draft_.module.ArticlePost = capture.PostData;
  }
  rz::LoadForm(*this, u"module", Form(), draft_);
}

std::vector<EventEntry> CModuleManagerView::EventTable() {
  // Wraps a plain action in a click handler on the element with that id; the handler returns 1.
  auto click = [this](const char16_t* id, std::function<void()> f) {
    return EventEntry{kEventById, kEvClick, id, [f](const CElement&) {
                        f();
                        return 1;
                      }};
  };
  std::vector<EventEntry> map = {
      {kEventSink, kEvChange, u"modulelist", [this](const CElement&) {
         OptionList options;
         // The changed list's selected index picks the module to switch to.
         SwitchModule(GetSelectOptions(u"modulelist", options));
         return 1;
       }},
      click(u"AddModule", [this] { AddModule(); }),
      click(u"SaveAsModule", [this] { SaveAsModule(); }),
      click(u"DelModule", [this] { DeleteModule(); }),
      click(u"Save", [this] { Save(); }),
      click(u"undo", [this] { ResetModule(); }),
      click(u"Cancel", [this] { OnCloseRequest(); }),
  };
  // The random-value and HTTP-tool buttons exist only on the web-module page.
  if (web_) {
    map.push_back(click(u"AddRandList", [this] { EditRand(0); }));
    map.push_back(click(u"ModifyRandList", [this] { EditRand(1); }));
    map.push_back({kEventById, kEvDblClick, u"randlist", [this](const CElement&) {
                     EditRand(1);
                     return 1;
                   }});
    map.push_back(click(u"DelRandList", [this] { EditRand(2); }));
    map.push_back(click(u"autogetloginpost", [this] { TakeFromTool(true); }));
    map.push_back(click(u"autogetarticlepost", [this] { TakeFromTool(false); }));
  }
  return map;
}

void CModuleManagerView::OnCloseRequest() {
  // The dialog ends only when the unsaved edits are dropped or written.
  if (Close()) Host().EndDialog(PageId(), 1);
}

void ModuleManagerDialog(CPageHost& host, CMainFrame& frame, bool web, const std::u16string& preselect) {
  CModuleManagerView view(host, frame, web, preselect);
  // The tool hook captures the host and frame by reference; both outlive the view, which lives
  // only for this modal run.
  view.httpTool = [&host, &frame](int mode, const std::u16string& start, HttpCapture& capture) {
    return HttpToolDialog(host, frame, mode, start, capture);
  };
  host.RunModal(view, {{"title", web ? "Web发布模块管理器" : "数据库入库模块管理器"}, {"width", 980}, {"height", 700}});
}

// ---------------------------------------------------------------- the random-value dialog

namespace {

// The row's name is not on this form: the manager assigns it, and the dialog only shows it.
FormTable<RandValueEntry> RandValueForm() {
  auto text = [](const std::u16string& element, std::u16string RandValueEntry::*member) {
    FormField<RandValueEntry> f;
    f.element = element;
    f.kind = FormKind::Value;
    f.get = [member](RandValueEntry& e) {
      FormValue v;
      v.text = e.*member;
      return v;
    };
    f.set = [member](RandValueEntry& e, const FormValue& v) { e.*member = v.text; };
    return f;
  };
  return {text(u"url", &RandValueEntry::Url), text(u"codeBegin", &RandValueEntry::CodeBegin),
          text(u"codeEnd", &RandValueEntry::CodeEnd)};
}

class CRandValueView : public CRecordDialogView<RandValueEntry> {
 public:
  CRandValueView(CPageHost& host, CMainFrame& frame, RandValueEntry entry)
      : CRecordDialogView(host, frame, u"EditRandValue.html", RandValueForm(), std::move(entry)) {}

 protected:
  // Shows the row's name in the heading, after a no-break space.
  void Shown() override { SetText(u"name", Format(u"\u00a0编辑随机值 %s", value.Name)); }
};

}  // namespace

bool RandValueDialog(CPageHost& host, CMainFrame& frame, RandValueEntry& entry) {
  CRandValueView view(host, frame, entry);
  // Any result other than 1 leaves the caller's entry untouched.
  if (host.RunModal(view, {{"title", "编辑随机值"}, {"width", 520}, {"height", 240}}) != 1) return false;
  entry = view.value;
  return true;
}

}  // namespace rz
