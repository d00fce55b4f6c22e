/*
 * Tests the content collection step against an in-memory fake site. It covers label value
 * extraction, row building under each LabelLoop mode, clean-up filters and must/forbid checks,
 * failure reporting, following further article pages by number or by pagination area, and image
 * download into the job folder. FakeSite serves pages from a map and records every requested URL,
 * so tests can assert the fetch order. Context wires that fetcher with a message function that
 * echoes its key followed by three %s slots, so expected log lines read "key:arg|arg|arg". Collect
 * runs CollectPage with fresh outputs on each call.
 */
#include <gtest/gtest.h>

#include <map>

#include "Sandbox.h"
#include "collect/Content.h"
#include "foundation/Pause.h"
#include "foundation/Text.h"

namespace {

using pcutil::U16;

// Pages served from a table; anything else is a 404.
struct FakeSite {
  // Keyed by the exact URL string; a URL missing from the map gets a 404.
  std::map<std::u16string, std::u16string> pages;
  // Holds every URL asked for in call order, misses included, so tests can check how far
  // multi-page following went.
  std::vector<std::u16string> requested;
  // The lambda captures this, so the FakeSite must outlive any ContentContext holding the fetcher;
  // the second argument and the trailing pointer are ignored.
  rz::PageFetch Fetch() {
    return [this](const std::u16string& url, const std::u16string&, std::u16string& text,
                  std::u16string*) {
      requested.push_back(url);
      auto it = pages.find(url);
      if (it == pages.end()) {
        text = u"not found";
        // A 404 with a body lets CollectPage name the HTTP status in its failure line, as
        // PageAndRuleFailures expects.
        return 404;
      }
      text = it->second;
      return 200;
    };
  }
};

rz::ContentContext Context(FakeSite& site) {
  rz::ContentContext ctx;
  // The job id picks the folder under DB that downloaded images go to (DB/7 in the image test).
  ctx.JobId = u"7";
  ctx.Fetch = site.Fetch();
  // Returning the key plus three placeholders makes each formatted line show which message key was
  // used and the three arguments it was given.
  ctx.Message = [](const std::u16string& key) { return key + u":%s|%s|%s"; };
  return ctx;
}

// Builds a marker-based rule whose Id and LabelName are the same; loop 0 keeps only the first
// value in a single row.
rz::LabelRule Markers(const std::u16string& name, const std::u16string& start,
                      const std::u16string& end, int loop = 0) {
  rz::LabelRule l;
  l.Id = name;
  l.LabelName = name;
  l.StartStr = start;
  l.EndStr = end;
  l.LabelLoop = loop;
  return l;
}

class Content : public ::testing::Test {
 protected:
  // A zero pause keeps multi-page fetches from waiting between requests.
  void SetUp() override { pcutil::SetFixedPauseMs(0); }
};

// Mixed-case headings: every matching case below returns both, so markers and the regex forms
// match h1 without regard to case.
const std::u16string kTwoHeadings =
    u"<html><h1>First</h1><p>body</p><H1>Second</H1></html>";

TEST_F(Content, ValueKinds) {
  struct Case {
    const char* name;
    rz::LabelRule label;
    std::u16string page;
    std::vector<std::u16string> expected;
  };
  // ContentRizedeType 1 selects regex extraction, where the named group content supplies the
  // value.
  rz::LabelRule regexMarked;
  regexMarked.ContentRizedeType = 1;
  regexMarked.ContentByRex = u"<h1>(?<content>.*?)</h1>";
  rz::LabelRule regexWhole = regexMarked;
  regexWhole.ContentByRex = u"<h1>.*?</h1>";
  rz::LabelRule regexSecond = regexMarked;
  // The page matches only the second alternative, whose content group comes after three other
  // groups; the value must be found by that name, not by position.
  regexSecond.ContentByRex = u"<(h\\d)\\(?>(.*?)</\\1>|<(p)>(?<content>.*?)</p>";
  rz::LabelRule regexWild = regexMarked;
  // (*) stands for any text here too, spanning " class=x" in the page.
  regexWild.ContentByRex = u"<p(*)>(?<content>.*?)</p>";
  rz::LabelRule params;
  // Type 2 captures each [参数] placeholder in order; the result template refers to them by number,
  // so for the first link param1 is "/1.html" and param2 is "One", giving "One (/1.html)".
  params.ContentRizedeType = 2;
  params.ContentRexText = u"<a href=\"[参数]\">[参数]</a>";
  params.ContentRexRet = u"[参数2] ([参数1])";
  // The (*) in the start marker spans the "x", while the other marker characters, such as the
  // quotes, are matched exactly as written.
  rz::LabelRule literal = Markers(u"t", u"<td class=\"c\">(*)<b>", u"</b>");
  Case cases[] = {
      {"markers, every match", Markers(u"t", u"<h1>", u"</h1>"), kTwoHeadings, {u"First", u"Second"}},
      {"markers are literal text", literal, u"<td class=\"c\">x<b>1+1</b></td>", {u"1+1"}},
      {"one empty marker gives nothing", Markers(u"t", u"<h1>", u""), kTwoHeadings, {}},
      {"regex with marked group", regexMarked, kTwoHeadings, {u"First", u"Second"}},
      {"regex without marker: whole match", regexWhole, kTwoHeadings,
       {u"<h1>First</h1>", u"<H1>Second</H1>"}},
      {"marked group after other groups", regexSecond, u"<p>para</p>", {u"para"}},
      {"(*) in a regex", regexWild, u"<p class=x>para</p>", {u"para"}},
      {"parameter pattern", params, u"<a href=\"/1.html\">One</a> <a href=\"/2.html\">Two</a>",
       {u"One (/1.html)", u"Two (/2.html)"}},
  };
  // Each failure is tagged with its case name.
  for (const auto& c : cases) EXPECT_EQ(rz::LabelRawValues(c.label, c.page), c.expected) << c.name;
  // ContentGroupIndex counts capturing groups up to the named content group and skips escaped
  // parentheses. (a) is 1, \( is skipped, (b) is 2 and the content group is 3. A pattern without a
  // content group gives 0, which means the whole match is used.
  EXPECT_EQ(rz::ContentGroupIndex(u"(a)\\((b)(?<content>x)"), 3);
  EXPECT_EQ(rz::ContentGroupIndex(u"(?<content>x)"), 1);
  EXPECT_EQ(rz::ContentGroupIndex(u"x"), 0);
}

// Fresh items and visited lists on each call, so repeated calls in one test don't pile up results;
// article ID is "5" and the charset is utf-8.
std::vector<rz::ToData> Collect(FakeSite& site, const rz::ContentRule& content,
                                const std::u16string& url = u"http://s/a/1.html") {
  std::vector<rz::ToData> items;
  std::vector<std::u16string> visited;
  rz::CollectPage(u"5", url, u"utf-8", content, Context(site), items, visited);
  return items;
}

TEST_F(Content, LabelLoopModes) {
  FakeSite site;
  // The page has two headings, so the loop modes differ in what they do with the second.
  site.pages[u"http://s/a/1.html"] = kTwoHeadings;
  rz::ContentRule content;
  content.LabelRex = {Markers(u"标题", u"<h1>", u"</h1>", 0)};
  auto items = Collect(site, content);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ResultCode, 1);
  EXPECT_EQ(items[0].Fields[u"标题"], u"First");
  // CollectPage adds PageUrl and ID fields besides the labels.
  EXPECT_EQ(items[0].Fields[u"PageUrl"], u"http://s/a/1.html");
  EXPECT_EQ(items[0].Fields[u"ID"], u"5");

  // LabelLoop 1 turns each value of this label into its own row.
  content.LabelRex[0].LabelLoop = 1;
  content.LabelRex.push_back(Markers(u"正文", u"<p>", u"</p>", 0));
  items = Collect(site, content);
  ASSERT_EQ(items.size(), 2u);  // the second becomes a new row
  EXPECT_EQ(items[1].Fields[u"标题"], u"Second");
  EXPECT_EQ(items[1].Fields[u"正文"], u"body");  // shorter lists repeat their first value

  // LabelLoop 2 joins every value with "|||" into one field of one row.
  content.LabelRex[0].LabelLoop = 2;
  items = Collect(site, content);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Fields[u"标题"], u"First|||Second");
}

TEST_F(Content, CleanUpAndChecks) {
  FakeSite site;
  site.pages[u"http://s/a/1.html"] =
      u"<div id=c><p>广告 buy结束正文 a|b <a href=\"x.html\">x</a></p></div>";
  rz::ContentRule content;
  rz::LabelRule body = Markers(u"正文", u"<div id=c>", u"</div>");
  // Each RegexReplace entry is "pattern|replacement". Here (*) spans from 广告 through 结束 and the
  // empty replacement deletes that span, leaving the text after it.
  body.RegexReplace = {u"广告(*)结束|"};
  // HtmlTags entries are patterns for tags to strip; the p tags go, and the anchor stays.
  body.HtmlTags = {u"<p.*?>|</p>"};
  body.ToAbsolute = 1;
  content.LabelRex = {body};
  auto items = Collect(site, content);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Fields[u"正文"], u"正文 a|b <a href=\"http://s/a/x.html\">x</a>");

  // a required word that is missing drops the value with the help text's message
  content.LabelRex[0].LabelContentMust = u"必须";
  items = Collect(site, content);
  // The check failure empties the field but keeps the row.
  EXPECT_EQ(items[0].Fields[u"正文"], u"");
  EXPECT_EQ(items[0].ResultCode, 1);  // only LabelNotNull fails the item
  EXPECT_EQ(items[0].Line.Plain(), u"LogDownloadContentMust:正文|http://s/a/1.html|http://s/a/1.html");
  content.LabelRex[0].LabelContentMust.clear();
  // This triggers on the page's lowercase "a|b", so the forbid check ignores case and \| stands
  // for a literal bar.
  content.LabelRex[0].LabelContentForbid = u"A\\|B";
  items = Collect(site, content);
  EXPECT_EQ(items[0].Line.Plain(), u"LogDownloadContentForbid:正文|http://s/a/1.html|http://s/a/1.html");

  // LabelNotNull 1 with no value: code 12 and the red message; 0 stores an empty field
  content.LabelRex[0].LabelNotNull = 1;
  items = Collect(site, content);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ResultCode, 12);
  // Each part is text, colour, a flag, a link and a flag; the second part links the article URL.
  EXPECT_EQ(items[0].Line.Parts,
            (std::vector<pcutil::LinePart>{{u"采集内容标签[正文]不得为空,自动过滤该文章。", u"red", false, {}, false},
                                           {u"http://s/a/1.html", u"red", false, u"http://s/a/1.html", false}}));
}

TEST_F(Content, PageAndRuleFailures) {
  FakeSite site;
  rz::ContentRule content;
  content.LabelRex = {Markers(u"标题", u"<h1>", u"</h1>")};
  // This URL isn't in the site, so the fetch returns 404.
  auto items = Collect(site, content, u"http://s/gone.html");
  ASSERT_EQ(items.size(), 1u);
  // A failed page still yields one item, with ResultCode 0.
  EXPECT_EQ(items[0].ResultCode, 0);
  // The failure says why.
  EXPECT_EQ(items[0].Line.Plain(),
            u"LogDownloadContentFail:http://s/gone.html|http://s/gone.html|（原因：HTTP状态404）");

  site.pages[u"http://s/a/1.html"] = kTwoHeadings;
  content.LabelRex.clear();
  items = Collect(site, content);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ResultCode, 0);
  // 25 is the length of the key, so only the message key is compared.
  EXPECT_EQ(items[0].Line.Plain().substr(0, 25), u"LogDownloadContentNoLabel");

  // a label pattern that does not compile fails this item, naming the label and the error
  rz::LabelRule broken;
  broken.LabelName = u"作者";
  broken.ContentRizedeType = 1;
  // The group is never closed, so the pattern can't compile.
  broken.ContentByRex = u"<span>(?<content>.*?</span>";
  content.LabelRex = {Markers(u"标题", u"<h1>", u"</h1>"), broken};
  items = Collect(site, content);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ResultCode, 0);
  EXPECT_EQ(items[0].Line.Parts.at(0).Color, u"red");
  EXPECT_NE(items[0].Line.Plain().find(u"标签[作者]"), std::u16string::npos);
  EXPECT_NE(items[0].Line.Plain().find(u"missing closing parenthesis"), std::u16string::npos) << pcutil::Utf16ToUtf8(items[0].Line.Plain());
  // ... and a replacement rule or tag filter that does not compile does the same
  rz::LabelRule badFilter = Markers(u"标题", u"<h1>", u"</h1>");
  // An unterminated character class makes the tag filter fail to compile.
  badFilter.HtmlTags = {u"<b[>"};
  content.LabelRex = {badFilter};
  items = Collect(site, content);
  EXPECT_EQ(items[0].ResultCode, 0);
  EXPECT_NE(items[0].Line.Plain().find(u"标签[标题]"), std::u16string::npos);
  // a runaway pattern is reported the same way, as a limit
  rz::LabelRule runaway;
  runaway.LabelName = u"x";
  runaway.ContentRizedeType = 1;
  // Nested quantifiers on forty a's that are not directly followed by b make the match backtrack
  // heavily. The regex engine's limit stops it, and the message contains 限制.
  runaway.ContentByRex = u"(a+)+b";
  content.LabelRex = {runaway};
  site.pages[u"http://s/a/1.html"] = std::u16string(40, u'a') + u"!b";
  items = Collect(site, content);
  EXPECT_EQ(items[0].ResultCode, 0);
  EXPECT_NE(items[0].Line.Plain().find(u"限制"), std::u16string::npos);
}

TEST_F(Content, NumberedPages) {
  FakeSite site;
  site.pages[u"http://s/a_77.html"] = u"<h1>T</h1><div>p1</div>";
  site.pages[u"http://s/a_77_2.html"] = u"<div>p2</div>";
  site.pages[u"http://s/a_77_3.html"] = u"<div>p3</div>";
  site.pages[u"http://s/a_77_4.html"] = u"<span>other</span>";
  rz::ContentRule content;
  // MultiPageType 1 numbers further pages. GatherFormat pulls the article id out of the first URL,
  // and UrlFormat builds page addresses from that id and a step that starts at StartId.
  content.MultiPage.MultiPageType = 1;
  content.MultiPage.GatherFormat = u"http://s/a_<%id%>.html";
  content.MultiPage.UrlFormat = u"http://s/a_<%id%>_<%step%>.html";
  content.MultiPage.StartId = u"2";
  // A further page without "<div>" ends the run: page 4 is fetched but contributes nothing, and
  // page 5 is never asked for.
  content.MultiPage.MustContent = u"<div>";
  rz::LabelRule body = Markers(u"正文", u"<div>", u"</div>");
  body.EnableMultiPage = 1;
  // The values from each page are joined with this split text.
  body.MultiPageSplit = u"[page]";
  content.LabelRex = {Markers(u"标题", u"<h1>", u"</h1>"), body};
  auto items = Collect(site, content, u"http://s/a_77.html");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Fields[u"正文"], u"p1[page]p2[page]p3");
  EXPECT_EQ(items[0].Fields[u"标题"], u"T");
  EXPECT_EQ(site.requested, (std::vector<std::u16string>{u"http://s/a_77.html", u"http://s/a_77_2.html",
                                                         u"http://s/a_77_3.html", u"http://s/a_77_4.html"}));
  std::u16string id;
  // The id is the part of the URL that matches <%id%> in GatherFormat.
  EXPECT_TRUE(rz::MultiPageArticleId(content.MultiPage, u"http://s/a_77.html", id));
  EXPECT_EQ(id, u"77");
  EXPECT_EQ(rz::MultiPageAddress(content.MultiPage, u"77", 9), u"http://s/a_77_9.html");

  // a site that answers every number stops at the page cap
  FakeSite endless;
  rz::ContentRule open = content;
  open.MultiPage.MustContent.clear();
  endless.pages[u"http://s/a_77.html"] = u"<div>p</div>";
  rz::ContentContext ctx = Context(endless);
  ctx.Fetch = [&](const std::u16string& url, const std::u16string&, std::u16string& text,
                  std::u16string*) {
    endless.requested.push_back(url);
    text = u"<div>p</div>";
    return 200;
  };
  std::vector<rz::ToData> out;
  std::vector<std::u16string> visited;
  rz::CollectPage(u"", u"http://s/a_77.html", u"", open, ctx, out, visited);
  // One request for the article itself plus kMaxFurtherPages further pages.
  EXPECT_EQ(endless.requested.size(), 1u + rz::kMaxFurtherPages);
}

TEST_F(Content, PaginationArea) {
  FakeSite site;
  site.pages[u"http://s/n/1.html"] =
      u"<h1>T</h1><div>p1</div><div class=pages><a href=\"1.html\">1</a>"
      u"<a href=\"1_2.html\">2</a><a href='1_3.html?x=1&amp;y=2'>3</a> http://s/n/1_4.html"
      u"<a href=\"/other.html\">o</a></div>";
  site.pages[u"http://s/n/1_2.html"] = u"<div>p2</div>";
  site.pages[u"http://s/n/1_3.html?x=1&y=2"] = u"<div>p3</div>";
  site.pages[u"http://s/n/1_4.html"] = u"<div>p4</div>";
  rz::ContentRule content;
  // MultiPageType 2 takes page links from the area between Start and End. MustUrl keeps only links
  // containing it, which drops 1.html itself and /other.html.
  content.MultiPage.MultiPageType = 2;
  content.MultiPage.Start = u"<div class=pages>";
  content.MultiPage.End = u"</div>";
  content.MultiPage.MustUrl = u"/n/1_";
  rz::LabelRule body = Markers(u"正文", u"<div>", u"</div>");
  body.EnableMultiPage = 1;
  content.LabelRex = {body};
  auto items = Collect(site, content, u"http://s/n/1.html");
  ASSERT_EQ(items.size(), 1u);
  // Without a MultiPageSplit, the pages are joined with "|||".
  EXPECT_EQ(items[0].Fields[u"正文"], u"p1|||p2|||p3|||p4");
  // Addresses keep page order and have &amp; decoded; the bare address in the area's text is
  // picked up as well as the href links.
  EXPECT_EQ(rz::PaginationAddresses(content.MultiPage, site.pages[u"http://s/n/1.html"],
                                    u"http://s/n/1.html"),
            (std::vector<std::u16string>{u"http://s/n/1_2.html", u"http://s/n/1_3.html?x=1&y=2",
                                         u"http://s/n/1_4.html"}));
}

TEST_F(Content, ImageDownloadsIntoTheJobFolder) {
  rztest::Sandbox box;
  FakeSite site;
  site.pages[u"http://s/x/y.html"] = u"<div><img src=\"/a/b.jpg\"></div>";
  rz::ContentRule content;
  rz::LabelRule body = Markers(u"正文", u"<div>", u"</div>");
  body.DownImg = 1;
  // With an empty SaveFileFormat the file name is generated, so only the value's length and the
  // /Image/ prefix are pinned below.
  body.SaveFileFormat = u"";
  content.LabelRex = {body};
  std::vector<rz::DownloadFileRow> imageRows;
  rz::ContentContext ctx = Context(site);
  ctx.ImageRows = &imageRows;
  std::vector<std::u16string> fetched;
  // The stub records each URL and writes "img" at the given path, standing in for the network.
  ctx.Files.Download = [&](const std::u16string& url, const std::u16string& path) {
    fetched.push_back(url);
    rztest::WriteFile(pcutil::ToFsPath(path), "img");
    return true;
  };
  std::vector<rz::ToData> items;
  std::vector<std::u16string> visited;
  ASSERT_EQ(rz::CollectPage(u"1", u"http://s/x/y.html", u"", content, ctx, items, visited), 1);
  // /a/b.jpg is resolved against the page's host.
  EXPECT_EQ(fetched, (std::vector<std::u16string>{u"http://s/a/b.jpg"}));
  const std::u16string v = items[0].Fields[u"正文"];
  ASSERT_EQ(v.size(), std::u16string(u"<img src=\"/Image/xxxxxb.jpg\">").size()) << pcutil::Utf16ToUtf8(v);
  EXPECT_EQ(v.substr(0, 17), u"<img src=\"/Image/");
  ASSERT_EQ(imageRows.size(), 1u);
  // SaveUrl is the program's DB/<JobId> folder joined with the ReplaceUrl written into the
  // content.
  EXPECT_EQ(imageRows[0].SaveUrl, pcutil::ProgramPath(u"DB/7") + imageRows[0].ReplaceUrl);
  EXPECT_EQ(rztest::ReadFile(pcutil::ToFsPath(imageRows[0].SaveUrl)), "img");
}

}  // namespace
