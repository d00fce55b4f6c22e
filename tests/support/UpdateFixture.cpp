/*
 * Builds the updater's test fixtures around temporary folders. Manifest helpers write and read the
 * "Version.xml"-in-a-zip form in throwaway folders. UpdateServer pairs a TestCa with an HTTPS
 * fixture that serves such archives and records requests. ProgramFolder fills a temp folder with
 * the updater, the fake collector, the skin and an installed manifest; it snapshots the files,
 * starts collectors and kills any left running at destruction. RunProgram spawns a program with
 * stdout on a pipe, reads until end of file or a deadline, then reaps it.
 */
#include "UpdateFixture.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/Text.h"
#include "platform/Process.h"
#include "update/Zip.h"
#include "xml/XmlFile.h"

extern char** environ;

namespace fs = std::filesystem;

namespace rztest {

namespace {
std::u16string U16(const fs::path& p) { return pcutil::Utf8ToUtf16(p.string()); }
}  // namespace

// Each digest byte becomes two hex digits, high nibble first; 0xa5 gives "a5". MD5 yields 16
// bytes, so the result has 32 characters.
std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The archive's bytes are read before returning because the temporary folder holding both files
// goes away with `dir`.
std::string ManifestArchive(const rz::Manifest& manifest) {
  TempDir dir;
  const fs::path xml = dir.Path() / "Version.xml";
  const fs::path zip = dir.Path() / "Version.zip";
  if (!rz::WriteManifest(manifest, U16(xml)) || !rz::WriteZip(U16(zip), {{"Version.xml", U16(xml)}}))
    throw std::runtime_error("cannot make a manifest archive");
  return ReadFile(zip);
}

rz::Manifest ReadManifestArchive(const fs::path& zip) {
  TempDir dir;
  rz::Manifest m;
  std::u16string text;
  // The trailing "/" marks the target as a folder. If extraction or reading fails, m stays
  // default-constructed.
  if (rz::ExtractZip(U16(zip), U16(dir.Path()) + u"/") &&
      pcutil::ReadTextFile(U16(dir.Path() / "Version.xml"), text, pcutil::TextModeUtf8) == 0)
    rz::ParseManifest(text, m);
  return m;
}

// ---------------------------------------------------------------- UpdateServer

UpdateServer::UpdateServer()
    : http_(std::make_unique<HttpFixture>(HttpFixture::Scheme::Https,
                                          ca_.Issue({"127.0.0.1", "localhost"}))) {}

std::string UpdateServer::Base(const std::string& prefix) const { return http_->Url(prefix); }

void UpdateServer::Publish(const rz::Manifest& manifest, const std::string& path) {
  // The manifest is zipped on each call, so publishing again replaces what the path serves.
  http_->Serve(path, Page(ManifestArchive(manifest), "application/zip"));
}

std::vector<std::string> UpdateServer::RequestedPaths(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& r : http_->Requests())
    if (r.Path.rfind(prefix, 0) == 0) out.push_back(r.Path);
  return out;
}

// ---------------------------------------------------------------- ProgramFolder

std::string FakeRizedeVersion(const std::string& fakeRizede, const std::string& version) {
  // The trailer follows the binary's bytes, so different versions give different file contents.
  return ReadFile(fakeRizede) + "\nFAKEVERSION=" + version + "\n";
}

ProgramFolder::ProgramFolder(const std::string& fakeRizede, const rz::Manifest& installed) {
  // Both programs are set to 0755 exactly, since Write replaces the mode rather than applying it
  // through the umask.
  Write("Update", ReadFile(fs::path(RZ_PROGRAM_DIR) / "Update"), 0755);
  Write("Rizede", ReadFile(fakeRizede), 0755);
  fs::copy(fs::path(RZ_DATA_DIR) / "skin", Path() / "skin", fs::copy_options::recursive);
  fs::create_directories(Path() / "User");
  Write("System/Version.zip", ManifestArchive(installed));
}

ProgramFolder::~ProgramFolder() {
  // Whatever collector the tests or the updater started here ends with the folder.
  for (int round = 0; round < 2; ++round) {
    for (pid_t pid : RunningCollectors()) kill(pid, SIGKILL);
    for (int i = 0; i < 100 && !RunningCollectors().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ProgramFolder::Write(const std::string& rel, const std::string& bytes, unsigned mode) {
  WriteFile(Path() / rel, bytes);
  fs::permissions(Path() / rel, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

FolderSnapshot ProgramFolder::Snapshot() const {
  FolderSnapshot out;
  const fs::path root = Path();
  // Paths are stored relative and with forward slashes, such as "System/Version.zip", so snapshots
  // from separate folders compare key by key.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    // These folders are neither recorded nor descended into.
    if (rel == "User" || rel == "log" || rel == "skin") {
      it.disable_recursion_pending();
      continue;
    }
    if (rel == "fake-rizede.log" || rel == "fake-rizede.stubborn" || rel == "DumpFile.dmp") continue;
    struct stat st;
    // lstat describes a symbolic link itself instead of its target. The mask keeps the permission,
    // setuid, setgid and sticky bits, so a mode change shows up as a difference.
    if (lstat(it->path().c_str(), &st) != 0) continue;
    FileState f;
    f.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) f.bytes = "<folder>";
    else if (S_ISLNK(st.st_mode)) f.bytes = "<link>" + fs::read_symlink(it->path()).string();
    else f.bytes = ReadFile(it->path());
    out[rel] = f;
  }
  return out;
}

pid_t ProgramFolder::StartCollector() {
  int output = -1;
  std::string error;
  // The collector runs with the folder as its working directory. Its output comes back on
  // `output`.
  const pid_t pid = rz::StartDetached((Path() / "Rizede").string(), {}, Path().string(), &output, error);
  if (pid < 0) throw std::runtime_error("cannot start the collector: " + error);
  // Waits up to 20 seconds for a line starting with "open: " before treating the collector as
  // running.
  rz::WaitForLine(output, "open: ", std::chrono::seconds(20));
  close(output);
  started_.push_back(pid);
  return pid;
}

std::vector<std::string> ProgramFolder::CollectorLog() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(Path() / "fake-rizede.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<pid_t> ProgramFolder::RunningCollectors() const {
  // Collectors this process started and that have ended are reaped, or they would linger
  // as zombies of the test.
  for (pid_t pid : started_) waitpid(pid, nullptr, WNOHANG);
  // Matched by the program path, so this also finds collectors started by the updater rather than
  // by this process.
  return rz::ProcessesOfProgram((Path() / "Rizede").string());
}

// ---------------------------------------------------------------- RunProgram

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, int timeoutSeconds) {
  ProgramRun run;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child after exec. Only the copy dup2'd onto fd 1
  // survives, as its stdout.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> all;
  // The inherited environment comes first and the extra entries are appended after it.
  for (char** e = environ; *e; ++e) all.push_back(*e);
  for (const auto& e : env) all.push_back(e);
  std::vector<char*> envp, argv;
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so `program` must be a path. It returns an error number
  // instead of setting errno, hence strerror(rc).
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so read returns 0 once the child's side of the pipe is closed.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error(program + ": " + std::strerror(rc));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char buffer[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // Polls in slices of at most one second, so the deadline is rechecked. With 119 500 ms left,
    // the wait is 1000 ms; with 300 ms left, it is 300 ms.
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    // Zero means end of output; a negative value means a read error. Either ends the loop.
    if (n <= 0) break;
    run.output.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // The wait blocks until the child ends. After a timeout that follows the SIGKILL, and exitCode
  // stays -1 while signal holds the signal number.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

}  // namespace rztest
