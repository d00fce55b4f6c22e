// Update: the updater. `Update -ADDRESS-Rizede-1` serves its dialog on 127.0.0.1 and prints
// the address; `Update --yes -ADDRESS-Rizede-1` checks, downloads, installs and restarts the
// collector without a page. Exit codes: 0 installed, 1 nothing to update, 2 refused or failed
// with nothing changed, 3 failed with files that could not be put back.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "foundation/Text.h"
#include "platform/CrashHandler.h"
#include "update/Install.h"
#include "update/UpdateProgram.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // the collector that started us may close our output
  // The program folder is fixed now: installing may move this very file into the backups.
  pcutil::SetProgramFolder(pcutil::ProgramPath());
  bool yes = false;
  std::string argument;
  int arguments = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--yes") {
      yes = true;
    } else if (a == "--help" || a == "-h") {
      std::cout << "usage: Update [--yes] -ADDRESS-PROGRAM-1\n"
                   "  ADDRESS  the update server's manifest archive (.../system/version.zip)\n"
                   "  PROGRAM  the program of this folder to stop and start again (Rizede)\n"
                   "  --yes    no page: check, download, install and restart, one line per step\n";
      return 0;
    } else {
      argument = a;
      ++arguments;
    }
  }
  rz::InstallCrashHandler();

  // An install that was interrupted is finished or undone before anything else; when that
  // changed files, the folder's own Update (perhaps another version than this one) goes on.
  const auto folder = std::filesystem::path(pcutil::ToFsPath(pcutil::ProgramPath()));
  const rz::RecoveryOutcome recovered = rz::RecoverInterruptedInstall(folder);
  if (recovered.acted) {
    std::cout << "recover: " << recovered.report << std::endl;
    if (recovered.ok) {
      const std::string self = pcutil::ToFsPath(pcutil::ProgramPath(u"Update"));
      execv(self.c_str(), argv);
    }
  }

  rz::UpdateOptions options;
  options.argumentOk =
      arguments == 1 && rz::ParseUpdateArgument(argument, options.address, options.program);
  if (const char* ms = std::getenv("RIZEDE_UPDATE_STOP_MS"); ms && *ms)
    options.stopGrace = std::chrono::milliseconds(std::atol(ms));
  return yes ? rz::RunUpdateHeadless(options, std::cout) : rz::RunUpdateWithPage(options, std::cout);
}
