// The tree's tool commands: rule import (files uploaded through the import dialog) and export
// (a download: the rule file, or a zip when there are several), and batch job creation from a
// model job.
#pragma once

#include <string>

#include "app/Commands.h"

namespace rz {

class CLeftView;

// 10012: the import dialog; afterwards IsFirstRun is 0 in the settings file.
void ImportRulesCommand(CLeftView& left);
// 10013: the selected jobs' rule files handed to the browser.
void ExportRulesCommand(CLeftView& left);
// 10019: the batch dialog for the one selected job.
void BatchCreateCommand(CLeftView& left);
// 10011: the article combination dialog for the one selected job.
void CombineCommand(CLeftView& left);
// 10018: the collected-data manager page of the first selected job (one page per job).
void DataManagerCommand(CLeftView& left);

// The download name of an export: the file's own name for one job, else this archive name.
inline constexpr char16_t kExportArchiveName[] = u"导出规则.zip";

}  // namespace rz
