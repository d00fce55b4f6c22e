// The link extractor: links of a page through the line template, in page order, addresses
// resolved (base element included) and kept in their case; and `rizede-cli links` on a local
// site.
#include <gtest/gtest.h>

#include "CliRun.h"
#include "HttpFixture.h"
#include "Sandbox.h"
#include "foundation/Text.h"
#include "tools/LinkList.h"

namespace {

using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;
using rztest::RunCli;

// Tags and attributes in any case, single quotes and spaces around '=' are all read. The relative
// link resolves under the page's "/Dir/", the root-relative one keeps only the scheme and host,
// and the absolute one stays as written.
TEST(LinkList, TemplatesAndCase) {
  const auto links = rz::PageLinks(
      Utf8ToUtf16("<html><body><A HREF=\"/News/Item_1.HTML\">First &amp; Best</A>\n"
                  "<a Href = 'rel/Page.php?A=1&amp;B=2'><b>Bold</b> text</a>"
                  "<a href=\"http://Other.example/X\">x</a></body></html>"),
      u"http://127.0.0.1:81/Dir/index.html");
  // Three anchors give three links, kept in the order they appear in the page.
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(Utf16ToUtf8(links[0].Url), "http://127.0.0.1:81/News/Item_1.HTML");
  // The entity "&amp;" in the link text comes back as a plain '&'.
  EXPECT_EQ(Utf16ToUtf8(links[0].Text), "First & Best");
  // Entities are decoded in the address too, and the case of the path and query is kept as
  // written.
  EXPECT_EQ(Utf16ToUtf8(links[1].Url), "http://127.0.0.1:81/Dir/rel/Page.php?A=1&B=2");
  // Markup inside the anchor is dropped: "<b>Bold</b> text" becomes "Bold text".
  EXPECT_EQ(Utf16ToUtf8(links[1].Text), "Bold text");
  EXPECT_EQ(Utf16ToUtf8(links[2].Url), "http://Other.example/X");

  // The default template writes the address, a tab and the text, with CR LF after every link,
  // including the last.
  EXPECT_EQ(Utf16ToUtf8(rz::LinkLines(links, rz::DefaultLinkTemplate())),
            "http://127.0.0.1:81/News/Item_1.HTML\tFirst & Best\r\n"
            "http://127.0.0.1:81/Dir/rel/Page.php?A=1&B=2\tBold text\r\nhttp://Other.example/X\tx\r\n");
  // A template may hold only the text placeholder, and the third argument replaces the CR LF
  // separator.
  EXPECT_EQ(Utf16ToUtf8(rz::LinkLines(links, u"<[链接文本]>", u"\n")), "<First & Best>\n<Bold text>\n<x>\n");
  // An empty template gives empty output even when there are links.
  EXPECT_EQ(rz::LinkLines(links, u""), u"");
  EXPECT_TRUE(rz::PageLinks(u"<p>no links</p>", u"http://h/").empty());
}

// Runs the command line against a local fixture site, with the sandbox as the program folder.
TEST(LinkList, CommandLine) {
  rztest::Sandbox box;
  rztest::HttpFixture site;
  site.Serve("/Dir/Page.html",
             rztest::Page("<html><body><a href=\"Rel/A.html\">相对</a> <A HREF=\"/UP/B.HTML\">大写</A> "
                          "<a href=\"" + site.Url("/abs/c.html") + "\">绝对</a></body></html>",
                          "text/html; charset=utf-8"));
  site.Serve("/based.html", rztest::Page("<html><head><base href=\"/Base/Dir/\"></head><body>"
                                         "<a href=\"x.html\">x</a></body></html>", "text/html"));
  site.Serve("/none.html", rztest::Page("<html><body>nothing</body></html>", "text/html"));
  const std::string root = box.Root().string();

  auto r = RunCli({"--root", root, "links", site.Url("/Dir/Page.html")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // With no template, the command prints one resolved address per line, each ending in LF, in page
  // order and in its original case.
  EXPECT_EQ(r.out, site.Url("/Dir/Rel/A.html") + "\n" + site.Url("/UP/B.HTML") + "\n" + site.Url("/abs/c.html") + "\n");

  r = RunCli({"--root", root, "links", site.Url("/Dir/Page.html"), "[链接文本]=[链接地址]"});
  EXPECT_EQ(r.exitCode, 0);
  // Only the first output line is checked: the text, then '=', then the resolved address.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "相对=" + site.Url("/Dir/Rel/A.html"));

  // The base element "/Base/Dir/" replaces the page's own folder when "x.html" is resolved.
  r = RunCli({"--root", root, "links", site.Url("/based.html")});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, site.Url("/Base/Dir/x.html") + "\n");

  r = RunCli({"--root", root, "links", site.Url("/none.html")});
  // A page without links is a failure, exit code 1, and nothing is printed.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // A path the fixture does not serve also gives exit code 1.
  EXPECT_EQ(RunCli({"--root", root, "links", site.Url("/missing.html")}).exitCode, 1);
  // With no address, the command fails as a usage error with exit code 2.
  EXPECT_EQ(RunCli({"--root", root, "links"}).exitCode, 2);
}

}  // namespace
