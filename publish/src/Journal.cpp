#include "publish/Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "foundation/DiagLog.h"
#include "foundation/Text.h"
#include "storage/ContentDatabase.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

std::u16string JournalPath(const std::u16string& jobId) {
  return pcutil::ProgramPath(u"DB/" + jobId + u"/PublishJournal.txt");
}

// Replays and appends of all jobs go through one lock: a replay rewrites the file.
std::mutex& JournalLock() {
  static std::mutex m;
  return m;
}

bool IsDigits(const std::u16string& s) {
  if (s.empty()) return false;
  for (char16_t c : s)
    if (c < u'0' || c > u'9') return false;
  return true;
}

// Fields are separated by tabs and lines by line feeds: both are escaped inside a field.
std::u16string EscapeField(const std::u16string& s) {
  std::u16string out;
  for (char16_t c : s) {
    if (c == u'\\') out += u"\\\\";
    else if (c == u'\t') out += u"\\t";
    else if (c == u'\n') out += u"\\n";
    else if (c == u'\r') out += u"\\r";
    else out += c;
  }
  return out;
}

std::vector<std::u16string> SplitLine(const std::u16string& line) {
  std::vector<std::u16string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    const char16_t c = line[i];
    if (c == u'\t') {
      fields.emplace_back();
    } else if (c == u'\\' && i + 1 < line.size()) {
      const char16_t n = line[++i];
      fields.back() += n == u't' ? u'\t' : n == u'n' ? u'\n' : n == u'r' ? u'\r' : n;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::u16string JoinLine(const std::vector<std::u16string>& fields) {
  std::u16string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) line += u'\t';
    line += EscapeField(fields[i]);
  }
  return line + u"\n";
}

long long ToNumber(const std::u16string& s) {
  if (!IsDigits(s) || s.size() > 18) return -1;
  return std::stoll(pcutil::Utf16ToUtf8(s));
}

struct Open {
  Delivery State = Delivery::None;
  std::vector<std::u16string> How;  // the kind and its details from the S line
};

// A delivery the last run began and did not see end: settled here where the destination
// itself tells how far it got; database deliveries are settled by the worker, which has
// the connection.
Delivery Settle(const Open& e) {
  const std::u16string kind = e.How.empty() ? u"" : e.How[0];
  if (kind == u"csv" && e.How.size() >= 4) {
    const std::string file = pcutil::ToFsPath(e.How[1]);
    const long long offset = ToNumber(e.How[2]), length = ToNumber(e.How[3]);
    struct stat st {};
    if (offset < 0 || length < 0 || ::stat(file.c_str(), &st) != 0) return Delivery::None;
    // Appends are serialised: the row is the last thing written when the run died.
    if (st.st_size >= offset + length) return Delivery::Done;
    if (st.st_size > offset && ::truncate(file.c_str(), static_cast<off_t>(offset)) != 0)
      return Delivery::Unknown;  // a torn row that cannot be taken back
    return Delivery::None;
  }
  if (kind == u"file" && e.How.size() >= 3) {
    const std::string temp = pcutil::ToFsPath(e.How[1]), final = pcutil::ToFsPath(e.How[2]);
    std::error_code ec;
    if (e.State == Delivery::Ready) {
      // Written whole before the run died: the rename finishes it.
      if (!fs::exists(temp, ec)) return Delivery::Done;
      fs::rename(temp, final, ec);
      return ec ? Delivery::Unknown : Delivery::Done;
    }
    fs::remove(temp, ec);
    return Delivery::None;
  }
  if (kind == u"xa" || kind == u"mark") return e.State;
  return Delivery::Unknown;  // a web post, or a plain transaction: the answer is gone
}

}  // namespace

std::u16string DestinationKey(const PublishTarget& t) {
  // A job has one local-file target: its folder is this machine's, and collectors sharing
  // the job each write their own files, which together are that one destination.
  const std::u16string identity =
      t.ModuleType == u"LocalFile"
          ? t.ModuleType + u"|" + t.ModuleName
          : t.ModuleType + u"|" + t.ModuleName + u"|" + t.Name + u"|" + t.PostHost + u"|" +
                t.ListId + u"|" + t.SqlHost + u"|" + t.Port + u"|" + t.SqlDb + u"|" +
                t.TablePre + u"|" + t.LocalPath;
  return pcutil::UrlKey(u"publish-destination|" + identity);
}

bool CDeliveryJournal::Append(const std::vector<std::u16string>& fields) {
  if (jobId_.empty()) return false;
  const std::string bytes = pcutil::Utf16ToUtf8(JoinLine(fields));
  std::lock_guard guard(JournalLock());
  const std::u16string path = JournalPath(jobId_);
  std::error_code ec;
  fs::create_directories(fs::path(pcutil::ToFsPath(path)).parent_path(), ec);
  const int fd = ::open(pcutil::ToFsPath(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                        0644);
  if (fd < 0) return false;
  // One write per line: a killed process leaves whole lines (no fsync: the journal guards
  // against a process that dies, not against a machine that loses power).
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!ok) pcutil::WriteDiagnosticLog(u"发布内容--写发布日志失败：" + path);
  return ok;
}

bool CDeliveryJournal::Started(const std::u16string& id, const std::u16string& dest,
                               const std::vector<std::u16string>& how) {
  std::vector<std::u16string> fields{u"S", id, dest};
  fields.insert(fields.end(), how.begin(), how.end());
  return Append(fields);
}
bool CDeliveryJournal::Ready(const std::u16string& id, const std::u16string& dest) {
  return Append({u"R", id, dest});
}
bool CDeliveryJournal::Done(const std::u16string& id, const std::u16string& dest) {
  return Append({u"D", id, dest});
}
bool CDeliveryJournal::NotDone(const std::u16string& id, const std::u16string& dest) {
  return Append({u"N", id, dest});
}
bool CDeliveryJournal::Unknown(const std::u16string& id, const std::u16string& dest) {
  return Append({u"U", id, dest});
}
bool CDeliveryJournal::Delivered(const std::u16string& id) {
  return IsDigits(id) && Append({id});
}

bool AppendPublishJournal(const std::u16string& jobId, const std::u16string& id) {
  return CDeliveryJournal(jobId).Delivered(id);
}

PriorDeliveries ReplayPublishJournal(ContentDatabase& db, const std::u16string& jobId,
                                     std::set<std::u16string>* marked) {
  PriorDeliveries prior;
  if (jobId.empty()) return prior;
  std::lock_guard guard(JournalLock());
  const std::string path = pcutil::ToFsPath(JournalPath(jobId));
  std::ifstream in(path, std::ios::binary);
  if (!in) return prior;
  std::vector<std::u16string> whole;
  std::map<std::u16string, std::map<std::u16string, Open>> open;
  std::string raw;
  while (std::getline(in, raw)) {
    const std::vector<std::u16string> f = SplitLine(pcutil::Utf8ToUtf16(raw));
    if (f.size() == 1) {
      if (IsDigits(f[0])) whole.push_back(f[0]);
      continue;
    }
    if (f.size() < 3 || !IsDigits(f[1])) continue;  // a line cut off by the crash
    Open& e = open[f[1]][f[2]];
    if (f[0] == u"S") {
      e.State = Delivery::Started;
      e.How.assign(f.begin() + 3, f.end());
    } else if (f[0] == u"R") {
      e.State = Delivery::Ready;
    } else if (f[0] == u"D") {
      e.State = Delivery::Done;
    } else if (f[0] == u"U") {
      e.State = Delivery::Unknown;
    } else if (f[0] == u"N") {
      e.State = Delivery::None;
    }
  }
  in.close();

  std::vector<std::u16string> keep;  // whole ids whose flag could not be set
  for (const auto& id : whole) {
    if (db.MarkPublished(id)) {
      if (marked) marked->insert(id);
      open.erase(id);
    } else {
      keep.push_back(id);
    }
  }
  for (auto& [id, dests] : open)
    for (auto& [dest, e] : dests)
      if (e.State == Delivery::Started || e.State == Delivery::Ready) e.State = Settle(e);

  // What is still open, written anew under a temporary name.
  std::u16string text;
  for (const auto& id : keep) text += JoinLine({id});
  for (const auto& [id, dests] : open)
    for (const auto& [dest, e] : dests) {
      if (e.State == Delivery::None) continue;
      prior[id][dest] = e.State;
      if (e.State == Delivery::Started || e.State == Delivery::Ready) {
        std::vector<std::u16string> s{u"S", id, dest};
        s.insert(s.end(), e.How.begin(), e.How.end());
        text += JoinLine(s);
        if (e.State == Delivery::Ready) text += JoinLine({u"R", id, dest});
      } else {
        text += JoinLine({e.State == Delivery::Done ? u"D" : u"U", id, dest});
      }
    }
  std::error_code ec;
  if (text.empty()) {
    fs::remove(path, ec);
    return prior;
  }
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    const std::string bytes = pcutil::Utf16ToUtf8(text);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
      fs::remove(temp, ec);
      return prior;  // the old journal stays as it was
    }
  }
  fs::rename(temp, path, ec);
  return prior;
}

}  // namespace rz
