// The rule tests' result as the editor shows it: numbering, failed items, the hand test.
#include <gtest/gtest.h>

#include "collect/RuleTest.h"

namespace {

rz::ToData Item(int code, std::initializer_list<std::pair<const std::u16string, std::u16string>> fields) {
  rz::ToData item;
  item.ResultCode = code;
  item.Fields = fields;
  return item;
}

// The dropped item (result code 12) prints its own red line under the next number's header, so the
// header "第2条记录" appears twice: numbering moves on only for stored items, and each header sits
// between a bar of 14 and a bar of 17 blocks.
TEST(RuleTestResult, RecordsAreNumberedByStoredItemsOnly) {
  rz::ToData dropped = Item(12, {{u"PageUrl", u"http://s/a"}, {u"标题", u""}});
  dropped.Line = pcutil::MarkupLine(u"<font color=\"red\">采集内容标签[%s]不得为空</font>", u"标题");
  const auto line = rz::FormatTestItems({Item(1, {{u"PageUrl", u"http://s/a"}, {u"标题", u"一"}}), dropped,
                                         Item(1, {{u"PageUrl", u"http://s/a"}, {u"标题", u"<b>二</b>"}})});
  const std::u16string bar14(14, u'\u2588'), bar17(17, u'\u2588');
  EXPECT_EQ(line.Plain(), bar14 + u"第1条记录" + bar17 + u"\n【标题】：一\n" + bar14 + u"第2条记录" + bar17 +
                              u"\n采集内容标签[标题]不得为空\n" + bar14 + u"第2条记录" + bar17 +
                              u"\n【标题】：<b>二</b>\n");
  // The value is one run of text of its own: a tag in it stays text; PageUrl is never listed.
  bool valueAsText = false;
  // The check passes only if the tagged value arrives as one whole part, so it is kept as text
  // rather than split up as markup.
  for (const auto& p : line.Parts) valueAsText = valueAsText || p.Text == u"<b>二</b>";
  EXPECT_TRUE(valueAsText);
  // A single item is not numbered.
  EXPECT_EQ(rz::FormatTestItems({Item(1, {{u"PageUrl", u"x"}, {u"a", u"1"}, {u"b", u"2"}})}).Plain(),
            u"【a】：1\n【b】：2\n");
}

// Rewrote set to true makes ContentTestLine print the fields twice, once before and once after the
// rewrite, each under its own marker.
TEST(RuleTestResult, MultiPageNoticeDownloadsAndRewriting) {
  rz::ContentTestResult r;
  r.Collected = 1;
  r.Visited = {u"http://s/1", u"http://s/1_2"};
  rz::DownloadFileRow ok, failed;
  ok.DownloadUrl = u"http://s/i.png";
  ok.State = 1;
  failed.DownloadUrl = u"http://s/j.png";
  r.Images = {ok, failed};
  r.Items = {Item(1, {{u"PageUrl", u"http://s/1"}, {u"内容", u"a|b"}})};
  r.Rewrote = true;
  r.Rewritten = {Item(1, {{u"PageUrl", u"http://s/1"}, {u"内容", u"A|B"}})};
  const std::u16string bar14(14, u'\u2588'), bar17(17, u'\u2588');
  // The expected order is: each visited page followed by a blank line, then each download (State 1
  // is listed as a success, the default as a failure), then the fields.
  EXPECT_EQ(rz::ContentTestLine(r).Plain(),
            u"=====伪原创前文本：=====\n" + bar14 + u"此页面包含多个分页" + bar17 + u"\nhttp://s/1\n\nhttp://s/1_2\n\n" +
                bar14 + u"下载图片结果" + bar17 + u"\n【下载图片成功】：http://s/i.png\n【下载图片失败】：http://s/j.png\n" +
                u"【内容】：a|b\n=====伪原创后文本：=====\n【内容】：A|B\n");
}

TEST(RuleTestResult, HandTestShowsOnlyTheRewrittenTestLabel) {
  rz::LabelRule label;
  label.Id = u"7";
  label.LabelName = u"内容";
  label.Original.resize(1);
  std::vector<std::u16string> seen;
  // This rewrite records every label it receives as name/id/marker, where r means the label has
  // rules. It upper-cases ASCII letters only in labels that have rules: 'a' (97) minus 32 gives
  // 'A' (65).
  rz::ItemRewrite upper = [&](rz::ToData& item, const std::vector<rz::LabelRule>& labels) {
    for (const auto& l : labels) {
      seen.push_back(l.LabelName + u"/" + l.Id + u"/" + std::u16string(l.Original.empty() ? u"-" : u"r"));
      if (!l.Original.empty())
        for (auto& c : item.Fields[l.LabelName])
          if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    }
    return true;
  };
  rz::ToData item;
  // The recorded calls show the label passed without its rules, followed by the test label
  // carrying them. Only the test label's field ends up in item.
  ASSERT_TRUE(rz::TestRewriteText(label, u"abc", upper, item));
  // The test label carries the label's rules under an id of its own; the label itself is
  // not rewritten.
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"内容/7/-", rz::kHandTestLabelName + u"/" + rz::kHandTestLabelId + u"/r"}));
  EXPECT_EQ(item.Fields, (std::map<std::u16string, std::u16string>{{rz::kHandTestLabelName, u"ABC"}}));
  const std::u16string text = rz::RewriteTestLine(true, item).Plain();
  EXPECT_NE(text.find(u"【测试内容伪原创结果】：ABC\n"), std::u16string::npos) << pcutil::Utf16ToUtf8(text);
  EXPECT_EQ(text.find(u"【内容】"), std::u16string::npos);

  // A failing rewrite leaves its reason in item.Text, and RewriteTestLine(false) shows that text.
  rz::ItemRewrite failing = [](rz::ToData& item, const std::vector<rz::LabelRule>&) {
    item.Text = u"翻译服务未设置";
    return false;
  };
  ASSERT_FALSE(rz::TestRewriteText(label, u"abc", failing, item));
  EXPECT_NE(rz::RewriteTestLine(false, item).Plain().find(u"翻译服务未设置"), std::u16string::npos);
}

TEST(RuleTestResult, OneLineValues) {
  // Backslash, CR, LF and tab each become a two-character escape, so the value stays on one line;
  // other text passes through unchanged.
  EXPECT_EQ(rz::OneLineValue(u"a\\b\r\nc\td"), u"a\\\\b\\r\\nc\\td");
  EXPECT_EQ(rz::OneLineValue(u"无"), u"无");
}

}  // namespace
