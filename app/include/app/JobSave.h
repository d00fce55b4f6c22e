// Saving an edited job all or nothing: the editor works on a copy of the rule; the copy is
// checked first, then the content database's label columns follow the label names, then the
// rule file and the index are written, and only then does the store hand out the new rule.
// A failure at any step puts back what the earlier steps changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/DbSettings.h"
#include "store/JobRule.h"
#include "store/Sites.h"

namespace rz {

// A problem of one field of the edited rule. key is the rule key (e.g. "JobName",
// "LabelName", "ContentByRex"); label is the index of the label it belongs to, or -1.
struct FieldProblem {
  std::u16string key;
  int label = -1;
  std::u16string message;
};

// Every problem that stops a save, in the order of the page: site and name, id, labels.
std::vector<FieldProblem> ValidateJobRule(const JobRule& draft);

// A label column change of the content database.
struct ColumnChange {
  enum Kind { Rename, Add } kind = Add;
  std::u16string from;  // Rename: the old name
  std::u16string to;
};
// The column changes that make the columns of `before`'s labels those of `after`'s (labels
// are matched by Id): renamed labels are renamed, new labels added. Columns of removed
// labels stay (their data is kept).
std::vector<ColumnChange> LabelColumnChanges(const JobRule* before, const JobRule& after);

struct JobSaveRequest {
  JobRule draft;                // the edited copy
  std::optional<PlanJob> plan;  // the plan as edited (none: the job's plan stays)
  DbSettings database;          // where the job's content lives
};

struct JobSaveResult {
  bool ok = false;
  std::u16string message;               // why the save failed
  std::optional<FieldProblem> problem;  // the field it failed on, when it was a field
  JobRulePtr saved;                     // the rule the store now holds
};

// Saves the edited copy: validation, label columns, rule file (written whole or not at all),
// index, then the store's rule and entries. Nothing is changed when it fails.
JobSaveResult SaveJobAllOrNothing(SiteStore& store, const JobSaveRequest& request);

}  // namespace rz
