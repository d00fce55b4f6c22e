// Local file publishing (CSV rows, one TXT or HTML file per item) and the FTP upload of an
// item's downloaded files.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "foundation/DiagLog.h"
#include "foundation/Pause.h"
#include "foundation/Text.h"
#include "net/Transfer.h"
#include "publish/Destinations.h"
#include "publish/PublishThread.h"
#include "publish/Template.h"
#include "storage/ContentDatabase.h"
#include "xml/XmlFile.h"

namespace rz {

using pcutil::Format;
using pcutil::ReplaceAll;
namespace fs = std::filesystem;

namespace {

std::u16string HomeFolder() {
  const char* home = std::getenv("HOME");
  return pcutil::Utf8ToUtf16(home && *home ? home : "/tmp");
}

// XDG_DESKTOP_DIR from the user-dirs file ("$HOME/Desktop" style).
std::u16string XdgDesktop() {
  // Reads $XDG_CONFIG_HOME/user-dirs.dirs, or ~/.config/user-dirs.dirs when that variable is unset
  // or empty. Only the first XDG_DESKTOP_DIR line counts, because the loop returns on the first
  // match.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string file = (config && *config ? std::string(config)
                                               : pcutil::Utf16ToUtf8(HomeFolder()) + "/.config") +
                           "/user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("XDG_DESKTOP_DIR=", 0) != 0) continue;
    // 16 is the length of "XDG_DESKTOP_DIR=". For example, XDG_DESKTOP_DIR="$HOME/Desktop" loses
    // its quotes, then has $HOME expanded to the home folder.
    std::string v = line.substr(16);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = pcutil::Utf16ToUtf8(HomeFolder()) + v.substr(5);
    // An empty or relative value gives an empty result, so DesktopFolder falls back to
    // HOME/Desktop.
    if (v.empty() || v[0] != '/') return u"";
    return pcutil::Utf8ToUtf16(v);
  }
  // A missing file, or one without the key, also gives an empty result.
  return u"";
}

// Backslashes become slashes, and the result always ends in exactly one added slash. An empty
// folder becomes "/".
std::u16string WithSlash(std::u16string folder) {
  folder = ReplaceAll(folder, u"\\", u"/");
  if (folder.empty() || folder.back() != u'/') folder += u'/';
  return folder;
}

// Uses find rather than operator[], so a missing field reads as empty and is never inserted into
// the const item.
std::u16string FieldOf(const ToData& item, const char16_t* name) {
  auto it = item.Fields.find(name);
  return it == item.Fields.end() ? u"" : it->second;
}

}  // namespace

// Creation errors are ignored through the error_code; the folder is returned with a trailing slash
// either way.
std::u16string DesktopFolder() {
  std::u16string folder = XdgDesktop();
  if (folder.empty()) folder = HomeFolder() + u"/Desktop";
  std::error_code ec;
  fs::create_directories(pcutil::ToFsPath(folder), ec);
  return WithSlash(folder);
}

// The CSV default is two comma-separated labels, which the CSV writer splits into two columns.
// HTML comes from html_tpl.html beside the program; a read failure, or any other format, gives an
// empty template.
std::u16string DefaultContentTemplate(const std::u16string& format) {
  if (format == u"csv") return Format(u"%s,%s", u"[DB:标题]", u"[DB:内容]");
  if (format == u"txt") return u"[DB:内容]";
  if (format == u"html") {
    std::u16string text;
    if (pcutil::ReadTextFile(pcutil::ProgramPath(u"html_tpl.html"), text, pcutil::TextModeDetect) == 0)
      return text;
  }
  return u"";
}

// The file goes in the job's LocalFilePublish.LocalPath, or on the desktop when that is empty. It
// is named after JobName, or JobId when the name is empty.
std::u16string CsvFilePath(const JobRule& job) {
  const std::u16string& path = job.LocalFilePublish.LocalPath;
  const std::u16string folder = path.empty() ? DesktopFolder() : WithSlash(path);
  return folder + (job.JobName.empty() ? job.JobId : job.JobName) + u".csv";
}

// Moves an existing CSV aside to stem + "-YYYYMMDD-HHMMSS" taken from its modification time,
// adding "-1", "-2"… when a name is taken. It returns the new path, or empty when there is no file
// to move or every attempt failed.
std::u16string SetAsideCsvFile(const std::u16string& path) {
  const std::string file = pcutil::ToFsPath(path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return u"";
  std::tm tm{};
  localtime_r(&st.st_mtime, &tm);
  // ".csv" is stripped only when something precedes it; a path that is just ".csv" keeps it and
  // gets the stamp after it.
  const std::u16string stem = path.size() > 4 && path.compare(path.size() - 4, 4, u".csv") == 0
                                  ? path.substr(0, path.size() - 4)
                                  : path;
  const std::u16string stamp =
      Format(u"-%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Up to 10000 candidates; n = 0 adds no numeric suffix.
  for (int n = 0; n < 10000; ++n) {
    const std::u16string target = stem + stamp + (n ? Format(u"-%d", n) : u"") + u".csv";
    // Never over a file that is there: the earlier runs' files are the user's data.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, pcutil::ToFsPath(target).c_str(),
                    RENAME_NOREPLACE) == 0)
      return target;
    if (errno == EEXIST) continue;
    // EINVAL or ENOSYS means the no-replace flag is not supported there, so the link path is
    // tried. Any other error ends the attempts.
    if (errno != EINVAL && errno != ENOSYS) break;
    // A file system without the no-replace rename: a new link, then the old name goes.
    if (::link(file.c_str(), pcutil::ToFsPath(target).c_str()) == 0) {
      ::unlink(file.c_str());
      return target;
    }
    // link also refuses an existing target with EEXIST, which keeps the no-overwrite rule and
    // moves on to the next suffix.
    if (errno != EEXIST) break;
  }
  // On failure the old file stays where it is, so this run's rows are appended to it (the writer
  // opens with O_APPEND).
  pcutil::WriteDiagnosticLog(Format(u"发布内容--无法为上次的CSV文件改名：%s", path));
  return u"";
}

// Replaces date parts in this order: YYYY, MM, DD, HH, mm, ss. For example, "YYYY-MM-DD_[自增ID]"
// becomes four digits, two, two, then the counter. The counter is shared by every worker and
// target in the process and starts at 1; every [自增ID] in one pattern gets the same number.
std::u16string ExpandFileNamePattern(const std::u16string& pattern) {
  static std::atomic<long> counter{0};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::u16string s = pattern;
  s = ReplaceAll(s, u"YYYY", Format(u"%04d", tm.tm_year + 1900));
  s = ReplaceAll(s, u"MM", Format(u"%02d", tm.tm_mon + 1));
  s = ReplaceAll(s, u"DD", Format(u"%02d", tm.tm_mday));
  s = ReplaceAll(s, u"HH", Format(u"%02d", tm.tm_hour));
  s = ReplaceAll(s, u"mm", Format(u"%02d", tm.tm_min));
  s = ReplaceAll(s, u"ss", Format(u"%02d", tm.tm_sec));
  if (s.find(u"[自增ID]") != std::u16string::npos)
    s = ReplaceAll(s, u"[自增ID]", Format(u"%ld", static_cast<long>(++counter)));
  // Each [随机文件名] gets its own 8 characters from a-z0-9. The loop ends because the letters can
  // never form the tag again.
  while (s.find(u"[随机文件名]") != std::u16string::npos) {
    std::u16string name;
    static const char16_t letters[] = u"abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 8; ++i) name += letters[PublishRandomBelow(36)];
    const size_t at = s.find(u"[随机文件名]");
    // 7 is the UTF-16 length of "[随机文件名]".
    s.replace(at, 7, name);
  }
  return s;
}

// The folder comes from target.LocalPath, but CSV rows go to CsvFilePath(job), which uses the
// job's LocalFilePublish path. The returned code is kPublishFileSaved or kPublishSaveFailed, and
// item.Text carries the file name or the reason.
int PublishToLocalFile(CPublishThread& runner, ToData& item, const PublishTarget& target,
                       const JobRule& job, const DeliveryStep* step) {
  const std::u16string folder =
      target.LocalPath.empty() ? DesktopFolder() : WithSlash(target.LocalPath);
  std::error_code ec;
  fs::create_directories(pcutil::ToFsPath(folder), ec);
  const std::u16string& format = target.ModuleName;

  if (format == u"csv") {
    const std::u16string file = CsvFilePath(job);
    // Labels are filled with escaped copies. Quotes are doubled, and each line break closes the
    // quoted cell and reopens it on the next line. For example, a"b CR LF c becomes a""b"\n"c.
    std::map<std::u16string, std::u16string> escaped;
    for (const auto& [name, value] : item.Fields) {
      // A CR LF inside a value is one line break.
      std::u16string v = ReplaceAll(value, u"\r\n", u"\n");
      v = ReplaceAll(v, u"\"", u"\"\"");
      v = ReplaceAll(v, u"\n", u"\"\n\"");
      escaped[name] = v;
    }
    std::vector<std::u16string> pieces;
    // The template is split on commas into columns, and each column is wrapped in quotes before
    // labels are filled. "[DB:标题],[DB:内容]" becomes "[DB:标题]","[DB:内容]" with values inside the
    // quotes. A template that yields no pieces is used as one column.
    pcutil::Split(target.ContentTmpl, u",", pieces, true);
    if (pieces.empty()) pieces.push_back(target.ContentTmpl);
    std::u16string row;
    for (const auto& p : pieces) row += u"\"" + p + u"\",";
    // Drops the trailing comma; there is always at least one piece, so the row is never empty
    // here.
    row.pop_back();
    row = FillLabelTags(row, escaped);
    // The file is text mode on the old system: every line feed is written as CR LF.
    const pcutil::Bytes bytes = pcutil::Utf16ToLocal(ReplaceAll(row, u"\n", u"\r\n") + u"\r\n");
    bool written = false;
    {
      // PublishLock serialises appends from all workers, so rows never interleave and the size
      // read below is where this row starts.
      std::lock_guard guard(runner.PublishLock());
      const int fd = ::open(pcutil::ToFsPath(file).c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      struct stat st {};
      // With O_APPEND under the lock, st_size before writing is the row's offset. The step records
      // format, file, offset and length.
      if (fd >= 0 && ::fstat(fd, &st) == 0) {
        // Where the row goes, so that a run killed meanwhile can tell whether it is there.
        if (step)
          step->Started({u"csv", file, Format(u"%ld", static_cast<long>(st.st_size)),
                         Format(u"%ld", static_cast<long>(bytes.size()))});
        size_t done = 0;
        while (done < bytes.size()) {
          const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
          // An interrupted write is retried; a zero or failed write ends the loop with done short.
          if (n <= 0 && errno == EINTR) continue;
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        written = done == bytes.size();
        // A row cut short (a full disk) is taken back: the file keeps whole rows only.
        if (!written && ::ftruncate(fd, st.st_size) != 0)
          pcutil::WriteDiagnosticLog(Format(u"发布内容--CSV文件[%s]末尾留下了不完整的一行", file));
      }
      // A failing close also counts as a failed save. If open or fstat failed, written is still
      // false.
      if (fd >= 0 && ::close(fd) != 0) written = false;
    }
    if (!written) {
      item.Text = Format(u"保存为csv文件[%s]时失败", file);
      return kPublishSaveFailed;
    }
    item.Text = u"添加一条CSV记录成功";
    pcutil::UnitPause();
    return kPublishFileSaved;
  }

  if (format == u"txt" || format == u"html") {
    // Content and file name are filled from the raw fields; only CSV escapes values.
    const std::u16string content = FillLabelTags(target.ContentTmpl, item.Fields);
    // Date and counter parts first, so that label text is never taken for them.
    std::u16string name = FillLabelTags(ExpandFileNamePattern(target.FileNameTmpl), item.Fields);
    const bool html = format == u"html";
    // Characters Windows forbids in names, and control characters, become '-' for HTML or a space
    // for TXT; HTML also turns spaces into '-'. So "a/b c?" gives "a b c" (after trimming) for TXT
    // and "a-b-c-" for HTML.
    for (auto& c : name) {
      if (std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos)
        c = html ? u'-' : u' ';
      else if (c == u' ' && html)
        c = u'-';
      else if (c < 0x20)
        c = html ? u'-' : u' ';  // control characters make no file name either
    }
    size_t b = 0, e = name.size();
    while (b < e && name[b] == u' ') ++b;
    while (e > b && name[e - 1] == u' ') --e;
    name = name.substr(b, e - b);
    // Reached by names that were empty or all spaces, and by "." and "..".
    if (name.empty() || name == u"." || name == u"..") {
      item.Text = u"文件名为空，保存失败";
      return kPublishSaveFailed;
    }
    // Keep the name within what the file system takes (255 bytes), extension included.
    while (pcutil::Utf16ToUtf8(name).size() > 240) name.pop_back();
    if (!name.empty() && name.back() >= 0xD800 && name.back() <= 0xDBFF) name.pop_back();
    const std::u16string path = folder + name + u"." + format;
    // Written under a temporary name and renamed when complete: a reader never takes half a
    // file for a finished one.
    static std::atomic<unsigned> serial{0};
    // A hidden name built from the pid and a process-wide serial, so concurrent workers and
    // processes never share a temporary file in one folder.
    const std::u16string temp =
        folder + Format(u".rizede-%d-%u.part", static_cast<int>(::getpid()), ++serial);
    if (step) step->Started({u"file", temp, path});
    bool written = pcutil::WriteTextFile(temp, content, pcutil::TextModeAnsi);
    if (written) {
      if (step) step->Ready();
      // POSIX rename replaces an existing file, so an item whose name repeats an earlier one
      // overwrites it.
      written = ::rename(pcutil::ToFsPath(temp).c_str(), pcutil::ToFsPath(path).c_str()) == 0;
    }
    if (!written) {
      // A failed write or rename removes the temporary file, so no .part file is left behind.
      fs::remove(pcutil::ToFsPath(temp), ec);
      item.Text = Format(u"保存为本地文件时失败原因:写入文件[%s]失败", path);
      return kPublishSaveFailed;
    }
    // The bare name becomes the message that RecordPublishResult shows for a saved file.
    item.Text = name;
    pcutil::UnitPause();
    return kPublishFileSaved;
  }

  item.Text = Format(u"保存为本地文件时失败原因:保存格式不支持[%s]", format);
  return kPublishSaveFailed;
}

UploadOutcome UploadItemFiles(CPublishThread& runner, const JobRule& job, ToData& item) {
  UploadOutcome outcome;
  std::vector<pcutil::LogLine>& lines = outcome.Lines;
  ContentDatabase* db = runner.ContentDb();
  if (!db) return outcome;
  const std::u16string webDir = ReplaceAll(job.FileWebDir, u"\\", u"/");
  // Address rewriting is on only when FileWebDir is set to something other than the root "/".
  const bool rewrite = !webDir.empty() && webDir != u"/";
  if (!job.EnableFtp && !rewrite) return outcome;

  // Groups download rows by local path and in-content address, so duplicates are uploaded once and
  // all their IDs are marked.
  struct Record {
    std::vector<std::u16string> Ids;  // a file recorded twice (collected again) goes up once
    std::u16string SaveUrl, ReplaceUrl;
    bool Uploaded = false;
  };
  std::vector<Record> records;
  {
    // The database lock covers only the query and row reads; uploads below run without it.
    std::lock_guard guard(runner.ContentDbLock());
    // Every file of the item, uploaded or not: an item published again (a later run, another
    // destination after a crash) must still point at the web folder.
    if (!db->SelectDownloads(Format(u"where PageUrl='%s'", db->Escape(FieldOf(item, u"PageUrl"))))) {
      outcome.RecordsRead = false;
      outcome.Error = db->LastError;
    } else {
      const long n = db->RecordCount();
      for (long i = 0; i < n; ++i) {
        FieldMap row;
        // A row that cannot be read ends the scan; the rows read so far are still used.
        if (!db->ReadRow(row, i)) break;
        auto same = std::find_if(records.begin(), records.end(), [&](const Record& r) {
          return r.SaveUrl == row[u"SaveUrl"] && r.ReplaceUrl == row[u"ReplaceUrl"];
        });
        if (same == records.end())
          same = records.insert(records.end(), Record{{}, row[u"SaveUrl"], row[u"ReplaceUrl"]});
        same->Ids.push_back(row[u"ID"]);
        // A group counts as uploaded if any one of its rows is.
        same->Uploaded = same->Uploaded || row[u"Upload"] == u"1";
      }
      db->CloseQuery();
    }
  }
  if (records.empty()) return outcome;

  // Each record's ReplaceUrl becomes FileWebDir + ReplaceUrl without its leading slash. With
  // FileWebDir "/up/" and ReplaceUrl "/img/a.jpg", the address is "/up/img/a.jpg". Hiding
  // addresses that are already rewritten keeps the second pass from producing "/up/up/img/a.jpg".
  if (rewrite) {
    for (auto& [name, value] : item.Fields) {
      for (const Record& r : records) {
        if (r.ReplaceUrl.empty()) continue;
        std::u16string web = ReplaceAll(r.ReplaceUrl, u"\\", u"/");
        if (!web.empty() && web[0] == u'/') web.erase(0, 1);
        const std::u16string address = job.FileWebDir + web;
        // The item meets this for every destination: addresses rewritten by an earlier
        // destination are set aside so they never get the prefix twice.
        const std::u16string hold = u"\uE000\uE001";
        value = ReplaceAll(value, address, hold);
        value = ReplaceAll(value, r.ReplaceUrl, address);
        value = ReplaceAll(value, hold, address);
      }
    }
  }
  // Rewriting happens even when FTP upload is off.
  if (!job.EnableFtp) return outcome;

  for (const Record& r : records) {
    if (r.Uploaded) continue;
    pcutil::UnitPause();
    // ReplaceUrl "/img/a.jpg" with FtpDir "/www/" gives the folder "/www//img", collapsed to
    // "/www/img", and the remote name "a.jpg".
    const std::u16string rel = ReplaceAll(r.ReplaceUrl, u"/", u"\\");
    const size_t cut = rel.rfind(u'\\');
    std::u16string folder = job.FtpDir + (cut == std::u16string::npos ? u"" : rel.substr(0, cut));
    folder = ReplaceAll(folder, u"\\", u"/");
    while (folder.find(u"//") != std::u16string::npos) folder = ReplaceAll(folder, u"//", u"/");
    const std::u16string remoteName = cut == std::u16string::npos ? rel : rel.substr(cut + 1);
    pcutil::FtpOptions options;
    options.Port = job.FtpPort;
    options.UsePassive = job.UsePassive;
    const int ok = pcutil::FtpTransfer(job.FtpServer, job.FtpUserName, job.FtpPassword, folder,
                                       remoteName, r.SaveUrl, true, nullptr, options);
    // FtpTransfer returning 1 is success; any other value gets the red failure line.
    if (ok == 1) {
      bool marked = true;
      {
        std::lock_guard guard(runner.ContentDbLock());
        // The mark is called for every ID even after one fails, because the call comes before &&
        // marked.
        for (const auto& id : r.Ids) marked = db->MarkUploaded(id) && marked;
      }
      if (marked) {
        SetResultLine(item, pcutil::MarkupLine(u"上传文件--成功上传文件：<a href=\"%s\" target=\"_blank\">%s</a>",
                                               r.SaveUrl, r.SaveUrl));
        lines.push_back(item.Line);
      } else {
        // A group whose rows stay unmarked gets no line of its own; since none of its rows reads
        // as uploaded, it is uploaded again on the next call.
        pcutil::WriteDiagnosticLog(db->LastError.empty()
                                       ? Format(u"数据库操作-写入下载出错%s", r.Ids.front())
                                       : db->LastError);
      }
    } else {
      // A failed upload does not stop the other uploads or the publishing; it only adds a line.
      SetResultLine(item, pcutil::MarkupLine(
          u"<font color=\"red\">上传文件--上传文件失败：<a href=\"%s\" target=\"_blank\">%s</a>，"
          u"请确保设置FTP正确</font>",
          r.SaveUrl, r.SaveUrl));
      lines.push_back(item.Line);
    }
  }
  return outcome;
}

}  // namespace rz
