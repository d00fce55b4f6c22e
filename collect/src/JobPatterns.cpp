/*
 * Turns each pattern a job rule will need into the regular expression the collector would build
 * from it, and tries to compile it before the run starts. The expression is compiled by running it
 * once against an empty subject with no flags: a `pcutil::RegexError` becomes a `PatternProblem`
 * carrying where the pattern came from, the expression, the error offset and the message.
 * `CheckJobPatterns` returns every problem found, in the order the rule's sections are walked.
 * `PatternProblemText` formats one of them as a log line.
 */
#include "collect/JobPatterns.h"

#include "TextBits.h"
#include "collect/Content.h"
#include "collect/Links.h"
#include "foundation/Text.h"
#include "patterns/Regex.h"

namespace rz {

using namespace collect_detail;
using pcutil::ReplaceAll;

namespace {

struct Checker {
  std::vector<PatternProblem> problems;

  // An empty pattern is never checked, so a rule section left blank never counts as a problem.
  void Check(const std::u16string& where, const std::u16string& pattern) {
    if (pattern.empty()) return;
    try {
      std::vector<std::u16string> out;
      pcutil::RegexCapture(pattern, u"", 0, out);
    } catch (const pcutil::RegexError& e) {
      problems.push_back({where, pattern, e.Offset(), pcutil::Utf8ToUtf16(e.what())});
    }
  }
};

// Escapes the text as a wildcard, keeping `(*)`, then turns each `(*)` into a lazy `.*?` and trims
// the result. This is the form start and end strings take around a `(.*?)` capture.
std::u16string Literal(const std::u16string& text) {
  return Trim(ReplaceAll(WildcardToPattern(text, {u"(*)"}), u"(*)", u".*?"));
}

std::u16string Label(const LabelRule& label, const char16_t* field) {
  return pcutil::Format(u"标签“%s”的%s", label.LabelName, field);
}

}  // namespace

std::vector<PatternProblem> CheckJobPatterns(const JobRule& rule) {
  Checker c;
  // A rule of Type 2 has none of its list patterns checked here, and neither does a rule whose
  // Deep is 0.
  if (rule.IsGather && rule.Type != 2) {
    const ListRule& list = rule.ListUrlRex;
    if (list.Deep != 0) {
      if (!list.CodeBegin.empty() || !list.CodeEnd.empty())
        c.Check(u"列表区域的开始/结束代码", Trim(ReplaceAll(list.CodeBegin, u"(*)", u".*?")) +
                                               u"(.*?)" +
                                               Trim(ReplaceAll(list.CodeEnd, u"(*)", u".*?")));
      // In the hand-set address rule, `(*)` matches without capturing, while `[参数]` becomes a
      // capture group.
      if (list.IsByHand != 0 && !list.UrlJs.empty())
        c.Check(u"手动设置的网址规则",
                ReplaceAll(ReplaceAll(WildcardToPattern(list.UrlJs, {u"(*)", u"[参数]"}), u"(*)",
                                      u".*?"),
                           u"[参数]", u"(.*?)"));
      // Here `|` stays a separator of alternatives, as in the keyword filters.
      c.Check(u"网址必须包含",
              ReplaceAll(WildcardToPattern(list.MustUrls, {u"|", u"(*)"}), u"(*)", u".*?"));
      c.Check(u"网址不得包含",
              ReplaceAll(WildcardToPattern(list.NotUrls, {u"|", u"(*)"}), u"(*)", u".*?"));
    }
  }
  if (rule.IsOriginal) {
    const ContentRule& content = rule.ContentRex;
    for (const auto& label : content.LabelRex) {
      // Only the pattern for the label's extraction type is checked. Type 1 is a ready regex, type
      // 2 is a wildcard rule, and any other value is a start/end pair, which is checked only when
      // both strings are set.
      switch (label.ContentRizedeType) {
        case 1:
          c.Check(Label(label, u"正则提取规则"), LabelContentPattern(label.ContentByRex));
          break;
        case 2:
          if (!label.ContentRexText.empty())
            c.Check(Label(label, u"提取规则"),
                    ReplaceAll(ReplaceAll(WildcardToPattern(label.ContentRexText,
                                                            {u"(*)", u"[参数]"}),
                                          u"(*)", u".*?"),
                               u"[参数]", u"(.*?)"));
          break;
        default:
          if (!label.StartStr.empty() && !label.EndStr.empty())
            c.Check(Label(label, u"开始/结束字符串"),
                    Literal(label.StartStr) + u"(.*?)" + Literal(label.EndStr));
          break;
      }
      c.Check(Label(label, u"必须包含"), label.LabelContentMust);
      c.Check(Label(label, u"不得包含"), label.LabelContentForbid);
      for (const auto& tag : label.HtmlTags) c.Check(Label(label, u"HTML标签过滤"), tag);
      for (const auto& item : label.RegexReplace) {
        std::vector<std::u16string> pieces;
        // Each replacement is "find|replace". An entry that does not split into exactly two
        // pieces, or whose find part is empty, is skipped, and only the find part is compiled.
        if (!pcutil::Split(item, u"|", pieces, true) || pieces.size() != 2 || pieces[0].empty())
          continue;
        c.Check(Label(label, u"内容替换"),
                ReplaceAll(WildcardToPattern(pieces[0], {u"(*)"}), u"(*)", u".*?"));
      }
    }
    const MultiPageRule& multi = content.MultiPage;
    // In the page address format, both `<%id%>` and `(*)` become capture groups.
    if (multi.MultiPageType == 1 && !multi.GatherFormat.empty())
      c.Check(u"分页的网址格式",
              Trim(ReplaceAll(ReplaceAll(WildcardToPattern(multi.GatherFormat, {u"<%id%>", u"(*)"}),
                                         u"<%id%>", u"(.*?)"),
                              u"(*)", u"(.*?)")));
    if (multi.MultiPageType == 2)
      c.Check(u"分页区域的开始/结束代码", Literal(multi.Start) + u"(.*?)" + Literal(multi.End));
  }
  return c.problems;
}

std::u16string PatternProblemText(const PatternProblem& p) {
  // A negative offset means the engine gave no position. Otherwise the offset is shown from 1, so
  // an Offset of 4 reads as character 5.
  const std::u16string at =
      p.Offset >= 0 ? pcutil::Format(u"第%d个字符处", static_cast<int>(p.Offset) + 1) : u"";
  return pcutil::Format(u"规则检查--%s的正则表达式有误，任务没有开始：“%s”%s出错（%s）", p.Where,
                        p.Pattern, at, p.Error);
}

}  // namespace rz
