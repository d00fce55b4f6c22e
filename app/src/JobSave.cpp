#include "app/JobSave.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "collect/Content.h"
#include "foundation/DiagLog.h"
#include "foundation/Text.h"
#include "patterns/Regex.h"
#include "storage/ContentDatabase.h"

namespace rz {

using pcutil::Format;

namespace {

const char16_t kColumnFailure[] = u"保存规则失败，失败原因：标签名更改导致的问题！";

std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

// The pattern's compile error, or empty when it compiles.
std::u16string CompileError(const std::u16string& pattern) {
  try {
    std::vector<std::u16string> out;
    pcutil::RegexCapture(pattern, u"", 0, out);
  } catch (const pcutil::RegexError& e) {
    return pcutil::Utf8ToUtf16(e.what());
  }
  return {};
}

// ---- label columns ----

// The label columns of a job's content database, changed step by step with every step
// remembered, so that the changes made so far can be taken back.
class ColumnWork {
 public:
  ColumnWork(const DbSettings& settings, const std::u16string& jobId) : db_(settings, jobId) {}
  ~ColumnWork() { db_.Close(); }

  // False with a reason when the columns could not be brought to the new names; whatever
  // was changed is then put back.
  bool Apply(const std::vector<ColumnChange>& changes, std::u16string& error) {
    if (!Exists()) return true;  // the first run makes the table with the new names
    if (!db_.Open(false)) {
      error = db_.LastError;
      return false;
    }
    std::vector<std::u16string> columns;
    if (!db_.ColumnNames(columns)) {
      error = db_.LastError;
      return false;
    }
    if (columns.empty()) return true;  // no content table yet
    auto has = [&](const std::u16string& name) {
      return std::any_of(columns.begin(), columns.end(),
                         [&](const std::u16string& c) { return Lower(c) == Lower(name); });
    };
    // Renames go through temporary names when a new name is still held by a column that is
    // itself renamed away (two labels that swap their names).
    std::vector<std::pair<std::u16string, std::u16string>> renames;
    std::vector<std::u16string> adds;
    for (const auto& c : changes) {
      if (c.kind == ColumnChange::Rename && has(c.from)) renames.emplace_back(c.from, c.to);
      else if (!has(c.to)) adds.push_back(c.to);  // a column that exists is used as it is
    }
    bool swap = false;
    for (const auto& [from, to] : renames)
      for (const auto& other : renames)
        if (Lower(other.first) == Lower(to)) swap = true;
    if (swap) {
      std::vector<std::pair<std::u16string, std::u16string>> staged;
      int n = 0;
      for (const auto& [from, to] : renames) {
        std::u16string temp = Format(u"rz_rename_%d", ++n);
        if (!Rename(from, temp, error)) return Undo();
        staged.emplace_back(temp, to);
      }
      renames = staged;
    }
    for (const auto& [from, to] : renames)
      if (!Rename(from, to, error)) return Undo();
    for (const auto& name : adds)
      if (!Add(name, error)) return Undo();
    return true;
  }

  // Takes back every step made, newest first. Returns false (for Apply's failure path).
  bool Undo() {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      bool back = it->kind == ColumnChange::Rename ? db_.RenameColumn(it->to, it->from)
                                                   : db_.DropColumn(it->to);
      if (!back)
        pcutil::WriteDiagnosticLog(u"标签列无法恢复：" + it->to + u" " + db_.LastError);
    }
    done_.clear();
    return false;
  }

 private:
  bool Exists() {
    if (db_.Settings.Type != u"ACCESS") return true;
    std::error_code ec;
    return std::filesystem::exists(
        pcutil::ToFsPath(ContentDatabase::AccessPath(db_.Settings.SqlDb, db_.DbName)), ec);
  }

  // A step counts only when the columns show it: one engine reports a refused statement as
  // done.
  bool Verify(const std::u16string& gone, const std::u16string& there) {
    std::vector<std::u16string> columns;
    if (!db_.ColumnNames(columns)) return false;
    bool hasGone = false, hasThere = false;
    for (const auto& c : columns) {
      if (!gone.empty() && c == gone) hasGone = true;
      if (c == there) hasThere = true;
    }
    return !hasGone && hasThere;
  }

  bool Rename(const std::u16string& from, const std::u16string& to, std::u16string& error) {
    if (!db_.RenameColumn(from, to) || !Verify(from, to)) {
      error = Format(u"%s → %s：%s", from, to, db_.LastError.empty() ? db_.Connection.ErrorText() : db_.LastError);
      return false;
    }
    done_.push_back({ColumnChange::Rename, from, to});
    return true;
  }

  bool Add(const std::u16string& name, std::u16string& error) {
    if (!db_.AddColumn(name) || !Verify(u"", name)) {
      error = Format(u"+%s：%s", name, db_.LastError.empty() ? db_.Connection.ErrorText() : db_.LastError);
      return false;
    }
    done_.push_back({ColumnChange::Add, u"", name});
    return true;
  }

  ContentDatabase db_;
  std::vector<ColumnChange> done_;
};

// ---- the rule file ----

// The file's bytes before the save, to be put back when a later step fails.
struct FileBackup {
  std::string path;
  bool existed = false;
  std::string bytes;

  explicit FileBackup(const std::u16string& file) : path(pcutil::ToFsPath(file)) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::ostringstream s;
    s << in.rdbuf();
    existed = true;
    bytes = s.str();
  }

  void Restore() const {
    std::error_code ec;
    if (!existed) {
      std::filesystem::remove(path, ec);
      return;
    }
    const std::string temp = path + ".restore";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << bytes;
      if (!out.flush()) {
        std::filesystem::remove(temp, ec);
        pcutil::WriteDiagnosticLog(u"规则文件无法恢复：" + pcutil::Utf8ToUtf16(path));
        return;
      }
    }
    std::filesystem::rename(temp, path, ec);
  }
};

// ---- the index ----

// Enters the job under its site (made when missing, with the job's type), out of any other
// site, with its name, switches and plan.
void EnterJob(SiteStore& store, const JobRule& rule, const std::optional<PlanJob>& plan) {
  const std::u16string siteId = rule.SiteId.empty() ? std::u16string(kDefaultSiteId) : rule.SiteId;
  const std::u16string siteName =
      rule.SiteName.empty() ? std::u16string(kDefaultSiteName) : rule.SiteName;
  std::shared_ptr<JobEntry> entry;
  for (const auto& site : store.Sites) {
    if (site->SiteId == siteId) continue;
    if (auto found = site->FindJob(rule.JobId)) {
      entry = found;
      site->RemoveJob(rule.JobId);
    }
  }
  auto site = store.FindSite(siteId);
  if (!site) {
    site = store.AddSite(siteId, siteName);
    site->Type = rule.Type;
  }
  if (auto existing = site->FindJob(rule.JobId)) entry = existing;
  else if (entry) site->Jobs.push_back(entry);  // moved: keeps its plan
  else entry = site->AddJob(rule.JobId);
  entry->JobName = rule.JobName;
  entry->IsGather = rule.IsGather;
  entry->IsOriginal = rule.IsOriginal;
  entry->IsPublish = rule.IsPublish;
  if (plan) *entry->PlanJob = *plan;
}

}  // namespace

std::vector<FieldProblem> ValidateJobRule(const JobRule& r) {
  std::vector<FieldProblem> problems;
  auto add = [&](const char16_t* key, int label, std::u16string message) {
    problems.push_back({key, label, std::move(message)});
  };
  if (r.SiteId.empty()) add(u"SiteName", -1, u"必须选择所属站点");
  // A name of blanks only is empty once written (text values lose their edge blanks).
  if (r.JobName.find_first_not_of(u" \t\r\n") == std::u16string::npos) add(u"JobName", -1, u"任务名称不得为空");
  if (r.JobId.empty()) add(u"JobId", -1, u"规则任务ID为空,联系官方说明此问题");
  const auto& labels = r.ContentRex.LabelRex;
  for (size_t i = 0; i < labels.size(); ++i) {
    const LabelRule& l = labels[i];
    const int at = static_cast<int>(i);
    if (l.LabelName.empty()) {
      add(u"LabelName", at, u"禁止标签名称为空！");
      continue;
    }
    bool repeated = false;
    for (size_t j = 0; j < i; ++j)
      if (Lower(labels[j].LabelName) == Lower(l.LabelName)) repeated = true;
    if (repeated) add(u"LabelName", at, Format(u"禁止标签重名！（%s）", l.LabelName));
    else if (std::u16string why = ContentDatabase::ColumnNameProblem(l.LabelName); !why.empty())
      add(u"LabelName", at, Format(u"标签名称“%s”不能用作数据库列名：%s", l.LabelName, why));
    if (l.ContentRizedeType == 1 && !l.ContentByRex.empty())
      if (std::u16string error = CompileError(LabelContentPattern(l.ContentByRex)); !error.empty())
        add(u"ContentByRex", at, Format(u"标签“%s”的正则表达式有错误：%s", l.LabelName, error));
    for (const auto& tag : l.HtmlTags)
      if (std::u16string error = CompileError(tag); !error.empty()) {
        add(u"HtmlTags", at, Format(u"标签“%s”的HTML标签过滤规则“%s”有错误：%s", l.LabelName, tag, error));
        break;
      }
  }
  return problems;
}

std::vector<ColumnChange> LabelColumnChanges(const JobRule* before, const JobRule& after) {
  std::vector<ColumnChange> changes;
  for (const auto& label : after.ContentRex.LabelRex) {
    const LabelRule* old = nullptr;
    if (before && !label.Id.empty())
      for (const auto& l : before->ContentRex.LabelRex)
        if (l.Id == label.Id) old = &l;
    if (!old) changes.push_back({ColumnChange::Add, u"", label.LabelName});
    else if (old->LabelName != label.LabelName)
      changes.push_back({ColumnChange::Rename, old->LabelName, label.LabelName});
  }
  return changes;
}

JobSaveResult SaveJobAllOrNothing(SiteStore& store, const JobSaveRequest& request) {
  JobSaveResult result;
  const JobRule& draft = request.draft;
  const std::vector<FieldProblem> problems = ValidateJobRule(draft);
  if (!problems.empty()) {
    result.message = problems.front().message;
    result.problem = problems.front();
    return result;
  }

  // The rule the store holds, or the one in the file when the job was never loaded.
  JobRulePtr before = store.FindRule(draft.JobId);
  if (!before) before = ReadJobRuleFile(JobFilePath(draft.JobId));

  ColumnWork columns(request.database, draft.JobId);
  std::u16string error;
  if (!columns.Apply(LabelColumnChanges(before.get(), draft), error)) {
    result.message = std::u16string(kColumnFailure) + u"\r\n" + error;
    return result;
  }

  const FileBackup backup(JobFilePath(draft.JobId));
  if (!SaveJobRule(draft)) {
    columns.Undo();
    result.message = u"保存规则失败，规则文件无法写入：" + JobFilePath(draft.JobId);
    return result;
  }

  // The index is written from a copy of the store with the job entered; the store itself
  // changes only once the file is there.
  SiteStore trial;
  if (!trial.ParseIndex(store.IndexXml())) trial.Sites.clear();
  EnterJob(trial, draft, request.plan);
  if (!trial.SaveIndex()) {
    backup.Restore();
    columns.Undo();
    result.message = u"保存规则失败，任务列表无法写入：" + IndexFilePath();
    return result;
  }

  EnterJob(store, draft, request.plan);
  result.saved = std::make_shared<JobRule>(draft);
  store.PutRule(result.saved);
  result.ok = true;
  return result;
}

}  // namespace rz
