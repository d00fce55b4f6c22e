// An FTP server on loopback for end-to-end tests of uploads: Debian's vsftpd where it can run
// here (it needs root for its chroot and the "ftp" account), otherwise the pyftpdlib server of
// FtpFixture. Either way a job uploads into UploadDir() with User()/Password() on Port(), in
// passive or active mode, and the files land in Folder() on disk. RIZEDE_TEST_FTP=pyftpdlib
// picks the fallback on a machine where vsftpd runs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "FtpFixture.h"
#include "Sandbox.h"

namespace rztest {

class LoopbackFtp {
 public:
  // maxRate: bytes per second of each data transfer (0: as fast as it goes).
  explicit LoopbackFtp(long maxRate = 0);
  ~LoopbackFtp();
  LoopbackFtp(const LoopbackFtp&) = delete;
  LoopbackFtp& operator=(const LoopbackFtp&) = delete;

  // "vsftpd" or "pyftpdlib".
  const std::string& Kind() const { return kind_; }
  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return port_; }
  std::string User() const { return user_; }
  std::string Password() const { return password_; }
  // The writable folder a job names as its FtpDir, and where it is on disk.
  std::string UploadDir() const { return "/files"; }
  std::filesystem::path Folder() const { return folder_; }

 private:
  bool StartVsftpd(long maxRate);

  std::string kind_;
  std::unique_ptr<FtpFixture> python_;
  std::unique_ptr<TempDir> dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string user_, password_;
  std::filesystem::path folder_;
};

}  // namespace rztest
