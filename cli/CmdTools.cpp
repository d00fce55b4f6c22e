// Rule files in and out of the program folder, and jobs made in a batch from a model job.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "CliOptions.h"
#include "Commands.h"
#include "app/JobSave.h"
#include "foundation/Text.h"
#include "storage/ContentDatabase.h"
#include "store/Settings.h"
#include "store/Sites.h"
#include "tools/BatchCreate.h"
#include "tools/RuleTransfer.h"
#include "tools/ZipBytes.h"

namespace rzcli {

using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;

namespace {

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  bytes = buffer.str();
  return !in.bad();
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The database new jobs get: the settings' ("ACCESS": each job its own file); the local
// server follows RIZEDE_LOCAL_DB_PORT.
rz::DbSettings JobsDatabase() {
  rz::LoadGlobalSettings();
  rz::DbSettings db = rz::GlobalSettings().Database();
  if (db.Type == u"ACCESS") db.SqlDb.clear();
  DbOptions().ApplyTo(db);
  return db;
}

bool LoadStore(rz::SiteStore& store) {
  if (store.LoadIndex()) return true;
  std::cerr << "rizede-cli: the job index could not be read or rebuilt\n";
  return false;
}

}  // namespace

// rule import FILE... [--site SITEID]: one line per imported job, its new id, a tab and its
// name. Files that fail are named on stderr; exit 1 when any failed or none was imported.
int CmdRuleImport(const Args& args) {
  std::vector<std::string> paths;
  std::u16string siteId;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--site") {
      if (i + 1 >= args.size() || !DecodeArg(args[i + 1], siteId) || siteId.empty())
        return BadInput("--site needs a site id");
      ++i;
    } else if (args[i].rfind("--", 0) == 0) {
      return BadInput("unknown option " + args[i]);
    } else {
      paths.push_back(args[i]);
    }
  }
  if (paths.empty()) return BadInput("usage: rule import FILE... [--site SITEID]");

  rz::SiteStore store;
  if (!LoadStore(store)) return 1;
  rz::ImportTarget target;
  std::u16string error;
  if (!rz::ChooseImportSite(store, siteId, 1, target, error)) {
    if (!siteId.empty()) return BadInput("no site " + Utf16ToUtf8(siteId));
    std::cerr << "rizede-cli: " << Utf16ToUtf8(error) << "\n";
    return 1;
  }
  // With --site the site's own kind is the view the files are imported into.
  if (auto site = store.FindSite(target.SiteId)) target.ViewMode = site->Type;

  std::vector<rz::RuleFile> files;
  int unreadable = 0;
  for (const auto& path : paths) {
    rz::RuleFile f;
    f.name = Utf8ToUtf16(BaseName(path));
    if (!ReadWholeFile(path, f.bytes)) {
      std::cerr << "rizede-cli: " << path << ": cannot be read\n";
      ++unreadable;
      continue;
    }
    if (f.bytes.size() > rz::kMaxRuleUploadBytes) {
      std::cerr << "rizede-cli: " << path << ": larger than " << (rz::kMaxRuleUploadBytes >> 20) << " MB\n";
      ++unreadable;
      continue;
    }
    files.push_back(std::move(f));
  }
  std::vector<std::u16string> problems;
  files = rz::ExpandArchives(files, problems);
  const bool badArchive = !problems.empty();
  const rz::ImportResult result = rz::ImportRules(store, target, files, JobsDatabase());
  for (const auto& job : result.jobs)
    std::cout << Utf16ToUtf8(job.JobId) << "\t" << Utf16ToUtf8(job.JobName) << "\n";
  problems.insert(problems.end(), result.problems.begin(), result.problems.end());
  for (const auto& p : problems) std::cerr << "rizede-cli: " << Utf16ToUtf8(p) << "\n";
  const bool anyFailed = unreadable > 0 || badArchive || result.failed > 0 || result.skipped > 0;
  return result.jobs.empty() || anyFailed ? 1 : 0;
}

// rule export JOBID... --to PATH: the jobs' rule files, named after the jobs, into the folder
// PATH, or into one zip archive when PATH ends in ".zip". Prints each file name written.
int CmdRuleExport(const Args& args) {
  std::vector<std::u16string> jobIds;
  std::string to;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--to") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return BadInput("--to needs a folder or a .zip file");
      to = args[++i];
    } else if (args[i].rfind("--", 0) == 0) {
      return BadInput("unknown option " + args[i]);
    } else {
      std::u16string id;
      if (!DecodeArg(args[i], id)) return BadInput("job ids must be UTF-8");
      jobIds.push_back(id);
    }
  }
  if (jobIds.empty() || to.empty()) return BadInput("usage: rule export JOBID... --to PATH");

  rz::SiteStore store;
  const rz::ExportResult collected = rz::CollectExport(store, jobIds);
  std::vector<std::u16string> failures = collected.failures;
  for (const auto& id : collected.failures)
    std::cerr << "rizede-cli: no readable rule file for job " << Utf16ToUtf8(id) << "\n";
  int written = 0;
  if (to.size() > 4 && to.compare(to.size() - 4, 4, ".zip") == 0) {
    std::vector<rz::ZipEntry> entries;
    for (const auto& f : collected.files) entries.push_back({Utf16ToUtf8(f.name), f.bytes});
    std::string archive;
    std::vector<std::u16string> none;
    if (!collected.files.empty() && rz::WriteZipBytes(entries, archive)) {
      const std::u16string path = Utf8ToUtf16(to);
      const size_t slash = path.find_last_of(u'/');
      const std::u16string folder = slash == std::u16string::npos ? u"." : path.substr(0, slash + 1);
      const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
      if (rz::WriteExportFolder(folder, {{name, archive}}, none) == 1) {
        written = static_cast<int>(collected.files.size());
        for (const auto& f : collected.files) std::cout << Utf16ToUtf8(f.name) << "\n";
      }
    }
    if (written == 0)
      for (const auto& f : collected.files) failures.push_back(f.name);
    if (written == 0 && !collected.files.empty()) std::cerr << "rizede-cli: cannot write " << to << "\n";
  } else {
    std::vector<std::u16string> notWritten;
    written = rz::WriteExportFolder(Utf8ToUtf16(to), collected.files, notWritten);
    for (const auto& f : collected.files)
      if (std::find(notWritten.begin(), notWritten.end(), f.name) == notWritten.end())
        std::cout << Utf16ToUtf8(f.name) << "\n";
    for (const auto& n : notWritten) std::cerr << "rizede-cli: cannot write " << Utf16ToUtf8(n) << "\n";
    failures.insert(failures.end(), notWritten.begin(), notWritten.end());
  }
  std::cerr << Utf16ToUtf8(rz::ExportSummary(written, static_cast<int>(failures.size()))) << "\n";
  return failures.empty() ? 0 : 1;
}

// batch MODELJOBID FILE: one job per line of FILE ("name|list address|start|end|category id"),
// each made from a copy of the model and stored at once. Prints each new job's id, a tab and
// its name. A bad line stops the batch (exit 1); the jobs of the lines before it stay.
int CmdBatch(const Args& args) {
  if (args.size() != 2) return BadInput("usage: batch MODELJOBID FILE");
  std::string text;
  if (!ReadWholeFile(args[1], text)) return BadInput("cannot read " + args[1]);
  std::u16string lines = pcutil::Utf8ToUtf16Lenient(text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text);

  rz::SiteStore store;
  if (!LoadStore(store)) return 1;
  rz::JobRulePtr model = LoadJobOrReport(store, args[0]);
  if (!model) return 1;
  const rz::DbSettings db = JobsDatabase();
  if (db.Type == u"MySql") {
    // The local server is started when it is down, as the program does.
    rz::ContentDatabase probe(db, model->JobId);
    if (!OpenStartingLocalServer(probe)) {
      std::cerr << "rizede-cli: " << Utf16ToUtf8(probe.LastError) << "\n";
      return 1;
    }
  }
  std::optional<rz::PlanJob> plan;
  if (auto entry = store.FindJob(model->JobId); entry && entry->PlanJob) plan = *entry->PlanJob;
  const rz::JobRule copy = *model;  // the loaded model stays as it was
  const rz::BatchResult result = rz::CreateBatchJobs(
      copy, lines, [&] { return rz::UnusedJobId(store); },
      [&](const rz::JobRule& job) -> std::u16string {
        rz::JobSaveResult saved = rz::SaveJobAllOrNothing(store, {job, plan, db});
        if (!saved.ok) return saved.message;
        std::cout << Utf16ToUtf8(job.JobId) << "\t" << Utf16ToUtf8(job.JobName) << "\n" << std::flush;
        return {};
      });
  if (!result.ok) {
    std::cerr << "rizede-cli: line " << result.line << ": " << Utf16ToUtf8(result.message) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace rzcli
