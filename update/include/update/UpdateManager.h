// The update manager both programs carry: the installed manifest (System/Version.zip), the
// check against the server's manifest archive, and the update list it yields.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Signals.h"

namespace rz {

// One file of the installation as the manifest lists it.
struct UpdateData {
  std::u16string Name;
  std::u16string FilePath;     // relative to the program folder, '\' separators
  std::u16string Version;      // dotted decimal
  std::u16string DownloadUrl;  // may hold "{ServerDir}"
  std::u16string md5;
  std::u16string Operator;     // "del": remove the file
  // Only while downloading. Sizes are 64-bit: files past 2 GB and percentages of them.
  std::int64_t TotalBytes = 0;  // announced by the server, 0 if not
  std::int64_t DoneBytes = 0;
  int SpeedKB = 0;
  // How much of this file is there, 0..100; without an announced length 0 until finished.
  int Percent(bool finished) const;
};

struct Manifest {
  std::u16string ServerDir;  // base addresses separated by "|"
  std::u16string UpdateTip;
  std::vector<UpdateData> Items;  // file order
};

// Reads "Version.xml" text; false when there is no text, the XML is bad or has no "Cfg".
bool ParseManifest(const std::u16string& text, Manifest& manifest);
std::u16string ManifestXml(const Manifest& manifest);
// Saves the manifest as a UTF-8 file.
bool WriteManifest(const Manifest& manifest, const std::u16string& path);

// Whether the server's version is newer than the installed one: both split at "." into the
// same number of parts, compared from the left as decimal numbers (text reads as 0).
bool IsNewerVersion(const std::u16string& installed, const std::u16string& server);

inline constexpr char16_t kInstalledManifestError[] = u"解析老版本信息出错！";
inline constexpr char16_t kServerManifestError[] = u"连接不上服务器,请稍后重试！";
inline constexpr char16_t kNothingToUpdate[] = u"无任何需要更新的文件！";
inline constexpr char16_t kDownloadFailed[] = u"下载失败删除！";
inline constexpr char16_t kDownloadFailedEverywhere[] = u"下载失败，请重新尝试或者联系我们！";
inline constexpr char16_t kInstallFailed[] = u"更新文件失败";
inline constexpr char16_t kManifestNotSaved[] = u"保存版本信息文件出错！";
// Ours: a manifest naming a file outside the program folder, a collector that would not
// stop, and an install that could not be undone.
inline constexpr char16_t kUnsafePath[] = u"升级信息中的文件路径不安全，已拒绝升级：%s";
inline constexpr char16_t kProgramNotStopped[] = u"无法中止主程序，升级未进行！";
inline constexpr char16_t kNotRestoredMessage[] = u"更新文件失败，且有文件未能恢复，请查看日志！";

// The update program's argument "-ADDRESS-PROGRAM-NUMBER", read from the right so that an
// address containing "-" stays whole. False (and both texts empty) for anything else.
bool ParseUpdateArgument(const std::string& argument, std::u16string& address,
                         std::u16string& program);

// Lower-case hexadecimal MD5 of a file; empty when it cannot be read.
std::u16string FileMd5(const std::u16string& path);

class CUpdateManager {
 public:
  // Loads the installed manifest from System/Version.zip; when it cannot be read,
  // UpdateError carries kInstalledManifestError and the installed manifest stays empty.
  CUpdateManager(std::u16string manifestUrl, std::u16string programFile,
                 std::u16string updaterFile);
  CUpdateManager(const CUpdateManager&) = delete;
  CUpdateManager& operator=(const CUpdateManager&) = delete;

  // Runs the check (meant for a worker thread): empties User/UpdateCache/, downloads and
  // reads the server manifest, and lists the items missing or newer here. Reports only
  // through CheckFinished (1: the update list has items) or UpdateError.
  void CheckForUpdates();

  const std::u16string& ManifestUrl() const { return manifestUrl_; }
  const std::u16string& ProgramFile() const { return programFile_; }
  const std::u16string& UpdaterFile() const { return updaterFile_; }
  const Manifest& Installed() const { return installed_; }
  const Manifest& UpdateList() const { return updateList_; }
  // The construction's error text (the signal fired before anyone could listen); empty when
  // the installed manifest was read.
  const std::u16string& LoadError() const { return loadError_; }

  // Downloads every file of the update list into User/UpdateCache/ (meant for a worker
  // thread): each from the servers of "ServerDir" in order until one gives a file with the
  // listed MD5. Reports through DownloadProgress, then DownloadsFinished or UpdateError; a
  // file that no server gives right removes the cache folder. Nothing is fetched when a
  // listed path is refused (ResolveUpdatePath). False on failure or when cancelled.
  bool DownloadUpdates();
  // Stops a download in progress (any thread): DownloadUpdates then returns false without
  // an error and the cache folder is removed.
  void Cancel() { cancelled_ = true; }
  bool Cancelled() const { return cancelled_; }

  enum InstallResult { kInstalled = 1, kNotInstalled = 0, kNotRestored = -1 };
  // Stops the program (stopProgram), then puts the downloaded files in place and the merged
  // manifest into System/Version.zip as one transaction (update/Install.h). kNotInstalled:
  // refused or failed with every file as before; kNotRestored: failed and some file could
  // not be put back. Reports through ItemInstalled, InstallFinished or UpdateError.
  int InstallUpdates();

  // Ends the running program before installing; false refuses the install. Unset: nothing
  // is stopped.
  std::function<bool()> stopProgram;
  // The reason of the last failure, for the log (the signals carry the user's message).
  const std::string& LastDetail() const { return detail_; }

  // Host names whose certificates are not checked (the `InsecureHosts` setting); every other
  // HTTPS download of the manager verifies the server's certificate.
  std::u16string InsecureHosts;

  pcutil::Signal1<int> CheckFinished;
  pcutil::Signal3<int, UpdateData, int> DownloadProgress;
  pcutil::Signal0 DownloadsFinished;
  pcutil::Signal2<int, UpdateData> ItemInstalled;
  pcutil::Signal1<int> InstallFinished;
  pcutil::Signal1<std::u16string> UpdateError;

 private:
  std::u16string manifestUrl_;
  std::u16string programFile_;
  std::u16string updaterFile_;
  Manifest installed_;
  Manifest updateList_;
  std::u16string loadError_;
  std::atomic<bool> cancelled_{false};
  std::string detail_;

  bool DownloadItem(int index, UpdateData& item, const std::u16string& url,
                    const std::u16string& target);
  void Fail(const std::u16string& message, const std::string& detail);
};

// The folders the manager works in, below the program folder.
std::u16string InstalledManifestArchive();  // System/Version.zip
std::u16string UpdateCacheFolder();         // User/UpdateCache/
// The manifest as merged after an install: each listed item replaces the installed one of
// the same "Name" or is appended.
Manifest MergeManifest(const Manifest& installed, const Manifest& update);

}  // namespace rz
