/*
 * Runs an update either headless, printing each step to a stream, or behind a page that a local UI
 * server shows through CUpdateDlg. CUpdateSession owns the manager and gives it a stopProgram hook
 * that ends the named program before installing. The session can also start that program again
 * afterwards, reading the address it prints. Both runners return an exit code: headless from the
 * manager's results, and the page runner from the dialog's End call or its stored result once the
 * wait ends.
 */
#include "update/UpdateProgram.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "foundation/DiagLog.h"
#include "foundation/Text.h"
#include "platform/PageHost.h"
#include "platform/Process.h"
#include "platform/UiServer.h"
#include "store/Settings.h"
#include "update/UpdateDlg.h"

extern char** environ;

namespace rz {

using pcutil::Utf16ToUtf8;

// Settings are loaded first because InsecureHosts is read from them right after.
CUpdateSession::CUpdateSession(const UpdateOptions& options,
                               std::function<void(const std::string&)> say)
    : options_(options), say_(std::move(say)) {
  LoadGlobalSettings();
  manager_ = std::make_unique<CUpdateManager>(options_.address, options_.program, u"Update");
  manager_->InsecureHosts = GlobalSettings().InsecureHosts;
  manager_->stopProgram = [this] {
    const std::string name = Utf16ToUtf8(options_.program);
    // An empty program name means there is nothing to stop.
    if (name.empty()) return true;
    const StopResult r = StopProgram(pcutil::ToFsPath(pcutil::ProgramPath(options_.program)),
                                     options_.stopGrace);
    for (pid_t pid : r.ended) Say("stop: " + name + " pid " + std::to_string(pid) + " ended");
    for (pid_t pid : r.killed)
      Say("stop: " + name + " pid " + std::to_string(pid) + " did not end in time and was killed");
    // stopped_ records that a running copy was ended or killed; only then is the program restarted
    // after a failed install.
    if (!r.ended.empty() || !r.killed.empty()) stopped_ = true;
    // Any process that survived makes the stop fail, which refuses the install.
    if (!r.Ok()) {
      Say("stop: " + name + " pid " + std::to_string(r.survived.front()) + " cannot be ended: " + r.error);
      return false;
    }
    if (r.ended.empty() && r.killed.empty()) Say("stop: " + name + " is not running");
    return true;
  };
}

// Starts the program detached, in the program folder, with its output on a pipe, and waits up to
// addressWait for a line beginning "open: ". It returns what WaitForLine yields, or empty when the
// program is unnamed or cannot start.
std::string CUpdateSession::Restart() {
  const std::string name = Utf16ToUtf8(options_.program);
  if (name.empty()) return {};
  const std::string program = pcutil::ToFsPath(pcutil::ProgramPath(options_.program));
  int output = -1;
  std::string error;
  const pid_t pid = StartDetached(program, {}, pcutil::ToFsPath(pcutil::ProgramPath()), &output, error);
  if (pid < 0) {
    Say("restart: cannot start " + name + ": " + error);
    return {};
  }
  const std::string address = WaitForLine(output, "open: ", options_.addressWait);
  close(output);  // the collector ignores SIGPIPE: its later output just goes nowhere
  Say("restart: " + name + " pid " + std::to_string(pid) +
      (address.empty() ? ", no address printed" : ", open: " + address));
  return address;
}

namespace {

// Collects what the manager reports during a headless run.
struct HeadlessListener : pcutil::SignalReceiver {
  std::function<void(const std::string&)> say;
  std::vector<std::u16string> errors;
  // Stays -1 until CheckFinished arrives, and stays -1 when the check ends in an error.
  int checked = -1;
  void OnCheckFinished(int r) { checked = r; }
  void OnError(std::u16string e) {
    errors.push_back(e);
    say("error: " + Utf16ToUtf8(e));
  }
  void OnProgress(int index, UpdateData item, int finished) {
    if (!finished) return;
    say("download: " + Utf16ToUtf8(item.Name) + " " + Utf16ToUtf8(item.Version) + ": " +
        std::to_string(item.DoneBytes) + " bytes, MD5 verified");
  }
};

}  // namespace

// Runs the check, download and install in order on the calling thread, stopping at the first
// failure.
int RunUpdateHeadless(const UpdateOptions& options, std::ostream& out) {
  auto say = [&out](const std::string& line) {
    out << line << std::endl;
    pcutil::WriteDiagnosticLog(u"Update: " + pcutil::Utf8ToUtf16(line));
  };
  if (!options.argumentOk) {
    // A malformed argument is refused before any network access.
    say("error: " + Utf16ToUtf8(kServerManifestError) + " (expected argument: -ADDRESS-PROGRAM-1)");
    return kExitNotChanged;
  }
  CUpdateSession session(options, say);
  CUpdateManager& m = session.Manager();
  HeadlessListener heard;
  heard.say = say;
  m.CheckFinished.Connect(&heard, &HeadlessListener::OnCheckFinished);
  m.UpdateError.Connect(&heard, &HeadlessListener::OnError);
  m.DownloadProgress.Connect(&heard, &HeadlessListener::OnProgress);

  say("check: " + Utf16ToUtf8(options.address));
  m.CheckForUpdates();
  if (heard.checked < 0) return kExitNotChanged;
  if (heard.checked == 0) {
    say("check: 您的软件已经是最新版本！");
    return kExitNothingToUpdate;
  }
  std::string listed;
  for (const auto& item : m.UpdateList().Items)
    listed += (listed.empty() ? "" : ", ") + Utf16ToUtf8(item.Name) + " " + Utf16ToUtf8(item.Version) +
              (item.Operator == u"del" ? " (del)" : "");
  say("check: " + std::to_string(m.UpdateList().Items.size()) + " to update: " + listed);
  if (!m.DownloadUpdates()) return kExitNotChanged;
  // Counted before the install, deletions included.
  const size_t files = m.UpdateList().Items.size();
  const int installed = m.InstallUpdates();
  if (installed != CUpdateManager::kInstalled) {
    say("install: " + m.LastDetail());
    // A failed install restarts the program only if the stop step ended it.
    if (session.StoppedProgram()) session.Restart();
    return installed == CUpdateManager::kNotRestored ? kExitNotRestored : kExitNotChanged;
  }
  say("install: " + std::to_string(files) + " files and the manifest in place");
  session.Restart();
  say("done: 软件升级完成");
  return kExitInstalled;
}

int RunUpdateWithPage(const UpdateOptions& options, std::ostream& out) {
  // SIGTERM and SIGINT are waited for below; threads started from here on keep them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CUiLoop loop;
  CPageHost host(loop);
  CUiServer server(host);
  CUiLoop::SetCurrent(&loop);
  loop.Start();
  host.hello = [] { return Json{{"caption", "在线升级"}}; };

  std::mutex endMutex;
  std::condition_variable endCv;
  int exitCode = -1;
  CUpdateDlg* dialog = nullptr;
  // dialog is still null while the dialog is being built, so lines said before then only go to out
  // and the log.
  CUpdateSession session(options, [&](const std::string& line) {
    out << line << std::endl;
    pcutil::WriteDiagnosticLog(u"Update: " + pcutil::Utf8ToUtf16(line));
    if (dialog) dialog->ShowStep(line);
  });
  // The end callback only records the code and wakes the wait loop below.
  CUpdateDlg dlg(host, session, options.argumentOk, [&](int code) {
    std::lock_guard<std::mutex> lock(endMutex);
    exitCode = code;
    endCv.notify_all();
  });
  dialog = &dlg;
  // The UI setup and opening the dialog page run on the loop thread.
  loop.Send([&] {
    host.SetUi({{"left", false}, {"toolbar", false}, {"statusbar", false},
                {"menus", Json::array()}, {"toolbarItems", Json::array()}});
    host.OpenPage(dlg, {{"place", "dialog"}, {"title", "在线升级"}, {"width", 470}, {"height", 400}});
  });

  UiServerOptions serverOptions;
  serverOptions.port = 0;
  std::string error;
  if (!server.Start(serverOptions, error)) {
    out << "error: " << error << std::endl;
    loop.Quit();
    loop.Join();
    return kExitNotChanged;
  }
  const std::string address = server.Address();
  out << "open: " << address << std::endl;
  const char* display = std::getenv("DISPLAY");
  if (display && *display) {
    // The token stands on no command line: the browser gets the path of a page only this
    // user can read, which forwards it to the start address (beside the collector's own).
    const std::string page =
        server.WriteStartPage(pcutil::ToFsPath(pcutil::ProgramPath(u"User/Browser/Update")), error);
    if (page.empty()) {
      out << "error: " << error << std::endl;
    } else {
      pid_t pid = 0;
      const char* argv[] = {"xdg-open", page.c_str(), nullptr};
      // Waits only for xdg-open itself to return; a failure to spawn reports nothing.
      if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
        waitpid(pid, nullptr, 0);
    }
  }
  // The check starts only once the server is up.
  dlg.StartCheck();

  // Runs until the dialog is closed or a signal comes; a page nobody opens (or a browser
  // closed for good) ends it after a while, unless an update is under way.
  const auto idleLimit = std::chrono::minutes(10);
  auto lastSeen = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(endMutex);
      // Each pass waits up to 200 ms for End, then polls for pending signals without blocking.
      if (endCv.wait_for(lock, std::chrono::milliseconds(200), [&] { return exitCode >= 0; })) break;
    }
    const timespec poll{0, 0};
    if (sigtimedwait(&signals, nullptr, &poll) > 0) {
      // A signal cancels a running download; the join below still waits for an install.
      dlg.Stop();
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    // Time with HasShell true or a busy worker never counts toward the limit; ten idle minutes in
    // a row end the run.
    if (host.HasShell() || dlg.Busy()) lastSeen = now;
    else if (now - lastSeen > idleLimit) break;
  }
  dlg.Join();  // an install in progress ends first
  loop.Send([&] { host.SayGoodbye(); });
  server.Stop();
  loop.Quit();
  loop.Join();
  dialog = nullptr;
  std::lock_guard<std::mutex> lock(endMutex);
  // Without an End call, the dialog's stored result becomes the exit code.
  return exitCode >= 0 ? exitCode : dlg.Result();
}

}  // namespace rz
