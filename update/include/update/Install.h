// Putting downloaded files into the program folder as one transaction.
//
// Every file an install replaces or removes is first moved into User/UpdateBackup/ and kept
// there until the whole install has succeeded; any failure moves every one of them back and
// removes what was added. A journal (User/UpdateJournal) written before the first change says
// what the install is doing, so an install whose process was killed is finished (when it had
// already committed) or undone by the next start of Update or Rizede. A lock file keeps two
// installs into one folder apart.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace rz {

// Resolves a manifest "FilePath" ('\' or '/' separated) below the program folder. Refused,
// with the reason: an empty or absolute path, a drive letter, a ".." segment, control
// characters, a path that resolves (symbolic links followed) outside the folder, into the
// updater's own working files, or onto a folder. On success `out` is folder/path.
std::string ResolveUpdatePath(const std::filesystem::path& folder, const std::u16string& filePath,
                              std::filesystem::path& out);

struct InstallStep {
  enum Kind { Put, Remove };
  Kind kind = Put;
  std::filesystem::path target;  // below the program folder (ResolveUpdatePath)
  std::filesystem::path source;  // Put: the verified file to put there
};

struct InstallOutcome {
  bool ok = false;
  bool restored = true;  // after a failure: every file is back as it was
  std::string error;
};

class CInstaller {
 public:
  explicit CInstaller(std::filesystem::path folder);

  // Runs the steps as one transaction; `onStep` is told after each step is in place. A file
  // that is replaced keeps its permissions; a new file gets 0644, or 0755 when it is an
  // executable (ELF or "#!" script). Removing a file that is not there does nothing.
  InstallOutcome Run(const std::vector<InstallStep>& steps,
                     const std::function<void(size_t)>& onStep = {});

 private:
  std::filesystem::path folder_;
};

struct RecoveryOutcome {
  bool acted = false;     // a journal was found and handled
  bool finished = false;  // the install had committed and was completed (else undone)
  bool ok = true;         // false: some file could not be restored; the journal is kept
  std::string report;     // a line for the log
};

// Finishes or undoes an install whose process ended in the middle. Does nothing while
// another process holds the install lock.
RecoveryOutcome RecoverInterruptedInstall(const std::filesystem::path& folder);

// The updater's working files below the program folder.
inline constexpr const char* kUpdateJournal = "User/UpdateJournal";
inline constexpr const char* kUpdateBackupFolder = "User/UpdateBackup";
inline constexpr const char* kUpdateLock = "User/UpdateLock";

}  // namespace rz
