/*
 * Checks a server for updated files, downloads them into a cache folder and installs them, keeping
 * the installed manifest as Version.xml inside System/Version.zip. A manifest is a Cfg element
 * with ServerDir, UpdateTip and Item children, and ParseManifest and ManifestXml convert between
 * it and Manifest. CUpdateManager is used in order: CheckForUpdates builds updateList_ from server
 * items that are absent locally or newer, DownloadUpdates fetches and verifies them and writes
 * NeedVersion.xml, and InstallUpdates reads that file back and replaces the files and the
 * installed manifest in one transaction. Outcomes and progress leave through signals, and failures
 * through Fail.
 */
#include "update/UpdateManager.h"

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "foundation/DiagLog.h"
#include "foundation/Text.h"
#include "net/Transfer.h"
#include "update/Install.h"
#include "update/Zip.h"
#include "xml/Xml.h"
#include "xml/XmlFile.h"

namespace rz {

namespace fs = std::filesystem;
using pcutil::CXmlNode;

namespace {

// Returns the text of the first child with this name, or empty when the parent is null, the child
// is missing or it has no text.
std::u16string Text(const CXmlNode* parent, const std::u16string& name) {
  const CXmlNode* e = parent ? parent->FindChild(name) : nullptr;
  if (!e) return {};
  const std::u16string* text = e->ChildText();
  return text ? *text : std::u16string();
}

// Gives the decimal value of one version part; any non-digit makes the whole part 0, so "2b" gives
// 0. Once the value reaches 10^12, further digits are ignored, which keeps it from overflowing.
long long PartNumber(const std::u16string& part) {
  long long n = 0;
  for (char16_t c : part) {
    if (c < u'0' || c > u'9') return 0;
    if (n < 1000000000000LL) n = n * 10 + (c - u'0');
  }
  return n;
}

// Reads the "Version.xml" an archive holds, extracting it into the folder. Empty when the
// archive cannot be extracted or the file read.
std::u16string ReadArchivedManifest(const std::u16string& archive, const std::u16string& folder,
                                    bool removeAfter) {
  std::u16string text;
  if (!ExtractZip(archive, folder)) return text;
  const std::u16string file = folder + u"Version.xml";
  if (pcutil::ReadTextFile(file, text, pcutil::TextModeUtf8) != 0) text.clear();
  // removeAfter deletes the extracted copy, so only the archive stays in the folder.
  if (removeAfter) {
    std::error_code ec;
    fs::remove(pcutil::ToFsPath(file), ec);
  }
  return text;
}

fs::path ProgramFolder() { return fs::path(pcutil::ToFsPath(pcutil::ProgramPath())); }

// The cache file of a resolved target: the same relative path below the cache folder.
std::u16string CacheFileOf(const fs::path& target) {
  std::error_code ec;
  // The program folder is made canonical before taking the relative path: a target of
  // <folder>/lib/a.so maps to the cache folder plus lib/a.so.
  const fs::path base = fs::weakly_canonical(ProgramFolder(), ec);
  return UpdateCacheFolder() + pcutil::Utf8ToUtf16(target.lexically_relative(base).generic_string());
}

}  // namespace

// Gives the whole percent done: 512 of 2048 bytes gives 25. With an unknown size (0 or less) it is
// 0 until finished and then 100, and DoneBytes beyond TotalBytes is held at 100.
int UpdateData::Percent(bool finished) const {
  if (TotalBytes <= 0) return finished ? 100 : 0;
  const std::int64_t done = std::min(DoneBytes, TotalBytes);
  return static_cast<int>(done * 100 / TotalBytes);
}

bool ParseUpdateArgument(const std::string& argument, std::u16string& address,
                         std::u16string& program) {
  address.clear();
  program.clear();
  // "-" + address + "-" + program + "-" + number: the last two fields hold no "-", so they
  // are cut off from the right and the address keeps whatever it contains.
  if (argument.size() < 6 || argument[0] != '-') return false;
  const size_t last = argument.rfind('-');
  if (last == 0 || last + 1 >= argument.size()) return false;
  const std::string number = argument.substr(last + 1);
  // The trailing field must be all digits; its value is not used further.
  if (number.find_first_not_of("0123456789") != std::string::npos) return false;
  const size_t before = argument.rfind('-', last - 1);
  if (before == 0 || before == std::string::npos) return false;
  const std::string name = argument.substr(before + 1, last - before - 1);
  const std::string url = argument.substr(1, before - 1);
  // The program is a file of the program folder, never a path.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || url.empty())
    return false;
  address = pcutil::Utf8ToUtf16(url);
  program = pcutil::Utf8ToUtf16(name);
  return true;
}

// Streams the file in 64 KiB blocks through OpenSSL's MD5 and returns the digest as 32 lowercase
// hex characters; any open, read or digest failure returns an empty string.
std::u16string FileMd5(const std::u16string& path) {
  std::ifstream in(pcutil::ToFsPath(path), std::ios::binary);
  if (!in) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return {};
  std::vector<char> buffer(64 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0 &&
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount())) != 1)
      return {};
  }
  // The read loop stops on eof or failbit; only badbit marks a real read error.
  if (in.bad()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return {};
  const char16_t* hex = u"0123456789abcdef";
  std::u16string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

// Items from update replace the installed item with the same Name or are appended, whatever their
// Operator; the transfer counters are reset in the merged copies.
Manifest MergeManifest(const Manifest& installed, const Manifest& update) {
  Manifest merged = installed;
  for (const auto& item : update.Items) {
    UpdateData plain = item;
    plain.TotalBytes = plain.DoneBytes = 0;
    plain.SpeedKB = 0;
    auto it = std::find_if(merged.Items.begin(), merged.Items.end(),
                           [&](const UpdateData& d) { return d.Name == item.Name; });
    if (it != merged.Items.end()) *it = plain;
    else merged.Items.push_back(plain);
  }
  return merged;
}

std::u16string InstalledManifestArchive() { return pcutil::ProgramPath(u"System/Version.zip"); }
std::u16string UpdateCacheFolder() { return pcutil::ProgramPath(u"User/UpdateCache/"); }

// manifest is cleared first, so a false return leaves it empty, and parse exceptions become false;
// a missing child element yields an empty field.
bool ParseManifest(const std::u16string& text, Manifest& manifest) {
  manifest = {};
  if (text.empty()) return false;
  pcutil::CXmlDocument doc;
  try {
    doc.Parse(text);
  } catch (...) {
    return false;
  }
  const CXmlNode* cfg = doc.FindChild(u"Cfg");  // a second "Cfg" is never looked at
  if (!cfg || !cfg->AsElement()) return false;
  manifest.ServerDir = Text(cfg, u"ServerDir");
  manifest.UpdateTip = Text(cfg, u"UpdateTip");
  for (const CXmlNode* item = cfg->FindChild(u"Item"); item;
       item = item->FindNextSibling(u"Item")) {
    UpdateData d;
    d.Name = Text(item, u"Name");
    d.FilePath = Text(item, u"FilePath");
    d.Version = Text(item, u"Version");
    d.DownloadUrl = Text(item, u"DownloadUrl");
    d.md5 = Text(item, u"md5");
    d.Operator = Text(item, u"Operator");
    manifest.Items.push_back(std::move(d));
  }
  return true;
}

// Writes the elements ParseManifest reads; the transfer counters are not stored.
std::u16string ManifestXml(const Manifest& manifest) {
  std::u16string out;
  pcutil::CXmlTextWriter w(out);
  w.WriteDeclaration(u"1.0", u"utf-8");
  w.OpenElement(u"Cfg");
  w.WriteTextElement(u"ServerDir", manifest.ServerDir);
  w.WriteTextElement(u"UpdateTip", manifest.UpdateTip);
  for (const auto& d : manifest.Items) {
    w.OpenElement(u"Item");
    w.WriteTextElement(u"Name", d.Name);
    w.WriteTextElement(u"FilePath", d.FilePath);
    w.WriteTextElement(u"Version", d.Version);
    w.WriteTextElement(u"DownloadUrl", d.DownloadUrl);
    w.WriteTextElement(u"md5", d.md5);
    w.WriteTextElement(u"Operator", d.Operator);
    w.CloseElement();
  }
  w.CloseElement();
  return out;
}

bool WriteManifest(const Manifest& manifest, const std::u16string& path) {
  return pcutil::SaveXmlFile(path, ManifestXml(manifest));
}

// Compares dot-separated parts numerically from the left: "1.10.0" is newer than "1.2.9" at the
// second part. Equal versions, versions with different part counts and empty splits are never
// newer.
bool IsNewerVersion(const std::u16string& installed, const std::u16string& server) {
  std::vector<std::u16string> a, b;
  pcutil::Split(installed, u".", a);
  pcutil::Split(server, u".", b);
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    long long x = PartNumber(a[i]), y = PartNumber(b[i]);
    if (y > x) return true;
    if (y < x) return false;
  }
  return false;
}

// Reads the installed manifest by extracting System/Version.zip into System/ and deleting the
// extracted file. On failure the installed manifest stays empty, so every server item counts as
// new, and the error is kept in loadError_ as well as emitted.
CUpdateManager::CUpdateManager(std::u16string manifestUrl, std::u16string programFile,
                               std::u16string updaterFile)
    : manifestUrl_(std::move(manifestUrl)),
      programFile_(std::move(programFile)),
      updaterFile_(std::move(updaterFile)) {
  std::u16string text =
      ReadArchivedManifest(InstalledManifestArchive(), pcutil::ProgramPath(u"System/"), true);
  if (!ParseManifest(text, installed_)) {
    installed_ = {};
    loadError_ = kInstalledManifestError;
    UpdateError.Emit(loadError_);
  }
}

// Each check starts from an empty cache folder; errors from removing and creating it are ignored.
void CUpdateManager::CheckForUpdates() {
  const std::u16string cache = UpdateCacheFolder();
  std::error_code ec;
  fs::remove_all(pcutil::ToFsPath(cache), ec);
  fs::create_directories(pcutil::ToFsPath(cache), ec);

  Manifest server;
  const std::u16string archive = cache + u"Version.zip";
  std::string error;
  // Any result other than 1 is a failed transfer; the error text only goes to the diagnostic log.
  if (pcutil::DownloadToFile(manifestUrl_, archive, pcutil::VerifiedTls(InsecureHosts), &error) != 1) {
    pcutil::WriteDiagnosticLog(u"update check: " + manifestUrl_ + u": " + pcutil::Utf8ToUtf16(error));
    UpdateError.Emit(kServerManifestError);
    return;
  }
  // A server manifest with no items is treated like an unreadable one.
  if (!ParseManifest(ReadArchivedManifest(archive, cache, false), server) ||
      server.Items.empty()) {
    UpdateError.Emit(kServerManifestError);
    return;
  }
  updateList_ = {};
  updateList_.UpdateTip = server.UpdateTip;
  updateList_.ServerDir = server.ServerDir;
  for (const auto& item : server.Items) {
    const UpdateData* local = nullptr;
    for (const auto& d : installed_.Items)
      if (d.Name == item.Name) {
        local = &d;
        break;
      }
    // An item is listed when it is not installed or its version is newer, such as 1.3 on the
    // server against 1.2 installed; a version with a different part count is never listed once
    // installed.
    if (!local || IsNewerVersion(local->Version, item.Version)) updateList_.Items.push_back(item);
  }
  // Emits 1 when anything is listed and 0 when nothing is.
  CheckFinished.Emit(updateList_.Items.empty() ? 0 : 1);
}

// detail_ keeps the latest failure text for LastDetail and falls back to the message when no
// detail is given.
void CUpdateManager::Fail(const std::u16string& message, const std::string& detail) {
  detail_ = detail.empty() ? pcutil::Utf16ToUtf8(message) : detail;
  pcutil::WriteDiagnosticLog(u"update: " + message + u" " + pcutil::Utf8ToUtf16(detail));
  UpdateError.Emit(message);
}

// Resets the counters and downloads url into target. Each chunk updates DoneBytes, TotalBytes and
// the speed and emits an unfinished progress report, and the callback returns false once
// cancelled_ is set. On failure, detail_ holds the url and the transfer error.
bool CUpdateManager::DownloadItem(int index, UpdateData& item, const std::u16string& url,
                                  const std::u16string& target) {
  std::error_code ec;
  fs::create_directories(fs::path(pcutil::ToFsPath(target)).parent_path(), ec);
  item.TotalBytes = item.DoneBytes = 0;
  item.SpeedKB = 0;
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  const int rc = pcutil::DownloadToFile(
      url, target, pcutil::VerifiedTls(InsecureHosts), &error,
      [&](std::int64_t done, std::int64_t total) {
        item.DoneBytes = done;
        item.TotalBytes = total;
        // Elapsed time is floored at 10 ms so the first chunks never divide by zero; 2,097,152
        // bytes after 1000 ms give 2048 KB/s.
        const auto ms = std::max<std::int64_t>(
            10, std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start).count());
        item.SpeedKB = static_cast<int>(done * 1000 / ms / 1024);
        DownloadProgress.Emit(index, item, 0);
        return !cancelled_.load();
      });
  if (rc != 1) {
    detail_ = pcutil::Utf16ToUtf8(url) + ": " + error;
    return false;
  }
  return true;
}

bool CUpdateManager::DownloadUpdates() {
  if (updateList_.Items.empty()) {
    Fail(kNothingToUpdate, "");
    return false;
  }
  // Every path is checked before anything is fetched: one bad entry refuses the update.
  const fs::path folder = ProgramFolder();
  std::vector<fs::path> targets;
  for (const auto& item : updateList_.Items) {
    fs::path target;
    const std::string reason = ResolveUpdatePath(folder, item.FilePath, target);
    if (!reason.empty()) {
      Fail(pcutil::Format(kUnsafePath, item.FilePath),
           "FilePath \"" + pcutil::Utf16ToUtf8(item.FilePath) + "\": " + reason);
      return false;
    }
    targets.push_back(target);
  }
  // ServerDir may list several bases separated by "|". Each item's DownloadUrl has {ServerDir}
  // replaced by each base in turn, and the first copy whose MD5 matches is kept; with no bases,
  // the URL is used as written.
  std::vector<std::u16string> bases;
  pcutil::Split(updateList_.ServerDir, u"|", bases);
  const std::u16string cache = UpdateCacheFolder();
  // Any abandoned download removes the whole cache; an empty message marks a cancellation, which
  // emits no error.
  auto giveUp = [&](const std::u16string& message, const std::string& detail) {
    std::error_code ec;
    fs::remove_all(pcutil::ToFsPath(cache), ec);
    if (!message.empty()) Fail(message, detail);
    return false;
  };
  for (size_t i = 0; i < updateList_.Items.size(); ++i) {
    UpdateData& item = updateList_.Items[i];
    // Deletions have nothing to fetch and get no finished progress report, but they still go into
    // NeedVersion.xml.
    if (item.Operator == u"del") continue;
    const std::u16string file = CacheFileOf(targets[i]);
    std::vector<std::u16string> urls;
    if (bases.empty()) urls.push_back(item.DownloadUrl);
    for (const auto& base : bases) urls.push_back(pcutil::ReplaceAll(item.DownloadUrl, u"{ServerDir}", base));
    std::string failures;
    bool done = false;
    for (const auto& url : urls) {
      if (cancelled_) return giveUp(u"", "");
      // A failed transfer and a wrong checksum both move on to the next base, and the reasons are
      // gathered for the final error.
      if (!DownloadItem(static_cast<int>(i), item, url, file)) {
        failures += (failures.empty() ? "" : "; ") + detail_;
      } else if (FileMd5(file) != item.md5) {
        failures += (failures.empty() ? "" : "; ") + pcutil::Utf16ToUtf8(url) + ": MD5 differs";
      } else {
        done = true;
        break;
      }
      pcutil::WriteDiagnosticLog(u"update: " + pcutil::Utf8ToUtf16(failures));
    }
    if (cancelled_) return giveUp(u"", "");
    if (!done)
      return giveUp(bases.empty() ? kDownloadFailed : kDownloadFailedEverywhere,
                    pcutil::Utf16ToUtf8(item.Name) + ": " + failures);
    DownloadProgress.Emit(static_cast<int>(i), item, 1);
  }
  // NeedVersion.xml records the full list, deletions included, for InstallUpdates to read back.
  if (!WriteManifest(updateList_, cache + u"NeedVersion.xml"))
    return giveUp(kInstallFailed, "cannot write NeedVersion.xml");
  DownloadsFinished.Emit();
  return true;
}

// Returns kInstalled on success. It returns kNotInstalled when nothing was changed or everything
// was restored, and kNotRestored when the installer could not restore after a failure.
int CUpdateManager::InstallUpdates() {
  // stopProgram is optional; when it is set, it must succeed before any file is touched.
  if (stopProgram && !stopProgram()) {
    Fail(kProgramNotStopped, "");
    return kNotInstalled;
  }
  const std::u16string cache = UpdateCacheFolder();
  Manifest list;
  std::u16string text;
  if (pcutil::ReadTextFile(cache + u"NeedVersion.xml", text, pcutil::TextModeUtf8) != 0 ||
      !ParseManifest(text, list)) {
    Fail(kInstallFailed, "NeedVersion.xml is unreadable");
    return kNotInstalled;
  }
  const fs::path folder = ProgramFolder();
  std::vector<InstallStep> steps;
  // Paths are resolved again from the saved list, and every file that is kept must already be in
  // the cache before anything is installed.
  for (const auto& item : list.Items) {
    InstallStep step;
    const std::string reason = ResolveUpdatePath(folder, item.FilePath, step.target);
    if (!reason.empty()) {
      Fail(pcutil::Format(kUnsafePath, item.FilePath),
           "FilePath \"" + pcutil::Utf16ToUtf8(item.FilePath) + "\": " + reason);
      return kNotInstalled;
    }
    if (item.Operator == u"del") {
      step.kind = InstallStep::Remove;
    } else {
      step.source = pcutil::ToFsPath(CacheFileOf(step.target));
      std::error_code ec;
      if (!fs::is_regular_file(step.source, ec)) {
        Fail(kInstallFailed, "missing download " + step.source.string());
        return kNotInstalled;
      }
    }
    steps.push_back(std::move(step));
  }
  // The new installed manifest goes in with the files, in the same transaction.
  const Manifest merged = MergeManifest(installed_, list);
  const std::u16string xml = cache + u"Version.xml";
  const std::u16string staged = cache + u"InstalledVersion.zip";
  if (!WriteManifest(merged, xml) || !WriteZip(staged, {{"Version.xml", xml}})) {
    Fail(kManifestNotSaved, "");
    return kNotInstalled;
  }
  InstallStep manifestStep;
  std::error_code ec;
  // The staged manifest is the last step, so it lands only together with the files it describes.
  manifestStep.target = fs::weakly_canonical(folder, ec) / "System" / "Version.zip";
  manifestStep.source = pcutil::ToFsPath(staged);
  steps.push_back(manifestStep);

  CInstaller installer(folder);
  // Only the list's items are reported; the added manifest step has no item and emits nothing.
  const InstallOutcome outcome = installer.Run(steps, [&](size_t i) {
    if (i < list.Items.size()) ItemInstalled.Emit(static_cast<int>(i), list.Items[i]);
  });
  if (!outcome.ok) {
    Fail(outcome.restored ? kInstallFailed : kNotRestoredMessage, outcome.error);
    return outcome.restored ? kNotInstalled : kNotRestored;
  }
  // installed_ follows the disk only after success, and the cache is cleared for the next check.
  installed_ = merged;
  fs::remove_all(pcutil::ToFsPath(cache), ec);
  InstallFinished.Emit(1);
  return kInstalled;
}

}  // namespace rz
