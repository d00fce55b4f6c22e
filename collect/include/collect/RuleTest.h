// Trying a job's rules without running the job: the list test (each list page and the links
// found on it) and the content test (one article page through the labels). Both run the same
// operations as a run, work on the copies of the rules they are given, store nothing and hand
// their results back to the caller; the job editor and rizede-cli share them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "collect/PostProcess.h"
#include "collect/WorkData.h"
#include "foundation/LogLine.h"
#include "store/JobRule.h"

namespace rz {

// ---- list test ----

// One list page of the list test.
struct ListTestPage {
  std::u16string Address;
  std::vector<std::u16string> Links;  // found here and not reported under an earlier page
  int ResultCode = 1;                 // 0: the page could not be read
  pcutil::LogLine Problem;            // a rule pattern that failed on this page
};

// The message of a list rule pattern that does not compile (the link area markers); empty
// when they compile.
std::u16string ListRulePatternProblem(const ListRule& rule);

// The list page addresses of the rule: every item expanded in stored order, at most `limit`
// of them (0: all).
std::vector<std::u16string> ListTestAddresses(const ListRule& rule, size_t limit = 0);

// Reads the pages one after the other on the calling thread and reports each through
// `onPage`, in order. A link already reported under an earlier page is not reported again.
// "自动识别" as charset becomes the first detected one, as in a run. With Deep 0 the
// addresses are articles: each is reported as its own link, nothing is downloaded. Ends
// after the current page when `stop` becomes true. Returns the number of links reported.
size_t RunListTest(const ListRule& rule, const std::u16string& charset,
                   const std::vector<std::u16string>& addresses,
                   const std::function<void(const ListTestPage&)>& onPage,
                   const std::atomic<bool>* stop = nullptr);

// ---- content test ----

// Rewrites one item with the labels' rewrite rules; false when it failed (message in the
// item). The rewriting subsystem supplies it.
using ItemRewrite = std::function<bool(ToData& item, const std::vector<LabelRule>& labels)>;

// Stands in for the job id in the paths of files a content test downloads.
inline const std::u16string kTestFolderName = u"TestDir";
// The label of the hand test's rewritten text, and its id (no generated label id looks so).
inline const std::u16string kHandTestLabelName = u"测试内容伪原创结果";
inline const std::u16string kHandTestLabelId = u"rizede-hand-test";

struct ContentTestResult {
  int Collected = 0;                    // 1 when the page was collected
  std::vector<std::u16string> Visited;  // pages read, the article first
  std::u16string PageHtml;              // the article page as read (outside HTML)
  std::vector<DownloadFileRow> Images, Flashes;
  std::vector<ToData> Items;      // as collected; a failed page is one item with code 0
  bool Rewrote = false;           // some label has rewrite rules: Rewritten holds the items
  std::vector<ToData> Rewritten;  // after rewriting (each item's outcome kept in it)
};

// The message of a label pattern that does not compile (extraction, required and forbidden
// words, tag filters), naming the label; empty when every one compiles.
std::u16string ContentRulePatternProblem(const ContentRule& content);

// Collects `pageUrl` with `content` as a run would: labels, further pages, clean-up and file
// downloads (into BaseDir, or DB/TestDir below the program folder; no file is recorded).
// `messages` gives the log texts by key (the help texts); `rewrite` may be empty.
ContentTestResult TestContent(const ContentRule& content, const std::u16string& charset,
                              const std::u16string& pageUrl,
                              const std::map<std::u16string, std::u16string>& messages,
                              const ItemRewrite& rewrite);

// The hand test: `text` rewritten with the rules of `label`. The item holds the single
// field kHandTestLabelName; false when rewriting failed (the item's Text says why).
bool TestRewriteText(const LabelRule& label, const std::u16string& text,
                     const ItemRewrite& rewrite, ToData& item);

// The result as one line for the editor: the multi-page notice with the addresses, the
// downloads, the values of each item ("第%d条记录" when there are several) and, when labels
// rewrite, the values before and after. Every value is text.
pcutil::LogLine ContentTestLine(const ContentTestResult& result);
// The hand test's result as a line.
pcutil::LogLine RewriteTestLine(bool ok, const ToData& item);
// The items as the designed listing: per item "【name】：value" lines, numbered when there
// are several; a failed item shows its own line.
pcutil::LogLine FormatTestItems(const std::vector<ToData>& items);

// A value on one line: backslash, CR, LF and tab as \\ \r \n \t.
std::u16string OneLineValue(const std::u16string& value);

}  // namespace rz
