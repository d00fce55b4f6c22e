// The records that travel between the collection workers, the database worker and the
// job runner.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "foundation/LogLine.h"
#include "store/JobRule.h"

namespace rz {

// The result of one unit of work.
struct ToData {
  std::vector<std::u16string> Links;               // links of one list page / keywords found
  std::map<std::u16string, std::u16string> Fields;  // PageUrl, ID, 已采, one entry per label
  std::u16string Text;   // list page address; a publish result's message
  pcutil::LogLine Line;  // the log line of a failed item or a publish result
  int ResultCode = 1;  // 1 success; content: 12 drop the stored row, other values failure
};

// One progress report of a run.
struct LogData {
  int TotalCount = 0;
  int OkCount = 0;
  int DoneCount = 0;
  int FailCount = 0;
  int RepeatCount = 0;
  // The counts above are the current step's; these are the whole run's (every step so far).
  int RunFailCount = 0;
  int RunRepeatCount = 0;
  pcutil::LogLine Line;  // the line this report adds to the run's log
  std::u16string StatusText;  // the step the run is in
  // "已暂停" or "已停止" while the user holds the run paused or has stopped it (empty
  // otherwise); the summary shows it instead of the step.
  std::u16string RunState;
  std::u16string JobName;
};

inline constexpr char16_t kRunStatePaused[] = u"已暂停";
inline constexpr char16_t kRunStateStopped[] = u"已停止";

// One article page to collect: its address and, for a stored row, the row id.
struct PageEntry {
  std::u16string PageUrl;
  std::u16string ID;
};

// One unit of content work.
struct ListUrlData {
  ContentRule Content;
  std::u16string Charset;
  std::vector<PageEntry> Pages;
};

}  // namespace rz
