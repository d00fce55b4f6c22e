/*
 * Checks and dry-runs collection rules without storing anything. The `*PatternProblem` functions
 * run each regex of a rule against empty text and turn a `RegexError` into a message.
 * `RunListTest` walks list addresses, fetching pages only when `Deep` is nonzero, and reports each
 * page's new links through a callback. `TestContent` collects one content page through a context
 * that keeps the fetched HTML and looks messages up in a table, and it can rewrite copies of the
 * items. The `*Line` builders then render these results as `LogLine` markup.
 */
#include "collect/RuleTest.h"

#include <exception>
#include <set>

#include "collect/Content.h"
#include "collect/ListPage.h"
#include "collect/ListUrl.h"
#include "collect/Links.h"
#include "foundation/Pause.h"
#include "foundation/Text.h"
#include "patterns/Regex.h"

namespace rz {

using pcutil::LogLine;
using pcutil::MarkupLine;

namespace {

// Compiles the pattern by capturing on empty text. An empty result means it compiled; otherwise
// the result is the error text. Callers skip empty patterns before calling.
std::u16string CompileProblem(const std::u16string& pattern) {
  try {
    std::vector<std::u16string> m;
    pcutil::RegexCapture(pattern, u"", 0, m);
  } catch (const pcutil::RegexError& e) {
    return pcutil::Utf8ToUtf16(e.what());
  }
  return {};
}

pcutil::LinePart Break() {
  pcutil::LinePart part;
  part.Break = true;
  return part;
}

// A line of the result: fourteen full blocks, the title, seventeen full blocks.
LogLine Banner(const std::u16string& title) {
  // The trailing break makes whatever is appended next start on its own line.
  LogLine line = pcutil::TextLine(std::u16string(14, u'\u2588') + title + std::u16string(17, u'\u2588'));
  line.Add(Break());
  return line;
}

// Adds nothing for no rows. `State` 1 shows success, and any other value shows failure. `what` is
// joined into the template itself, so it is markup rather than a value.
void AddDownloads(LogLine& line, const std::u16string& title, const std::u16string& what,
                  const std::vector<DownloadFileRow>& rows) {
  if (rows.empty()) return;
  line.Append(Banner(title));
  for (const auto& row : rows)
    line.Append(MarkupLine(u"<strong><font color=\"red\">【" + what + u"%s】：</font></strong>%s<br/>",
                           row.State == 1 ? u"成功" : u"失败", row.DownloadUrl));
}

}  // namespace

// ---------------------------------------------------------------- list test

std::u16string ListRulePatternProblem(const ListRule& rule) {
  // With neither marker there is no list area to check. Only a `RegexError` is caught.
  if (rule.CodeBegin.empty() && rule.CodeEnd.empty()) return {};
  try {
    CodeArea(rule.CodeBegin, rule.CodeEnd, u"");
  } catch (const pcutil::RegexError& e) {
    return u"列表区域的正则表达式有误(" + pcutil::Utf8ToUtf16(e.what()) + u")";
  }
  return {};
}

// A `limit` of 0 means no limit. For example, with limit 5 and 3 addresses already gathered, the
// next item is asked for 3 and may return more.
std::vector<std::u16string> ListTestAddresses(const ListRule& rule, size_t limit) {
  std::vector<std::u16string> out;
  for (const auto& item : rule.Urls) {
    if (limit != 0 && out.size() >= limit) break;
    // A range item gives at most limit - 1 addresses for its limit: ask for one more.
    ExpandListUrl(item, out, limit == 0 ? 0 : static_cast<int>(limit - out.size() + 1));
  }
  // One item can overshoot the limit, so the list is trimmed here.
  if (limit != 0 && out.size() > limit) out.resize(limit);
  return out;
}

// Returns how many links were reported over all pages, each distinct link counted once. `stop` is
// checked only before each address, so a page already being fetched finishes.
size_t RunListTest(const ListRule& rule, const std::u16string& charset,
                   const std::vector<std::u16string>& addresses,
                   const std::function<void(const ListTestPage&)>& onPage,
                   const std::atomic<bool>* stop) {
  std::set<std::u16string> shown;
  size_t reported = 0;
  std::u16string pageCharset = charset;
  for (const auto& address : addresses) {
    if (stop && stop->load()) break;
    ListTestPage page;
    page.Address = address;
    std::vector<std::u16string> found;
    if (rule.Deep == 0) {
      // The list addresses are the articles themselves.
      found.push_back(address);
    } else {
      ToData data;
      page.ResultCode = ParseListPage(rule, pageCharset, address, data, &page.Problem);
      found = std::move(data.Links);
    }
    // A link already shown for an earlier page is left out of this page's list.
    for (auto& link : found)
      if (shown.insert(link).second) page.Links.push_back(std::move(link));
    reported += page.Links.size();
    if (onPage) onPage(page);
    // Pauses only between pages that were actually fetched.
    if (rule.Deep != 0) pcutil::UnitPause();
  }
  return reported;
}

// ---------------------------------------------------------------- content test

std::u16string ContentRulePatternProblem(const ContentRule& content) {
  // Returns the problem of the first faulty label. Within a label the order is the label's own
  // patterns, then must, then forbid, then each tag, and the first problem stops the checks.
  for (const auto& label : content.LabelRex) {
    std::u16string problem;
    try {
      LabelRawValues(label, u"");
    } catch (const pcutil::RegexError& e) {
      problem = pcutil::Utf8ToUtf16(e.what());
    }
    if (problem.empty() && !label.LabelContentMust.empty()) problem = CompileProblem(label.LabelContentMust);
    if (problem.empty() && !label.LabelContentForbid.empty()) problem = CompileProblem(label.LabelContentForbid);
    for (const auto& tag : label.HtmlTags)
      if (problem.empty() && !tag.empty()) problem = CompileProblem(tag);
    if (!problem.empty())
      return pcutil::Format(u"标签[%s]的正则表达式有误(%s)", label.LabelName, problem);
  }
  // Types 2 and 1 are checked through different functions. The dummy base address only gives the
  // pagination code something to resolve against.
  if (content.MultiPage.MultiPageType == 2 || content.MultiPage.MultiPageType == 1) {
    try {
      std::u16string id;
      if (content.MultiPage.MultiPageType == 2) PaginationAddresses(content.MultiPage, u"", u"http://x/");
      else MultiPageArticleId(content.MultiPage, u"", id);
    } catch (const pcutil::RegexError& e) {
      return u"分页规则的正则表达式有误(" + pcutil::Utf8ToUtf16(e.what()) + u")";
    }
  }
  return {};
}

ContentTestResult TestContent(const ContentRule& content, const std::u16string& charset,
                              const std::u16string& pageUrl,
                              const std::map<std::u16string, std::u16string>& messages,
                              const ItemRewrite& rewrite) {
  ContentTestResult result;
  ContentContext ctx;
  ctx.JobId = kTestFolderName;
  // The article as read is kept for the sandboxed preview of the page.
  ctx.Fetch = [&result, &pageUrl, fetch = NetPageFetch()](const std::u16string& url, const std::u16string& cs,
                                                          std::u16string& text, std::u16string* reason) {
    const int status = fetch(url, cs, text, reason);
    // Only the first successful fetch of exactly `pageUrl` is kept, so later pages of the same
    // article never replace it.
    if (status == 200 && url == pageUrl && result.PageHtml.empty()) result.PageHtml = text;
    return status;
  };
  ctx.Files = NetFileFetcher(nullptr);  // no file database: nothing is recorded
  ctx.Message = [&messages](const std::u16string& key) {
    auto it = messages.find(key);
    // A key without a message falls back to the key itself.
    return it != messages.end() ? it->second : key;
  };
  // The download rows land directly in the result through these pointers.
  ctx.ImageRows = &result.Images;
  ctx.FlashRows = &result.Flashes;
  try {
    result.Collected = CollectPage(u"", pageUrl, charset, content, ctx, result.Items, result.Visited);
  } catch (const std::exception& e) {
    // As in a run: whatever the page does, it fails only its own item.
    ToData failed;
    failed.Fields[u"PageUrl"] = pageUrl;
    failed.ResultCode = 0;
    failed.Line = MarkupLine(
        u"<font color=\"red\">采内容--处理内容页出错(%s)：<a href=\"%s\" target=\"_blank\">%s</a></font>",
        pcutil::Utf8ToUtf16(e.what()), pageUrl, pageUrl);
    // Any partial items from the failed collection are replaced by this single failed item.
    result.Items.assign(1, std::move(failed));
    result.Collected = 0;
  }
  // Rewriting applies once any label has a non-empty `Original`.
  for (const auto& label : content.LabelRex)
    if (!label.Original.empty()) result.Rewrote = true;
  // Only successful items are rewritten. Failed items are copied unchanged, so both lists line up
  // item for item. Without a rewrite function, `Rewrote` is reset so that no before/after view is
  // shown.
  if (result.Rewrote && rewrite) {
    for (const auto& item : result.Items) {
      ToData copy = item;
      if (copy.ResultCode == 1) rewrite(copy, content.LabelRex);
      result.Rewritten.push_back(std::move(copy));
    }
  } else {
    result.Rewrote = false;
  }
  return result;
}

// Puts the text under both the label's name and the hand-test name. Without a rewrite function it
// returns true with both fields set. If the rewrite fails, the item keeps whatever the rewrite
// left in it.
bool TestRewriteText(const LabelRule& label, const std::u16string& text,
                     const ItemRewrite& rewrite, ToData& item) {
  LabelRule test = label;
  test.LabelName = kHandTestLabelName;
  test.Id = kHandTestLabelId;
  item = ToData{};
  item.Fields[label.LabelName] = text;
  item.Fields[kHandTestLabelName] = text;
  if (!rewrite) return true;
  std::vector<LabelRule> labels{label, test};
  // Only the test label's value is shown: the label's own copy is rewritten by nobody.
  labels[0].Original.clear();
  if (!rewrite(item, labels)) return false;
  // After a successful rewrite, only the test label's value remains in the item.
  const std::u16string value = item.Fields[kHandTestLabelName];
  item.Fields.clear();
  item.Fields[kHandTestLabelName] = value;
  return true;
}

LogLine FormatTestItems(const std::vector<ToData>& items) {
  LogLine line;
  int n = 1;
  // Banners appear only when there is more than one item. `n` advances only on successful items.
  // For example, items [failed, ok] both get the banner for record 1.
  const bool numbered = items.size() > 1;
  for (const auto& item : items) {
    if (numbered) line.Append(Banner(pcutil::Format(u"第%d条记录", n)));
    if (item.ResultCode == 1) {
      for (const auto& [key, value] : item.Fields) {
        // `PageUrl` is bookkeeping and is not shown as a field.
        if (key == u"PageUrl") continue;
        line.Append(MarkupLine(u"<strong><font color=\"red\">【%s】：</font></strong>%s<br/>", key, value));
      }
      ++n;
    } else {
      // A failed item shows its prepared line, or its plain `Text` when it has no line.
      line.Append(item.Line.Empty() ? pcutil::TextLine(item.Text) : item.Line);
      line.Add(Break());
    }
  }
  return line;
}

LogLine ContentTestLine(const ContentTestResult& result) {
  LogLine line;
  if (result.Collected) {
    // The list of pages is shown only when the article spans two or more pages.
    if (result.Visited.size() >= 2) {
      line.Append(Banner(u"此页面包含多个分页"));
      for (const auto& address : result.Visited) line.Append(MarkupLine(u"%s<br/><br/>", address));
    }
    AddDownloads(line, u"下载图片结果", u"下载图片", result.Images);
    AddDownloads(line, u"下载Flash结果", u"下载Flash", result.Flashes);
    line.Append(FormatTestItems(result.Items));
  } else {
    // The designed result leaves a failed page empty; the reason is worth more.
    line.Append(FormatTestItems(result.Items));
  }
  if (result.Rewrote) {
    LogLine all = MarkupLine(u"<strong><font color=\"blue\">=====伪原创前文本：=====</font></strong><br/>");
    all.Append(line);
    all.Append(MarkupLine(u"<strong><font color=\"blue\">=====伪原创后文本：=====</font></strong><br/>"));
    all.Append(FormatTestItems(result.Rewritten));
    return all;
  }
  return line;
}

LogLine RewriteTestLine(bool ok, const ToData& item) {
  LogLine line = MarkupLine(u"<br/>");
  line.Append(Banner(u"显示伪原创结果"));
  line.Append(MarkupLine(u"<strong><font color=\"blue\">=====伪原创后文本：=====</font></strong><br/>"));
  // On failure, the rewrite's message is shown in red in place of the fields.
  if (!ok) line.Append(MarkupLine(u"<font color=\"red\">%s</font><br/>", item.Text));
  else line.Append(FormatTestItems({item}));
  return line;
}

// Backslash is escaped too, so escaped sequences stay distinguishable. A real line break becomes
// `\n`, while a typed backslash followed by `n` becomes `\\n`.
std::u16string OneLineValue(const std::u16string& value) {
  std::u16string out;
  out.reserve(value.size());
  for (char16_t c : value) {
    switch (c) {
      case u'\\': out += u"\\\\"; break;
      case u'\r': out += u"\\r"; break;
      case u'\n': out += u"\\n"; break;
      case u'\t': out += u"\\t"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace rz
