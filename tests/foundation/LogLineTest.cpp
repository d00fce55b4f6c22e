// Log lines built from message templates: the template's markup gives colour, weight, links
// and breaks; every value stays text, whatever markup it carries.
#include <gtest/gtest.h>

#include "foundation/LogLine.h"

namespace {

using pcutil::LinePart;
using pcutil::LogLine;
using pcutil::MarkupLine;

// Builds an expected part with the fields in the order text, colour, strong, link and a last flag
// that stays false for a text part; colour and link default to empty, meaning unstyled and
// unlinked.
LinePart Part(std::u16string text, std::u16string color = {}, bool strong = false,
              std::u16string link = {}) {
  return {std::move(text), std::move(color), strong, std::move(link), false};
}
// The part a break tag is expected to give: no text, no style, and only the last flag set.
LinePart Break() { return {{}, {}, false, {}, true}; }

// Markup and an escaped entity together; used as a value it must reach the part unchanged, with
// the tag kept as text and the entity left unread, as the first two cases check.
const std::u16string kHostile = u"<img src=x onerror=\"fetch('/hit')\">&lt;b&gt;";
// An unquoted address may hold quotes and '<': it ends only at white space or '>'.
const std::u16string kHostileUrl = u"http://s/a/x.html?<img/src/onerror=fetch(1)//\"'";

// Each case pairs a line built from a template and its values with the exact list of parts it must
// give; the case name reports which rule failed.
TEST(LogLine, TemplatesGiveTheLookValuesStayText) {
  struct Case {
    const char* name;
    LogLine line;
    std::vector<LinePart> parts;
  };
  const Case cases[] = {
      {"plain template, hostile value", MarkupLine(u"采网址--成功采集到新网址：%s", kHostile),
       {Part(u"采网址--成功采集到新网址：" + kHostile)}},
      {"coloured template", MarkupLine(u"<font color=\"#888888\">跳过：%s</font>", kHostile),
       {Part(u"跳过：" + kHostile, u"#888888")}},
      {"link from a value, its text too",
       MarkupLine(u"<font color=\"red\">失败：<a href=\"%s\" target=\"_blank\">%s</a>，请检查</font>",
                  kHostileUrl, kHostileUrl),
       {Part(u"失败：", u"red"), Part(kHostileUrl, u"red", false, kHostileUrl), Part(u"，请检查", u"red")}},
      {"strong inside a colour, then a break",
       MarkupLine(u"<strong><font color=\"red\">发布成功</font></strong><br/>%d条", 3),
       {Part(u"发布成功", u"red", true), Break(), Part(u"3条")}},
      {"values in attributes are taken in template order",
       MarkupLine(u"<span id=\"%s\">%s</span><a href='%s'>%s</a>", u"id1", u"甲", u"http://a/", u"乙"),
       {Part(u"甲"), Part(u"乙", {}, false, u"http://a/")}},
      {"template entities are read, value entities are not",
       MarkupLine(u"网&nbsp;址&lt;%s&gt;&#35;", u"&amp;"), {Part(u"网\u00a0址<&amp;>#")}},
      {"a lone '<' of the template is text, unknown tags go",
       MarkupLine(u"a < b <i>c</i></br>"), {Part(u"a < b c"), Break()}},
      {"a closing tag that was never opened changes nothing",
       MarkupLine(u"</font><font color=\"blue\">x</strong>y</font>z"),
       {Part(u"xy", u"blue"), Part(u"z")}},
      {"missing arguments give nothing", MarkupLine(u"<a href=\"%s\">%s</a>"), {}},
  };
  // Parts are compared as whole lists, so an extra empty part or a wrong split between parts fails
  // too.
  for (const auto& c : cases) EXPECT_EQ(c.line.Parts, c.parts) << c.name;
}

TEST(LogLine, PlainTextAndCutting) {
  // The red colour covers both the plain text and the link, and the break then closes it, so "后"
  // is an unstyled part after the break.
  const LogLine line = MarkupLine(u"<font color=\"red\">前<a href=\"%s\">%s</a></font><br>后", u"http://a/",
                                  u"链接");
  // The plain form joins the part texts and gives the break as "\n".
  EXPECT_EQ(line.Plain(), u"前链接\n后");
  EXPECT_EQ(pcutil::CutLine(line, 100), line);
  // With a limit of 2, "前" takes one character and "链" the second, so the link part is cut and
  // gets "……" with its colour and link kept; the break and "后" after it are dropped.
  const LogLine cut = pcutil::CutLine(line, 2);
  EXPECT_EQ(cut.Parts, (std::vector<LinePart>{Part(u"前", u"red"), Part(u"链……", u"red", false, u"http://a/")}));
  // A surrogate pair is never split.
  const LogLine wide = pcutil::TextLine(u"a\U0001F600b");
  // "a" takes one of the two units, and the emoji needs both of its units, so it goes whole and
  // only "a……" is left.
  EXPECT_EQ(pcutil::CutLine(wide, 2).Plain(), u"a……");
}

}  // namespace
