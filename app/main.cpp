// Rizede: the collector. Serves its UI on 127.0.0.1, prints the address with the access
// token, opens it when a display is present (through a private page, so the token stands on
// no command line), and runs until the exit command or SIGTERM.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/Collector.h"
#include "app/RizedeApp.h"
#include "foundation/Allocator.h"
#include "foundation/DiagLog.h"
#include "foundation/Text.h"
#include "update/Install.h"

extern char** environ;

int main(int, char** argv) {
  pcutil::LimitAllocatorForWorkers();
  // An update whose install was interrupted is finished or undone before anything runs;
  // when that changed files, the folder's own Rizede (perhaps another version) starts over.
  const rz::RecoveryOutcome recovered =
      rz::RecoverInterruptedInstall(std::filesystem::path(pcutil::ToFsPath(pcutil::ProgramPath())));
  if (recovered.acted) {
    std::cerr << "Rizede: " << recovered.report << std::endl;
    pcutil::WriteDiagnosticLog(u"update: " + pcutil::Utf8ToUtf16(recovered.report));
    if (recovered.ok) {
      const std::string self = pcutil::ToFsPath(pcutil::ProgramPath(u"Rizede"));
      execv(self.c_str(), argv);
    }
  }
  rz::CRizedeApp app;
  std::string error;
  if (!app.InitFromSettings(error)) {
    std::cerr << "Rizede: " << error << "\n";
    return 1;
  }
  // The tree, the job run pages, the options page and the scheduler's timers.
  rz::CCollectorUi collector(app.Frame());
  app.saveTreeState = [&collector] {
    if (collector.Left()) collector.Left()->SaveTreeState();
  };
  app.Loop().Send([&collector] { collector.Create(); });
  collector.StartTimers();
  std::cout << "Rizede " << RIZEDE_VERSION << "\n"
            << "program folder: " << pcutil::Utf16ToUtf8(pcutil::ProgramPath()) << "\n"
            << "open: " << app.Server().Address() << std::endl;
  const char* display = std::getenv("DISPLAY");
  if (display && *display) {
    // Every local user can read command lines: the browser gets the path of a page only this
    // user can read, which forwards it to the start address.
    std::string error;
    const std::string page =
        app.Server().WriteStartPage(pcutil::Utf16ToUtf8(pcutil::ProgramPath(u"User/Browser")), error);
    if (page.empty()) {
      std::cerr << "Rizede: " << error << "\n";
    } else {
      pid_t pid = 0;
      const char* argv[] = {"xdg-open", page.c_str(), nullptr};
      if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
        waitpid(pid, nullptr, 0);
    }
  }
  return app.Run();
}
