#include "update/Install.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "foundation/Text.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- small file helpers

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  // Closes now and reports whether the close (the last chance for a write error) worked.
  bool Close() {
    const int f = fd;
    fd = -1;
    return f < 0 || close(f) == 0;
  }
};

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool Exists(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void SyncFolder(const fs::path& folder) {
  Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) fsync(dir.fd);
}

// Writes under a temporary name, flushes to disk, then renames: a reader sees the old text
// or the new one, never a part.
bool WriteDurably(const fs::path& path, const std::string& bytes, std::string& error) {
  fs::path tmp = path;
  tmp += ".new";
  Fd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.fd < 0) return error = Errno("cannot write " + tmp.string()), false;
  if (!WriteAll(out.fd, bytes.data(), bytes.size()) || fsync(out.fd) != 0 || !out.Close())
    return error = Errno("cannot write " + tmp.string()), false;
  if (rename(tmp.c_str(), path.c_str()) != 0)
    return error = Errno("cannot rename " + tmp.string()), false;
  SyncFolder(path.parent_path());
  return true;
}

bool CopyFile(const fs::path& from, const fs::path& to, mode_t mode, std::string& error) {
  Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return error = Errno("cannot read " + from.string()), false;
  // Always a fresh name (the temporary name was cleared first).
  Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) return error = Errno("cannot create " + to.string()), false;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error = Errno("cannot read " + from.string()), false;
    if (n == 0) break;
    if (!WriteAll(out.fd, buffer, static_cast<size_t>(n)))
      return error = Errno("cannot write " + to.string()), false;
  }
  if (fchmod(out.fd, mode) != 0 || fsync(out.fd) != 0 || !out.Close())
    return error = Errno("cannot write " + to.string()), false;
  return true;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
}

// A new file is made executable only when it is a program.
mode_t NewFileMode(const fs::path& source) {
  char head[4] = {};
  Fd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  const ssize_t n = in.fd >= 0 ? read(in.fd, head, sizeof head) : 0;
  if ((n >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) || (n >= 2 && head[0] == '#' && head[1] == '!'))
    return 0755;
  return 0644;
}

// rename, or across file systems a copy under a temporary name, a rename and a removal.
bool MoveFile(const fs::path& from, const fs::path& to, std::string& error) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return error = Errno("cannot move " + from.string()), false;
  fs::path part = to;
  part += ".part";
  unlink(part.c_str());
  if (!CopyFile(from, part, ModeOf(from), error)) return false;
  if (rename(part.c_str(), to.c_str()) != 0) return error = Errno("cannot move " + part.string()), false;
  if (unlink(from.c_str()) != 0) return error = Errno("cannot remove " + from.string()), false;
  return true;
}

// The new version appears under a temporary name beside the target and is renamed over it:
// the target is always there, old or new (Update replacing itself included).
fs::path NewNameOf(const fs::path& target) {
  fs::path p = target;
  p += ".rzupdate-new";
  return p;
}

bool PlaceNew(const fs::path& source, const fs::path& target, mode_t mode, bool mustBeNew,
              std::string& error) {
  const fs::path temp = NewNameOf(target);
  unlink(temp.c_str());
  if (!CopyFile(source, temp, mode, error)) return false;
  // A file that appeared where the install found none is not ours to overwrite.
  if (mustBeNew && Exists(target)) {
    unlink(temp.c_str());
    return error = "a file appeared at " + target.string(), false;
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    error = Errno("cannot rename " + temp.string());
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// The backup of a file that stays in place until its new version replaces it: a second
// name for the same file, or where the file system has none, a copy.
bool KeepBackup(const fs::path& target, const fs::path& backup, std::string& error) {
  if (link(target.c_str(), backup.c_str()) == 0) return true;
  fs::path part = backup;
  part += ".part";
  unlink(part.c_str());
  if (!CopyFile(target, part, ModeOf(target), error)) return false;
  if (rename(part.c_str(), backup.c_str()) != 0) return error = Errno("cannot rename " + part.string()), false;
  return true;
}

// ---------------------------------------------------------------- the journal

struct Journal {
  struct Entry {
    char kind = 'S';  // R replace, N new file, D remove, S nothing to do
    std::string rel;
  };
  bool committed = false;
  std::vector<Entry> entries;
  std::vector<std::string> madeFolders;  // outermost first
};

constexpr const char* kJournalHeader = "RizedeInstallJournal 1";

std::string Serialize(const Journal& j) {
  std::string out = std::string(kJournalHeader) + "\n";
  out += j.committed ? "committed\n" : "installing\n";
  for (const auto& e : j.entries) out += std::string(1, e.kind) + " " + e.rel + "\n";
  for (const auto& d : j.madeFolders) out += "M " + d + "\n";
  out += "end\n";
  return out;
}

bool Parse(const std::string& text, Journal& j) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kJournalHeader) return false;
  if (!std::getline(in, line) || (line != "committed" && line != "installing")) return false;
  j.committed = line == "committed";
  while (std::getline(in, line)) {
    if (line == "end") return true;
    if (line.size() < 3 || line[1] != ' ') return false;
    const std::string rel = line.substr(2);
    if (line[0] == 'M') j.madeFolders.push_back(rel);
    else if (std::string("RNDS").find(line[0]) != std::string::npos) j.entries.push_back({line[0], rel});
    else return false;
  }
  return false;  // no end line: not a journal we wrote
}

bool ReadText(const fs::path& p, std::string& out) {
  Fd in(open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return false;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// ---------------------------------------------------------------- lock

class InstallLock {
 public:
  bool Take(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder / "User", ec);
    fd_ = open((folder / kUpdateLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    return fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~InstallLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock; so does the process ending
  }

 private:
  int fd_ = -1;
};

fs::path BackupOf(const fs::path& folder, size_t index) {
  return folder / kUpdateBackupFolder / std::to_string(index);
}

// Puts every file back as the journal found it. False when a file could not be restored:
// then the journal and the backups stay for the next attempt.
bool Rollback(const fs::path& folder, const Journal& j, std::string& error) {
  bool ok = true;
  for (size_t i = j.entries.size(); i-- > 0;) {
    const auto& e = j.entries[i];
    const fs::path target = folder / e.rel;
    const fs::path backup = BackupOf(folder, i);
    for (const fs::path& p : {target, backup}) {
      fs::path part = p;
      part += ".part";
      unlink(part.c_str());
    }
    unlink(NewNameOf(target).c_str());
    if (e.kind == 'R' || e.kind == 'D') {
      // The backup exists from before the original was touched until it is back; renaming
      // it over a target that is still the same file changes nothing.
      if (Exists(backup) && !MoveFile(backup, target, error)) ok = false;
    } else if (e.kind == 'N') {
      if (Exists(target) && unlink(target.c_str()) != 0) {
        error = Errno("cannot remove " + target.string());
        ok = false;
      }
    }
  }
  for (auto it = j.madeFolders.rbegin(); it != j.madeFolders.rend(); ++it)
    rmdir((folder / *it).c_str());  // only when empty
  if (!ok) return false;
  std::error_code ec;
  fs::remove_all(folder / kUpdateBackupFolder, ec);
  unlink((folder / kUpdateJournal).c_str());
  SyncFolder(folder / "User");
  return true;
}

// With the lock held.
RecoveryOutcome RecoverLocked(const fs::path& folder) {
  RecoveryOutcome r;
  const fs::path journalPath = folder / kUpdateJournal;
  fs::path tmp = journalPath;
  tmp += ".new";
  unlink(tmp.c_str());  // a journal never renamed into place: that install had changed nothing
  if (!Exists(journalPath)) return r;
  r.acted = true;
  std::string text;
  Journal j;
  if (!ReadText(journalPath, text) || !Parse(text, j)) {
    r.ok = false;
    r.report = "install journal " + journalPath.string() + " is unreadable; left as it is";
    return r;
  }
  if (j.committed) {
    std::error_code ec;
    fs::remove_all(folder / kUpdateBackupFolder, ec);
    unlink(journalPath.c_str());
    r.finished = true;
    r.report = "an interrupted install had completed; its backups were removed";
    return r;
  }
  std::string error;
  r.ok = Rollback(folder, j, error);
  r.report = r.ok ? "an interrupted install was undone; every file is as before it"
                  : "an interrupted install could not be undone: " + error;
  return r;
}

bool Inside(const fs::path& p, const fs::path& base) {
  const fs::path rel = p.lexically_relative(base);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

std::string ResolveUpdatePath(const fs::path& folder, const std::u16string& filePath, fs::path& out) {
  std::string text = pcutil::Utf16ToUtf8(filePath);
  if (text.empty()) return "empty path";
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return "control character in path";
  for (char& c : text)
    if (c == '\\') c = '/';
  if (text[0] == '/') return "absolute path";
  if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':')
    return "drive letter in path";
  fs::path rel;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    const std::string seg = text.substr(pos, end - pos);
    if (seg == "..") return "'..' in path";
    if (!seg.empty() && seg != ".") rel /= seg;
    pos = end + 1;
  }
  if (rel.empty()) return "no file name";
  std::error_code ec;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return "program folder missing";
  const fs::path target = base / rel;
  // Links in the folders are resolved by weakly_canonical; a link as the last part may point
  // at nothing yet, so it is followed by hand.
  fs::path real = target;
  for (int hops = 0;; ++hops) {
    real = fs::weakly_canonical(real, ec);
    if (ec || hops > 40) return "path cannot be resolved";
    if (!fs::is_symlink(real, ec)) break;
    const fs::path to = fs::read_symlink(real, ec);
    if (ec) return "path cannot be resolved";
    real = to.is_absolute() ? to : real.parent_path() / to;
  }
  if (!Inside(real, base)) return "path leads outside the program folder";
  const std::string inside = real.lexically_relative(base).generic_string();
  for (const char* own : {kUpdateJournal, kUpdateBackupFolder, kUpdateLock, "User/UpdateCache"}) {
    const std::string o = own;
    if (inside == o || inside.rfind(o + "/", 0) == 0 || inside.rfind(o + ".", 0) == 0)
      return "path names the updater's own files";
  }
  if (inside.size() > 13 && inside.compare(inside.size() - 13, 13, ".rzupdate-new") == 0)
    return "path names the updater's own files";
  if (fs::is_directory(real, ec)) return "path names a folder";
  out = target;
  return {};
}

CInstaller::CInstaller(fs::path folder) {
  std::error_code ec;
  folder_ = fs::weakly_canonical(folder, ec);
  if (ec) folder_ = std::move(folder);
}

InstallOutcome CInstaller::Run(const std::vector<InstallStep>& steps,
                               const std::function<void(size_t)>& onStep) {
  InstallOutcome r;
  // Tests kill the process at the n-th change of the folder to see that the next start
  // finishes or undoes the install.
  int killAt = 0;
  if (const char* v = std::getenv("RIZEDE_UPDATE_KILL_AT")) killAt = std::atoi(v);
  int changes = 0;
  auto changed = [&] {
    if (killAt > 0 && ++changes == killAt) raise(SIGKILL);
  };

  InstallLock lock;
  if (!lock.Take(folder_)) {
    r.error = "another install into this folder is running";
    return r;
  }
  const RecoveryOutcome earlier = RecoverLocked(folder_);
  if (!earlier.ok) {
    r.error = earlier.report;
    return r;
  }

  Journal j;
  std::set<std::string> seen, folders;
  for (const auto& step : steps) {
    const std::string rel = step.target.lexically_normal().lexically_relative(folder_).generic_string();
    if (rel.empty() || !Inside(folder_ / rel, folder_)) {
      r.error = "not below the program folder: " + step.target.string();
      return r;
    }
    if (!seen.insert(rel).second) {
      r.error = "two files of the update go to " + rel;
      return r;
    }
    const bool exists = Exists(step.target);
    char kind = step.kind == InstallStep::Remove ? (exists ? 'D' : 'S') : (exists ? 'R' : 'N');
    j.entries.push_back({kind, rel});
    if (kind == 'N') {
      std::vector<std::string> missing;
      for (fs::path p = step.target.parent_path(); p != folder_ && Inside(p, folder_) && !Exists(p);
           p = p.parent_path())
        missing.push_back(p.lexically_relative(folder_).generic_string());
      for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (folders.insert(*it).second) j.madeFolders.push_back(*it);
    }
  }

  std::error_code ec;
  const fs::path backups = folder_ / kUpdateBackupFolder;
  fs::remove_all(backups, ec);
  fs::create_directories(backups, ec);
  if (ec) {
    r.error = "cannot create " + backups.string() + ": " + ec.message();
    return r;
  }
  const fs::path journalPath = folder_ / kUpdateJournal;
  if (!WriteDurably(journalPath, Serialize(j), r.error)) {
    fs::remove_all(backups, ec);
    return r;
  }
  changed();

  std::string error;
  bool failed = false;
  for (size_t i = 0; i < j.entries.size() && !failed; ++i) {
    const auto& e = j.entries[i];
    const fs::path target = folder_ / e.rel;
    const fs::path backup = BackupOf(folder_, i);
    if (e.kind == 'R') {
      const mode_t mode = ModeOf(target);
      if (!KeepBackup(target, backup, error)) {
        failed = true;
        break;
      }
      changed();
      if (!PlaceNew(steps[i].source, target, mode, false, error)) {
        failed = true;
        break;
      }
      changed();
    } else if (e.kind == 'N') {
      fs::create_directories(target.parent_path(), ec);
      if (!PlaceNew(steps[i].source, target, NewFileMode(steps[i].source), true, error)) {
        failed = true;
        break;
      }
      changed();
    } else if (e.kind == 'D') {
      if (!MoveFile(target, backup, error)) {
        failed = true;
        break;
      }
      changed();
    }
    if (onStep) onStep(i);
  }
  if (!failed) {
    // The commit point: from here on an interrupted install is finished, not undone.
    j.committed = true;
    if (WriteDurably(journalPath, Serialize(j), error)) {
      changed();
      fs::remove_all(backups, ec);
      changed();
      unlink(journalPath.c_str());
      SyncFolder(journalPath.parent_path());
      r.ok = true;
      return r;
    }
    j.committed = false;
  }
  r.error = error;
  std::string rollbackError;
  r.restored = Rollback(folder_, j, rollbackError);
  if (!r.restored) r.error += "; restoring failed: " + rollbackError;
  return r;
}

RecoveryOutcome RecoverInterruptedInstall(const fs::path& folder) {
  if (!Exists(folder / kUpdateJournal)) {
    fs::path tmp = folder / kUpdateJournal;
    tmp += ".new";
    if (!Exists(tmp)) return {};
  }
  InstallLock lock;
  if (!lock.Take(folder)) {
    RecoveryOutcome r;
    r.report = "an install into this folder is running";
    return r;
  }
  return RecoverLocked(folder);
}

}  // namespace rz
