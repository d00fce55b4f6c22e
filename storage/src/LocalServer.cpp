#include "storage/LocalServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/DiagLog.h"
#include "foundation/Text.h"

namespace rz {

namespace {

const char kServerName[] = "KiteSoft-mysql";
const char16_t kParameterText[] = u"--port=%s  --skip-bdb --skip-innodb  --log=log.txt";

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<pid_t> ProcessIds() {
  std::vector<pid_t> ids;
  DIR* dir = opendir("/proc");
  if (!dir) return ids;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long id = std::strtol(e->d_name, &end, 10);
    if (end && *end == '\0' && id > 0) ids.push_back(static_cast<pid_t>(id));
  }
  closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A process that still exists and has not ended (zombies are ended processes nobody reaped).
bool IsAlive(pid_t pid) {
  std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// Whether any thread of the process still runs. The main thread of a multithreaded server can
// be a zombie while its other threads are still exiting and keep the shared file table (data
// file locks, the listening socket) open; only when every thread is gone are they released.
bool AnyThreadAlive(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return IsAlive(pid);
  bool alive = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string stat = ReadSmallFile(tasks + "/" + e->d_name + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    char state = stat[close + 2];
    if (state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  closedir(dir);
  return alive;
}

std::string Comm(pid_t pid) {
  std::string comm = ReadSmallFile("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
  return comm;
}

std::vector<std::string> CommandLine(pid_t pid) {
  std::string raw = ReadSmallFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string LauncherPath(const std::u16string& programFolder) {
  std::string folder = pcutil::ToFsPath(programFolder);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder + "/Mysql/bin/" + kServerName;
}

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out(real);
  free(real);
  return out;
}

}  // namespace

std::u16string LocalServerPort() {
  const char* text = std::getenv("RIZEDE_LOCAL_DB_PORT");
  if (text && *text && std::strspn(text, "0123456789") == std::strlen(text) && std::strlen(text) <= 5) {
    long port = std::strtol(text, nullptr, 10);
    if (port > 0 && port <= 65535) return pcutil::Utf8ToUtf16(std::to_string(port));
  }
  return u"7795";
}

DbSettings LocalServerSettings() {
  DbSettings s;
  s.Type = u"MySql";
  s.SqlHost = u"127.0.0.1";
  s.Port = LocalServerPort();
  s.SqlUser = u"root";
  s.SqlPsw.clear();
  s.SqlDb = u"kitesoft";
  s.ClientFlags = 0;
  return s;
}

pid_t FindProcessByName(const std::u16string& name) {
  const std::string wanted = pcutil::Utf16ToUtf8(name);
  if (wanted.empty()) return 0;
  for (pid_t pid : ProcessIds()) {
    if (!IsAlive(pid)) continue;
    // The kernel keeps at most 15 bytes of the name; longer names are matched by the image.
    if (wanted.size() <= 15 && Comm(pid) == wanted) return pid;
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    std::string exe(buf, static_cast<size_t>(n));
    auto slash = exe.rfind('/');
    if (exe.substr(slash == std::string::npos ? 0 : slash + 1) == wanted) return pid;
  }
  return 0;
}

// The server carries the launcher's name, and its command line starts with the launcher's
// path (argv[0] of the server, argv[1] of the launcher script while it prepares the data
// folder). Matching both keeps the servers of different program folders apart: a test's
// server is never taken for the user's, and the other way round.
pid_t FindLocalServer(const std::u16string& programFolder) {
  const std::string launcher = LauncherPath(programFolder);
  const std::string real = RealPath(launcher);
  for (pid_t pid : ProcessIds()) {
    if (Comm(pid) != kServerName || !IsAlive(pid)) continue;
    auto args = CommandLine(pid);
    for (size_t i = 0; i < args.size() && i < 2; ++i)
      if (args[i] == launcher || args[i] == real) return pid;
  }
  return 0;
}

bool IsLocalServerRunningAt(const std::u16string& programFolder) {
  return FindLocalServer(programFolder) != 0;
}

int StartLocalServerAt(const std::u16string& programFolder, const std::u16string& port) {
  if (IsLocalServerRunningAt(programFolder)) return 1;
  const std::string launcher = RealPath(LauncherPath(programFolder));
  struct stat st {};
  if (stat(launcher.c_str(), &st) != 0) return 1;
  if ((st.st_mode & S_IXUSR) == 0) chmod(launcher.c_str(), st.st_mode | S_IXUSR | S_IXGRP | S_IXOTH);

  // Everything the child needs is prepared before fork: after it only exec-safe calls run.
  std::vector<std::u16string> parts;
  pcutil::Split(pcutil::Format(kParameterText, port), u" ", parts);
  std::vector<std::string> args{launcher};
  for (const auto& p : parts) args.push_back(pcutil::Utf16ToUtf8(p));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int fds[2];
  if (devnull < 0 || pipe2(fds, O_CLOEXEC) != 0) {
    if (devnull >= 0) close(devnull);
    return 1;
  }
  pid_t child = fork();
  if (child == 0) {
    // Detached: its own session, adopted by init once the middle process exits, so the
    // server outlives neither more nor less than it should and leaves no zombie here.
    setsid();
    pid_t server = fork();
    if (server == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      // One call instead of one per possible descriptor: with a high descriptor limit the
      // loop alone could take longer than the start waits for the launcher.
      if (close_range(3, ~0U, 0) != 0) {
        long maxFd = sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (maxFd > 0 ? maxFd : 1024); ++fd) close(fd);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    ssize_t ignored = write(fds[1], &server, sizeof server);
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  pid_t server = 0;
  if (child > 0) {
    if (read(fds[0], &server, sizeof server) != static_cast<ssize_t>(sizeof server)) server = 0;
    int status = 0;
    waitpid(child, &status, 0);
  }
  close(fds[0]);
  close(devnull);

  // Wait until the new process is found the way IsLocalServerRunningAt finds it (or has
  // ended), so that a check or a second start right after this one sees it running. The name
  // alone is not enough: exec sets the new name before the new command line is readable, and
  // in that moment the process matches no program folder.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server > 0 && IsAlive(server) && FindLocalServer(programFolder) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 1;
}

namespace {
// Gone means every thread has ended, so its files, locks and port are free for a restart.
bool WaitGone(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (AnyThreadAlive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
}  // namespace

int StopLocalServerAt(const std::u16string& programFolder, int graceSeconds) {
  // Every process of the folder's launcher goes: the server, or the launcher script while it
  // prepares the data folder (with the subshells it runs meanwhile).
  for (int round = 0; round < 100; ++round) {
    const pid_t pid = FindLocalServer(programFolder);
    if (pid == 0) return 1;
    if (kill(pid, SIGTERM) != 0) return 1;  // not ours to end: left alone
    if (WaitGone(pid, std::chrono::seconds(graceSeconds))) continue;
    // A server told to end while it is still starting can wait for ever on a thread that
    // will never come; it has written nothing yet, so it is killed.
    pcutil::WriteDiagnosticLog(u"local database server did not end on request; killed");
    kill(pid, SIGKILL);
    WaitGone(pid, std::chrono::seconds(10));
  }
  return 1;
}

// ---------------------------------------------------------------- after a crash
// Everything below PrepareLocalServerCrashStop runs inside a signal handler: no allocation,
// no locks, no stdio; plain system calls on buffers filled beforehand.

namespace {

constexpr size_t kPathMax = 4096;
char g_crashLauncher[kPathMax];
char g_crashLauncherReal[kPathMax];
char g_crashPrograms[2][kPathMax];  // this folder's Rizede and rizede-cli, resolved

bool Fill(char* out, const std::string& text) {
  if (text.size() >= kPathMax) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// "/proc/<pid>/<leaf>" into out.
void ProcPath(char* out, size_t size, long pid, const char* leaf) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0 && n < 23);
  size_t pos = 0;
  for (const char* p = "/proc/"; *p && pos + 1 < size; ++p) out[pos++] = *p;
  while (n > 0 && pos + 1 < size) out[pos++] = digits[--n];
  if (pos + 1 < size) out[pos++] = '/';
  for (const char* p = leaf; *p && pos + 1 < size; ++p) out[pos++] = *p;
  out[pos] = '\0';
}

ssize_t ReadAll(const char* path, char* buffer, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t total = 0;
  while (static_cast<size_t>(total) < size) {
    const ssize_t n = read(fd, buffer + total, size - static_cast<size_t>(total));
    if (n <= 0) break;
    total += n;
  }
  close(fd);
  return total;
}

bool Same(const char* a, const char* b, size_t bLength) {
  return std::strlen(a) == bLength && std::memcmp(a, b, bLength) == 0;
}

// Calls visit(pid) for every process; stops when it returns false.
template <typename Visit>
void EachProcess(Visit visit) {
  const int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buffer[8192];
  for (;;) {
    const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short length;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      const char* name = buffer + at + 19;
      long pid = 0;
      bool number = *name != '\0';
      for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9') number = false;
        else pid = pid * 10 + (*p - '0');
      }
      if (number && pid > 0 && !visit(static_cast<pid_t>(pid))) {
        close(dir);
        return;
      }
      at += length;
    }
  }
  close(dir);
}

bool IsFolderServer(pid_t pid) {
  char path[64], text[8192];
  ProcPath(path, sizeof path, pid, "comm");
  const ssize_t n = ReadAll(path, text, sizeof text);
  if (n != static_cast<ssize_t>(sizeof kServerName) || std::memcmp(text, kServerName, sizeof kServerName - 1) != 0)
    return false;
  ProcPath(path, sizeof path, pid, "cmdline");
  const ssize_t size = ReadAll(path, text, sizeof text - 1);
  if (size <= 0) return false;
  text[size] = '\0';
  // argv[0] of the server, argv[1] of the launcher script.
  const char* arg = text;
  for (int i = 0; i < 2 && arg < text + size; ++i) {
    const size_t length = std::strlen(arg);
    if (Same(g_crashLauncher, arg, length) || Same(g_crashLauncherReal, arg, length)) return true;
    arg += length + 1;
  }
  return false;
}

bool StillThere(pid_t pid) {
  char path[64], stat[512];
  ProcPath(path, sizeof path, pid, "stat");
  const ssize_t n = ReadAll(path, stat, sizeof stat);
  if (n <= 0) return false;
  // The state follows the last ')'.
  ssize_t end = -1;
  for (ssize_t i = 0; i < n; ++i)
    if (stat[i] == ')') end = i;
  return end >= 0 && end + 2 < n && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

}  // namespace

void PrepareLocalServerCrashStop(const std::u16string& programFolder) {
  const std::string launcher = LauncherPath(programFolder);
  std::string folder = RealPath(pcutil::ToFsPath(programFolder));
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!Fill(g_crashLauncher, launcher) || !Fill(g_crashLauncherReal, RealPath(launcher)) ||
      !Fill(g_crashPrograms[0], folder + "/Rizede") || !Fill(g_crashPrograms[1], folder + "/rizede-cli"))
    g_crashLauncher[0] = '\0';
}

void StopLocalServerAfterCrash() {
  if (g_crashLauncher[0] == '\0') return;
  const pid_t self = getpid();
  bool shared = false;
  EachProcess([&](pid_t pid) {
    if (pid == self) return true;
    char path[64], exe[kPathMax];
    ProcPath(path, sizeof path, pid, "exe");
    const ssize_t n = readlink(path, exe, sizeof exe);
    if (n > 0 && (Same(g_crashPrograms[0], exe, static_cast<size_t>(n)) ||
                  Same(g_crashPrograms[1], exe, static_cast<size_t>(n))))
      shared = true;
    return !shared;
  });
  if (shared) return;  // another program of this folder still uses the server
  pid_t server = 0;
  EachProcess([&](pid_t pid) {
    if (IsFolderServer(pid)) server = pid;
    return server == 0;
  });
  if (server == 0 || kill(server, SIGTERM) != 0) return;
  // A watchdog sees to it that the server ends even when it hangs on the request; the
  // crashing process does not wait.
  if (_Fork() == 0) {
    syscall(SYS_close_range, 3U, ~0U, 0U);  // the UI port and every other socket are freed
    const timespec step{0, 100 * 1000 * 1000};
    for (int i = 0; i < 300 && StillThere(server); ++i) nanosleep(&step, nullptr);
    if (StillThere(server) && IsFolderServer(server)) kill(server, SIGKILL);
    _exit(0);
  }
}

int StartLocalServer() { return StartLocalServerAt(pcutil::ProgramPath(), LocalServerPort()); }
bool IsLocalServerRunning() { return IsLocalServerRunningAt(pcutil::ProgramPath()); }
int StopLocalServer() { return StopLocalServerAt(pcutil::ProgramPath()); }

}  // namespace rz
