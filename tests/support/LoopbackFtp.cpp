/*
 * Brings up an FTP server on loopback, preferring a vsftpd child process and falling back to
 * FtpFixture's pyftpdlib server. StartVsftpd succeeds only as root, with the vsftpd binary and the
 * "ftp" account present and RIZEDE_TEST_FTP not set to pyftpdlib. It writes a config into a
 * private temporary folder, forks vsftpd on a free port and waits until the port accepts
 * connections. Either path fills the same kind, port, user, password and folder fields the
 * accessors return. The destructor stops a vsftpd child; a pyftpdlib server stops with its
 * FtpFixture.
 */
#include "LoopbackFtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace rztest {

namespace {

const char kVsftpd[] = "/usr/sbin/vsftpd";

// Binds port 0 to learn a free port, then closes the socket so vsftpd can bind it; returns 0 when
// no socket or port could be had.
int FreeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// A successful TCP connect is taken as the server being ready; the connection is closed at once.
bool Answers(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

LoopbackFtp::LoopbackFtp(long maxRate) {
  // On the fallback path pid_ stays -1, so this class's destructor does nothing and FtpFixture's
  // destructor stops the python server.
  if (StartVsftpd(maxRate)) return;
  kind_ = "pyftpdlib";
  python_ = std::make_unique<FtpFixture>(maxRate);
  port_ = python_->Port();
  user_ = FtpFixture::kUser;
  password_ = FtpFixture::kPassword;
  // Uploads land in a files subfolder of the pyftpdlib root, matching the "/files" UploadDir that
  // vsftpd serves.
  folder_ = python_->Root() / "files";
  fs::create_directories(folder_);
}

// Anonymous uploads into /files of a private root: vsftpd serves local accounts only through
// the system's PAM set-up, which a test must not touch.
bool LoopbackFtp::StartVsftpd(long maxRate) {
  const char* wanted = std::getenv("RIZEDE_TEST_FTP");
  if (wanted && std::string(wanted) == "pyftpdlib") return false;
  if (::geteuid() != 0 || ::access(kVsftpd, X_OK) != 0 || !::getpwnam("ftp")) return false;
  dir_ = std::make_unique<TempDir>();
  const fs::path root = dir_->Path() / "root", empty = dir_->Path() / "empty";
  fs::create_directories(root / "files");
  fs::create_directories(empty);
  // The chroot folder must not be writable by the server's account; the upload folder is.
  ::chmod(root.c_str(), 0555);
  ::chmod(empty.c_str(), 0555);
  ::chmod((root / "files").c_str(), 0777);
  const fs::path conf = dir_->Path() / "vsftpd.conf";
  // Up to five tries, each on a fresh free port, in case another process takes the port between
  // FreeLoopbackPort and vsftpd binding it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    if (port_ <= 0) return false;
    {
      // The config is rewritten with each attempt's port; the inner block closes the file before
      // vsftpd reads it.
      std::ofstream out(conf, std::ios::trunc);
      // background=NO keeps vsftpd in the foreground, so pid_ is the server itself and waitpid
      // sees it exit; pasv_address and connect_from_port_20=NO keep data connections on loopback.
      out << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_
          << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
             "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
             "anon_umask=022\nno_anon_password=YES\nanon_root="
          << root.string() << "\nsecure_chroot_dir=" << empty.string()
          << "\nconnect_from_port_20=NO\npasv_enable=YES\npasv_address=127.0.0.1\n"
             "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\nxferlog_enable=NO\n"
             "use_localtime=NO\nvsftpd_log_file="
          << (dir_->Path() / "vsftpd.log").string() << "\n";
      // The same bytes-per-second limit that FtpFixture would apply.
      if (maxRate > 0) out << "anon_max_rate=" << maxRate << "\n";
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // As in FtpFixture, a child whose parent died before prctl quits, since no death signal
      // would reach it.
      if (::getppid() != parent) ::_exit(1);
      ::execl(kVsftpd, "vsftpd", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 200 × 20 ms, about four seconds, for the port to accept a connection.
    for (int i = 0; i < 200; ++i) {
      if (Answers(port_)) {
        kind_ = "vsftpd";
        user_ = "anonymous";
        password_ = "rizede@example.invalid";
        folder_ = root / "files";
        return true;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;  // the port was taken, or no vsftpd
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The failed child is killed and reaped before the next port is tried.
    pid_ = -1;
  }
  // After five failures the temporary folder, config included, is removed before the fallback
  // runs.
  dir_.reset();
  return false;
}

LoopbackFtp::~LoopbackFtp() {
  // Same SIGTERM, about two seconds of waiting, then SIGKILL, as FtpFixture's destructor.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace rztest
