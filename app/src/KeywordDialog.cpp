#include "app/KeywordDialog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "collect/KeyWordThread.h"
#include "foundation/Text.h"

namespace rz {

using pcutil::Format;
using pcutil::Utf16ToUtf8;

namespace {
bool Has(const std::vector<std::u16string>& list, const std::u16string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::u16string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return Format(u"%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
}
}  // namespace

std::vector<std::u16string> KeywordTally::Take(const ToData& result, std::vector<std::u16string>& added) {
  std::vector<std::u16string> lines;
  for (const auto& candidate : result.Links) {
    if (Has(given_, candidate) || Has(found_, candidate)) {
      lines.push_back(Format(u"关键词“%s”重复出现！已被排除！", candidate));
    } else if (limit_ <= 0 || found_.size() < static_cast<size_t>(limit_)) {
      found_.push_back(candidate);
      added.push_back(candidate);
      lines.push_back(Format(u"关键词“%s”添加成功！", candidate));
    } else {
      lines.push_back(Format(u"达到每次采集相关关键词数量上限%d条！", limit_));
      break;
    }
  }
  return lines;
}

// The worker and the receiver of its signals, kept together: the receiver posts copies to the
// UI loop, where the dialog (if it is still open) takes them.
struct KeywordRun : pcutil::SignalReceiver {
  CPageHost* host = nullptr;
  int pageId = 0;
  CKeyWordThread worker;
  std::atomic<bool> letGo{false};  // no dialog waits any more: nothing is posted

  template <class F>
  void Post(F f) {
    if (letGo) return;
    CPageHost* h = host;
    const int id = pageId;
    h->Loop().Post([h, id, f] {
      if (auto* dialog = dynamic_cast<CKeyWordsDlg*>(h->FindPage(id))) f(*dialog);
    });
  }
  void OnKeywords(ToData& result) {
    Post([copy = result](CKeyWordsDlg& d) { d.Found(copy); });
  }
  void OnDone() {
    Post([](CKeyWordsDlg& d) { d.Finished(); });
  }
  ~KeywordRun() override { worker.Stop(); }
};

CKeyWordsDlg::CKeyWordsDlg(CPageHost& host, const KeywordRex& settings, int chineseSources, int englishSources)
    : CRizedeHtmlCtrl(host), settings_(settings), chinese_(chineseSources), english_(englishSources),
      tally_(SplitKeywords(settings.Keywords),
             pcutil::IsNumber(settings.MaxKeyWord) && settings.MaxKeyWord.size() < 9
                 ? std::stoi(Utf16ToUtf8(settings.MaxKeyWord))
                 : 0) {}

CKeyWordsDlg::~CKeyWordsDlg() { LetWorkerGo(); }

void CKeyWordsDlg::LetWorkerGo() {
  if (!run_) return;
  auto run = std::move(run_);
  run->letGo = true;
  run->worker.Stop();
  if (run->worker.IsSuspended()) run->worker.ResumeAll();
  if (run->worker.ThreadCount() == 0) return;  // gone with `run`
  // Its last request may take a while: it ends and is freed off the UI thread.
  std::thread([run = std::move(run)]() mutable { run.reset(); }).detach();
}

void CKeyWordsDlg::OnInitialUpdate() { NavigatePage(u"KeyWords.html"); }

void CKeyWordsDlg::OnDocumentComplete(const std::u16string&) {
  if (!started_) Start();
}

void CKeyWordsDlg::Log(const std::u16string& line) { Invoke(u"AddLog", Json::array({Utf16ToUtf8(Now() + u":" + line)})); }

void CKeyWordsDlg::Start() {
  started_ = true;
  const auto given = SplitKeywords(settings_.Keywords);
  Invoke(u"SetRunning", Json::array({false, false}));
  if (given.empty()) return;
  Invoke(u"SetRunning", Json::array({true, false}));
  Log(u"开始采集相关关键词...");
  run_ = std::make_shared<KeywordRun>();
  run_->host = &Host();
  run_->pageId = PageId();
  run_->worker.OnKeywords.Connect(run_.get(), &KeywordRun::OnKeywords);
  run_->worker.OnAllDone.Connect(run_.get(), &KeywordRun::OnDone);
  running_ = true;
  run_->worker.StartKeywords(chinese_ != 0, english_ != 0, settings_);
}

void CKeyWordsDlg::Found(const ToData& result) {
  std::vector<std::u16string> added;
  for (const auto& line : tally_.Take(result, added)) Log(line);
  for (const auto& k : added) Invoke(u"AddFound", Json::array({Utf16ToUtf8(k)}));
}

void CKeyWordsDlg::Finished() {
  if (!running_) return;
  running_ = false;
  paused_ = false;
  Log(u"采集相关关键词完成,请点击确定按钮添加关键词！");
  Invoke(u"SetRunning", Json::array({false, false}));
  if (run_ && run_->worker.ThreadCount() == 0) run_.reset();
  if (closePending_) End(2);
}

void CKeyWordsDlg::ArmWatchdog() {
  const unsigned generation = ++generation_;
  CPageHost* host = &Host();
  const int id = PageId();
  const int ms = WatchdogMs;
  std::thread([host, id, generation, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    host->Loop().Post([host, id, generation] {
      if (auto* d = dynamic_cast<CKeyWordsDlg*>(host->FindPage(id))) d->WatchdogFired(generation);
    });
  }).detach();
}

void CKeyWordsDlg::WatchdogFired(unsigned generation) {
  if (generation != generation_ || !running_) return;
  // The worker did not report its end: the dialog stops waiting and lets it go.
  LetWorkerGo();
  Finished();
}

void CKeyWordsDlg::Stop() {
  if (!running_ || !run_) return;
  Log(u"正则中止线程....");
  // A suspended pool never ends: it is let go on before it is told to stop.
  if (paused_) {
    run_->worker.ResumeAll();
    paused_ = false;
  }
  run_->worker.Stop();
  Invoke(u"SetRunning", Json::array({true, false}));
  ArmWatchdog();
}

void CKeyWordsDlg::TogglePause() {
  if (!running_ || !run_) return;
  if (!paused_) run_->worker.SuspendAll();
  else run_->worker.ResumeAll();
  paused_ = !paused_;
  Invoke(u"SetRunning", Json::array({true, paused_}));
}

void CKeyWordsDlg::Ok() {
  if (running_) return;
  std::u16string text;
  for (const auto& k : tally_.Found()) text += k + u"\r\n";
  // White space trimmed at both ends.
  const auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\u3000'; };
  size_t a = 0, b = text.size();
  while (a < b && space(text[a])) ++a;
  while (b > a && space(text[b - 1])) --b;
  Result = text.substr(a, b - a);
  End(1);
}

void CKeyWordsDlg::Close() {
  if (!running_) {
    End(2);
    return;
  }
  closePending_ = true;
  Stop();
}

void CKeyWordsDlg::End(int code) {
  if (EndCode != 0) return;
  EndCode = code;
  if (onEnd) onEnd(code);
  else Host().EndDialog(PageId(), code);
}

std::vector<EventEntry> CKeyWordsDlg::EventTable() {
  auto click = [](const char16_t* id, std::function<void()> f) {
    return EventEntry{kEventById, kEvClick, id, [f](const CElement&) {
                        f();
                        return 1;
                      }};
  };
  return {click(u"stopBtn", [this] { Stop(); }), click(u"pauseBtn", [this] { TogglePause(); }),
          click(u"Save", [this] { Ok(); }), click(u"Cancel", [this] { Close(); })};
}

long CKeyWordsDlg::OnWindowMessage(int message, long long) {
  if (message == kMsgCloseRequest) {
    Close();
    return 1;
  }
  return 0;
}

bool RelatedKeywordDialog(CPageHost& host, const KeywordRex& settings, int chineseSources, int englishSources,
                          std::u16string& result) {
  CKeyWordsDlg dialog(host, settings, chineseSources, englishSources);
  const int code = host.RunModal(dialog, {{"title", "采集相关关键词"}, {"width", 700}, {"height", 430}});
  if (code != 1) return false;
  result = dialog.Result;
  return true;
}

}  // namespace rz
