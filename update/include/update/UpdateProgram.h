// The update program: one update session (check, download, install, restart) run headless
// with a line per step, or behind its own page served on 127.0.0.1.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "update/UpdateManager.h"

namespace rz {

// Exit codes of Update.
enum UpdateExit {
  kExitInstalled = 0,
  kExitNothingToUpdate = 1,
  kExitNotChanged = 2,   // refused, failed or cancelled with every file as it was
  kExitNotRestored = 3,  // an install failed and some file could not be put back
};

struct UpdateOptions {
  std::u16string address;  // the server's manifest archive
  std::u16string program;  // the program to stop and start again ("Rizede")
  bool argumentOk = false;
  // How long the program gets to end after SIGTERM before it is killed.
  std::chrono::milliseconds stopGrace{30000};
  // How long to wait for the restarted program to print its address.
  std::chrono::milliseconds addressWait{60000};
};

// What both ways of running share: the manager (settings' InsecureHosts, the program of this
// folder stopped before installing) and the restart.
class CUpdateSession {
 public:
  // `say` gets one line per step.
  CUpdateSession(const UpdateOptions& options, std::function<void(const std::string&)> say);
  CUpdateManager& Manager() { return *manager_; }
  // Whether the install stopped a running program (it is started again even after a
  // failed install).
  bool StoppedProgram() const { return stopped_; }
  // Starts the program of this folder again, detached; returns the address it printed.
  std::string Restart();
  void Say(const std::string& line) const { say_(line); }

 private:
  UpdateOptions options_;
  std::function<void(const std::string&)> say_;
  std::unique_ptr<CUpdateManager> manager_;
  bool stopped_ = false;
};

// Check, download, install and restart without a page; one line per step on `out`.
int RunUpdateHeadless(const UpdateOptions& options, std::ostream& out);

// Serves the update dialog on 127.0.0.1 (any free port), prints "open: <address>" and opens
// it when a display is present; runs until the dialog is closed, SIGTERM or SIGINT, or no
// page has been connected for a long while.
int RunUpdateWithPage(const UpdateOptions& options, std::ostream& out);

}  // namespace rz
