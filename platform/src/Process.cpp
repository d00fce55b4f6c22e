/*
 * Finds, stops and starts processes on Linux through /proc, pidfds and posix_spawn.
 * ProcessesOfProgram matches other processes whose /proc exe link is the program's canonical path.
 * StopProgram pins each with a pidfd, checks it again, sends SIGTERM, waits up to the grace, then
 * SIGKILLs what remains and waits up to ten seconds more, sorting pids into ended, killed and
 * survived. StartDetached spawns a program in its own session with stdout going to /dev/null or to
 * a pipe, and WaitForLine reads that pipe until a line with a given prefix appears.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace rz {

namespace fs = std::filesystem;

namespace {

// Through syscall(): the C library's pidfd header of this release lacks C linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Owns one descriptor and closes it on destruction and when another is move-assigned over it.
// Moving leaves the source at -1, setting fd to -1 by hand gives up ownership, and copying is
// unavailable because a move constructor is declared.
struct UniqueFd {
  int fd = -1;
  explicit UniqueFd(int f = -1) : fd(f) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd >= 0) close(fd);
  }
};

std::string ExeOf(pid_t pid) {
  std::error_code ec;
  // The error code is set when the link can't be read, for instance after the process exited or
  // for another user's process, and then the result is empty.
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string CanonicalProgram(const std::string& program) {
  std::error_code ec;
  fs::path p = fs::canonical(program, ec);
  // If the file can't be resolved (for instance, it was removed), the absolute normalized path is
  // used instead.
  if (ec) p = fs::absolute(program, ec).lexically_normal();
  return p.string();
}

bool IsProgram(pid_t pid, const std::string& canonical) {
  const std::string exe = ExeOf(pid);
  // Linux adds " (deleted)" to the exe link of a program whose file was removed or replaced, so
  // such processes still match.
  return !exe.empty() && (exe == canonical || exe == canonical + " (deleted)");
}

// Waits until every process in `held` has exited or the deadline passes; the ones that
// exited are moved to `done`.
void WaitForExit(std::vector<std::pair<pid_t, UniqueFd>>& held, std::vector<pid_t>& done,
                 std::chrono::steady_clock::time_point deadline) {
  while (!held.empty()) {
    std::vector<pollfd> fds;
    // A pidfd becomes readable when its process exits.
    for (auto& [pid, fd] : held) fds.push_back({fd.fd, POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // Polling in slices of at most a second, with the time left recomputed each round, makes both
    // EINTR and long graces end at the deadline.
    const int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) return;
    // Walking backwards keeps earlier indices valid and aligned with fds while entry i is erased.
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        done.push_back(held[i].first);
        held.erase(held.begin() + static_cast<long>(i));
      }
    }
  }
}

}  // namespace

std::vector<pid_t> ProcessesOfProgram(const std::string& program) {
  const std::string canonical = CanonicalProgram(program);
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // The calling process is never included.
    if (pid == getpid()) continue;
    if (IsProgram(pid, canonical)) out.push_back(pid);
  }
  return out;
}

StopResult StopProgram(const std::string& program, std::chrono::milliseconds grace) {
  StopResult result;
  const std::string canonical = CanonicalProgram(program);
  std::vector<std::pair<pid_t, UniqueFd>> held;
  for (pid_t pid : ProcessesOfProgram(program)) {
    UniqueFd fd(PidfdOpen(pid));
    if (fd.fd < 0) {
      // ESRCH means the process already exited, so it is left out. Any other failure lists it
      // under survived with the error.
      if (errno != ESRCH) {
        result.survived.push_back(pid);
        result.error = std::string("pidfd_open: ") + std::strerror(errno);
      }
      continue;
    }
    // The number may have been reused between the scan and the open: ask again, now that
    // the descriptor pins the process.
    if (!IsProgram(pid, canonical)) continue;
    if (PidfdSignal(fd.fd, SIGTERM) != 0) {
      if (errno == ESRCH) continue;
      result.survived.push_back(pid);
      result.error = std::string("SIGTERM: ") + std::strerror(errno);
      continue;
    }
    // Only processes that were sent SIGTERM are held for the wait.
    held.emplace_back(pid, std::move(fd));
  }
  WaitForExit(held, result.ended, std::chrono::steady_clock::now() + grace);
  std::vector<std::pair<pid_t, UniqueFd>> stubborn;
  for (auto& [pid, fd] : held) {
    // A kill failing with ESRCH still goes to the second wait, where its pidfd reads as exited and
    // it is listed under killed.
    if (PidfdSignal(fd.fd, SIGKILL) != 0 && errno != ESRCH) {
      result.survived.push_back(pid);
      result.error = std::string("SIGKILL: ") + std::strerror(errno);
      continue;
    }
    stubborn.emplace_back(pid, std::move(fd));
  }
  // result.error keeps only the last failure.
  WaitForExit(stubborn, result.killed, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  for (auto& [pid, fd] : stubborn) {
    result.survived.push_back(pid);
    result.error = "still running after SIGKILL";
  }
  return result;
}

pid_t StartDetached(const std::string& program, const std::vector<std::string>& args,
                    const std::string& folder, int* output, std::string& error) {
  // Returns the child's pid, or -1 with error set. With output non-null, the read end of a pipe
  // carrying the child's stdout is handed to the caller, who then owns it.
  int pipeFds[2] = {-1, -1};
  // O_CLOEXEC keeps both ends out of other children. The child still gets the write end as stdout,
  // because dup2 clears the flag on the copy.
  if (output && pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  // On every return both ends close here unless handed over. Closing the parent's write end lets
  // the caller's reads see end of file once the child exits.
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin comes from /dev/null; fd 2 stays as inherited.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output) posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Our listening sockets, locks and database connections must not live on in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and with these signals at their default action,
  // whatever this process blocks or ignores. SETSID puts it in a new session.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // posix_spawn does not search PATH, so program must be a path; it also becomes argv[0].
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns the error number rather than setting errno.
    error = program + ": " + std::strerror(rc);
    return -1;
  }
  if (output) {
    *output = readEnd.fd;
    readEnd.fd = -1;
  }
  return pid;
}

std::string WaitForLine(int fd, const std::string& prefix, std::chrono::milliseconds timeout,
                        const std::function<void(const std::string&)>& eachLine) {
  // Returns the text after the prefix on the first line that starts with it, or empty on timeout,
  // read error or end of file. Every line up to and including that one goes to eachLine; bytes
  // after it are discarded.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string pending;
  char buffer[4096];
  for (;;) {
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      // CRLF line ends are handled by dropping the trailing CR.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (eachLine) eachLine(line);
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) return {};
    // n == 0 means the one-second slice ran out, and the loop checks the deadline again.
    if (n <= 0) continue;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    pending.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace rz
