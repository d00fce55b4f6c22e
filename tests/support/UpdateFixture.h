// Fixtures for the updater's tests.
//
//  UpdateServer   an HTTPS update server on 127.0.0.1 with a certificate of a test CA
//                 (CaFile() is what the client must trust, RIZEDE_CA_FILE): the manifest
//                 archive at /system/version.zip and the files the test serves.
//  ProgramFolder  a temporary program folder holding copies of the built Update and of the
//                 fake collector (tests/update/FakeRizede.cpp) as "Rizede", the page folder,
//                 and an installed manifest; Snapshot() describes its files and modes.
//  RunProgram     runs a program to its end with extra environment and collects its output.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HttpFixture.h"
#include "Sandbox.h"
#include "TestCa.h"
#include "update/UpdateManager.h"

namespace rztest {

// Lower-case hexadecimal MD5 of bytes.
std::string Md5Hex(const std::string& bytes);
// The zip archive holding "Version.xml" with the manifest.
std::string ManifestArchive(const rz::Manifest& manifest);
// The manifest held in a "Version.zip" file; empty items when it cannot be read.
rz::Manifest ReadManifestArchive(const std::filesystem::path& zip);

class UpdateServer {
 public:
  UpdateServer();
  const std::string& CaFile() const { return ca_.CaFile(); }
  HttpFixture& Http() { return *http_; }
  // https://127.0.0.1:<port><prefix>, e.g. Base("/s1") for a "ServerDir" entry.
  std::string Base(const std::string& prefix) const;
  std::string ManifestUrl(const std::string& path = "/system/version.zip") const { return Base(path); }
  void Serve(const std::string& path, const std::string& bytes) { Serve(path, Page(bytes, "application/octet-stream")); }
  void Serve(const std::string& path, HttpReply reply) { http_->Serve(path, std::move(reply)); }
  void Publish(const rz::Manifest& manifest, const std::string& path = "/system/version.zip");
  // Requests for paths starting with the prefix.
  std::vector<std::string> RequestedPaths(const std::string& prefix = "/") const;

 private:
  TestCa ca_;
  std::unique_ptr<HttpFixture> http_;
};

// One file of a program folder: its bytes and permission bits.
struct FileState {
  std::string bytes;
  unsigned mode = 0;
  bool operator==(const FileState& o) const { return bytes == o.bytes && mode == o.mode; }
};
using FolderSnapshot = std::map<std::string, FileState>;  // relative path -> state

class ProgramFolder {
 public:
  // The fake collector's binary (tests/fake_rizede) and the installed manifest.
  ProgramFolder(const std::string& fakeRizede, const rz::Manifest& installed);
  ~ProgramFolder();
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  const std::filesystem::path& Path() const { return dir_.Path(); }
  std::filesystem::path operator/(const std::string& rel) const { return dir_.Path() / rel; }
  void Write(const std::string& rel, const std::string& bytes, unsigned mode = 0644);

  // Every file except the collector's and updater's run-time files (log/, User/, the fake
  // collector's log), the page folder and the manifest archive's extracted leftovers.
  FolderSnapshot Snapshot() const;
  rz::Manifest InstalledManifest() const { return ReadManifestArchive(Path() / "System/Version.zip"); }

  // Starts the folder's Rizede (detached, as Update does) and waits until it runs; returns its pid.
  pid_t StartCollector();
  // The fake collector's log lines ("start <pid> <version>", "stop <pid>").
  std::vector<std::string> CollectorLog() const;
  // Pids of running processes whose program is this folder's Rizede.
  std::vector<pid_t> RunningCollectors() const;

 private:
  TempDir dir_;
  std::vector<pid_t> started_;  // collectors started here, reaped once they end
};

// The bytes of the fake collector that reports `version` (the binary with a trailer).
std::string FakeRizedeVersion(const std::string& fakeRizede, const std::string& version);

struct ProgramRun {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string output;
};
// Runs the program with the arguments and extra environment ("NAME=value") and waits up to
// timeoutSeconds (then SIGKILL). Standard error stays the test's.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, int timeoutSeconds = 120);

}  // namespace rztest
