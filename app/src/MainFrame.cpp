/*
 * Builds the main window and its tab strip on top of a page host. CMainFrame installs the host's
 * callbacks and first UI state, turns command ids into toggles, dialogs and outside pages, and
 * owns a CChidFrame for the tabs. CChidFrame keeps the tab entries in order, each owning its page;
 * it finds them by key and kind or by page, and keeps activePage_ in step with the host as tabs
 * open, activate and close. The first entry is the start page and is never removed. Dialogs are
 * pages run through the host's RunModal, which returns the code their buttons pass to EndDialog.
 */
#include "app/MainFrame.h"
#include "app/ModuleManager.h"
#include "app/ToolDialogs.h"
#include "tools/CaptureProxy.h"
#include "app/SynonymEditor.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <thread>

#include "foundation/DiagLog.h"
#include "app/Commands.h"
#include "foundation/Text.h"
#include "platform/Process.h"
#include "platform/Security.h"
#include "platform/Theme.h"

// Passed to posix_spawnp so the spawned opener inherits this process's environment.
extern char** environ;

namespace rz {

// The name the program goes by everywhere, and the version it was built as.
const char16_t* const kProductName = u"Rizede";
// The empty u"" literal joined to the RIZEDE_VERSION macro makes the version a char16_t string, so
// the macro must expand to a plain string literal.
const char16_t* const kProductVersion = u"" RIZEDE_VERSION;

using pcutil::Utf16ToUtf8;

// Each tab keeps kTabWidth while all tabs fit in the strip less the space kept free on the right;
// otherwise they share that space equally, rounded down and never below zero. For example, with
// kTabWidth 150, a strip 700 wide, 100 kept free and 5 tabs: 750 > 600, so each tab gets 600 / 5 =
// 120. A count of zero or less returns kTabWidth before any division.
int TabWidthFor(int stripClientWidth, int tabCount) {
  if (tabCount <= 0) return kTabWidth;
  int free = stripClientWidth - kTabStripFreeRight;
  if (kTabWidth * tabCount > free) return std::max(0, free) / tabCount;
  return kTabWidth;
}

namespace {

// The menu item MenuBar emits for an item id of 0.
Json Separator() { return {{"sep", true}}; }

// YesNoCancel is not set up here: the page's own YesNoCancel script is invoked to show the third
// button.
enum class DialogButtons { Ok, OkCancel, YesNoCancel };

// A modal dialog page with OK / Cancel (or Yes / No / Cancel) buttons: the message box and the
// About box. Its texts are set as text: a message may quote names and errors from outside.
class CDialogView : public CRizedeHtmlCtrl {
 public:
  // fill pairs an element id with the text that is put into it once the page has loaded.
  CDialogView(CPageHost& host, std::u16string file,
              std::vector<std::pair<std::u16string, std::u16string>> fill,
              DialogButtons buttons = DialogButtons::OkCancel)
      : CRizedeHtmlCtrl(host), file_(std::move(file)), fill_(std::move(fill)), buttons_(buttons) {}
  void OnInitialUpdate() override { NavigatePage(file_); }
  // Filled only after the load, when the ids exist; only the Ok kind hides the Cancel button.
  void OnDocumentComplete(const std::u16string&) override {
    for (const auto& [id, text] : fill_) SetText(id, text);
    if (buttons_ == DialogButtons::Ok) SetAttribute(u"btnCancel", u"hidden", u"hidden");
    if (buttons_ == DialogButtons::YesNoCancel) Invoke(u"YesNoCancel");
  }
  // Button codes: OK 1, Cancel 2, No 3. RunModal returns this code to the caller, and
  // AskYesNoCancel maps it.
  std::vector<EventEntry> EventTable() override {
    return {{kEventById, kEvClick, u"btnOk", [this](const CElement&) { return End(1); }},
            {kEventById, kEvClick, u"btnCancel", [this](const CElement&) { return End(2); }},
            {kEventById, kEvClick, u"btnNo", [this](const CElement&) { return End(3); }}};
  }

 private:
  // Ends this page's modal run through the host by its page id; returning 1 marks the click as
  // handled.
  int End(int code) {
    Host().EndDialog(PageId(), code);
    return 1;
  }
  std::u16string file_;
  std::vector<std::pair<std::u16string, std::u16string>> fill_;
  DialogButtons buttons_;
};

// The dialog around outside HTML: the document in a sandboxed frame, an OK button.
class COutsideView : public CRizedeHtmlCtrl {
 public:
  // The HTML is held until the frame page has loaded, then handed to ShowOutsideHtml for the
  // element with id "outside".
  COutsideView(CPageHost& host, std::u16string html) : CRizedeHtmlCtrl(host), html_(std::move(html)) {}
  void OnInitialUpdate() override { NavigatePage(u"Outside.html"); }
  void OnDocumentComplete(const std::u16string&) override { ShowOutsideHtml(u"outside", html_); }
  std::vector<EventEntry> EventTable() override {
    return {{kEventById, kEvClick, u"btnOk", [this](const CElement&) {
               Host().EndDialog(PageId(), 1);
               return 1;
             }}};
  }

 private:
  std::u16string html_;
};

// The tab strip pictures named in the theme file; a missing key or file leaves the picture
// out and the strip draws without it.
Json TabImages() {
  Json images = Json::object();
  // Each name is looked up as a theme key "tabbar_<name>" and checked as a file under the skin's
  // TabBar folder. Every key is always present in the result, empty when there is no picture. The
  // error_code overload makes a filesystem error count as a missing file instead of throwing.
  for (const char* name : {"background", "btnbackground", "close", "icon"}) {
    std::u16string file = ReadThemeValue(u"tabbar_" + pcutil::Utf8ToUtf16(name));
    std::error_code ec;
    if (!file.empty() && std::filesystem::is_regular_file(
                             pcutil::ToFsPath(SkinFolder() + u"TabBar/" + file), ec))
      images[name] = "/TabBar/" + Utf16ToUtf8(file);
    else
      images[name] = "";
  }
  return images;
}

}  // namespace

// Follows MenuBarLayout's order: id 0 becomes a separator, an id FindCommand does not know is
// dropped, and every other item carries its id and text.
Json MenuBar() {
  Json menus = Json::array();
  for (const auto& menu : MenuBarLayout()) {
    Json items = Json::array();
    for (int id : menu.items) {
      if (id == 0) items.push_back(Separator());
      else if (const CommandInfo* c = FindCommand(id)) items.push_back({{"id", id}, {"text", Utf16ToUtf8(c->text)}});
    }
    menus.push_back({{"text", Utf16ToUtf8(menu.text)}, {"items", items}});
  }
  return menus;
}

// Only commands whose toolText is not empty appear on the toolbar, in the order of Commands().
Json ToolbarItems() {
  Json items = Json::array();
  for (const auto& c : Commands())
    if (*c.toolText) items.push_back({{"id", c.id}, {"text", Utf16ToUtf8(c.toolText)}});
  return items;
}

// ---------------------------------------------------------------- CChidFrame

CChidFrame::CChidFrame(CPageHost& host) : host_(host) {}

CChidFrame::~CChidFrame() = default;

void CChidFrame::SetPageFactory(int kind, PageFactory factory) {
  // A kind outside factories_ is ignored without notice, so OpenPage later returns null for it.
  if (kind >= 0 && kind < static_cast<int>(factories_.size())) factories_[kind] = std::move(factory);
}

void CChidFrame::Create(std::unique_ptr<CRizedeHtmlCtrl> startPage) {
  // The start page gets an empty key, which FindPageByKey never matches, and it cannot be closed.
  TabEntry& start = AddPage(std::move(startPage), u"最新动态", u"", PageStart, false, false);
  ActivatePage(start);
}

TabEntry& CChidFrame::AddPage(std::unique_ptr<CRizedeHtmlCtrl> page, const std::u16string& title,
                              const std::u16string& key, int kind, bool closable, bool icon) {
  ++nextPageId_;
  TabEntry entry;
  entry.key = key;
  entry.kind = kind;
  entry.title = title;
  entry.closable = closable;
  entry.icon = icon;
  entry.page = std::move(page);
  CRizedeHtmlCtrl* raw = entry.page.get();
  // The entry takes ownership before host_.OpenPage runs the page's first update. The raw pointer
  // stays valid, but pages opened meanwhile may grow entries_ and move its elements, so a
  // reference to the entry taken earlier could dangle.
  entries_.push_back(std::move(entry));
  host_.OpenPage(*raw, {{"place", "tab"},
                               {"title", Utf16ToUtf8(title)},
                               {"key", Utf16ToUtf8(key)},
                               {"kind", kind},
                               {"closable", closable},
                               {"icon", icon}});
  // The page's first update may have opened more pages: look it up again.
  return *FindPageByWindow(raw);
}

TabEntry* CChidFrame::FindPageByKey(const std::u16string& key, int kind) {
  // With an empty key nothing matches, so pages opened without a key are never reused. Both kind
  // and key must agree, so the same key under two kinds gives two tabs.
  if (key.empty()) return nullptr;
  for (auto& entry : entries_)
    if (entry.kind == kind && entry.key == key) return &entry;
  return nullptr;
}

TabEntry* CChidFrame::FindPageByWindow(const CRizedeHtmlCtrl* page) {
  for (auto& entry : entries_)
    if (entry.page.get() == page) return &entry;
  return nullptr;
}

// Null when no entry's page has the id in activePage_, for instance before Create has run.
TabEntry* CChidFrame::Active() {
  for (auto& entry : entries_)
    if (entry.page && entry.page->PageId() == activePage_) return &entry;
  return nullptr;
}

void CChidFrame::ActivatePage(TabEntry& entry, bool byUser) {
  int pageId = entry.page->PageId();
  // Set before the host and the page are told, so a kMsgTabActivated handler that calls Active()
  // already sees this tab.
  activePage_ = pageId;
  host_.ActivateTab(pageId);
  shownPage_ = pageId;
  entry.page->OnWindowMessage(kMsgTabActivated, byUser ? 1 : 0);
}

void CChidFrame::RemoveEntry(size_t index) {
  // The page may be the one whose handler is running: it is destroyed once that returns.
  std::shared_ptr<CRizedeHtmlCtrl> page(std::move(entries_[index].page));
  entries_.erase(entries_.begin() + static_cast<long>(index));
  host_.ClosePage(page->PageId());
  host_.Loop().Post([page] {});
}

void CChidFrame::CloseCurrentPage() {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].page->PageId() != activePage_) continue;
    // Index 0 is the start page; otherwise the tab to the left is activated before the active tab
    // is removed.
    if (i == 0) return;  // the start page never closes
    ActivatePage(entries_[i - 1]);
    RemoveEntry(i);
    return;
  }
}

void CChidFrame::ClosePage(const CRizedeHtmlCtrl* page) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].page.get() != page) continue;
    // Closing the active page goes through CloseCurrentPage so that another tab becomes active;
    // any other page is removed without changing the activation.
    if (page->PageId() == activePage_) return CloseCurrentPage();
    if (i == 0) return;
    RemoveEntry(i);
    return;
  }
}

void CChidFrame::SetPageTitle(const CRizedeHtmlCtrl* page, const std::u16string& title) {
  // Pages that are not tabs, such as dialogs, are ignored.
  if (TabEntry* entry = FindPageByWindow(page)) {
    entry->title = title;
    host_.UpdatePage(page->PageId(), {{"title", Utf16ToUtf8(title)}});
  }
}

CRizedeHtmlCtrl* CChidFrame::OpenPage(const std::u16string& key, int kind,
                                      const std::u16string& title, bool closable, bool icon) {
  // A tab already open with this key and kind is activated and returned, so no second one is made.
  if (TabEntry* found = FindPageByKey(key, kind)) {
    ActivatePage(*found);
    return found->page.get();
  }
  // Returns null for an unknown kind, a kind with no factory, or a factory that makes no page.
  if (kind < 0 || kind >= static_cast<int>(factories_.size()) || !factories_[kind]) return nullptr;
  std::unique_ptr<CRizedeHtmlCtrl> page = factories_[kind](host_, key);
  if (!page) return nullptr;
  CRizedeHtmlCtrl* raw = page.get();
  AddPage(std::move(page), title, key, kind, closable, icon);
  // The entry is looked up again because AddPage's returned reference may already be stale.
  if (TabEntry* entry = FindPageByWindow(raw)) ActivatePage(*entry);
  return raw;
}

CRizedeHtmlCtrl* CChidFrame::OpenOptionsPage() {
  // The fixed key means at most one options tab.
  return OpenPage(u"1000", PageOptions, u"选项", true, false);
}

CRizedeHtmlCtrl* CChidFrame::OpenDataManagerPage(const std::u16string& jobId,
                                                 const std::u16string& jobName) {
  // Keyed by job id, so each job has at most one data manager tab.
  return OpenPage(jobId, PageDataManager, pcutil::Format(u"编辑数据库---%s", jobName), true, false);
}

void CChidFrame::OnTab(int pageId, const std::string& action) {
  TabEntry* entry = nullptr;
  for (auto& e : entries_)
    if (e.page && e.page->PageId() == pageId) entry = &e;
  if (!entry) return;
  // Any action other than click, close or dblclick is ignored, and an id with no tab does nothing.
  if (action == "click") {
    ActivatePage(*entry, true);  // 1025 to the strip
  } else if (action == "close" || action == "dblclick") {
    // A close request; the page decides. The double click's first click has already
    // activated the tab.
    entry->page->OnWindowMessage(kMsgCloseRequest, 0);
  }
}

void CStartPageView::OnInitialUpdate() {
  // An empty url_ shows the page shipped with the program. Create passes a web address only after
  // checking it.
  if (url_.empty()) NavigatePage(u"StartPage.html");
  else Navigate(pcutil::Utf8ToUtf16(url_));
}

// ---------------------------------------------------------------- CMainFrame

CMainFrame::CMainFrame(CPageHost& host, ShellOptions options)
    : host_(host), options_(std::move(options)), child_(host) {}

CMainFrame::~CMainFrame() = default;

void CMainFrame::Create() {
  std::string caption = Utf16ToUtf8(pcutil::Format(u"%s V%s", kProductName, kProductVersion));
  // The hello data is built on each call, so the tab pictures are read from the theme again every
  // time.
  host_.hello = [caption] {
    return Json{{"caption", caption},
                {"product", Utf16ToUtf8(kProductName)},
                {"version", Utf16ToUtf8(kProductVersion)},
                {"tabImages", TabImages()}};
  };
  host_.onCommand = [this](int command) { OnCommand(command); };
  // F8 saves the job editor in the active tab (the hot key with id 1000).
  host_.onKey = [this](int code, bool ctrl) {
    // Acts only on key code 119 without Ctrl, and only when the active tab is a job editor.
    if (code != 119 || ctrl) return;
    if (TabEntry* entry = child_.Active(); entry && entry->kind == PageJobEditor)
      entry->page->OnWindowMessage(kMsgHotKey, kHotKeySave);
  };
  host_.onTab = [this](int pageId, const std::string& action) { child_.OnTab(pageId, action); };
  host_.SetUi({{"menus", MenuBar()},
               {"toolbarItems", ToolbarItems()},
               {"left", leftVisible_},
               {"leftWidth", 300},
               {"toolbar", toolbarVisible_},
               {"statusbar", statusVisible_},
               {"status", "就绪"}});
  // Only a web address is framed; anything else (a javascript: address would run in the UI's
  // own origin) shows the page shipped with the program.
  std::string start;
  // start stays empty when no address is set or the one set is refused, which makes the start page
  // show its shipped page.
  if (!options_.startPageUrl.empty()) {
    if (IsWebAddress(options_.startPageUrl)) start = options_.startPageUrl + "/dongtai.html";
    else pcutil::WriteDiagnosticLog(u"StartPageUrl is not an http: or https: address; the shipped start page is shown");
  }
  child_.Create(std::make_unique<CStartPageView>(host_, start));
  UpdateCommandUi();
}

void CMainFrame::SetLeftView(std::unique_ptr<CRizedeHtmlCtrl> view) {
  left_ = std::move(view);
  if (left_) host_.OpenPage(*left_, {{"place", "left"}});
}

void CMainFrame::SetStatusText(const std::u16string& text) {
  host_.SetUi({{"status", Utf16ToUtf8(text)}});
}

void CMainFrame::UpdateCommandUi() {
  Json commands = Json::object();
  for (const auto& c : Commands()) {
    bool enabled = true;
    // A command that is not a tree command is always enabled. A tree command is enabled when its
    // enabled check is unset, or when leftCommandEnabled accepts its id.
    if (c.tree) enabled = !c.enabled || (leftCommandEnabled && leftCommandEnabled(c.id));
    commands[std::to_string(c.id)] = {{"enabled", enabled}, {"checked", false}};
  }
  commands["32783"]["checked"] = leftVisible_;
  commands["32784"]["checked"] = toolbarVisible_;
  commands["59393"]["checked"] = statusVisible_;
  commands["32806"]["checked"] = shutdownAfterTasks_;
  // Sent only when something differs from the last table sent, so calling this after every command
  // costs no bridge message.
  if (commands != lastCommands_) {
    lastCommands_ = commands;
    host_.SetUi({{"commands", commands}});
  }
}

void CMainFrame::SetShutdownAfterTasks(bool armed) {
  shutdownAfterTasks_ = armed;
  // An empty banner text clears the banner.
  host_.SetUi({{"banner", armed ? "已开启：所有任务完成后自动关机（工具 → 完成任务后关机 可取消）" : ""}});
}

void CMainFrame::OnCommand(int command) {
  const std::string& site = options_.siteUrl;
  switch (command) {
    // The confirmation appears only when at least one job is running; anything but OK (code 1)
    // keeps the program open.
    case 57665:
      if (const int running = runningJobCount ? runningJobCount() : 0; running > 0 &&
          MessageBox(pcutil::Format(u"还有%d个任务正在运行，退出程序将停止它们。确定要退出吗？", running),
                     u"提示", true) != 1)
        return;
      if (onExit) onExit();
      return;
    case 32783:
      leftVisible_ = !leftVisible_;
      host_.SetUi({{"left", leftVisible_}});
      break;
    case 32784:
      toolbarVisible_ = !toolbarVisible_;
      host_.SetUi({{"toolbar", toolbarVisible_}});
      break;
    case 59393:
      statusVisible_ = !statusVisible_;
      host_.SetUi({{"statusbar", statusVisible_}});
      break;
    case 32806:
      // Arming a real power-off asks once.
      if (!shutdownAfterTasks_ &&
          MessageBox(u"开启后，所有任务完成时电脑将在30秒后自动关机。确定要开启吗？", u"提示", true) != 1)
        break;
      SetShutdownAfterTasks(!shutdownAfterTasks_);
      break;
    case 32788:
      child_.OpenOptionsPage();
      break;
    // Help is the page shipped with the program; the web site's pages only when it is set.
    case 32773: OpenHelp(""); break;
    // Without a site address these three commands open the help page's "site" section.
    case 32800: site.empty() ? OpenHelp("site") : OpenOutside(site + "/splitword/", false); break;
    case 32779: site.empty() ? OpenHelp("site") : OpenOutside(site + "/", false); break;
    case 32778: site.empty() ? OpenHelp("site") : OpenOutside(site + "/bbs/", false); break;
    case 32802: {
      CSynonymEditor editor(host_);
      host_.RunModal(editor, {{"title", "编辑同义词库"}, {"width", 640}, {"height", 500}});
      break;
    }
    case 32795: {
      HttpCapture capture;
      HttpToolDialog(host_, *this, 0, u"", capture);  // for a look only: nothing is taken over
      break;
    }
    case 32799:
      LinkExtractorDialog(host_, *this);
      break;
    case 32796:
    case 32803:
      ModuleManagerDialog(host_, *this, command == 32796, u"");
      break;
    case 32777:
      // An installed onUpdate hook replaces the built-in updater.
      if (onUpdate) onUpdate();
      else StartUpdater();
      break;
    case 57664:
      ShowAbout();
      break;
    default:
      // Only tree commands reach leftCommand, under the same enabled rule as UpdateCommandUi, so a
      // shell that sends a disabled id runs nothing.
      if (const CommandInfo* c = FindCommand(command); c && c->tree && leftCommand) {
        // Disabled commands are not run, whatever the shell sent.
        if (!c->enabled || (leftCommandEnabled && leftCommandEnabled(command))) leftCommand(command);
      }
      break;
  }
  // Every case except the exit command, which returns early, refreshes the command states
  // afterwards.
  UpdateCommandUi();
}

void CMainFrame::OpenHelp(const std::string& section) {
  const std::string path = "/Html/Help.html" + (section.empty() ? std::string() : "#" + section);
  // Tried in order: the shellOpen hook, then the host's own page, and with neither the help file's
  // path is printed to stderr.
  if (options_.shellOpen) return options_.shellOpen(path, false);
  if (host_.HasShell()) return host_.OpenProgramPage(path);
  std::cerr << "help: " << Utf16ToUtf8(pcutil::ProgramPath(u"skin/Default/Html/Help.html")) << "\n";
}

void CMainFrame::OpenOutside(const std::string& target, bool isFolder) {
  // Folders skip the web address check; any other target that is not http: or https: is logged and
  // not opened.
  if (!isFolder && !IsWebAddress(target)) {
    pcutil::WriteDiagnosticLog(u"not opened, not an http: or https: address: " + pcutil::Utf8ToUtf16(target));
    return;
  }
  if (options_.shellOpen) return options_.shellOpen(target, isFolder);
  if (!isFolder && host_.HasShell()) return host_.OpenInBrowser(target);
  // With no host browser, xdg-open is tried only under a display. waitpid blocks this thread until
  // xdg-open exits.
  const char* display = std::getenv("DISPLAY");
  if (display && *display) {
    pid_t pid = 0;
    const char* argv[] = {"xdg-open", target.c_str(), nullptr};
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
      // Reap it on a detached thread-free path: xdg-open returns quickly.
      int status = 0;
      waitpid(pid, &status, 0);
      return;
    }
  }
  std::cerr << "open: " << target << "\n";
}

void CMainFrame::StartUpdater() {
  std::string updater = Utf16ToUtf8(pcutil::ProgramPath(u"Update"));
  std::error_code ec;
  if (!std::filesystem::exists(updater, ec)) {
    MessageBox(u"找不到升级程序 Update，无法在线升级。");
    return;
  }
  // Update stops this process before it installs: it runs in a session of its own and
  // serves its own page, whose address it prints first.
  std::string argument = "-" + options_.manifestUrl + "-Rizede-1";
  int output = -1;
  std::string error;
  const pid_t pid = StartDetached(updater, {argument}, Utf16ToUtf8(pcutil::ProgramPath()), &output, error);
  if (pid < 0) {
    pcutil::WriteDiagnosticLog(u"update: " + pcutil::Utf8ToUtf16(error));
    MessageBox(u"升级程序 Update 无法启动。");
    return;
  }
  CUiLoop& loop = host_.Loop();
  std::weak_ptr<int> alive = alive_;
  // The thread waits up to 30 seconds for a line starting with "open: " on the updater's output.
  // alive is a weak pointer that expires with the frame: it is checked before posting and again
  // inside the task, so the task never touches a destroyed frame. The process is reaped after
  // that, whatever the result.
  std::thread([this, &loop, alive, pid, output] {
    const std::string address = WaitForLine(output, "open: ", std::chrono::seconds(30));
    close(output);
    // The frame goes before its loop: while it lives, the loop does too.
    if (!address.empty() && alive.lock()) {
      loop.Post([this, alive, address] {
        if (!alive.lock()) return;
        // The address holds Update's token: it goes to the browser over the bridge, never
        // onto a command line; without a browser attached it is only printed.
        if (options_.shellOpen) options_.shellOpen(address, false);
        else if (host_.HasShell()) host_.OpenInBrowser(address);
        else std::cout << "open: " << address << std::endl;
      });
    }
    waitpid(pid, nullptr, 0);
  }).detach();
}

// Returns RunModal's code: 1 for OK and 2 for Cancel.
int CMainFrame::MessageBox(const std::u16string& text, const std::u16string& caption, bool okCancel) {
  CDialogView box(host_, u"MessageBox.html", {{u"msgText", text}, {u"msgCaption", caption}},
                  okCancel ? DialogButtons::OkCancel : DialogButtons::Ok);
  return host_.RunModal(box, {{"title", Utf16ToUtf8(caption)},
                              {"width", 360},
                              {"height", 170},
                              {"buttons", okCancel ? "okcancel" : "ok"}});
}

int CMainFrame::AskYesNoCancel(const std::u16string& text, const std::u16string& caption) {
  CDialogView box(host_, u"MessageBox.html", {{u"msgText", text}, {u"msgCaption", caption}},
                  DialogButtons::YesNoCancel);
  const int code = host_.RunModal(box, {{"title", Utf16ToUtf8(caption)}, {"width", 360}, {"height", 170},
                                        {"buttons", "yesnocancel"}});
  // Yes (1) stays 1, No (3) becomes 2, and Cancel or any other ending becomes 0.
  return code == 1 ? 1 : code == 3 ? 2 : 0;
}

void CMainFrame::ShowOutsideHtml(const std::u16string& caption, const std::u16string& html) {
  COutsideView view(host_, html);
  host_.RunModal(view, {{"title", Utf16ToUtf8(caption)}, {"width", 640}, {"height", 460}});
}

CCaptureProxy& CMainFrame::CaptureProxy() {
  // Made on first use and kept for the frame's lifetime.
  if (!captureProxy_) captureProxy_ = std::make_unique<CCaptureProxy>();
  return *captureProxy_;
}

void CMainFrame::ShowAbout() {
  std::u16string title = pcutil::Format(u"关于 %s", kProductName);
  CDialogView about(host_, u"About.html",
                    {{u"product", kProductName}, {u"version", pcutil::Format(u"V%s", kProductVersion)}});
  host_.RunModal(about, {{"title", Utf16ToUtf8(title)}, {"width", 380}, {"height", 200}});
}

}  // namespace rz
