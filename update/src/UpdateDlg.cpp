/*
 * Drives an update page from a CUpdateManager: the constructor subscribes to the manager's
 * signals, and a single worker thread runs first the check and then the download-and-install.
 * Every visible change lands in one State, which is serialized to JSON and set as the data-state
 * attribute of the dlg element. Handlers hand their changes to Apply or post to the host loop, so
 * those changes to state_ and phase_ happen on the loop thread. Buttons and close requests move
 * phase_ forward, and End reports the exit code once.
 */
#include "update/UpdateDlg.h"

#include "foundation/Text.h"

namespace rz {

using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;

namespace {

// Formats an integer in decimal for the UTF-16 progress text; for example, 2048 becomes u"2048".
std::u16string Number(std::int64_t n) { return Utf8ToUtf16(std::to_string(n)); }

}  // namespace

CUpdateDlg::CUpdateDlg(CPageHost& host, CUpdateSession& session, bool argumentOk,
                       std::function<void(int)> onEnd)
    : CRizedeHtmlCtrl(host), session_(session), argumentOk_(argumentOk), onEnd_(std::move(onEnd)) {
  CUpdateManager& m = session_.Manager();
  m.CheckFinished.Connect(this, &CUpdateDlg::OnCheckFinished);
  m.DownloadProgress.Connect(this, &CUpdateDlg::OnDownloadProgress);
  m.DownloadsFinished.Connect(this, &CUpdateDlg::OnDownloadsFinished);
  m.InstallFinished.Connect(this, &CUpdateDlg::OnInstallFinished);
  m.UpdateError.Connect(this, &CUpdateDlg::OnUpdateError);
}

// Asks the manager to cancel before joining, so the join need not wait out a whole download; the
// worker captures this, so it must end before the dialog goes.
CUpdateDlg::~CUpdateDlg() {
  session_.Manager().Cancel();
  Join();
  DisconnectAll();
}

// Does nothing when no worker was started or it was already joined.
void CUpdateDlg::Join() {
  if (worker_.joinable()) worker_.join();
}

// Joins any earlier worker before starting the next, so at most one runs; busy_ stays true until
// the work returns, and the idle check in RunUpdateWithPage reads it.
void CUpdateDlg::RunWorker(std::function<void()> work) {
  Join();
  busy_ = true;
  worker_ = std::thread([this, work = std::move(work)] {
    work();
    busy_ = false;
  });
}

// The check runs off the loop thread; its outcome comes back through OnCheckFinished or
// OnUpdateError.
void CUpdateDlg::StartCheck() {
  RunWorker([this] { session_.Manager().CheckForUpdates(); });
}

void CUpdateDlg::Stop() {
  // A download can stop anywhere; an install is one transaction and runs to its end.
  session_.Manager().Cancel();
}

// exchange lets only the first call through; later calls, from the worker or a button, report
// nothing.
void CUpdateDlg::End(int code) {
  if (!ended_.exchange(true) && onEnd_) onEnd_(code);
}

// The session's say callback calls this from whatever thread is running, so the text goes through
// Apply.
void CUpdateDlg::ShowStep(const std::string& line) {
  Apply([text = Utf8ToUtf16(line)](State& s) { s.step = text; });
}

void CUpdateDlg::OnInitialUpdate() { NavigatePage(u"Update.html"); }

// Each completed navigation redraws from state_, so a reloaded page shows the current state.
void CUpdateDlg::OnDocumentComplete(const std::u16string&) { Render(); }

std::vector<EventEntry> CUpdateDlg::EventTable() {
  return {{kEventById, kEvClick, u"btnUpgrade", [this](const CElement&) { OnUpgrade(); return 1; }},
          {kEventById, kEvClick, u"btnCancel", [this](const CElement&) { OnCancel(); return 1; }}};
}

// A close request acts like the cancel button: it is ignored while installing and cancels a
// running download.
long CUpdateDlg::OnWindowMessage(int message, long long) {
  if (message == kMsgCloseRequest) OnCancel();
  return 0;
}

// change runs later on the host loop and is followed by Render; code on other threads must not
// touch state_ directly.
void CUpdateDlg::Apply(std::function<void(State&)> change) {
  Host().Loop().Post([this, change = std::move(change)] {
    change(state_);
    Render();
  });
}

// Each row becomes a three-element array [name, version, state], and every string is converted to
// UTF-8.
Json CUpdateDlg::StateJson() const {
  const State& s = state_;
  Json rows = Json::array();
  for (const auto& r : s.rows)
    rows.push_back({Utf16ToUtf8(r.name), Utf16ToUtf8(r.version), Utf16ToUtf8(r.state)});
  return {{"status", Utf16ToUtf8(s.status)},
          {"step", Utf16ToUtf8(s.step)},
          {"rows", rows},
          {"listEnabled", s.listEnabled},
          {"tip", Utf16ToUtf8(s.tip)},
          {"upgrade", {{"text", Utf16ToUtf8(s.upgradeText)}, {"enabled", s.upgradeEnabled}}},
          {"cancel", {{"text", Utf16ToUtf8(s.cancelText)}, {"enabled", s.cancelEnabled}}},
          {"progress",
           {{"shown", s.progressShown},
            {"max", s.progressMax},
            {"value", s.progressValue},
            {"text", Utf16ToUtf8(s.progressText)}}},
          {"notice", {{"text", Utf16ToUtf8(s.notice)}, {"error", s.noticeIsError}}},
          {"collector", s.collector}};
}

void CUpdateDlg::Render() {
  SetAttribute(u"dlg", u"data-state", Utf8ToUtf16(StateJson().dump()));
}

// ---------------------------------------------------------------- user

void CUpdateDlg::OnUpgrade() {
  // Only a listed set of updates can be upgraded; repeated clicks, or clicks after a finish or a
  // failure, do nothing.
  if (phase_ != Phase::Listed) return;
  phase_ = Phase::Upgrading;
  state_.status = u"升级软件中...";
  state_.progressShown = true;
  state_.upgradeText = u"升级中...";
  state_.upgradeEnabled = false;
  Render();
  // A failed download that was not cancelled leaves the dialog open, and its message arrives
  // through OnUpdateError.
  RunWorker([this] {
    CUpdateManager& m = session_.Manager();
    if (!m.DownloadUpdates()) {
      if (m.Cancelled()) End(kExitNotChanged);
      return;
    }
    // Posted rather than set, so the cancel button treats the dialog as installing only once the
    // loop has run this.
    Apply([this](State&) { phase_ = Phase::Installing; });
    const int installed = m.InstallUpdates();
    if (installed == CUpdateManager::kInstalled) {
      result_ = kExitInstalled;
      // Restart yields the address printed by the restarted program, or empty; the page stores it
      // and opens it in a browser.
      const std::string address = session_.Restart();
      Host().Loop().Post([this, address] {
        state_.collector = address;
        Render();
        // The collector's own page replaces the one the update ended.
        if (!address.empty()) Host().OpenInBrowser(address);
      });
      return;
    }
    // After a failed install the dialog stays open, and this code is what the cancel button later
    // passes to End; the program is started again only if the stop step ended it.
    result_ = installed == CUpdateManager::kNotRestored ? kExitNotRestored : kExitNotChanged;
    if (session_.StoppedProgram()) session_.Restart();
  });
}

void CUpdateDlg::OnCancel() {
  // A disabled cancel button also blocks close requests, as it does once downloads finish.
  if (!state_.cancelEnabled) return;
  switch (phase_) {
    case Phase::Installing:
      return;  // the install finishes first; the button is disabled meanwhile
    // The button is disabled at once; the worker sees the cancellation and calls End itself.
    case Phase::Upgrading:
      state_.status = u"正在取消...";
      state_.cancelEnabled = false;
      Render();
      session_.Manager().Cancel();
      return;
    // Every other phase closes with the code result_ holds.
    default:
      End(result_);
      return;
  }
}

// ---------------------------------------------------------------- manager signals

void CUpdateDlg::OnCheckFinished(int result) {
  // The list is copied on the emitting thread, and the copy travels into the posted change.
  const Manifest list = session_.Manager().UpdateList();
  Apply([this, result, list](State& s) {
    // 0 means no item was newer: the list becomes one message row and upgrading stays disabled.
    if (result == 0) {
      phase_ = Phase::NoUpdates;
      result_ = kExitNothingToUpdate;
      s.status = u"您的软件已经是最新版本！";
      s.rows = {{u"您的软件已经是最新版本！", u"", u""}};
      s.listEnabled = false;
      s.upgradeEnabled = false;
      s.progressShown = false;
      return;
    }
    phase_ = Phase::Listed;
    s.status = u"当前有以下可用更新";
    s.rows.clear();
    for (const auto& item : list.Items) s.rows.push_back({item.Name, item.Version, u"等待下载中"});
    s.listEnabled = true;
    s.upgradeEnabled = true;
    // Each file owns 100 progress units, so three items give a maximum of 300.
    s.progressMax = 100 * static_cast<std::int64_t>(list.Items.size());
    s.progressValue = 0;
    s.tip = list.UpdateTip.empty() ? u"有要升级的文件" : list.UpdateTip;
  });
}

void CUpdateDlg::OnDownloadProgress(int index, UpdateData item, int finished) {
  if (finished) {
    // One per file, each drawn: chunk reports still waiting are older and dropped.
    {
      std::lock_guard<std::mutex> lock(progressMutex_);
      pendingProgress_.reset();
    }
    Host().Loop().Post([this, p = Progress{index, std::move(item), finished}] { DrawProgress(p); });
    return;
  }
  // Chunk reports are coalesced: only the newest waits in pendingProgress_, and a loop task is
  // posted only when none was waiting, so a burst of reports costs one posted draw.
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(progressMutex_);
    schedule = !pendingProgress_;
    pendingProgress_ = Progress{index, std::move(item), finished};
  }
  if (schedule) {
    Host().Loop().Post([this] {
      std::optional<Progress> p;
      {
        std::lock_guard<std::mutex> lock(progressMutex_);
        // The slot is empty when a finished report cleared it in the meantime, and then nothing is
        // drawn.
        p.swap(pendingProgress_);
      }
      if (p) DrawProgress(*p);
    });
  }
}

// Runs on the loop thread. With three files, index 1 at 50% gives a progressValue of 150 and an
// overall of 150*100/300 = 50%.
void CUpdateDlg::DrawProgress(const Progress& p) {
  State& s = state_;
  const UpdateData& item = p.item;
  const int percent = item.Percent(p.finished != 0);
  // Only finished reports mark a row, and only when the index falls within rows.
  if (p.finished && p.index >= 0 && static_cast<size_t>(p.index) < s.rows.size())
    s.rows[static_cast<size_t>(p.index)].state = u"下载成功";
  s.progressValue = static_cast<std::int64_t>(p.index) * 100 + percent;
  const std::int64_t overall = s.progressMax > 0 ? s.progressValue * 100 / s.progressMax : 0;
  std::u16string text = item.Name + u"：";
  // When the size is unknown, the text shows the byte count alone.
  if (item.TotalBytes > 0)
    text += Number(item.DoneBytes) + u" / " + Number(item.TotalBytes) + u" 字节（" +
            Number(percent) + u"%）";
  else
    text += Number(item.DoneBytes) + u" 字节";
  text += u"，" + Number(item.SpeedKB) + u" KB/s，总进度 " + Number(overall) + u"%";
  s.progressText = text;
  Render();
}

// Cancel is disabled here because the install that follows runs to its end.
void CUpdateDlg::OnDownloadsFinished() {
  Apply([](State& s) {
    s.progressValue = s.progressMax;
    s.status = u"下载完成，正准备进行安装...";
    s.cancelEnabled = false;
  });
}

// The cancel button becomes a close button, which ends with the installed code the worker stored
// in result_.
void CUpdateDlg::OnInstallFinished(int) {
  Apply([this](State& s) {
    phase_ = Phase::Finished;
    s.status = u"软件升级完成，请关闭此窗口";
    s.upgradeEnabled = false;
    s.progressShown = false;
    s.cancelText = u"关闭";
    s.cancelEnabled = true;
    s.notice = u"您升级已经成功，软件已重新启动！";
    s.noticeIsError = false;
  });
}

// A failure during the check shows its message as the status; later failures show a general status
// and keep the message in the notice. Either way the dialog can then only be closed.
void CUpdateDlg::OnUpdateError(std::u16string message) {
  Apply([this, message](State& s) {
    if (phase_ == Phase::Checking) s.status = message;
    else s.status = u"升级未完成";
    phase_ = Phase::Failed;
    s.notice = message;
    s.noticeIsError = true;
    s.upgradeEnabled = false;
    s.cancelText = u"关闭";
    s.cancelEnabled = true;
  });
}

}  // namespace rz
