/*
 * Shows a modeless page that tests a list rule. Start shows the rule's test addresses as root
 * nodes, then a detached thread runs RunListTest and posts each tested page, and finally the end,
 * to the UI loop. Posted work finds the dialog again by page id through the host, so reports that
 * arrive after the page is gone are dropped. roots_ keeps each address with the links found under
 * it, and AddressOfNode turns a double-clicked node id back into an address for the pick callback.
 */
#include "app/TestListDialog.h"

#include <thread>

#include "collect/RuleTest.h"
#include "foundation/Text.h"

namespace rz {

using pcutil::Utf16ToUtf8;

namespace {
Json Texts(const std::vector<std::u16string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(Utf16ToUtf8(s));
  return out;
}
}  // namespace

CTestListUrlDlg::CTestListUrlDlg(CPageHost& host, ListRule rule, std::u16string charset,
                                 std::function<void(const std::u16string&)> pick, std::function<void()> closed)
    : CRizedeHtmlCtrl(host), rule_(std::move(rule)), charset_(std::move(charset)), pick_(std::move(pick)),
      closed_(std::move(closed)) {
  // The test runs with one thread, whatever count the rule carried.
  rule_.ThreadCount = 1;
}

CTestListUrlDlg::~CTestListUrlDlg() {
  // The worker holds its own copies and finds the page gone: it is only told to stop.
  if (stop_) *stop_ = true;
  // closed_flag_ is set by Close, so the page is closed only once.
  if (!closed_flag_) Host().ClosePage(PageId());
}

void CTestListUrlDlg::Open() {
  Host().OpenPage(*this, {{"place", "dialog"}, {"modeless", true}, {"title", "测试采集网址"},
                          {"width", 560}, {"height", 420}});
}

void CTestListUrlDlg::OnInitialUpdate() { NavigatePage(u"TestListUrl.html"); }

void CTestListUrlDlg::OnDocumentComplete(const std::u16string&) {
  // Only Start sets stop_, so a second document-complete does not start a second run.
  if (!stop_) Start();
}

void CTestListUrlDlg::Start() {
  roots_.clear();
  Invoke(u"Clear");
  const std::vector<std::u16string> addresses = ListTestAddresses(rule_);
  for (const auto& a : addresses) roots_.push_back({a, {}, false});
  Invoke(u"AddRoots", Json::array({Texts(addresses)}));
  Invoke(u"SetStatus", Json::array({"正在采集网址中", "red", true}));
  stop_ = std::make_shared<std::atomic<bool>>(false);
  running_ = true;
  CPageHost& host = Host();
  const int id = PageId();
  // The thread holds copies of the rule, charset, addresses and stop flag, plus the host and the
  // page id, but not this: it reaches the dialog only through FindPage on the UI loop.
  std::thread([&host, id, stop = stop_, rule = rule_, charset = charset_, addresses] {
    size_t index = 0;
    auto post = [&host, id](std::function<void(CTestListUrlDlg&)> f) {
      host.Loop().Post([&host, id, f] {
        if (auto* dialog = dynamic_cast<CTestListUrlDlg*>(host.FindPage(id))) f(*dialog);
      });
    };
    // index counts reports in order, so the n-th page reported is matched to root n; at copies the
    // value before the increment.
    RunListTest(rule, charset, addresses, [&](const ListTestPage& page) {
      post([page, at = index](CTestListUrlDlg& d) { d.PageTested(at, page); });
      ++index;
    }, stop.get());
    post([](CTestListUrlDlg& d) { d.Finished(); });
  }).detach();
}

void CTestListUrlDlg::PageTested(size_t index, const ListTestPage& page) {
  // A report whose index is out of range or whose address differs from that root's, e.g. one from
  // a run replaced by a later Start, is ignored.
  if (index >= roots_.size() || roots_[index].address != page.Address) return;
  Root& root = roots_[index];
  root.links.insert(root.links.end(), page.Links.begin(), page.Links.end());
  root.done = true;
  Invoke(u"AddLinks", Json::array({index, Texts(page.Links)}));
}

void CTestListUrlDlg::Finished() {
  running_ = false;
  size_t children = 0;
  for (const auto& r : roots_) children += r.links.size();
  // With 3 roots holding 4, 0 and 5 links, the message reports 3 root nodes and 9 first-level
  // nodes.
  Invoke(u"SetStatus", Json::array({Utf16ToUtf8(pcutil::Format(u"采集网址完成！共采集到根节点%d条，共采集到一级节点%d条",
                                                                static_cast<long long>(roots_.size()),
                                                                static_cast<long long>(children))),
                                    "blue", false}));
}

void CTestListUrlDlg::Close() {
  // Later calls return at once, so closed_ runs only once.
  if (closed_flag_) return;
  closed_flag_ = true;
  if (stop_) *stop_ = true;
  running_ = false;
  Host().ClosePage(PageId());
  if (closed_) closed_();
}

std::u16string CTestListUrlDlg::AddressOfNode(const std::u16string& id) const {
  // "n<root>" or "n<root>_<child>".
  if (id.size() < 2 || id[0] != u'n') return {};
  const std::u16string rest = id.substr(1);
  const size_t bar = rest.find(u'_');
  const std::u16string r = rest.substr(0, bar);
  // Each index must be non-negative digits, nine characters at most, so stoul cannot overflow;
  // "n2_5" gives link 5 of root 2, and "n2" gives root 2's own address.
  if (!pcutil::IsNumber(r) || r[0] == u'-' || r.size() > 9) return {};
  const size_t ri = std::stoul(Utf16ToUtf8(r));
  if (ri >= roots_.size()) return {};
  if (bar == std::u16string::npos) return roots_[ri].address;
  const std::u16string c = rest.substr(bar + 1);
  if (!pcutil::IsNumber(c) || c[0] == u'-' || c.size() > 9) return {};
  const size_t ci = std::stoul(Utf16ToUtf8(c));
  return ci < roots_[ri].links.size() ? roots_[ri].links[ci] : std::u16string();
}

std::vector<EventEntry> CTestListUrlDlg::EventTable() {
  return {
      {kEventById, kEvClick, u"Cancel", [this](const CElement&) {
         Close();
         return 1;
       }},
      {kEventById, kEvClick, u"stopTest", [this](const CElement&) {
         // The worker ends after the page it reads and reports its end.
         if (running_ && stop_) *stop_ = true;
         return 1;
       }},
      {kEventByTag, kEvDblClick, u"div", [this](const CElement& e) {
         const std::u16string address = AddressOfNode(e.id);
         // Returning 0 leaves double-clicks on other divs unhandled.
         if (address.empty()) return 0;
         if (pick_) pick_(address);
         return 1;
       }},
  };
}

}  // namespace rz
