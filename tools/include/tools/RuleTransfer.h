// Rule import and export: job rule files travel between installations as they are (an
// exported file is the job's rule file byte for byte); an imported file becomes a new job of
// this installation (new id, a site of this installation, its database, no schedule).
#pragma once

#include <string>
#include <vector>

#include "store/DbSettings.h"
#include "store/JobRule.h"
#include "store/Sites.h"

namespace rz {

// A rule file by name, as uploaded, read from disk or about to be written.
struct RuleFile {
  std::u16string name;
  std::string bytes;
};

// The largest upload or archive content taken at once.
inline constexpr size_t kMaxRuleUploadBytes = size_t{8} << 20;

// A job id no job of the store and no rule file holds yet (ids are made from the clock and
// a counter that starts again in every process).
std::u16string UnusedJobId(SiteStore& store);

// ---- export ----

// The file name of an exported job: its name made safe as one file name (no separators,
// no control characters, no "..", no leading dots or blanks, at most 100 characters), the
// id when nothing is left, then ".xml".
std::u16string ExportFileName(const std::u16string& jobName, const std::u16string& jobId);

struct ExportResult {
  std::vector<RuleFile> files;          // unique names, in job order
  std::vector<std::u16string> jobIds;   // the job of each file
  std::vector<std::u16string> failures; // jobs whose rule file could not be read
};

// Collects the rule files of the jobs; two jobs of one name get "name (2).xml" and so on
// (names compared without case, as a file system may).
ExportResult CollectExport(SiteStore& store, const std::vector<std::u16string>& jobIds);

// Writes the files into the folder (made when missing), each under a temporary name first.
// Returns how many were written; the names that could not be written go to `failures`.
int WriteExportFolder(const std::u16string& folder, const std::vector<RuleFile>& files,
                      std::vector<std::u16string>& failures);

// "导出完成，一共成功导出：%ld条规则，失败：%ld条规则!"
std::u16string ExportSummary(int written, int failed);

// ---- import ----

struct ImportTarget {
  std::u16string SiteId, SiteName;
  int ViewMode = 1;  // the tree's view: 1 regular, 2 keyword
};

// The site imports go to: the given site, or else the first site of the view mode.
// False with "无任何站点，请新建站点" when there is none.
bool ChooseImportSite(const SiteStore& store, const std::u16string& siteId, int viewMode,
                      ImportTarget& target, std::u16string& error);

// Uploaded files with every zip archive among them replaced by its entries (named
// "archive.zip/entry"). An archive that cannot be read is reported in `problems`.
std::vector<RuleFile> ExpandArchives(const std::vector<RuleFile>& files,
                                     std::vector<std::u16string>& problems);

struct ImportedJob {
  std::u16string JobId, JobName;
  int Type = 1;
};

struct ImportResult {
  std::vector<ImportedJob> jobs;
  int regular = 0, keyword = 0, failed = 0, skipped = 0;
  std::vector<std::u16string> problems;  // one line per failed or skipped file
  bool changed = false;                  // a job was entered: the tree and index follow
};

// Imports each file whose name contains ".xml" (others are skipped): new id, the target
// site (or the first site of the rule's type), that site's name, a fresh schedule, the given
// database ("ACCESS": the file name cleared, so each job gets its own file), content tables
// made, rule file written, job entered. The index is saved once at the end.
ImportResult ImportRules(SiteStore& store, const ImportTarget& target,
                         const std::vector<RuleFile>& files, const DbSettings& database);

// "导入完成，导入结果：\r\n普通规则：%ld条规则\r\n 站群规则：%ld条规则\r\n 失败：%ld条规则!"
std::u16string ImportSummary(const ImportResult& result);

}  // namespace rz
