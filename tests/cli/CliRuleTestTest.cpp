// test-list and test-content on local sites: what a rule writer sees for each kind of rule,
// and that nothing is stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "CliRun.h"
#include "HttpFixture.h"
#include "RuleBuilder.h"
#include "Sandbox.h"
#include "foundation/Text.h"
#include "store/JobRule.h"
#include "store/Settings.h"

namespace fs = std::filesystem;

namespace {

using pcutil::U16;
using rztest::Page;

// Declares UTF-8 for every HTML page served in this file; only the image reply at /i/x.png uses a
// type of its own.
const char* kHtml = "text/html; charset=utf-8";

// A sandbox program folder with quiet settings, jobs saved into it, the cli run on it.
struct Folder {
  // Declared first, so the sandbox exists before the constructor body saves settings into it, and
  // it outlives every job that Save writes.
  rztest::Sandbox box;
  Folder() {
    rz::AppSettings settings;
    settings.FixedPauseMs = 0;
    EXPECT_TRUE(rz::SaveSettings(settings));
  }
  // Takes the job by value, so the name and database type filled in here never reach the caller's
  // copy. An ASSERT failure returns from this helper only, and the test goes on.
  void Save(rz::JobRule job) {
    job.JobName = job.JobId;
    // Every job gets the same database type. The loops below then check that no DB/<JobId> folder
    // appears, so a test command must not create the job's content database.
    job.DbSettings.Type = u"ACCESS";
    ASSERT_TRUE(rz::SaveJobRule(job));
  }
  rztest::CliResult Cli(std::vector<std::string> args) {
    // Puts --root and the sandbox path in front of the caller's arguments. args is a copy, so the
    // caller's vector is left unchanged.
    args.insert(args.begin(), {"--root", box.Root().string()});
    return rztest::RunCli(args);
  }
};

using rztest::Label;

// The article site: every kind of page the cases below use.
void ServeArticles(rztest::HttpFixture& site) {
  // /a/1.html serves most single-page cases: a title with non-ASCII text, a body, a number in a
  // span, one link, and a pre block holding a tab, a backslash, a carriage return and a newline
  // for the escaping case.
  site.Serve("/a/1.html", Page("<html><h1>Hello 世界</h1><div id=\"b\">Body one</div>"
                               "<span class=\"n\">42</span><a href=\"/p/7\">Seven</a>"
                               "<pre>a\tb\\c\rd\ne</pre></html>", kHtml));
  site.Serve("/a/many.html", Page("<li>one</li><li>two</li>", kHtml));
  site.Serve("/a/ad.html", Page("<h1>Buy now 广告</h1><div id=\"b\">text</div>", kHtml));
  // Both parts carry the same pager, which points at /a/multi_2.html. The multi-page case expects
  // exactly two bodies, so the second page linking to itself must not add a third part.
  site.Serve("/a/multi.html", Page("<h1>Multi</h1><div id=\"b\">part one</div>"
                                   "<div class=\"pages\"><a href=\"/a/multi_2.html\">2</a></div>", kHtml));
  site.Serve("/a/multi_2.html", Page("<h1>Multi</h1><div id=\"b\">part two</div>"
                                     "<div class=\"pages\"><a href=\"/a/multi_2.html\">2</a></div>", kHtml));
  // /i/gone.png is never served, so one of the two downloads fails while /i/x.png succeeds.
  site.Serve("/a/img.html", Page("<div id=\"b\"><img src=\"/i/x.png\"><img src=\"/i/gone.png\"></div>", kHtml));
  site.Serve("/i/x.png", Page("PNGBYTES", "image/png"));
}

TEST(CliRuleTest, ContentTestCases) {
  rztest::HttpFixture site;
  ServeArticles(site);
  Folder folder;
  auto url = [&](const char* path) { return site.Url(path); };

  // Each case fills the content rule of a fresh job, runs test-content on one page, and compares
  // the exit code and the exact stdout. An empty out skips the stdout check.
  struct Case {
    const char* name;
    std::function<void(rz::ContentRule&)> rule;
    std::string page;
    int exitCode;
    std::string out;
    std::string err;  // a part stderr must hold ("" = anything)
  };
  // Expected stdout is one "label<TAB>value" line per label, then a "result: N" line. In these
  // cases exit 0 goes with result 1, and exit 1 goes with result 12 or 0.
  const Case cases[] = {
      {"markers", [](rz::ContentRule& c) { c.LabelRex = {Label(u"标题", u"<h1>", u"</h1>")}; },
       "/a/1.html", 0, "标题\tHello 世界\nresult: 1\n", ""},
      {"regular expression with its content group",
       [](rz::ContentRule& c) {
         rz::LabelRule l = Label(u"数字", u"", u"");
         // Type 1 takes the value from the named group "content" in ContentByRex, so the span
         // gives 42 without its tags.
         l.ContentRizedeType = 1;
         l.ContentByRex = u"<span class=\"n\">(?<content>\\d+)</span>";
         c.LabelRex = {l};
       },
       "/a/1.html", 0, "数字\t42\nresult: 1\n", ""},
      {"parameter pattern",
       [](rz::ContentRule& c) {
         rz::LabelRule l = Label(u"链接", u"", u"");
         // Type 2 matches ContentRexText with each [参数] as a capture. It then builds the value
         // from ContentRexRet, where [参数1] and [参数2] are the first and second captures: href /p/7
         // and text Seven give "Seven at /p/7".
         l.ContentRizedeType = 2;
         l.ContentRexText = u"<a href=\"[参数]\">[参数]</a>";
         l.ContentRexRet = u"[参数2] at [参数1]";
         c.LabelRex = {l};
       },
       "/a/1.html", 0, "链接\tSeven at /p/7\nresult: 1\n", ""},
      {"control characters and backslashes on one line",
       [](rz::ContentRule& c) { c.LabelRex = {Label(u"pre", u"<pre>", u"</pre>")}; },
       "/a/1.html", 0, "pre\ta\\tb\\\\c\\rd\\ne\nresult: 1\n", ""},
      {"every match its own item",
       [](rz::ContentRule& c) {
         rz::LabelRule l = Label(u"项", u"<li>", u"</li>");
         // LabelLoop makes each match its own item: the two li elements give two label lines, each
         // followed by its own result line.
         l.LabelLoop = 1;
         c.LabelRex = {l};
       },
       "/a/many.html", 0, "项\tone\nresult: 1\n项\ttwo\nresult: 1\n", ""},
      {"multi-page article",
       [](rz::ContentRule& c) {
         rz::LabelRule body = Label(u"内容", u"<div id=\"b\">", u"</div>");
         // The body pieces from each page are joined with MultiPageSplit, giving "part one|part
         // two". stderr must name the extra page with "page: ".
         body.EnableMultiPage = 1;
         body.MultiPageSplit = u"|";
         c.LabelRex = {Label(u"标题", u"<h1>", u"</h1>"), body};
         // The pager is looked for between Start and End. Type 2 is the multi-page mode this case
         // relies on.
         c.MultiPage.MultiPageType = 2;
         c.MultiPage.Start = u"<div class=\"pages\">";
         c.MultiPage.End = u"</div>";
       },
       "/a/multi.html", 0, "标题\tMulti\n内容\tpart one|part two\nresult: 1\n", "page: "},
      {"a required label left empty",
       [](rz::ContentRule& c) {
         rz::LabelRule l = Label(u"作者", u"<author>", u"</author>");
         // There is no author element on the page. The test expects the empty label to still be
         // printed, then result 12, exit 1, and the label's name in the error.
         l.LabelNotNull = 1;
         c.LabelRex = {Label(u"标题", u"<h1>", u"</h1>"), l};
       },
       "/a/1.html", 1, "标题\tHello 世界\n作者\t\nresult: 12\n", "采集内容标签[作者]不得为空"},
      {"a forbidden word in a required label",
       [](rz::ContentRule& c) {
         rz::LabelRule l = Label(u"标题", u"<h1>", u"</h1>");
         // The forbidden word empties the title. Because the label is also required, the emptied
         // value then fails the not-null check.
         l.LabelContentForbid = u"广告";
         l.LabelNotNull = 1;
         c.LabelRex = {l, Label(u"内容", u"<div id=\"b\">", u"</div>")};
       },
       "/a/ad.html", 1, "标题\t\n内容\ttext\nresult: 12\n", "不得为空"},
      {"a forbidden word in an optional label drops only the value",
       [](rz::ContentRule& c) {
         rz::LabelRule l = Label(u"标题", u"<h1>", u"</h1>");
         // The same forbidden word on an optional label clears only that value: exit 0, result 1,
         // and a warning on stderr.
         l.LabelContentForbid = u"广告";
         c.LabelRex = {l, Label(u"内容", u"<div id=\"b\">", u"</div>")};
       },
       "/a/ad.html", 0, "标题\t\n内容\ttext\nresult: 1\n", "包含了禁止出现的内容"},
      {"a page that fails", [](rz::ContentRule& c) { c.LabelRex = {Label(u"标题", u"<h1>", u"</h1>")}; },
       "/a/missing.html", 1, "result: 0\n", "/a/missing.html"},
      {"downloads",
       [](rz::ContentRule& c) {
         rz::LabelRule l = Label(u"内容", u"<div id=\"b\">", u"</div>");
         // SaveFileFormat keeps the source file name (x.png). ImageDir sets the prefix of the
         // rewritten references. out is empty because the loop cannot know the result yet; it is
         // checked after the loop.
         l.DownImg = 1;
         l.SaveFileFormat = u"[原文件名]";
         c.ImageDir = u"img";
         c.LabelRex = {l};
       },
       "/a/img.html", 0, "", "download failed: "},
  };
  // Numbers the jobs c1 to c11 in one folder. The download case is last, so "c" + n after the loop
  // names it.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rz::JobRule job;
    job.JobId = U16(("c" + std::to_string(++n)).c_str());
    c.rule(job.ContentRex);
    folder.Save(job);
    const auto r = folder.Cli({"test-content", pcutil::Utf16ToUtf8(job.JobId), "--url", url(c.page.c_str())});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << r.err;
    }
    // An empty c.err is always found, because find("") returns 0, so those cases accept any
    // stderr.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Nothing is stored: the job has no content database, and no row was written anywhere.
    EXPECT_FALSE(fs::exists(folder.box / ("DB/" + pcutil::Utf16ToUtf8(job.JobId))));
  }

  // The download case: the image that exists is in the test folder.
  const auto r = folder.Cli({"test-content", "c" + std::to_string(n), "--url", url("/a/img.html")});
  // (A reference is replaced whether or not its download worked, as in a run.)
  EXPECT_EQ(r.out, "内容\t<img src=\"img/x.png\"><img src=\"img/gone.png\">\nresult: 1\n");
  EXPECT_NE(r.err.find("download failed: " + url("/i/gone.png")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("downloaded: " + url("/i/x.png")), std::string::npos) << r.err;
  // The image lands under DB/TestDir/img, not under DB/c11, so the folder check in the loop still
  // holds for this job.
  EXPECT_EQ(rztest::ReadFile(folder.box / "DB/TestDir/img/x.png"), "PNGBYTES");
}

// Without --url, test-content reads the first link the list test finds. /a/1.html comes before
// /a/ad.html, so the advertisement title never appears.
TEST(CliRuleTest, ContentTestTakesTheListTestsFirstLink) {
  rztest::HttpFixture site;
  ServeArticles(site);
  site.Serve("/list.html", Page("<a href=\"/a/1.html\">1</a><a href=\"/a/ad.html\">2</a>", kHtml));
  Folder folder;
  rz::JobRule job;
  job.JobId = u"first";
  job.ListUrlRex.Urls = {U16(site.Url("/list.html").c_str())};
  job.ContentRex.LabelRex = {Label(u"标题", u"<h1>", u"</h1>")};
  folder.Save(job);
  const auto r = folder.Cli({"test-content", "first"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "标题\tHello 世界\nresult: 1\n");
}

TEST(CliRuleTest, ListTestCases) {
  rztest::HttpFixture site;
  // /about.html lies outside the ul, so the link area or MustUrls keeps it out of the lists.
  site.Serve("/list_1.html", Page("<ul id=\"l\"><a href=\"/a/1.html\">1</a><a href=\"/a/2.html\">2</a></ul>"
                                  "<a href=\"/about.html\">about</a>", kHtml));
  // /a/2.html appears again here, and a/3.html is relative. Resolved against /list_2.html, it
  // becomes /a/3.html.
  site.Serve("/list_2.html", Page("<ul id=\"l\"><a href=\"/a/2.html\">2</a><a href=\"a/3.html\">3</a></ul>", kHtml));
  site.Serve("/empty.html", Page("<ul id=\"l\"></ul>", kHtml));
  // The numbers exist only inside script calls, so no link can be found without the by-hand
  // pattern.
  site.Serve("/js.html", Page("<script>show(11);show(12);</script>", kHtml));
  Folder folder;
  const std::string u1 = site.Url("/list_1.html"), u2 = site.Url("/list_2.html");

  // options are appended after the job id. Unlike the content cases, out is compared exactly even
  // when it is empty.
  struct Case {
    const char* name;
    std::function<void(rz::ListRule&)> rule;
    std::vector<std::string> options;
    int exitCode;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"two pages, a link on both listed once under the first",
       [&](rz::ListRule& l) {
         // The range in angle brackets expands to list_1 and list_2, as the expected output shows.
         l.Urls = {U16(site.Url("/list_<1,2,0,1>.html").c_str())};
         // The ul bounds leave out /about.html. The repeated /a/2.html is printed only under
         // list_1, the first page that has it.
         l.CodeBegin = u"<ul id=\"l\">";
         l.CodeEnd = u"</ul>";
       },
       {}, 0,
       u1 + "\n\t" + site.Url("/a/1.html") + "\n\t" + site.Url("/a/2.html") + "\n" + u2 + "\n\t" +
           site.Url("/a/3.html") + "\n",
       ""},
      {"a limit on the list pages",
       [&](rz::ListRule& l) {
         l.Urls = {U16(site.Url("/list_<1,2,0,1>.html").c_str())};
         // Here MustUrls, not a link area, drops /about.html. --limit 1 stops after list_1.
         l.MustUrls = u"/a/";
       },
       {"--limit", "1"}, 0, u1 + "\n\t" + site.Url("/a/1.html") + "\n\t" + site.Url("/a/2.html") + "\n", ""},
      {"parameters written into an address",
       [&](rz::ListRule& l) {
         l.Urls = {U16(site.Url("/js.html").c_str())};
         // By-hand mode captures each [参数] of UrlJs from the page and writes [参数1] into RealUrl:
         // show(11) and show(12) give /a/11.html and /a/12.html.
         l.IsByHand = 1;
         l.UrlJs = u"show([参数]);";
         l.RealUrl = u"http://site.example/a/[参数1].html";
       },
       {}, 0, site.Url("/js.html") + "\n\thttp://site.example/a/11.html\n\thttp://site.example/a/12.html\n", ""},
      {"no links", [&](rz::ListRule& l) { l.Urls = {U16(site.Url("/empty.html").c_str())}; l.MustUrls = u"/a/"; },
       {}, 1, site.Url("/empty.html") + "\n", ""},
      {"a page that fails", [&](rz::ListRule& l) { l.Urls = {U16(site.Url("/gone.html").c_str())}; },
       {}, 1, site.Url("/gone.html") + "\n", "could not be read"},
      {"a link area pattern that does not compile",
       [&](rz::ListRule& l) {
         l.Urls = {U16(u1.c_str())};
         // The unbalanced parenthesis fails to compile. The test expects exit 2 before anything is
         // printed.
         l.CodeBegin = u"<ul(";
       },
       {}, 2, "", "正则表达式有误"},
      {"no list address", [&](rz::ListRule&) {}, {}, 2, "", "no list page address"},
      {"a bad limit", [&](rz::ListRule& l) { l.Urls = {U16(u1.c_str())}; }, {"--limit", "x"}, 2, "", "--limit"},
  };
  // Jobs are named l1, l2 and so on, apart from the c-jobs of the other test because each test has
  // its own Folder.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rz::JobRule job;
    job.JobId = U16(("l" + std::to_string(++n)).c_str());
    c.rule(job.ListUrlRex);
    folder.Save(job);
    std::vector<std::string> args{"test-list", pcutil::Utf16ToUtf8(job.JobId)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = folder.Cli(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(folder.box / ("DB/" + pcutil::Utf16ToUtf8(job.JobId))));
  }
}

// Every bad command line must exit 2 and print nothing on stdout, with the reason on stderr.
TEST(CliRuleTest, BadInput) {
  Folder folder;
  rz::JobRule job;
  job.JobId = u"broken";
  rz::LabelRule l = Label(u"数字", u"", u"");
  l.ContentRizedeType = 1;
  // The group is never closed, so compiling this label's expression fails.
  l.ContentByRex = u"(?<content>\\d+";
  job.ContentRex.LabelRex = {l};
  folder.Save(job);
  // A job with no labels at all, for the "no label" case.
  rz::JobRule none;
  none.JobId = u"nolabel";
  folder.Save(none);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"test-content", "nosuchjob", "--url", "http://127.0.0.1:9/"}, "no job nosuchjob"},
      {{"test-list", "nosuchjob"}, "no job nosuchjob"},
      {{"test-content", "broken", "--url", "http://127.0.0.1:9/"}, "标签[数字]的正则表达式有误"},
      {{"test-content", "nolabel", "--url", "http://127.0.0.1:9/"}, "no label"},
      {{"test-content", "broken", "--url"}, "--url needs a value"},
      {{"test-content", "broken", "--limit", "1"}, "unknown option --limit"},
      {{"test-content"}, "usage"},
  };
  for (const auto& c : cases) {
    const auto r = folder.Cli(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args[1] << r.out << r.err;
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[1] << ": " << r.err;
  }
}

}  // namespace
