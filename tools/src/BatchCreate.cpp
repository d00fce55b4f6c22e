/*
 * Builds new job rules from one model job, one per line of five "|" fields: name, list address,
 * range start, range end and category id. Classify splits the model's first list address into its
 * range parts. BatchModelLine turns these into the model's own line, and BatchSampleLines repeats
 * that line with prefixes. BatchJobFromLine copies the model and replaces only the name, the list
 * address and the category of its POST targets. CreateBatchJobs runs that for each line, takes an
 * id from newId and hands the job to store. It stops at the first failure and keeps the jobs
 * already made.
 */
#include "tools/BatchCreate.h"

#include "collect/ListUrl.h"
#include "foundation/Text.h"

namespace rz {

using pcutil::Format;

namespace {

struct ModelRange {
  int kind = 0;  // ClassifyListUrl's kind of the first list address
  std::u16string base, start, end, order, step;
};

// For kind 1 the fields are start, end, order and step. For kind 2 only the first character of
// start and end is kept and there is no step. Any other kind keeps the whole address as base, with
// no start or end.
ModelRange Classify(const JobRule& model) {
  ModelRange r;
  if (model.ListUrlRex.Urls.empty()) return r;
  std::vector<std::u16string> fields;
  r.kind = ClassifyListUrl(model.ListUrlRex.Urls[0], fields, r.base);
  auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::u16string(); };
  if (r.kind == 1) {
    r.start = field(0);
    r.end = field(1);
    r.order = field(2);
    r.step = field(3);
  } else if (r.kind == 2) {
    r.start = field(0).substr(0, field(0).empty() ? 0 : 1);
    r.end = field(1).substr(0, field(1).empty() ? 0 : 1);
    r.order = field(2);
  } else {
    r.base = model.ListUrlRex.Urls[0];
  }
  return r;
}

// Only spaces and tabs are trimmed. A name made only of blanks becomes empty, which
// CreateBatchJobs rejects.
std::u16string Trim(const std::u16string& s) {
  const size_t a = s.find_first_not_of(u" \t");
  if (a == std::u16string::npos) return {};
  return s.substr(a, s.find_last_not_of(u" \t") - a + 1);
}

}  // namespace

std::u16string BatchModelLine(const JobRule& model) {
  if (model.ListUrlRex.Urls.empty()) return {};
  const ModelRange r = Classify(model);
  const std::u16string category = model.WebPublish.empty() ? std::u16string() : model.WebPublish[0].ListId;
  return Format(u"%s|%s|%s|%s|%s", model.JobName, r.base, r.start, r.end, category);
}

std::u16string BatchSampleLines(const JobRule& model) {
  const std::u16string line = BatchModelLine(model);
  if (line.empty()) return {};
  return Format(u"1-%s\r\n2-%s\r\n3-%s\r\n", line, line, line);
}

bool BatchJobFromLine(const JobRule& model, const std::u16string& line, JobRule& job) {
  std::vector<std::u16string> f;
  pcutil::Split(line, u"|", f, true);
  if (f.size() != 5) return false;
  const ModelRange r = Classify(model);
  // A model that is not a range has no order or step of its own: ascending, step 1.
  const std::u16string order = r.order.empty() ? std::u16string(u"0") : r.order;
  const std::u16string step = r.step.empty() ? std::u16string(u"1") : r.step;
  job = model;
  job.JobName = Trim(f[0]);
  std::u16string item;
  // Numeric start and end build a range with the model's order and step. For example, "1" and "10"
  // with a non-range model give order "0" and step "1". With both address and start empty, the job
  // has no list address. Anything else is built with an empty step.
  if (pcutil::IsNumber(f[2]) && pcutil::IsNumber(f[3])) item = BuildListUrl(f[1], f[2], f[3], order, step);
  else if (f[1].empty() && f[2].empty()) item.clear();
  else item = BuildListUrl(f[1], f[2], f[3], order, u"");
  job.ListUrlRex.Urls.clear();
  if (!item.empty()) job.ListUrlRex.Urls.push_back(item);
  // Only POST targets get the line's category id, and the other targets keep the model's.
  for (auto* targets : {&job.WebPublish, &job.DBPublish})
    for (auto& t : *targets)
      if (t.ModuleType == u"POST") t.ListId = f[4];
  if (job.LocalFilePublish.ModuleType == u"POST") job.LocalFilePublish.ListId = f[4];
  return true;
}

BatchResult CreateBatchJobs(const JobRule& model, const std::u16string& lines,
                            const std::function<std::u16string()>& newId,
                            const std::function<std::u16string(const JobRule&)>& store) {
  BatchResult result;
  // "\r\n" is replaced first so that it becomes a single "\n" rather than two line breaks.
  std::u16string text = pcutil::ReplaceAll(lines, u"\r\n", u"\n");
  text = pcutil::ReplaceAll(text, u"\r", u"\n");
  std::vector<std::u16string> rows;
  pcutil::Split(text, u"\n", rows, false);
  if (rows.empty()) {
    result.message = u"未填写任何内容！";
    return result;
  }
  for (const auto& row : rows) {
    // The count is raised before the checks, so the line reported on failure is 1-based.
    ++result.line;
    JobRule job;
    if (!BatchJobFromLine(model, row, job)) {
      result.message = u"填写内容有误！";
      return result;
    }
    if (job.JobName.empty()) {
      result.message = Format(u"填写内容有误！第%d行的任务名称为空。", result.line);
      return result;
    }
    // An id is taken only after the line has passed both checks, so a rejected line uses no id.
    job.JobId = newId();
    const std::u16string problem = store(job);
    if (!problem.empty()) {
      result.message = problem;
      return result;
    }
    result.made.push_back(std::move(job));
  }
  result.ok = true;
  return result;
}

}  // namespace rz
