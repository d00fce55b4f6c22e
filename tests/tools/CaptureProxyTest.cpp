// The capture proxy between a browser (here an HTTP client that acts like one) and the fixture
// CMS: its own token and host name, the login post and the HttpOnly session cookie recorded,
// the site's cookies kept in the proxy's jar and never handed to the browser, links, forms
// and redirects kept inside.
#include <gtest/gtest.h>

#include "FixtureCms.h"
#include "foundation/Text.h"
#include "tools/CaptureProxy.h"

namespace {

using pcutil::Utf16ToUtf8;

TEST(CaptureProxy, AddressesAndRewriting) {
  EXPECT_EQ(rz::ProxyPathOf("http://127.0.0.1:81/a/b.php?x=1#top"), "/http/127.0.0.1:81/a/b.php?x=1");
  EXPECT_EQ(rz::ProxyPathOf("https://Site.example"), "/https/Site.example/");
  EXPECT_EQ(rz::ProxyPathOf("ftp://h/x"), "");
  EXPECT_EQ(rz::SiteAddressOf("/http/127.0.0.1:81/a/b.php?x=1"), "http://127.0.0.1:81/a/b.php?x=1");
  EXPECT_EQ(rz::SiteAddressOf("/https/h?q=1"), "https://h/?q=1");
  EXPECT_EQ(rz::SiteAddressOf("/other/h/x"), "");
  const std::string page =
      "<a href=\"/admin.php?a=1&amp;b=2\">x</a><form action='http://127.0.0.1:81/post.php'>"
      "<img src=//cdn.example/i.png><a HREF = \"rel.php\">r</a><a href=\"https://other.example/\">o</a>"
      "<p>href=\"/text\" and xhref=\"/y\" stay</p>";
  EXPECT_EQ(rz::RewriteHtml(page, "http://127.0.0.1:81/dir/page.php"),
            "<a href=\"/http/127.0.0.1:81/admin.php?a=1&amp;b=2\">x</a><form action='/http/127.0.0.1:81/post.php'>"
            "<img src=/http/cdn.example/i.png><a HREF = \"rel.php\">r</a><a href=\"/https/other.example/\">o</a>"
            "<p>href=\"/text\" and xhref=\"/y\" stay</p>");
  // Anchors stay with the links that carry them, and so does white space around an address.
  EXPECT_EQ(rz::RewriteHtml("<a href='http://h/a.php?x=1#top'><a href=//h/b#c><a href=/d#e><a href=#f>"
                            "<a href=\"\t //h/g\"><a href=' /i'>",
                            "http://127.0.0.1:81/"),
            "<a href='/http/h/a.php?x=1#top'><a href=/http/h/b#c><a href=/http/127.0.0.1:81/d#e><a href=#f>"
            "<a href=\"\t /http/h/g\"><a href=' /http/127.0.0.1:81/i'>");
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(proxy_.Start(error)) << error;
    client_ = std::make_unique<httplib::Client>("http://127.0.0.1:" + std::to_string(proxy_.Port()));
    client_->set_follow_location(false);
    host_ = {{"Host", proxy_.HostName() + ":" + std::to_string(proxy_.Port())}};
  }
  // A request as the browser makes it: our host name, the token cookie once it has one.
  httplib::Result Get(const std::string& path, httplib::Headers extra = {}) {
    httplib::Headers h = host_;
    if (!cookie_.empty()) h.emplace("Cookie", cookie_);
    for (auto& e : extra) h.insert(e);
    return client_->Get(path.c_str(), h);
  }
  httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Headers h = host_;
    if (!cookie_.empty()) h.emplace("Cookie", cookie_);
    return client_->Post(path.c_str(), h, body, "application/x-www-form-urlencoded");
  }
  std::string PathOf(const std::string& address) {
    const std::string prefix = "http://" + proxy_.HostName() + ":" + std::to_string(proxy_.Port());
    return address.rfind(prefix, 0) == 0 ? address.substr(prefix.size()) : address;
  }

  rztest::FixtureCms cms_;
  rz::CCaptureProxy proxy_;
  std::unique_ptr<httplib::Client> client_;
  httplib::Headers host_;
  std::string cookie_;
};

TEST_F(Capture, LoginThroughTheProxyIsRecordedWithItsHttpOnlyCookie) {
  // Nothing without the token; the start address trades it for a cookie.
  auto r = Get("/http/127.0.0.1/login.html");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  const std::string start = PathOf(proxy_.StartAddress(cms_.Http().Url("/login.html")));
  std::string wrong = start;
  wrong.replace(wrong.find("token=") + 6, 4, "0000");
  EXPECT_EQ(Get(wrong)->status, 401);
  r = Get(start);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 302);
  const std::string setCookie = r->get_header_value("Set-Cookie");
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  cookie_ = setCookie.substr(0, setCookie.find(';'));
  const std::string form = r->get_header_value("Location");
  EXPECT_EQ(form, rz::ProxyPathOf(cms_.Http().Url("/login.html")));

  // Another host name (a rebinding site) is refused even with the cookie.
  httplib::Headers other = {{"Host", "evil.example:" + std::to_string(proxy_.Port())}, {"Cookie", cookie_}};
  EXPECT_EQ(client_->Get(form.c_str(), other)->status, 400);

  r = Get(form);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const std::string login = rz::ProxyPathOf(cms_.Http().Url("/login.php"));
  EXPECT_NE(r->body.find("action=\"" + login + "\""), std::string::npos) << r->body;

  // The login: recorded, its session cookie kept in the jar, not handed to the browser.
  r = Post(login, "user=editor&pass=p%40ss+%E4%B8%AD");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Set-Cookie"), "");
  EXPECT_EQ(r->get_header_value("Location"), rz::ProxyPathOf(cms_.Http().Url("/admin.php")));
  const auto posts = proxy_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Utf16ToUtf8(posts[0].Url), cms_.Http().Url("/login.php"));
  EXPECT_EQ(Utf16ToUtf8(posts[0].Body), "user=editor&pass=p%40ss+%E4%B8%AD");
  const auto cookies = proxy_.Cookies();
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(Utf16ToUtf8(cookies[0].Line).rfind("cms_session=s", 0), 0u);
  EXPECT_NE(Utf16ToUtf8(cookies[0].Line).find("HttpOnly"), std::string::npos);
  const std::string jar = Utf16ToUtf8(proxy_.CookieLine(pcutil::Utf8ToUtf16(cms_.Host())));
  EXPECT_EQ(jar.rfind("cms_session=s", 0), 0u);
  EXPECT_EQ(cms_.LoginCount(), 1);

  // The session travels with the next pages; the article form's absolute action is kept inside.
  r = Get(rz::ProxyPathOf(cms_.Http().Url("/write.php")));
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("action=\"" + rz::ProxyPathOf(cms_.Http().Url("/post.php")) + "\""), std::string::npos)
      << r->body;
  const size_t at = r->body.find("name=\"token\" value=\"");
  ASSERT_NE(at, std::string::npos);
  const std::string token = r->body.substr(at + 20, r->body.find('"', at + 20) - at - 20);
  r = Post(rz::ProxyPathOf(cms_.Http().Url("/post.php")), "token=" + token + "&title=t&body=b&cat=3");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("发布成功"), std::string::npos);
  EXPECT_EQ(cms_.Accepted().size(), 1u);
  EXPECT_EQ(proxy_.Posts().size(), 2u);
  EXPECT_EQ(Utf16ToUtf8(proxy_.Posts()[1].Cookie), jar);

  // A root-relative address a script made goes to the site of the page it came from.
  r = Get("/admin.php", {{"Referer", "http://" + proxy_.HostName() + ":" + std::to_string(proxy_.Port()) + form}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->get_header_value("Location"), rz::ProxyPathOf(cms_.Http().Url("/admin.php")));
}

}  // namespace
