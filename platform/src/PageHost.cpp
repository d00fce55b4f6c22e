/*
 * Keeps the program's side of a UI shell that is reached over a link. Registered pages get ids and
 * a state record, and each open, update, navigate, close and element write becomes a JSON message
 * sent through the current CShellLink. Element writes are also kept in a per-page journal and
 * replayed when the shell reports the page ready, so SendState and HandleReady can rebuild a shell
 * that connects late or replaces another. Reads send a call with an id and block on a condition
 * variable until OnShellMessage delivers the matching reply, the link goes away or the timeout
 * passes. Other shell messages are counted against a backlog limit and posted to the UI loop,
 * where HandleMessage dispatches them to pages and callbacks.
 */
#include "platform/PageHost.h"


#include <algorithm>
#include <future>
#include <iostream>
#include <regex>

#include "foundation/Text.h"
#include "platform/BridgeSchema.h"
#include "platform/HtmlCtrl.h"
#include "platform/Security.h"

namespace rz {

namespace {
// Function calls are kept in order; past this many the oldest are dropped so a long run's log
// page cannot grow the journal without bound.
constexpr size_t kMaxJournalScripts = 5000;
}  // namespace

CPageHost::CPageHost(CUiLoop& loop) : loop_(loop) {}

// Drops the link and releases every waiting read under the link mutex, so a Read blocked in
// wait_for wakes at once and returns null instead of sitting out its timeout.
CPageHost::~CPageHost() {
  std::lock_guard<std::mutex> lock(linkMutex_);
  link_.reset();
  for (auto& [id, call] : pending_) call->done = true;
  replyReady_.notify_all();
}

// ---------------------------------------------------------------- pages

int CPageHost::Register(CRizedeHtmlCtrl* page) {
  // Each call takes the next id; pages_[id] creates the state with only the page pointer set and
  // the rest of PageState at its defaults.
  int id = ++nextPageId_;
  pages_[id].page = page;
  return id;
}

void CPageHost::Unregister(int pageId) {
  auto it = pages_.find(pageId);
  if (it == pages_.end()) return;
  // A page that is still shown (listed in order_) is closed first, so the shell gets page.close
  // before the state is erased.
  bool shown = std::find(order_.begin(), order_.end(), pageId) != order_.end();
  if (shown) ClosePage(pageId);
  pages_.erase(pageId);
}

CRizedeHtmlCtrl* CPageHost::FindPage(int pageId) const {
  auto* state = State(pageId);
  return state ? state->page : nullptr;
}

CPageHost::PageState* CPageHost::State(int pageId) {
  auto it = pages_.find(pageId);
  return it == pages_.end() ? nullptr : &it->second;
}

const CPageHost::PageState* CPageHost::State(int pageId) const {
  auto it = pages_.find(pageId);
  return it == pages_.end() ? nullptr : &it->second;
}

void CPageHost::OpenPage(CRizedeHtmlCtrl& page, Json record) {
  // An unregistered page is ignored. The record is completed with the page id, a default url and
  // kind, and selectability, and then stored as what SendState will send to a later shell.
  PageState* state = State(page.PageId());
  if (!state) return;
  record["page"] = page.PageId();
  if (!record.contains("url")) record["url"] = "";
  if (!record.contains("kind")) record["kind"] = -1;
  record["selectable"] = page.Selectable();
  state->record = record;
  // A new open starts over. Clearing ready and completed makes HandleReady run the first-load
  // steps again, and clearing the journal keeps old writes out of the new document.
  state->ready = state->completed = false;
  state->journal.clear();
  // Reopening a page that is already shown keeps its tab position.
  if (std::find(order_.begin(), order_.end(), page.PageId()) == order_.end())
    order_.push_back(page.PageId());
  Json message = record;
  message["t"] = "page.open";
  Send(message);
  // OnInitialUpdate runs after page.open is sent. Writes it makes are journaled and reach the
  // shell only once it reports the page ready.
  page.OnInitialUpdate();
}

void CPageHost::UpdatePage(int pageId, const Json& fields) {
  PageState* state = State(pageId);
  if (!state) return;
  // Fields are merged into the stored record, so a later SendState carries them; only the changed
  // fields go to the current shell.
  for (auto it = fields.begin(); it != fields.end(); ++it) state->record[it.key()] = it.value();
  Json message = fields;
  message["t"] = "page.update";
  message["page"] = pageId;
  Send(message);
}

void CPageHost::ClosePage(int pageId) {
  auto pos = std::find(order_.begin(), order_.end(), pageId);
  if (pos == order_.end()) return;
  order_.erase(pos);
  // Clearing activeTab_ keeps SendState from naming a closed tab as active.
  if (activeTab_ == pageId) activeTab_ = 0;
  if (PageState* state = State(pageId)) {
    state->ready = state->completed = false;
    state->journal.clear();
  }
  Send({{"t", "page.close"}, {"page", pageId}});
}

void CPageHost::ActivateTab(int pageId) {
  activeTab_ = pageId;
  Send({{"t", "tab.activate"}, {"page", pageId}});
}

Json CPageHost::PageRecord(int pageId) const {
  const PageState* state = State(pageId);
  return state ? state->record : Json::object();
}

void CPageHost::NavigatePage(int pageId, const std::string& url) {
  PageState* state = State(pageId);
  if (!state) return;
  // Only paths of this server and http or https addresses are loaded (see IsPageAddress). Any
  // other url is logged and dropped without touching the state.
  if (!IsPageAddress(url)) {
    std::cerr << "ui: not loading page " << pageId << ": not a page path or web address\n";
    return;
  }
  if (state->page) state->page->OnBeforeNavigate(pcutil::Utf8ToUtf16(url));
  // The new url becomes the one HandleReady expects, so a ready for the previous document is
  // ignored. Resetting ready and the journal makes writes wait for the new document.
  state->record["url"] = url;
  state->ready = state->completed = false;
  state->journal.clear();
  Send({{"t", "page.navigate"}, {"page", pageId}, {"url", url}});
}

// On the UI thread this opens the page as a dialog and waits until EndDialog sets ended, then
// returns the end code. The result is 0 if the state vanished.
int CPageHost::RunModal(CRizedeHtmlCtrl& page, Json record) {
  int pageId = page.PageId();
  if (!loop_.IsUiThread()) {
    // A worker shows its dialog through the UI thread and waits for the answer.
    auto result = std::make_shared<std::promise<int>>();
    auto answer = result->get_future();
    bool posted = loop_.Post([this, &page, record, result]() mutable {
      int code = RunModal(page, record);
      result->set_value(code);
    });
    if (!posted) return 0;
    try {
      // get() throws future_error when the promise is destroyed without a value, that is, when the
      // posted task is dropped unrun.
      return answer.get();
    } catch (const std::future_error&) {
      return 0;  // the loop ended first
    }
  }
  record["place"] = "dialog";
  // modal is set before OpenPage, so an EndDialog made during OnInitialUpdate already counts.
  if (PageState* state = State(pageId)) {
    state->modal = true;
    state->ended = false;
    state->endCode = 0;
  }
  OpenPage(page, record);
  // The predicate also holds once the page is unregistered, so an Unregister during the dialog
  // ends the wait.
  loop_.RunUntil([this, pageId] {
    const PageState* state = State(pageId);
    return !state || state->ended;
  });
  int code = 0;
  if (PageState* state = State(pageId)) {
    code = state->endCode;
    state->modal = false;
  }
  // The dialog's state stays registered; ClosePage only removes it from order_ and clears ready
  // and the journal.
  ClosePage(pageId);
  return code;
}

void CPageHost::EndDialog(int pageId, int code) {
  PageState* state = State(pageId);
  // This is ignored unless the page is inside RunModal; RunModal reads the code when its wait
  // ends.
  if (!state || !state->modal) return;
  state->ended = true;
  state->endCode = code;
}

void CPageHost::SetUi(const Json& fields) {
  // ui_ holds every field set so far and goes whole to a new shell in SendState; the current shell
  // gets only these fields.
  for (auto it = fields.begin(); it != fields.end(); ++it) ui_[it.key()] = it.value();
  Json message = fields;
  message["t"] = "ui";
  Send(message);
}

Json CPageHost::Ui() const { return ui_; }

void CPageHost::OpenProgramPage(const std::string& path) {
  // Only a plain file name under /Html/ ending in .html, with an optional #fragment, is accepted.
  // For example, /Html/log.html#end passes, but /Html/../x.html fails because '/' is not allowed
  // in the name. Anything else is dropped silently.
  static const std::regex kPage(R"(/Html/[A-Za-z0-9_.-]+\.html(#[A-Za-z0-9_-]*)?)");
  if (!std::regex_match(path, kPage)) return;
  Send({{"t", "open"}, {"url", path}});
}

void CPageHost::OpenInBrowser(const std::string& url) {
  if (!IsWebAddress(url)) {
    std::cerr << "ui: not opening an address that is not http: or https:\n";
    return;
  }
  Send({{"t", "open"}, {"url", url}});
}

void CPageHost::OfferDownload(DownloadFile file) {
  // The name is copied before the file is moved into downloads_, whose Add returns the address the
  // shell is told to fetch.
  const std::string name = file.name;
  const std::string url = downloads_.Add(std::move(file));
  Send({{"t", "download"}, {"url", url}, {"name", name}});
}

bool CPageHost::IsPageAddress(const std::string& url) {
  // A path of this server ("//host" would be another server), or an outside web address.
  if (url.size() >= 1 && url[0] == '/' && (url.size() == 1 || (url[1] != '/' && url[1] != '\\')))
    return url.find_first_of(std::string("\0\r\n", 3)) == std::string::npos;
  return IsWebAddress(url);
}

void CPageHost::SayGoodbye() { Send({{"t", "bye"}}); }

// ---------------------------------------------------------------- element operations

void CPageHost::Journal(PageState& state, const Json& message) {
  std::string op = message.value("op", "");
  const Json& args = message["args"];
  std::string key;
  if (op != "invoke") {
    // Forms are journaled per form name: loading the label fields does not drop the job's.
    key = op + "\x1f" + args.value("el", args.value("name", args.value("form", std::string()))) +
          "\x1f" + args.value("attr", std::string());
    auto& j = state.journal;
    // Removing the old entry and appending the new one moves the write to the end, so replay
    // follows the order of the latest writes.
    j.erase(std::remove_if(j.begin(), j.end(), [&](const JournalEntry& e) { return e.key == key; }),
            j.end());
  } else {
    size_t scripts = std::count_if(state.journal.begin(), state.journal.end(),
                                   [](const JournalEntry& e) { return e.key.empty(); });
    // At the limit the oldest invoke entry is dropped before the new one is appended, leaving at
    // most kMaxJournalScripts. Keyed entries are never counted or dropped here.
    if (scripts >= kMaxJournalScripts) {
      auto first = std::find_if(state.journal.begin(), state.journal.end(),
                                [](const JournalEntry& e) { return e.key.empty(); });
      state.journal.erase(first);
    }
  }
  state.journal.push_back({key, message});
}

void CPageHost::Write(int pageId, const std::string& op, Json args) {
  PageState* state = State(pageId);
  // For a registered page the write is journaled every time. It is sent now only if the shell has
  // reported the page ready; otherwise HandleReady's replay delivers it.
  if (!state) return;
  Json message = {{"t", "call"}, {"page", pageId}, {"op", op}, {"args", std::move(args)}};
  Journal(*state, message);
  if (state->ready) Send(message);
}

Json CPageHost::Read(int pageId, const std::string& op, Json args, std::chrono::milliseconds timeout) {
  // When the loop is not running, the read goes ahead on this thread.
  if (!loop_.IsUiThread() && loop_.IsRunning()) {
    // Pages belong to the UI thread; a read from elsewhere is made there.
    Json result;
    loop_.Send([&] { result = Read(pageId, op, args, timeout); });
    return result;
  }
  const PageState* state = State(pageId);
  // Null is returned when the page is not ready, there is no shell, the wait times out, the call
  // is released or the reply is not ok.
  if (!state || !state->ready) return nullptr;
  auto call = std::make_shared<Pending>();
  std::unique_lock<std::mutex> lock(linkMutex_);
  if (!link_) return nullptr;
  long long id = ++nextCallId_;
  // The pending entry is made under linkMutex_, so OnShellMessage, which looks replies up under
  // the same mutex, can find it.
  pending_[id] = call;
  Json message = {{"t", "call"}, {"id", id}, {"page", pageId}, {"op", op}, {"args", std::move(args)}};
  // The local copy keeps the link alive for the send even if OnShellClosed resets link_ meanwhile.
  // The mutex is released around SendText so the reply's handler is not held up.
  auto link = link_;
  lock.unlock();
  link->SendText(message.dump(-1, ' ', false, Json::error_handler_t::replace));
  lock.lock();
  // A timeout of zero or less falls back to readTimeout_. The predicate covers spurious wakeups
  // and a reply that arrived before the wait began, since done is set under this mutex.
  replyReady_.wait_for(lock, timeout.count() > 0 ? timeout : readTimeout_, [&] { return call->done; });
  // The entry goes in every case, so a late reply finds no id and is dropped.
  pending_.erase(id);
  if (!call->done) {
    std::cerr << "ui: no answer to " << op << " on page " << pageId << " in time\n";
    return nullptr;
  }
  // A call released by a closing or replaced shell has no reply at all.
  if (!call->reply.is_object() || !call->reply.value("ok", false)) return nullptr;
  return call->reply.value("result", Json());
}

bool CPageHost::IsReady(int pageId) const {
  const PageState* state = State(pageId);
  return state && state->ready;
}

// ---------------------------------------------------------------- shell connection

void CPageHost::Send(const Json& message) {
  std::shared_ptr<CShellLink> link;
  {
    std::lock_guard<std::mutex> lock(linkMutex_);
    link = link_;
  }
  // error_handler_t::replace makes invalid UTF-8 in strings come out replaced instead of throwing.
  if (link) link->SendText(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool CPageHost::HasShell() const {
  std::lock_guard<std::mutex> lock(linkMutex_);
  return link_ != nullptr;
}

// A new shell replaces the old one at once: waiting reads are released, the old shell is told
// takeover, and the rebuild runs on the UI thread.
void CPageHost::OnShellConnected(const std::shared_ptr<CShellLink>& link) {
  std::shared_ptr<CShellLink> previous;
  {
    std::lock_guard<std::mutex> lock(linkMutex_);
    previous = link_;
    link_ = link;
    // Reads waiting on the old shell will not be answered.
    for (auto& [id, call] : pending_) call->done = true;
    replyReady_.notify_all();
  }
  // From here on the old link is not link_, so OnShellMessage ignores anything more it sends.
  if (previous) previous->SendText(Json({{"t", "takeover"}}).dump());
  loop_.Post([this, link] {
    {
      std::lock_guard<std::mutex> lock(linkMutex_);
      // If yet another shell connected before this task ran, only the newest one is rebuilt.
      if (link_ != link) return;
    }
    // Every page waits for a fresh ready from this shell. The journals are kept, so HandleReady's
    // replay restores what each page showed.
    for (auto& [id, state] : pages_) state.ready = false;
    SendState();
    if (onShellConnected) onShellConnected();
  });
}

void CPageHost::SendState() {
  // hello carries the bridge version and fixed key settings; fields from the hello callback are
  // merged over them and can override them. The ui fields, the shown pages in tab order and the
  // active tab follow.
  Json hi = {{"t", "hello"}, {"v", kUiBridgeVersion}, {"keys", {67, 86, 88, 90}}, {"hotkeys", {119}},
             {"menuTags", {"textarea", "input"}}, {"menuIds", {"testarticleResult", "testResult"}}};
  if (hello) {
    Json extra = hello();
    for (auto it = extra.begin(); it != extra.end(); ++it) hi[it.key()] = it.value();
  }
  Send(hi);
  Json pages = Json::array();
  for (int id : order_)
    if (const PageState* state = State(id)) pages.push_back(state->record);
  Send({{"t", "state"}, {"ui", ui_}, {"pages", pages}, {"active", activeTab_}});
}

void CPageHost::OnShellClosed(const std::shared_ptr<CShellLink>& link) {
  std::lock_guard<std::mutex> lock(linkMutex_);
  // A close from a shell that was already replaced is ignored.
  if (link_ != link) return;
  link_.reset();
  for (auto& [id, call] : pending_) call->done = true;
  replyReady_.notify_all();
  // Clearing ready runs on the UI thread, where pages_ is used. It is skipped if a new shell
  // connected meanwhile, so it cannot undo pages that shell has reported ready.
  loop_.Post([this] {
    if (HasShell()) return;
    for (auto& [id, state] : pages_) state.ready = false;
  });
}

ShellMessageResult CPageHost::OnShellMessage(const std::shared_ptr<CShellLink>& link,
                                             const std::string& text) {
  // This runs on the link's thread. A message that fails ValidateShellMessage is refused with its
  // reason; a reply wakes its reader directly, and anything else is queued to the UI loop.
  ShellMessageResult result;
  Json message;
  result.refused = ValidateShellMessage(text, message);
  if (!result.refused.empty()) return result;
  std::lock_guard<std::mutex> lock(linkMutex_);
  // An empty result means the message is ignored but the link is not refused.
  if (link_ != link) return result;  // a shell that was taken over is not listened to
  if (message["t"] == "reply") {
    // Answers go straight to the waiting reader (the UI thread is blocked on it).
    auto it = pending_.find(message["id"].get<long long>());
    if (it != pending_.end()) {
      it->second->reply = std::move(message);
      it->second->done = true;
      replyReady_.notify_all();
    }
    return result;
  }
  // A shell that sends faster than the UI thread handles is cut off before the queue eats
  // the memory; it reconnects and is rebuilt from the program's state.
  if (backlogMessages_ >= kMaxBacklogMessages || backlogBytes_ + text.size() > kMaxBacklogBytes) {
    result.refused = "more than " + std::to_string(kMaxBacklogMessages) + " messages or " +
                     std::to_string(kMaxBacklogBytes >> 20) + " MB waiting for the program";
    result.close = true;
    return result;
  }
  // linkMutex_ is still held here. The counters go up now and come down when the posted task runs,
  // so they count messages posted but not yet handled.
  ++backlogMessages_;
  backlogBytes_ += text.size();
  const size_t size = text.size();
  const bool posted = loop_.Post([this, size, message = std::move(message)] {
    {
      std::lock_guard<std::mutex> lock(linkMutex_);
      --backlogMessages_;
      backlogBytes_ -= size;
    }
    HandleMessage(message);
  });
  // A message the loop would not take is uncounted again at once.
  if (!posted) {
    --backlogMessages_;
    backlogBytes_ -= size;
  }
  return result;
}

void CPageHost::HandleMessage(const Json& message) {
  const std::string type = message.value("t", "");
  const int pageId = message.value("page", 0);
  CRizedeHtmlCtrl* page = FindPage(pageId);
  if (type == "ready") {
    HandleReady(pageId, message.value("url", ""));
  } else if (type == "event") {
    // Events reach only a registered page that the shell has reported ready.
    if (!page || !IsReady(pageId)) return;
    const Json& src = message.contains("src") ? message["src"] : Json::object();
    // Ids and tags keep their full text: passing them through the local code page would
    // turn characters it lacks into '?', and such an element could never match its entry.
    CElement element;
    element.id = pcutil::Utf8ToUtf16(src.value("id", ""));
    element.name = pcutil::Utf8ToUtf16(src.value("name", ""));
    element.tag = pcutil::Utf8ToUtf16(src.value("tag", ""));
    page->DispatchEvent(message.value("e", 0), message.value("sink", "doc"),
                        message.value("entry", -1), element);
  } else if (type == "key") {
    // A key the page does not take goes to the frame (the hot keys).
    const int code = message.value("code", 0);
    const bool ctrl = message.value("ctrl", false);
    if (!(page && page->PreTranslateKey(code, ctrl)) && onKey) onKey(code, ctrl);
  } else if (type == "command") {
    if (onCommand) onCommand(message.value("id", 0));
  } else if (type == "tab") {
    if (onTab) onTab(pageId, message.value("action", ""));
  } else if (type == "dialog.cancel") {
    if (page) page->OnWindowMessage(kMsgCloseRequest, 0);
  } else if (type == "layout") {
    // Only an integer leftWidth is kept, and it is not sent back, so a later SendState restores
    // the width.
    if (message.contains("leftWidth") && message["leftWidth"].is_number_integer())
      ui_["leftWidth"] = message["leftWidth"];
  }
}

void CPageHost::HandleReady(int pageId, const std::string& url) {
  PageState* state = State(pageId);
  // A ready counts only for a shown page whose record url matches, and only once per load.
  if (!state || !state->page) return;
  if (std::find(order_.begin(), order_.end(), pageId) == order_.end()) return;
  if (url != state->record.value("url", "")) return;  // a load that was overtaken
  // A repeated ready for the same load is ignored, so the journal is not replayed twice.
  if (state->ready) return;
  state->ready = true;
  CRizedeHtmlCtrl* page = state->page;
  std::u16string url16 = pcutil::Utf8ToUtf16(url);
  // completed separates the first load of a document, which runs the page's navigate and document
  // callbacks, from a reload for a new shell, which only resends the sink map and the journal.
  if (!state->completed) {
    state->completed = true;
    page->OnNavigateComplete(url16);
    page->ConnectEventMap();
    Send({{"t", "page.sinks"}, {"page", pageId}, {"map", page->SinkMap()}});
    ReplayJournal(*state);  // writes made before the document was there
    page->OnDocumentComplete(url16);
  } else {
    // The same document loaded again for a new shell: show what it last showed.
    Send({{"t", "page.sinks"}, {"page", pageId}, {"map", page->SinkMap()}});
    ReplayJournal(*state);
  }
  // The page is filled and listened to: until now what the user typed could be overwritten
  // and a click could go unheard. The step may have closed the page or loaded another one.
  if (IsReady(pageId) && std::find(order_.begin(), order_.end(), pageId) != order_.end())
    Send({{"t", "page.complete"}, {"page", pageId}});
}

void CPageHost::ReplayJournal(PageState& state) {
  // Entries are sent as stored, in journal order and without an id, so no replayed call gets a
  // reply.
  for (const auto& entry : state.journal) Send(entry.message);
}

}  // namespace rz
