// Batch job creation: many jobs from one model job, one line per new job
// ("name|list address|range start|range end|category id"); everything else is the model's.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "store/JobRule.h"

namespace rz {

// The model's own line: its name, first list address (a range as its base with "(*)" and
// its start and end), and the category id of its first publish target.
std::u16string BatchModelLine(const JobRule& model);
// The three sample lines shown at opening: "1-", "2-" and "3-" before the model line.
std::u16string BatchSampleLines(const JobRule& model);

// The job one line makes from the model (a copy: the model is never changed). False with
// "填写内容有误！" when the line does not have exactly five fields.
bool BatchJobFromLine(const JobRule& model, const std::u16string& line, JobRule& job);

struct BatchResult {
  bool ok = false;
  std::u16string message;        // why it stopped (empty when every line made its job)
  int line = 0;                  // the line it stopped at (1-based, empty lines not counted)
  std::vector<JobRule> made;     // the jobs made, in line order
};

// Makes one job per non-empty line ("\r\n" or "\n" between lines), in order: newId gives each
// its id, store saves it (returning empty, or why it could not). The first bad line, empty
// name or failed store stops the batch; the jobs made before stay made.
BatchResult CreateBatchJobs(const JobRule& model, const std::u16string& lines,
                            const std::function<std::u16string()>& newId,
                            const std::function<std::u16string(const JobRule&)>& store);

}  // namespace rz
