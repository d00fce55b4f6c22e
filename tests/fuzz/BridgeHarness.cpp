// The bridge's messages from the shell: each line of the input is one WebSocket text message
// to a host with an open, loaded page. Lines that are replies ("t":"reply") answer the reads
// the page makes afterwards (value, options, attributes, element at a point, ...), in order.
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "FuzzInput.h"
#include "platform/HtmlCtrl.h"
#include "platform/PageHost.h"

using namespace rz;

namespace {

class Shell : public CShellLink {
 public:
  explicit Shell(CPageHost& host) : host_(host) {}
  std::weak_ptr<Shell> self;
  std::deque<std::string> replies;  // templates; the call's id is put in

  bool SendText(const std::string& text) override {
    const Json message = Json::parse(text, nullptr, false);
    // Reads carry an id; writes are not answered.
    if (!message.is_object() || message.value("t", "") != "call" || !message.contains("id")) return true;
    // Once the input's replies are used up, reads are refused at once rather than time out.
    Json reply = replies.empty() ? Json{{"t", "reply"}, {"ok", false}, {"error", "fuzz"}}
                                 : Json::parse(replies.front(), nullptr, false);
    if (!replies.empty()) replies.pop_front();
    if (!reply.is_object()) return true;
    reply["id"] = message["id"];
    // Answers arrive on a connection thread while the UI thread waits in the read.
    std::thread([this, text = reply.dump()] { host_.OnShellMessage(self.lock(), text); }).join();
    return true;
  }
  std::string Peer() const override { return "fuzz"; }

 private:
  CPageHost& host_;
};

class Page : public CRizedeHtmlCtrl {
 public:
  explicit Page(CPageHost& host) : CRizedeHtmlCtrl(host) {}
  void OnInitialUpdate() override { NavigatePage(u"Html\\Test.html"); }
  std::vector<EventEntry> EventTable() override {
    auto handler = [](const CElement& e) { return static_cast<int>(e.id.size() + e.tag.size()); };
    return {{kEventById, kEvClick, u"btn", handler},
            {kEventByTag, kEvClick, u"TD", handler},
            {kEventSink, kEvChange, u"sel", handler},
            {kEventMapEnd, 0, u"", nullptr}};
  }
  void Reads() {
    GetValue(u"a");
    GetChecked(u"c");
    GetRadioIndex(u"g");
    OptionList options{{u"x", u"1"}};
    GetSelectOptions(u"s", options);
    GetSelectOptions(u"s", options, true);
    GetAttribute(u"a", u"href");
    GetInnerHtml(u"box");
    GetDocumentHtml();
    FindRowIndex(u"t", u"r");
    ElementAtPoint(3, 4);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CUiLoop loop;
  loop.Start();
  auto host = std::make_unique<CPageHost>(loop);
  host->SetReadTimeout(std::chrono::milliseconds(1));
  auto shell = std::make_shared<Shell>(*host);
  shell->self = shell;
  std::unique_ptr<Page> page;
  loop.Send([&] {
    page = std::make_unique<Page>(*host);
    host->OpenPage(*page, {{"place", "tab"}, {"title", "fuzz"}});
  });
  host->OnShellConnected(shell);
  const Json ready = {{"t", "ready"}, {"page", page->PageId()}, {"url", "/Html/Test.html"}};
  host->OnShellMessage(shell, ready.dump());
  loop.Send([] {});

  std::vector<std::string> messages;
  size_t at = 0;
  while (at <= input.size()) {
    size_t nl = input.find('\n', at);
    if (nl == std::string::npos) nl = input.size();
    const std::string line = input.substr(at, nl - at);
    const Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.contains("t") && parsed["t"] == "reply")
      shell->replies.push_back(line);
    else
      messages.push_back(line);
    at = nl + 1;
  }
  for (const auto& m : messages) host->OnShellMessage(shell, m);
  loop.Send([&] {
    if (host->FindPage(page->PageId())) page->Reads();
  });
  loop.Send([&] {
    page.reset();
    host.reset();
  });
  loop.Quit();
  loop.Join();
  return 0;
}
