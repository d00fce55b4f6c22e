// Hosts the UI server with the real shell and a test page whose C++ handlers exercise the
// page bridge. Driven by the browser test over stdin/stdout: one JSON array per line in,
// one "OK <json>" or "ERR <text>" line out.
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/MainFrame.h"
#include "foundation/Text.h"
#include "platform/Form.h"
#include "platform/HtmlCtrl.h"
#include "platform/PageHost.h"
#include "platform/UiLoop.h"
#include "platform/UiServer.h"

#include "HostProtocol.h"

namespace fs = std::filesystem;
using pcutil::U16;
using pcutil::Utf16ToUtf8;
using rz::Json;

namespace {

// Filled by the page's handlers on the UI thread and drained by the "events" command.
std::vector<std::string> g_events;  // handler calls, read by the test
std::mutex g_logMutex;
// Written by the server's log callback under g_logMutex, because that callback and the "log"
// command may run on different threads.
std::vector<std::string> g_log;     // server log lines
// Set in main before any test page exists; OnWindowMessage uses it to close the page that received
// a close request.
rz::CChidFrame* g_frame = nullptr;

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

// A page that loads TestPage.html and records every bridged event it handles as a line in
// g_events.
class CTestPage : public rz::CRizedeHtmlCtrl {
 public:
  explicit CTestPage(rz::CPageHost& host) : CRizedeHtmlCtrl(host) {}
  void OnInitialUpdate() override { NavigatePage(u"TestPage.html"); }
  // Records the loaded address, then fills txtName, so the test can check that a value set from
  // C++ after loading shows up in the page.
  void OnDocumentComplete(const std::u16string& url) override {
    g_events.push_back("complete " + U8(url));
    SetValue(u"txtName", u"filled by C++");
  }
  // Maps events to handlers by element id, by tag or by sink. Every handler returns 1 after
  // recording a line that names the event and the element.
  std::vector<rz::EventEntry> EventTable() override {
    return {
        {rz::kEventById, rz::kEvClick, u"btnHello", [](const rz::CElement& e) {
           g_events.push_back("click " + U8(e.id));
           return 1;
         }},
        {rz::kEventByTag, rz::kEvClick, u"td", [](const rz::CElement& e) {
           g_events.push_back("click td " + U8(e.id));
           return 1;
         }},
        {rz::kEventById, rz::kEvClick, u"otherName", [](const rz::CElement& e) {
           g_events.push_back("click by name " + U8(e.name));
           return 1;
         }},
        {rz::kEventSink, rz::kEvChange, u"selColor", [this](const rz::CElement& e) {
           // Reading the page from inside a handler must work (the answer comes on
           // another thread while the UI thread waits).
           g_events.push_back("change " + U8(e.id) + " value=" + U8(GetValue(u"selColor")));
           return 1;
         }},
        {rz::kEventById, rz::kEvDblClick, u"dbl", [](const rz::CElement& e) {
           g_events.push_back("dblclick " + U8(e.id));
           return 1;
         }},
        {rz::kEventById, rz::kEvMouseOver, u"hoverMe", [](const rz::CElement& e) {
           g_events.push_back("mouseover " + U8(e.id));
           return 1;
         }},
        {rz::kEventMapEnd, 0, u"", nullptr},
        {rz::kEventById, rz::kEvClick, u"plain", [](const rz::CElement&) {
           g_events.push_back("after end marker");
           return 1;
         }},
    };
  }
  // Records tab activation and close requests with this page's id. A close request asks the child
  // frame to close this page. The result is 0 for every message.
  long OnWindowMessage(int message, long long) override {
    if (message == rz::kMsgTabActivated) g_events.push_back("activated " + std::to_string(PageId()));
    if (message == rz::kMsgCloseRequest) {
      g_events.push_back("close request " + std::to_string(PageId()));
      g_frame->ClosePage(this);
    }
    return 0;
  }
};

// The active flag compares page pointers with the frame's active entry; when no entry is active,
// every tab reports false.
Json Tabs(rz::CChidFrame& frame) {
  Json tabs = Json::array();
  rz::TabEntry* active = frame.Active();
  for (const auto& e : frame.Entries())
    tabs.push_back({{"page", e.page->PageId()}, {"key", U8(e.key)}, {"kind", e.kind},
                    {"title", U8(e.title)}, {"closable", e.closable},
                    {"active", active && active->page.get() == e.page.get()}});
  return tabs;
}

// Looks up the page whose id is in cmd[1]; every page-level command below takes its page id there.
rz::CRizedeHtmlCtrl* Page(rz::CPageHost& host, const Json& cmd) {
  return host.FindPage(cmd.at(1).get<int>());
}

}  // namespace

int main(int argc, char** argv) {
  // A temporary program folder with the built skin and the test page.
  fs::path root = fs::temp_directory_path() / ("rz-ui-" + std::to_string(::getpid()));
  fs::create_directories(root);
  fs::copy(fs::path(RZ_PROGRAM_DIR) / "skin", root / "skin", fs::copy_options::recursive);
  for (const char* file : {"TestPage.html", "TestPage.js"})
    fs::copy_file(fs::path(RZ_SOURCE_DIR) / "tests/ui/pages" / file, root / "skin/Default/Html" / file);
  // The link sits in skin/Default/Html and its target resolves to skin/theme.ini, outside the Html
  // folder, giving the test a path that leads out of the page folder to request.
  fs::create_symlink("../../theme.ini", root / "skin/Default/Html/escape-link.txt");
  // The program folder is set only after the skin and pages are copied, so the host finds them on
  // first use.
  pcutil::SetProgramFolder(U16(root.string().c_str()));

  rz::CUiLoop loop;
  rz::CUiLoop::SetCurrent(&loop);
  // The loop is made current and started before the page host and frame are built on top of it.
  loop.Start();
  rz::CPageHost host(loop);
  // Page reads (GetValue and the other getters) wait at most 3000 ms for the page's answer.
  host.SetReadTimeout(std::chrono::milliseconds(3000));
  std::vector<std::string> opened;  // outside addresses the shell was asked to open
  rz::ShellOptions options;
  // Outside addresses are recorded instead of opened, so the "opened" command can report them.
  options.shellOpen = [&opened](const std::string& target, bool) { opened.push_back(target); };
  rz::CMainFrame frame(host, options);
  g_frame = &frame.Child();
  // Command UI state is refreshed whenever the loop goes idle.
  loop.SetIdleHandler([&] { frame.UpdateCommandUi(); });
  // Opening a page of any of these three kinds yields a CTestPage, whatever key or title is asked
  // for.
  for (int kind : {rz::PageJobEditor, rz::PageOptions, rz::PageDataManager})
    frame.Child().SetPageFactory(kind, [](rz::CPageHost& h, const std::u16string&) {
      return std::make_unique<CTestPage>(h);
    });
  // The frame is created on the UI thread; Send is used so that creation happens on that thread.
  loop.Send([&] { frame.Create(); });

  rz::CUiServer server(host);
  rz::UiServerOptions serverOptions;
  // Port 0 leaves the choice of listening port to the system.
  serverOptions.port = 0;
  serverOptions.log = [](const std::string& line) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.push_back(line);
  };
  const int served = rztest::ServeHostCommands(
      server, serverOptions, loop,
      // Waiting for a page polls the UI thread from here, so the page can load meanwhile.
      [&](const std::string& op, const Json& cmd) {
        // Only "wait-ready" is handled here. Returning false passes every other operation on to
        // the main handler.
        if (op != "wait-ready") return false;
        bool ready = false;
        // Polls up to 200 times, 50 ms apart (about 10 s), each check running on the UI thread;
        // the page id in cmd[1] may not exist yet.
        for (int i = 0; i < 200 && !ready; ++i) {
          loop.Send([&] {
            auto* page = Page(host, cmd);
            ready = page && page->IsDocumentReady();
          });
          if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // This handler writes its own "OK" line and returns true, so the reply is not written a
        // second time.
        std::cout << "OK " << Json(ready).dump() << std::endl;
        return true;
      },
      [&](const std::string& op, const Json& cmd, Json& result) {
        auto s = [&](size_t i) { return U16(cmd.at(i).get<std::string>().c_str()); };
        if (op == "open") {
          // Command layout is [op, kind, key, title, optional extra]; when any fifth element is
          // present, true is passed as the last argument. The reply is 0 when no page was opened.
          auto* page = frame.Child().OpenPage(s(2), cmd.at(1).get<int>(), s(3), true, cmd.size() > 4);
          result = page ? page->PageId() : 0;
        } else if (op == "options") {
          result = frame.Child().OpenOptionsPage()->PageId();
        } else if (op == "tabs") {
          result = Tabs(frame.Child());
        } else if (op == "close-current") {
          frame.Child().CloseCurrentPage();
        } else if (op == "set-page-title") {
          frame.Child().SetPageTitle(Page(host, cmd), s(2));
        } else if (op == "command") {
          frame.OnCommand(cmd.at(1).get<int>());
        } else if (op == "ui") {
          result = host.Ui();
        } else if (op == "opened") {
          result = opened;
        } else if (op == "events") {
          // Events are cleared after each read, so every reply holds only the events since the
          // previous one.
          result = g_events;
          g_events.clear();
        } else if (op == "log") {
          std::lock_guard<std::mutex> lock(g_logMutex);
          // Log lines are not cleared, so each reply holds the whole log so far.
          result = g_log;
        } else if (op == "get-value") {
          result = U8(Page(host, cmd)->GetValue(s(2)));
        } else if (op == "set-value") {
          Page(host, cmd)->SetValue(s(2), s(3));
        } else if (op == "get-checked") {
          result = Page(host, cmd)->GetChecked(s(2));
        } else if (op == "set-checked") {
          Page(host, cmd)->SetChecked(s(2), cmd.at(3).get<int>());
        } else if (op == "get-radio") {
          result = Page(host, cmd)->GetRadioIndex(s(2));
        } else if (op == "set-radio") {
          Page(host, cmd)->SetRadioIndex(s(2), cmd.at(3).get<int>());
        } else if (op == "get-options") {
          rz::OptionList list;
          // The return value is the selected index; the options come back as [text, value] pairs.
          int selected = Page(host, cmd)->GetSelectOptions(s(2), list);
          Json options = Json::array();
          for (auto& [text, value] : list) options.push_back({U8(text), U8(value)});
          result = {{"options", options}, {"selected", selected}};
        } else if (op == "set-options") {
          rz::OptionList list;
          // cmd[3] is a list of [text, value] pairs and cmd[4] is the index to select.
          for (auto& pair : cmd.at(3))
            list.emplace_back(U16(pair[0].get<std::string>().c_str()), U16(pair[1].get<std::string>().c_str()));
          Page(host, cmd)->SetSelectOptions(s(2), list, cmd.at(4).get<int>());
        } else if (op == "get-attr") {
          result = U8(Page(host, cmd)->GetAttribute(s(2), s(3)));
        } else if (op == "set-title") {
          Page(host, cmd)->SetTitle(s(2), s(3));
        } else if (op == "get-inner") {
          result = U8(Page(host, cmd)->GetInnerHtml(s(2)));
        } else if (op == "set-text") {
          Page(host, cmd)->SetText(s(2), s(3));
        } else if (op == "outside") {
          Page(host, cmd)->ShowOutsideHtml(s(2), s(3));
        } else if (op == "doc-html") {
          result = U8(Page(host, cmd)->GetDocumentHtml());
        } else if (op == "row-index") {
          result = Page(host, cmd)->FindRowIndex(s(2), s(3));
        } else if (op == "at-point") {
          rz::CElement e = Page(host, cmd)->ElementAtPoint(cmd.at(2).get<int>(), cmd.at(3).get<int>());
          result = {{"tag", U8(e.tag)}, {"id", U8(e.id)}};
        } else if (op == "navigate") {
          Page(host, cmd)->Navigate(s(2));
          // The reply is the page's recorded address after navigating, or "" when the record has
          // no url.
          result = host.PageRecord(cmd.at(1).get<int>()).value("url", "");
        } else if (op == "load-form") {
          // The fields in cmd[2] are loaded into the page as the form named "test".
          Page(host, cmd)->LoadForm(u"test", {{"form", "test"}, {"fields", cmd.at(2)}});
        } else if (op == "read-form") {
          std::vector<std::pair<std::u16string, rz::FormKind>> kinds;
          std::vector<bool> numeric;
          // Each field is [element, kind name, optional numeric flag]; a kind name that matches
          // none of the six known kinds stays Value.
          for (const auto& f : cmd.at(2)) {
            const std::string kind = f.at(1);
            rz::FormKind k = rz::FormKind::Value;
            for (auto each : {rz::FormKind::Value, rz::FormKind::Box, rz::FormKind::Radio,
                              rz::FormKind::List, rz::FormKind::Pick, rz::FormKind::Pairs})
              if (kind == rz::FormKindName(each)) k = each;
            kinds.emplace_back(U16(f.at(0).get<std::string>().c_str()), k);
            numeric.push_back(f.size() > 2 && f.at(2).get<bool>());
          }
          std::vector<rz::FormValue> values;
          rz::FormReadError error;
          // The page's raw answer is parsed against the same kinds and numeric flags that were
          // sent. Parse errors come back as one message plus a text for each element.
          const bool ok = rz::form_detail::ParseReadAnswer(
              Page(host, cmd)->ReadForm(rz::FormReadRequest(kinds)), kinds, numeric, values, error);
          Json list = Json::array(), fields = Json::object();
          // Each value is converted to JSON using the kind requested at the same index.
          for (size_t i = 0; i < values.size(); ++i) list.push_back(rz::FormValueJson(kinds[i].second, values[i]));
          for (const auto& [el, text] : error.fields) fields[U8(el)] = U8(text);
          result = {{"ok", ok}, {"values", list}, {"message", U8(error.message)}, {"fields", fields}};
        } else if (op == "field-errors") {
          std::vector<std::pair<std::u16string, std::u16string>> errors;
          for (const auto& e : cmd.at(2))
            errors.emplace_back(U16(e.at(0).get<std::string>().c_str()), U16(e.at(1).get<std::string>().c_str()));
          Page(host, cmd)->ShowFieldErrors(errors);
        } else if (op == "invoke") {
          Page(host, cmd)->Invoke(s(2), cmd.size() > 3 ? cmd.at(3) : Json::array());
        } else {
          throw std::runtime_error("unknown command " + op);
        }
      });
  // When serving ends with a nonzero code, that code is returned at once, without stopping the
  // server or removing the temporary folder.
  if (served != 0) return served;
  // Shutdown order: the server stops first, then the UI loop quits and is joined, and only then is
  // the temporary folder removed.
  server.Stop();
  loop.Quit();
  loop.Join();
  std::error_code ec;
  // The error code is ignored, so a folder that cannot be removed does not change the exit code.
  fs::remove_all(root, ec);
  return 0;
}
