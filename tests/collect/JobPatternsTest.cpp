/*
 * Tests CheckJobPatterns, which compiles the user-written patterns of the steps a job will run and
 * returns one problem per pattern that fails. Each problem gives the field's name, the pattern, a
 * 0-based error offset and the error text; PatternProblemText renders it with a 1-based character
 * position. BaseRule is a rule that passes, and each case breaks a single field of it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "collect/JobPatterns.h"
#include "foundation/Text.h"

namespace {

// IsGather enables the list step and IsOriginal the content step; turning either off removes that
// step's patterns from the check.
rz::JobRule BaseRule() {
  rz::JobRule rule;
  rule.IsGather = 1;
  rule.IsOriginal = 1;
  rule.ListUrlRex.CodeBegin = u"<ul class=\"list\">";
  rule.ListUrlRex.CodeEnd = u"</ul>";
  rule.ListUrlRex.MustUrls = u"/news/(*).html|/art/";
  rz::LabelRule title;
  title.LabelName = u"标题";
  title.StartStr = u"<h1>";
  title.EndStr = u"</h1>";
  title.HtmlTags = {u"<[^>]+>"};
  title.RegexReplace = {u"(*)广告|"};
  rule.ContentRex.LabelRex.push_back(title);
  rz::LabelRule body;
  body.LabelName = u"正文";
  body.ContentRizedeType = 1;
  body.ContentByRex = u"<div id=\"c\">(?<content>.*?)</div>";
  rule.ContentRex.LabelRex.push_back(body);
  return rule;
}

}  // namespace

TEST(JobPatterns, EveryBrokenFieldIsNamedWithItsPatternAndPosition) {
  struct Case {
    const char* name;
    std::function<void(rz::JobRule&)> breakIt;
    std::u16string where;  // part of the field's name
    std::u16string pattern;
    // 0-based position of the error within the checked pattern.
    long offset;
  };
  // The list case checks CodeBegin + "(.*?)" + CodeEnd as one pattern: "<ul((" is 5 characters,
  // the group 5 and "</ul>" 5, so the error offset is its end, 15.
  const std::vector<Case> cases = {
      {"list area", [](rz::JobRule& r) { r.ListUrlRex.CodeBegin = u"<ul(("; }, u"列表区域",
       u"<ul(((.*?)</ul>", 15},
      {"label pattern", [](rz::JobRule& r) { r.ContentRex.LabelRex[1].ContentByRex = u"<p>(.*"; },
       u"标签“正文”", u"<p>(.*", 6},
      {"label must-contain",
       [](rz::JobRule& r) { r.ContentRex.LabelRex[0].LabelContentMust = u"a{2,1}"; },
       u"标签“标题”的必须包含", u"a{2,1}", 5},
      {"tag filter", [](rz::JobRule& r) { r.ContentRex.LabelRex[0].HtmlTags = {u"[a-"}; },
       u"标签“标题”的HTML标签过滤", u"[a-", 3},
  };
  ASSERT_TRUE(rz::CheckJobPatterns(BaseRule()).empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rz::JobRule rule = BaseRule();
    c.breakIt(rule);
    const auto problems = rz::CheckJobPatterns(rule);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].Where.find(c.where), std::u16string::npos)
        << pcutil::Utf16ToUtf8(problems[0].Where);
    EXPECT_EQ(problems[0].Pattern, c.pattern);
    EXPECT_EQ(problems[0].Offset, c.offset);
    EXPECT_FALSE(problems[0].Error.empty());
    const std::u16string text = rz::PatternProblemText(problems[0]);
    EXPECT_NE(text.find(c.pattern), std::u16string::npos);
    // The text shows the 1-based position, so offset 15 appears as character 16.
    EXPECT_NE(text.find(pcutil::Format(u"第%d个字符处", static_cast<int>(c.offset) + 1)),
              std::u16string::npos)
        << pcutil::Utf16ToUtf8(text);
  }
}

TEST(JobPatterns, OnlyTheStepsThatRunAreChecked) {
  rz::JobRule rule = BaseRule();
  // Breaks one list pattern and one label pattern, giving two problems while both steps are on.
  rule.ListUrlRex.CodeBegin = u"((";
  rule.ContentRex.LabelRex[1].ContentByRex = u"(";
  EXPECT_EQ(rz::CheckJobPatterns(rule).size(), 2u);
  rule.IsGather = 0;
  EXPECT_EQ(rz::CheckJobPatterns(rule).size(), 1u);
  rule.IsOriginal = 0;
  EXPECT_TRUE(rz::CheckJobPatterns(rule).empty());
  // Literal rule text cannot break a pattern: it is escaped before it is used.
  rule = BaseRule();
  // Markers and NotUrls are escaped before use, so stray brackets and parentheses in them raise no
  // problem.
  rule.ContentRex.LabelRex[0].StartStr = u"<h1 class=\"(t\">[";
  rule.ListUrlRex.NotUrls = u"a(b|c)[d";
  EXPECT_TRUE(rz::CheckJobPatterns(rule).empty());
}
