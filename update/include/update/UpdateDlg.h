// The update dialog ("在线升级"): the page Update.html, driven from here. The check, the
// downloads and the install run on a worker thread; the manager's signals are posted to the
// UI thread as copies, and the dialog's whole state goes to the page as one JSON attribute
// that the page's script draws with textContent only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Signals.h"
#include "platform/HtmlCtrl.h"
#include "update/UpdateProgram.h"

namespace rz {

class CUpdateDlg : public CRizedeHtmlCtrl, public pcutil::SignalReceiver {
 public:
  // `onEnd` is called (on any thread) with the exit code once the dialog is done with.
  CUpdateDlg(CPageHost& host, CUpdateSession& session, bool argumentOk,
             std::function<void(int)> onEnd);
  ~CUpdateDlg() override;

  // Starts the check on the worker thread.
  void StartCheck();
  // SIGTERM/SIGINT: a download stops; an install runs to its end.
  void Stop();
  // Waits for the worker.
  void Join();
  bool Busy() const { return busy_; }
  // The exit code of what the dialog has done so far.
  int Result() const { return result_; }
  // A step line of the session, shown under the status line (any thread).
  void ShowStep(const std::string& line);

  void OnInitialUpdate() override;
  void OnDocumentComplete(const std::u16string& url) override;
  std::vector<EventEntry> EventTable() override;
  long OnWindowMessage(int message, long long param) override;

  // The dialog as the page draws it.
  struct Row {
    std::u16string name, version, state;
  };
  struct State {
    std::u16string status = u"正在访问服务器，检测版本信息，请稍等...";
    std::u16string step;
    std::vector<Row> rows;
    bool listEnabled = false;
    std::u16string tip;
    std::u16string upgradeText = u"升级";
    bool upgradeEnabled = false;
    std::u16string cancelText = u"取消";
    bool cancelEnabled = true;
    bool progressShown = false;
    std::int64_t progressMax = 100;
    std::int64_t progressValue = 0;
    std::u16string progressText;
    std::u16string notice;
    bool noticeIsError = false;
    std::string collector;  // the restarted collector's address
  };
  Json StateJson() const;

 private:
  enum class Phase { Checking, NoUpdates, Listed, Upgrading, Installing, Finished, Failed };

  // Signal receivers (worker thread).
  void OnCheckFinished(int result);
  void OnDownloadProgress(int index, UpdateData item, int finished);
  void OnDownloadsFinished();
  void OnInstallFinished(int result);
  void OnUpdateError(std::u16string message);

  // UI thread.
  void Apply(std::function<void(State&)> change);
  void Render();
  void OnUpgrade();
  void OnCancel();
  void RunWorker(std::function<void()> work);
  void End(int code);

  CUpdateSession& session_;
  bool argumentOk_;
  std::function<void(int)> onEnd_;
  State state_;          // UI thread
  Phase phase_ = Phase::Checking;
  std::thread worker_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int> result_{kExitNotChanged};
  // The latest download report not yet drawn: reports that come faster than the UI thread
  // draws them replace each other, and the last one is never lost.
  struct Progress {
    int index;
    UpdateData item;
    int finished;
  };
  std::mutex progressMutex_;
  std::optional<Progress> pendingProgress_;
  void DrawProgress(const Progress& progress);
};

}  // namespace rz
