/*
 * Moves job rules between the rule store and plain files in both directions. Export reads each
 * job's rule file, keeps only those that also parse, and names each copy from its job name so that
 * no two names match when ASCII case is ignored; the raw bytes are then written whole into a
 * folder. Import first unpacks zip uploads into their entries, then parses each .xml through a
 * temporary file, gives it a fresh job id and a site chosen by its type, creates its content
 * table, saves the rule and adds it to the site. The store index is written once, after all files,
 * if any job was added.
 */
#include "tools/RuleTransfer.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/DiagLog.h"
#include "foundation/Text.h"
#include "storage/ContentDatabase.h"
#include "tools/ZipBytes.h"

namespace rz {

namespace fs = std::filesystem;
using pcutil::Format;
using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;

namespace {

// Only ASCII A–Z are folded, so "Job.xml" and "job.XML" count as the same export name, while
// non-ASCII letters keep their case.
std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

bool ReadBytes(const std::u16string& path, std::string& bytes) {
  std::ifstream in(pcutil::ToFsPath(path), std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  bytes = buffer.str();
  // Fails only when the file cannot be opened or the stream breaks while reading; an empty file
  // gives true with empty bytes.
  return !in.bad();
}

// Written beside the target under a temporary name and renamed over it: a reader never
// sees half a file.
bool WriteWhole(const fs::path& target, const std::string& bytes) {
  fs::path temp = target;
  temp += ".rz-part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(temp, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) fs::remove(temp, ec);
  return !ec;
}

// A rule from uploaded bytes, read by the same reader as a rule file (charset by its mark).
JobRulePtr ParseRuleBytes(const std::string& bytes, std::u16string& error) {
  // mkstemp replaces the trailing XXXXXX in place and creates the file exclusively, which is why
  // the path is held in a mutable string.
  std::string path = (fs::temp_directory_path() / "rz-import-XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    error = u"临时文件无法建立";
    return nullptr;
  }
  // A short write counts as failure; the descriptor is closed either way before the reader reopens
  // the file by path.
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  JobRulePtr rule;
  if (written) rule = ReadJobRuleFile(Utf8ToUtf16(path), &error);
  else error = u"临时文件无法写入";
  std::error_code ec;
  // The temporary file is removed whether or not parsing succeeded.
  fs::remove(path, ec);
  return rule;
}

std::shared_ptr<SiteEntry> FirstSiteOfType(const SiteStore& store, int type) {
  for (const auto& site : store.Sites)
    if (site->Type == type) return site;
  return nullptr;
}

}  // namespace

// Keeps drawing ids until one is unknown to the store and has no job file on disk, so an orphaned
// file from an earlier job is never overwritten.
std::u16string UnusedJobId(SiteStore& store) {
  for (;;) {
    std::u16string id = store.NewId();
    std::error_code ec;
    if (!store.FindJob(id) && !fs::exists(pcutil::ToFsPath(JobFilePath(id)), ec)) return id;
  }
}

// ---------------------------------------------------------------- export

std::u16string ExportFileName(const std::u16string& jobName, const std::u16string& jobId) {
  // Control characters, DEL and the characters barred from Windows file names each become one
  // underscore.
  auto clean = [](const std::u16string& in) {
    std::u16string out;
    for (char16_t c : in) {
      const bool bad = c < 0x20 || c == 0x7f || std::u16string_view(u"/\\:*?\"<>|").find(c) != std::u16string_view::npos;
      out += bad ? u'_' : c;
    }
    // No dots or blanks at either end (hidden files, "..", "name..xml"); runs of dots inside become one underscore,
    // so no name is or holds "..".
    const size_t first = out.find_first_not_of(u" .");
    if (first == std::u16string::npos) return std::u16string();
    out = out.substr(first, out.find_last_not_of(u" .") - first + 1);
    std::u16string collapsed;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] == u'.' && i + 1 < out.size() && out[i + 1] == u'.') {
        while (i + 1 < out.size() && out[i + 1] == u'.') ++i;
        collapsed += u'_';
      } else {
        collapsed += out[i];
      }
    }
    // The cap counts UTF-16 code units and applies before ".xml" is added.
    if (collapsed.size() > 100) collapsed.resize(100);
    // A cut between the halves of a surrogate pair would leave half a character.
    if (!collapsed.empty() && collapsed.back() >= 0xD800 && collapsed.back() <= 0xDBFF) collapsed.pop_back();
    return collapsed;
  };
  std::u16string name = clean(jobName);
  // A name that cleans to nothing, such as "...", falls back to the id and then to "rule".
  if (name.empty()) name = clean(jobId);
  if (name.empty()) name = u"rule";
  return name + u".xml";
}

// Jobs whose rule file does not parse or cannot be read go to failures; the others carry the
// file's bytes as stored, not re-serialised from the parsed rule.
ExportResult CollectExport(SiteStore& store, const std::vector<std::u16string>& jobIds) {
  ExportResult result;
  std::vector<std::u16string> taken;
  for (const auto& jobId : jobIds) {
    std::string bytes;
    std::u16string error;
    JobRulePtr rule = ReadJobRuleFile(JobFilePath(jobId), &error);
    if (!rule || !ReadBytes(JobFilePath(jobId), bytes)) {
      result.failures.push_back(jobId);
      continue;
    }
    const std::u16string base = ExportFileName(rule->JobName, jobId);
    std::u16string name = base;
    // Drops the four characters of ".xml", which ExportFileName always appends.
    const std::u16string stem = base.substr(0, base.size() - 4);
    // Three jobs named "Job" export as "Job.xml", "Job (2).xml" and "Job (3).xml"; each candidate
    // is checked again, so a job really named "Job (2)" still gets a distinct name.
    for (int n = 2; std::find(taken.begin(), taken.end(), Lower(name)) != taken.end(); ++n)
      name = Format(u"%s (%d).xml", stem, n);
    taken.push_back(Lower(name));
    result.files.push_back({name, std::move(bytes)});
    result.jobIds.push_back(jobId);
  }
  return result;
}

// A failure to create the folder is not reported here; it shows up as every file landing in
// failures. Returns the count written.
int WriteExportFolder(const std::u16string& folder, const std::vector<RuleFile>& files,
                      std::vector<std::u16string>& failures) {
  const fs::path dir(pcutil::ToFsPath(folder));
  std::error_code ec;
  fs::create_directories(dir, ec);
  int written = 0;
  for (const auto& f : files) {
    if (WriteWhole(dir / pcutil::ToFsPath(f.name), f.bytes)) ++written;
    else failures.push_back(f.name);
  }
  return written;
}

std::u16string ExportSummary(int written, int failed) {
  return Format(u"导出完成，一共成功导出：%ld条规则，失败：%ld条规则!", static_cast<long>(written),
                static_cast<long>(failed));
}

// ---------------------------------------------------------------- import

bool ChooseImportSite(const SiteStore& store, const std::u16string& siteId, int viewMode,
                      ImportTarget& target, std::u16string& error) {
  // With no site id the first site whose Type equals the view mode is chosen; a given id is looked
  // up without checking its type.
  std::shared_ptr<SiteEntry> site = siteId.empty() ? FirstSiteOfType(store, viewMode) : store.FindSite(siteId);
  if (!site) {
    error = u"无任何站点，请新建站点";
    return false;
  }
  target.SiteId = site->SiteId;
  target.SiteName = site->SiteName;
  target.ViewMode = viewMode;
  return true;
}

std::vector<RuleFile> ExpandArchives(const std::vector<RuleFile>& files,
                                     std::vector<std::u16string>& problems) {
  std::vector<RuleFile> out;
  for (const auto& f : files) {
    // Anything not starting with a zip local header passes through unchanged, whatever its name.
    if (!LooksLikeZip(f.bytes)) {
      out.push_back(f);
      continue;
    }
    std::vector<ZipEntry> entries;
    std::string error;
    // A broken or oversized archive is dropped whole with one problem line, and the remaining
    // uploads still go on.
    if (!ReadZipBytes(f.bytes, kMaxRuleUploadBytes, entries, error)) {
      problems.push_back(f.name + u"：" + Utf8ToUtf16(error));
      continue;
    }
    for (auto& e : entries) {
      std::u16string name = pcutil::Utf8ToUtf16Lenient(e.name);
      // Entry names become "upload.zip/inner.xml", so the .xml test below sees the inner name;
      // archives inside archives are not unpacked again.
      out.push_back({f.name + u"/" + name, std::move(e.bytes)});
    }
  }
  return out;
}

ImportResult ImportRules(SiteStore& store, const ImportTarget& target,
                         const std::vector<RuleFile>& files, const DbSettings& database) {
  ImportResult result;
  DbSettings db = database;
  // The application's value names one file; every imported job keeps its own.
  if (db.Type == u"ACCESS") db.SqlDb.clear();
  for (const auto& file : files) {
    // The test is a case-sensitive substring anywhere in the name: "a.xml.bak" passes, "A.XML" is
    // skipped.
    if (file.name.find(u".xml") == std::u16string::npos) {
      ++result.skipped;
      result.problems.push_back(file.name + u"：不是规则文件（.xml），跳过");
      continue;
    }
    std::u16string error;
    JobRulePtr parsed = ParseRuleBytes(file.bytes, error);
    if (!parsed) {
      ++result.failed;
      result.problems.push_back(file.name + u"：" + error);
      continue;
    }
    JobRule rule = *parsed;
    rule.JobId = UnusedJobId(store);
    // Rules of the target's view mode go to the chosen site; any other type goes to the first site
    // of its own type.
    std::shared_ptr<SiteEntry> site =
        rule.Type == target.ViewMode ? store.FindSite(target.SiteId) : FirstSiteOfType(store, rule.Type);
    if (!site) {
      ++result.failed;
      result.problems.push_back(file.name + u"：无任何站点，请新建站点");
      continue;
    }
    // Such a file is passed over without counting it or adding a problem line.
    if (site->SiteId.empty() || site->SiteName.empty()) continue;
    rule.SiteId = site->SiteId;
    // The job belongs to the site it was put in, whichever way it was found.
    rule.SiteName = site->SiteName;
    rule.DbSettings = db;

    {
      std::vector<std::u16string> labels;
      for (const auto& l : rule.ContentRex.LabelRex) labels.push_back(l.LabelName);
      // A content table that cannot be created is only logged; the import of that rule still goes
      // on.
      ContentDatabase content(db, rule.JobId);
      if (!content.Open(true, labels))
        pcutil::WriteDiagnosticLog(u"导入规则：内容表无法建立：" + rule.JobId + u" " + content.LastError);
      content.Close();
    }
    if (!SaveJobRule(rule)) {
      ++result.failed;
      result.problems.push_back(file.name + u"：规则文件无法写入：" + JobFilePath(rule.JobId));
      continue;
    }
    // The site and the store learn of the job only after its rule file is saved, so a save failure
    // leaves neither pointing at a missing file.
    auto entry = site->AddJob(rule.JobId);
    entry->JobName = rule.JobName;
    entry->IsGather = rule.IsGather;
    entry->IsOriginal = rule.IsOriginal;
    entry->IsPublish = rule.IsPublish;
    entry->PlanJob = std::make_shared<PlanJob>();  // schedule off, whatever the file held
    store.PutRule(std::make_shared<JobRule>(rule));
    result.changed = true;
    // Types other than 1 and 2 are imported and listed but counted under neither heading.
    if (rule.Type == 1) ++result.regular;
    else if (rule.Type == 2) ++result.keyword;
    result.jobs.push_back({rule.JobId, rule.JobName, rule.Type});
  }
  if (result.changed && !store.SaveIndex())
    result.problems.push_back(u"任务列表无法写入：" + IndexFilePath());
  return result;
}

std::u16string ImportSummary(const ImportResult& result) {
  return Format(u"导入完成，导入结果：\r\n普通规则：%ld条规则\r\n 站群规则：%ld条规则\r\n 失败：%ld条规则!",
                static_cast<long>(result.regular), static_cast<long>(result.keyword),
                static_cast<long>(result.failed));
}

}  // namespace rz
