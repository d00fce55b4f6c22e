#include "app/KeywordDialog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
// UI loop, where the dialog (if it is still open) takes them. The run may outlive the dialog
// (a worker busy in a request is let go): once let go, it posts nothing.
struct KeywordRun : pcutil::SignalReceiver {
  CUiLoop* loop = nullptr;
  std::weak_ptr<CKeyWordsDlg*> dialog;
  CKeyWordThread worker;

  template <class F>
  void Post(F f) {
    // Checking and posting under the lock: once LetGo returned, no call is on its way.
    std::lock_guard<std::mutex> lock(mutex_);
    if (letGo_) return;
    loop->Post([dialog = dialog, f] {
      if (auto d = dialog.lock()) f(**d);
    });
  }
  void LetGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    letGo_ = true;
  }
  void OnKeywords(ToData& result) {
    Post([copy = result](CKeyWordsDlg& d) { d.Found(copy); });
  }
  void OnDone() {
    Post([](CKeyWordsDlg& d) { d.Finished(); });
  }
  ~KeywordRun() override { worker.Stop(); }

 private:
  std::mutex mutex_;
  bool letGo_ = false;  // no dialog waits any more: nothing is posted
};

// A one-shot timer on a thread of the dialog's own: it waits unless cancelled, then posts its
// call to the UI loop. Re-arming and the dialog's end cancel the wait and join the thread, so it
// never touches a loop or dialog that is gone.
class WatchdogTimer {
 public:
  ~WatchdogTimer() { Cancel(); }
  void Arm(CUiLoop& loop, int ms, std::function<void()> call) {
    Cancel();
    cancelled_ = false;
    thread_ = std::thread([this, &loop, ms, call = std::move(call)] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancelled_; })) return;
      loop.Post(call);
    });
  }
  void Cancel() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  std::thread thread_;
};

CKeyWordsDlg::CKeyWordsDlg(CPageHost& host, const KeywordRex& settings, int chineseSources, int englishSources)
    : CRizedeHtmlCtrl(host), settings_(settings), chinese_(chineseSources), english_(englishSources),
      tally_(SplitKeywords(settings.Keywords),
             pcutil::IsNumber(settings.MaxKeyWord) && settings.MaxKeyWord.size() < 9
                 ? std::stoi(Utf16ToUtf8(settings.MaxKeyWord))
                 : 0),
      watchdog_(std::make_unique<WatchdogTimer>()), self_(std::make_shared<CKeyWordsDlg*>(this)) {}

CKeyWordsDlg::~CKeyWordsDlg() {
  self_.reset();
  watchdog_->Cancel();
  LetWorkerGo();
}

void CKeyWordsDlg::LetWorkerGo() {
  if (!run_) return;
  auto run = std::move(run_);
  run->LetGo();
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
  run_->loop = &Host().Loop();
  run_->dialog = self_;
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
  watchdog_->Arm(Host().Loop(), WatchdogMs, [dialog = std::weak_ptr<CKeyWordsDlg*>(self_), generation] {
    if (auto d = dialog.lock()) (*d)->WatchdogFired(generation);
  });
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

bool RelatedKeywordDialog(CPageHost& host, const KeywordRex& settings, int chineseSources, int englishSources,
                          std::u16string& result) {
  CKeyWordsDlg dialog(host, settings, chineseSources, englishSources);
  const int code = host.RunModal(dialog, {{"title", "采集相关关键词"}, {"width", 700}, {"height", 430}});
  if (code != 1) return false;
  result = dialog.Result;
  return true;
}

}  // namespace rz
