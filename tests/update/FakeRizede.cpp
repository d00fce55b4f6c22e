// A stand-in for the collector in the updater's tests. It logs "start <pid> <version>" to
// fake-rizede.log beside itself, prints an address line as Rizede does, and waits for
// SIGTERM ("stop <pid>"). Its version is the text after the last "FAKEVERSION=" appended to
// its own file (tests make new versions by appending one), "1.0" without. With a file
// fake-rizede.stubborn beside it, it ignores SIGTERM. It ends by itself after ten minutes, so
// a test that fails to stop it leaves nothing behind for long.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Folder() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string exe(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  return exe.substr(0, exe.rfind('/'));
}

std::string Version() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string all = bytes.str();
  const size_t at = all.rfind("FAKEVERSION=");
  if (at == std::string::npos) return "1.0";
  const size_t start = at + 12;
  return all.substr(start, all.find('\n', start) - start);
}

void Log(const std::string& folder, const std::string& line) {
  std::ofstream out(folder + "/fake-rizede.log", std::ios::app);
  out << line << "\n";
}

}  // namespace

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const std::string folder = Folder();
  const std::string pid = std::to_string(getpid());
  Log(folder, "start " + pid + " " + Version());
  std::printf("Rizede (test stand-in)\nopen: http://127.0.0.1:9/?token=fake-%s\n", pid.c_str());
  std::fflush(stdout);
  const bool stubborn = access((folder + "/fake-rizede.stubborn").c_str(), F_OK) == 0;
  const timespec limit{600, 0};
  for (;;) {
    const int sig = sigtimedwait(&set, nullptr, &limit);
    if (sig < 0) return 0;
    if (stubborn) continue;
    Log(folder, "stop " + pid);
    return 0;
  }
}
