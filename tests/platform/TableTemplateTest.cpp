/*
 * Checks the parsing of an HTML row template into attribute maps for the row and for each cell,
 * plus each cell's inner HTML. ParseTagAttributes pairs the names in one opening tag with their
 * quoted values. ParseTableTemplate takes only the first row and fills the given TableTemplate,
 * emptying fields left over from an earlier call.
 */
#include <gtest/gtest.h>

#include "platform/HtmlCtrl.h"

using rz::ParseTableTemplate;
using rz::ParseTagAttributes;
using rz::TableTemplate;
using Map = std::map<std::u16string, std::u16string>;

TEST(ParseTagAttributes, PairsNamesWithQuotedValues) {
  struct Case {
    const char16_t* tag;
    Map expected;
  } cases[] = {
      {u"<td class=\"name\" width=\"30%\">", {{u"class", u"name"}, {u"width", u"30%"}}},
      {u"<tr id=\"row\" onclick=\"sel(this)\">", {{u"id", u"row"}, {u"onclick", u"sel(this)"}}},
      {u"<TD Align=\"left\">", {{u"Align", u"left"}}},
      {u"<td>", {}},
      // One unquoted value: the name and value counts differ, so nothing is paired.
      {u"<td class=name width=\"30\">", {}},
      {u"<td class=\"a\" nowrap>", {{u"class", u"a"}}},
      {u"<td title=\"中文\">", {{u"title", u"中文"}}},
  };
  // Attribute names keep their letter case, and a bare attribute with no value is skipped without
  // spoiling the pairs around it.
  for (const auto& c : cases) EXPECT_EQ(ParseTagAttributes(c.tag), c.expected);
}

TEST(ParseTableTemplate, TakesRowAndCellsOfTheFirstRow) {
  TableTemplate t;
  ASSERT_TRUE(ParseTableTemplate(
      u"<table id=\"tpl\"><tr class=\"job\" height=\"22\"><td class=\"ico\" width=\"20\"><img src=\"a.gif\"></td>"
      u"<td class=\"name\">[name]</td></tr><tr class=\"other\"><td class=\"x\">y</td></tr></table>",
      t));
  // Only the first <tr> counts: the "other" row and its cell do not appear anywhere in the result.
  EXPECT_EQ(t.rowAttributes, (Map{{u"class", u"job"}, {u"height", u"22"}}));
  ASSERT_EQ(t.cellAttributes.size(), 2u);
  EXPECT_EQ(t.cellAttributes[0], (Map{{u"class", u"ico"}, {u"width", u"20"}}));
  EXPECT_EQ(t.cellAttributes[1], (Map{{u"class", u"name"}}));
  ASSERT_EQ(t.cellHtml.size(), 2u);
  EXPECT_EQ(t.cellHtml[0], u"<img src=\"a.gif\">");
  EXPECT_EQ(t.cellHtml[1], u"[name]");
}

TEST(ParseTableTemplate, RowSpanningLinesAndMissingParts) {
  TableTemplate t;
  // Everything between a cell's tags, newlines and spaces included, is kept unchanged in cellHtml.
  ASSERT_TRUE(ParseTableTemplate(u"<tr class=\"r\">\n  <td class=\"c\">\n a\n</td>\n</tr>", t));
  ASSERT_EQ(t.cellHtml.size(), 1u);
  EXPECT_EQ(t.cellHtml[0], u"\n a\n");

  // Without a <tr> the parse fails and clears the cell left by the previous call.
  EXPECT_FALSE(ParseTableTemplate(u"<table><td class=\"c\">x</td></table>", t));
  EXPECT_TRUE(t.cellHtml.empty());

  // A row with no cells still parses, with both cell lists empty.
  ASSERT_TRUE(ParseTableTemplate(u"<table><tr class=\"empty\"></tr></table>", t));
  EXPECT_EQ(t.rowAttributes, (Map{{u"class", u"empty"}}));
  EXPECT_TRUE(t.cellAttributes.empty());
  EXPECT_TRUE(t.cellHtml.empty());
}
