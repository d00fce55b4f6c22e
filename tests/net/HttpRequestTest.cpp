// What the HTTP session puts on the wire and how it reads the answer, against local servers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "HttpFixture.h"
#include "NetTestUtil.h"
#include "net/Http.h"

using namespace pcutil;
using namespace nettest;
using rztest::HttpFixture;
using rztest::RawHttpServer;

namespace {

// The User-Agent expected in each request head when no other agent is set; FetchPage also falls
// back to it once the global agent is emptied.
const std::string kUa = N(kDefaultUserAgent);
// Multipart bodies are compared byte for byte, so this must match the boundary the session writes,
// both in the Content-Type header and in each part delimiter.
const std::string kBoundary = "-----xz4BBcV-5C1C9B2B-95AC-4752-AF91-10B280A68D3B---";

}  // namespace

// Each case gives the expected split of one address, and the fields are checked even when parsing
// fails, so a refused address still leaves scheme, host and path filled as far as they were read.
// The scheme keeps its case, a missing scheme becomes http, and a missing or empty port number
// takes 80 or 443 from the scheme.
TEST(HttpAddress, SplitsLikeTheDesign) {
  struct Case {
    const char16_t* address;
    bool ok;
    const char16_t* scheme;
    const char16_t* host;
    int port;
    const char16_t* path;
    bool https;
  };
  const Case cases[] = {
      {u"HTTP://Host:8080/a?b", true, u"HTTP", u"Host", 8080, u"/a?b", false},
      {u"host/x", true, u"http", u"host", 80, u"/x", false},
      {u"https://www.example.com", true, u"https", u"www.example.com", 443, u"", true},
      {u"HtTpS://h:8443/p/q.html#frag", true, u"HtTpS", u"h", 8443, u"/p/q.html#frag", true},
      {u"http://h:/x", true, u"http", u"h", 80, u"/x", false},  // no number: the scheme's port
      {u"http://h/a:b/c", true, u"http", u"h", 80, u"/a:b/c", false},
      {u"ftp://h/file", false, u"ftp", u"h", 80, u"/file", false},
      {u"mailto:/x", false, u"mailto", u"", 80, u"", false},
      {u"http://h:99999/", false, u"http", u"h", -1, u"/", false},
  };
  for (const Case& c : cases) {
    HttpAddress a;
    SCOPED_TRACE(N(c.address));
    EXPECT_EQ(ParseHttpAddress(c.address, a), c.ok);
    EXPECT_EQ(a.Scheme, c.scheme);
    EXPECT_EQ(a.Host, c.host);
    // A port of -1 in the table means the port is not checked, as for the out-of-range 99999.
    if (c.port >= 0) {
      EXPECT_EQ(a.Port, c.port);
    }
    EXPECT_EQ(a.Path, c.path);
    EXPECT_EQ(a.IsHttps, c.https);
  }
}

TEST(HttpRequest, OtherSchemesFailWithoutTouchingTheNetwork) {
  RawHttpServer raw;
  CHttpClientSession s;
  // The ftp address is refused before any connection is made: the result is 0, StatusCode stays 0,
  // and the listening raw server records no request.
  EXPECT_EQ(s.Request(U("ftp://" + raw.HostPort() + "/x"), kMethodGet, true), 0);
  EXPECT_EQ(s.StatusCode, 0);
  EXPECT_TRUE(raw.Requests().empty());
}

TEST(HttpRequest, GetSendsExactlyTheDesignedHead) {
  RawHttpServer raw;
  CHttpClientSession s;
  s.Referer = U("http://ref.example/list.html");
  s.AddCookieHeader(u"sid=abc; lang=zh");
  // The query holds a non-ASCII character, and the expected request line shows it sent as
  // percent-encoded UTF-8 bytes. ASCII characters, "?", "&" and "=" pass unchanged.
  ASSERT_EQ(s.Request(U(raw.Url("/a/b.html?x=1&y=中")), kMethodGet, true), 1) << s.LastError;
  EXPECT_EQ(s.StatusCode, 200);
  const auto [head, body] = rztest::SplitRawRequest(raw.Last());
  // Header order is fixed. The Referer set through the Referer field comes between User-Agent and
  // Accept, while the cookie added through AddCookieHeader follows Accept.
  EXPECT_EQ(head,
            "GET /a/b.html?x=1&y=%E4%B8%AD HTTP/1.1\r\n"
            "Host: " + raw.HostPort() + "\r\n"
            "User-Agent: " + kUa + "\r\n"
            "Referer: http://ref.example/list.html\r\n"
            "Accept: */*\r\n"
            "Cookie: sid=abc; lang=zh\r\n"
            "\r\n");
  EXPECT_EQ(body, "");
  // The answer is the echo of the request, kept byte for byte with its headers.
  EXPECT_EQ(s.Body(), raw.Last());
  // HeaderText starts with the status line, so rfind at position 0 serves as a starts-with test.
  EXPECT_EQ(s.HeaderText().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(s.ResponseHeaders->RawText(), s.HeaderText());
}

// A response whose headers run past 10 KB: the kept header text stops at the cap, the rest
// of the exchange (body, cookies of the late lines, charset) is unharmed.
TEST(HttpRequest, OversizedResponseHeadersAreKeptUpToTheCap) {
  RawHttpServer raw;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=gbk\r\n";
  for (int i = 0; i < 40; ++i)
    head += "X-Pad-" + std::to_string(100 + i) + ": " + std::string(500, static_cast<char>('a' + i % 26)) + "\r\n";
  head += "Set-Cookie: late=1; path=/\r\nContent-Length: 4\r\nConnection: close\r\n\r\n";
  // Each pad line is "X-Pad-", three digits, ": ", 500 letters and CR LF, 513 bytes in all. Forty
  // of them alone make 20,520 bytes, about twice the cap.
  ASSERT_GT(head.size(), 20000u);
  raw.SetReply(head + "body");
  CHttpClientSession s;
  ASSERT_EQ(s.Request(U(raw.Url("/big")), kMethodGet, true), 1) << s.LastError;
  EXPECT_EQ(s.StatusCode, 200);
  EXPECT_EQ(s.Body(), "body");
  // The 10,239 kept bytes are the 55 bytes of the status and Content-Type lines followed by pad
  // lines. (10,239 - 55) / 513 is about 19.85, so the cut falls inside the twentieth pad line, and
  // the Set-Cookie line near the end is not in the kept text.
  EXPECT_EQ(s.HeaderText().size(), 10239u);
  EXPECT_TRUE(s.HeaderText() == head.substr(0, 10239));
  EXPECT_TRUE(s.ResponseHeaders->RawText() == s.HeaderText());
  // The Set-Cookie line lies past the cap yet is still found, so cookies are read from all
  // received header lines and not from the kept text. The gbk charset comes from a line inside the
  // cap.
  EXPECT_EQ(s.SetCookieText(), "Set-Cookie: late=1; path=/\r\n");
  EXPECT_EQ(s.DetectCharset(), u"gbk");

  // The next exchange of the session starts its header text afresh.
  raw.SetReply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  // After the oversized answer, the same session's header text must hold only the second answer's
  // lines, with nothing left over from the first.
  ASSERT_EQ(s.Request(U(raw.Url("/small")), kMethodGet, true), 1) << s.LastError;
  EXPECT_EQ(s.HeaderText(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
}

TEST(HttpRequest, FormPostBodyAndHeaders) {
  RawHttpServer raw;
  CHttpClientSession s;
  s.AddField(u"a", u"1");
  s.AddField(u"b", 2);
  s.AddRefererHeader(U(raw.Url("/form.html")));
  ASSERT_EQ(s.Request(U(raw.Url("/post.php")), kMethodFormPost, true), 1) << s.LastError;
  const auto [head, body] = rztest::SplitRawRequest(raw.Last());
  // Fields are joined as name=value with "&" between them, and the number 2 given to AddField is
  // written as its decimal text.
  EXPECT_EQ(body, "a=1&b=2");
  // A Referer added through AddRefererHeader goes into the header list and so comes after Accept,
  // unlike the Referer field in the GET test. Content-Length 7 is the length of "a=1&b=2".
  EXPECT_EQ(head,
            "POST /post.php HTTP/1.1\r\n"
            "Host: " + raw.HostPort() + "\r\n"
            "User-Agent: " + kUa + "\r\n"
            "Accept: */*\r\n"
            "Referer: " + raw.Url("/form.html") + "\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 7\r\n"
            "\r\n");
}

TEST(HttpRequest, FormBodiesFromFieldsAndRawParts) {
  struct Case {
    std::vector<std::pair<int, std::string>> parts;  // kind, "name=value" or raw text
    std::string body;
  };
  // Order matters. An "&" is written after a field when any part follows it, while raw text gets
  // no separator. So raw "x=1" followed by a field runs straight into it, and field "a=1" followed
  // by raw "&z=9" gives two ampersands.
  const Case cases[] = {
      {{{1, "a=1"}}, "a=1"},
      {{{1, "a=1"}, {1, "b=2"}, {1, "c="}}, "a=1&b=2&c="},
      {{{2, "raw%20text"}}, "raw%20text"},
      {{{1, "a=1"}, {2, "&z=9"}}, "a=1&&z=9"},  // the "&" follows every field but the last
      {{{2, "x=1"}, {1, "a=2"}}, "x=1a=2"},
      {{{1, "名=值"}}, "名=值"},  // UTF-8, used as stored
  };
  for (const Case& c : cases) {
    CHttpClientSession s;
    for (const auto& [kind, text] : c.parts) {
      // Kind 2 is added unchanged as raw text; kind 1 is split at the first "=" into a field name
      // and value.
      if (kind == 2) {
        s.AddRaw(U(text));
      } else {
        const size_t eq = text.find('=');
        s.AddField(U(text.substr(0, eq)), U(text.substr(eq + 1)));
      }
    }
    Bytes body;
    s.BuildFormBody(body);
    EXPECT_EQ(body, c.body);
  }
}

TEST(HttpRequest, MultipartBodyByteForByte) {
  RawHttpServer raw;
  CHttpClientSession s;
  s.AddField(u"title", u"标题");
  s.AddField(u"id", 7);
  s.AddRaw(std::string("ignored"));  // raw parts have no place in a multipart body
  // The file content holds CR LF, a NUL and a 0xFF byte, built with an explicit length of 11 so
  // the NUL does not end the string; it must arrive unchanged.
  const std::string png("\x89PNG\r\n\x1a\n\0\x01\xff", 11);
  s.AddFile(u"upfile", u"图.png", u"image/png", png.data(), png.size());
  s.AddFile(u"doc", u"a.txt", u"text/plain", "hi", 2);
  ASSERT_EQ(s.Request(U(raw.Url("/up")), kMethodMultipartPost, true), 1) << s.LastError;
  // Parts come in the order added. Text fields get a quoted name; file parts get the name
  // unquoted, ";filename=" with no space, and a Content-Type line. Every part ends in CR LF, and
  // the body ends with a delimiter line plus CR LF. The raw part leaves no trace.
  const std::string expected =
      "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n标题\r\n"
      "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n7\r\n"
      "--" + kBoundary + "\r\nContent-Disposition: form-data; name=upfile;filename=\"图.png\"\r\n"
      "Content-Type: image/png\r\n\r\n" + png + "\r\n"
      "--" + kBoundary + "\r\nContent-Disposition: form-data; name=doc;filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nhi\r\n"
      "--" + kBoundary + "\r\n";
  const auto [head, body] = rztest::SplitRawRequest(raw.Last());
  EXPECT_EQ(body, expected);
  // Content-Length is computed from the expected body, so the declared length must equal the exact
  // multipart byte count.
  EXPECT_EQ(head,
            "POST /up HTTP/1.1\r\n"
            "Host: " + raw.HostPort() + "\r\n"
            "User-Agent: " + kUa + "\r\n"
            "Accept: */*\r\n"
            "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n"
            "Content-Length: " + std::to_string(expected.size()) + "\r\n"
            "\r\n");
}

TEST(HttpRequest, HeaderModes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::u16string, HeaderMode>> headers;
    bool sent;
    std::vector<std::string> lines;  // the header lines after Accept
  };
  // Replace finds the existing header without regard to case ("x-a" replaces "X-A"), and an empty
  // value with Replace removes it. The Coalesce modes append the new value to the existing line
  // after ", " or "; ". A second AddIfNew for a name already present, or a text with no colon,
  // makes the whole request fail.
  const Case cases[] = {
      {"add twice", {{u"X-A: 1", HeaderMode::Add}, {u"X-A: 2", HeaderMode::Add}}, true,
       {"X-A: 1", "X-A: 2"}},
      {"replace", {{u"X-A: 1", HeaderMode::Add}, {u"x-a: 2", HeaderMode::Replace}}, true,
       {"X-A: 2"}},
      {"replace adds", {{u"X-A: 2", HeaderMode::Replace}}, true, {"X-A: 2"}},
      {"empty replace removes", {{u"X-A: 1", HeaderMode::Add}, {u"X-A:", HeaderMode::Replace}},
       true, {}},
      {"comma", {{u"X-A: 1", HeaderMode::Add}, {u"X-A: 2", HeaderMode::CoalesceComma}}, true,
       {"X-A: 1, 2"}},
      {"semicolon",
       {{u"Cookie: a=1", HeaderMode::Add}, {u"Cookie: b=2", HeaderMode::CoalesceSemicolon}},
       true, {"Cookie: a=1; b=2"}},
      {"several lines in one text", {{u"X-A: 1\r\nX-B: 2\r\n", HeaderMode::Add}}, true,
       {"X-A: 1", "X-B: 2"}},
      {"add-if-new refused", {{u"X-A: 1", HeaderMode::AddIfNew}, {u"X-A: 2", HeaderMode::AddIfNew}},
       false, {}},
      {"two cookie headers", {{u"Cookie: a=1", HeaderMode::AddIfNew}, {u"Cookie: b=2", HeaderMode::AddIfNew}},
       false, {}},
      {"malformed", {{u"no colon here", HeaderMode::Add}}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer raw;
    CHttpClientSession s;
    for (const auto& [text, mode] : c.headers) s.AddHeader(text, mode);
    // Cases marked unsent expect Request to return 0 with nothing reaching the server, so header
    // errors are caught before connecting.
    EXPECT_EQ(s.Request(U(raw.Url("/h")), kMethodGet, true), c.sent ? 1 : 0);
    if (!c.sent) {
      EXPECT_TRUE(raw.Requests().empty());
      continue;
    }
    auto lines = HeadLines(rztest::SplitRawRequest(raw.Last()).first);
    ASSERT_GE(lines.size(), 3u);
    // In the compared lines, Host and User-Agent come first and Accept third, so the added headers
    // start at index 3.
    EXPECT_EQ(lines[2], "Accept: */*");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), c.lines);
  }
  // Header texts always end in CR LF; the list is emptied by ClearHeaders.
  CHttpClientSession s;
  s.AddHeader(u"X-A: 1", HeaderMode::Add);
  // A text without a trailing CR LF gets one, and a text that already ends in one is kept as it
  // is, so both stored entries end in exactly one CR LF.
  s.AddHeader(u"X-B: 2\r\n", HeaderMode::Add);
  ASSERT_EQ(s.Headers.size(), 2u);
  EXPECT_EQ(s.Headers[0].Text, u"X-A: 1\r\n");
  EXPECT_EQ(s.Headers[1].Text, u"X-B: 2\r\n");
  // Empty referer and cookie texts add nothing, so the list stays at two entries.
  s.AddRefererHeader(u"");
  s.AddCookieHeader(u"");
  EXPECT_EQ(s.Headers.size(), 2u);
  s.ClearHeaders();
  EXPECT_TRUE(s.Headers.empty());
}

TEST(HttpRequest, AcceptAndContentTypeCanBeReplaced) {
  RawHttpServer raw;
  CHttpClientSession s;
  // Replace puts this Accept in place of the default one, and SetContentType overrides the form
  // type, so the POST carries text/xml with the raw body of length 4.
  s.AddHeader(u"Accept: text/html", HeaderMode::Replace);
  s.SetContentType(u"text/xml; charset=utf-8");
  s.AddRaw(u"<a/>");
  s.UserAgent = u"RzTest/1.0";
  ASSERT_EQ(s.Request(U(raw.Url("/x")), kMethodFormPost, true), 1);
  const auto [head, body] = rztest::SplitRawRequest(raw.Last());
  EXPECT_EQ(body, "<a/>");
  const auto lines = HeadLines(head);
  EXPECT_EQ(lines, (std::vector<std::string>{"Host: " + raw.HostPort(), "User-Agent: RzTest/1.0",
                                             "Accept: text/html",
                                             "Content-Type: text/xml; charset=utf-8",
                                             "Content-Length: 4"}));
}

TEST(HttpRequest, SessionIsReusableForSeveralRequests) {
  HttpFixture site;
  site.Serve("/login", rztest::Page("ok"));
  site.Serve("/post", rztest::Page("posted"));
  CHttpClientSession s;
  s.AddField(u"u", u"me");
  ASSERT_EQ(s.Request(U(site.Url("/login")), kMethodFormPost, false), 1) << s.LastError;
  EXPECT_EQ(s.Body(), "ok");
  // Fields stay on the session from one request to the next until ClearFields, which is why the
  // second post carries only title=t.
  s.ClearFields();
  s.AddField(u"title", u"t");
  ASSERT_EQ(s.Request(U(site.Url("/post")), kMethodFormPost, false), 1) << s.LastError;
  EXPECT_EQ(s.Body(), "posted");
  ASSERT_EQ(s.Request(U(site.Url("/login")), kMethodGet, true), 1) << s.LastError;
  const auto seen = site.Requests();
  ASSERT_EQ(seen.size(), 3u);
  // The second body is "title=t" with length 7, and the GET that follows carries no Content-Length
  // at all.
  EXPECT_EQ(seen[1].Body, "title=t");
  EXPECT_EQ(seen[1].Header("Content-Length"), "7");
  EXPECT_EQ(seen[2].Method, "GET");
  EXPECT_EQ(seen[2].Header("Content-Length"), "");
}

TEST(HttpRequest, StatusAboveThreeHundredFails) {
  HttpFixture site;
  struct Case {
    int status;
    bool location;
    int result;
  };
  // No case sends a Location header. Status 300 still counts as success, while 301 and everything
  // above fail; StatusCode is set either way. The 204 reply has an empty body.
  const Case cases[] = {{200, false, 1}, {204, false, 1}, {300, false, 1}, {301, false, 0},
                        {304, false, 0}, {404, false, 0}, {500, false, 0}, {503, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = "/s" + std::to_string(c.status);
    rztest::HttpReply reply = rztest::Page(c.status == 204 ? "" : "<p>page</p>");
    reply.Status = c.status;
    site.Serve(path, reply);
    CHttpClientSession s;
    EXPECT_EQ(s.Request(U(site.Url(path)), kMethodGet, true), c.result);
    EXPECT_EQ(s.StatusCode, c.status);
    if (c.result == 0) {
      // The failing answer is not read: no body and no header text.
      EXPECT_TRUE(s.Body().empty());
      EXPECT_TRUE(s.HeaderText().empty());
    }
  }
}

TEST(HttpRequest, FetchPageGivesStatusOnlyOnSuccess) {
  HttpFixture site;
  site.Serve("/ok", rztest::Page("<p>好</p>", "text/html; charset=utf-8"));
  std::u16string text = u"kept";
  // A failed fetch returns 0 and leaves text as it was. A success returns the status and replaces
  // text with the page, decoded as the reply's Content-Type declares.
  EXPECT_EQ(FetchPage(U(site.Url("/missing")), text, u"自动识别"), 0);
  EXPECT_EQ(text, u"kept");
  EXPECT_EQ(FetchPage(U(site.Url("/ok")), text, u"自动识别"), 200);
  EXPECT_EQ(text, u"<p>好</p>");
}

TEST(HttpRequest, SessionsOneAfterAnotherShareTheConnectionButNotTheCookies) {
  HttpFixture site;
  std::mutex lock;
  std::set<int> clientPorts;
  site.Handle("/p", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard hold(lock);
      // remote_port is the client side of the connection, so the number of distinct ports counts
      // the connections used.
      clientPorts.insert(req.remote_port);
    }
    res.set_header("Set-Cookie", "sid=1; Path=/");
    res.set_content("x", "text/html");
  });
  std::u16string text;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FetchPage(U(site.Url("/p")), text, u"gb2312"), 200);
  EXPECT_EQ(clientPorts.size(), 1u);  // one kept-alive connection for the three sessions
  // Every reply sets a cookie, yet no request sends one back, so sessions share the connection but
  // not cookie state.
  for (const auto& seen : site.Requests()) EXPECT_EQ(seen.Header("Cookie"), "");
}

// Workers fetching at the same time keep their connections between pages: a cache that
// counts busy connections against a small limit would close one each time a page is done.
TEST(HttpRequest, ConcurrentSessionsKeepTheirConnections) {
  HttpFixture site;
  std::mutex lock;
  std::set<int> clientPorts;
  site.Handle("/p", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard hold(lock);
      clientPorts.insert(req.remote_port);
    }
    // Long enough for every worker's request to be under way at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    res.set_content("x", "text/html");
  });
  // As many workers as the fixture has server threads, each a few pages in rounds.
  constexpr int kWorkers = 8, kRounds = 4;
  // The barrier holds every worker at the start of each round, so all eight fetches of a round
  // overlap during the handler's 50 ms sleep.
  std::barrier round(kWorkers);
  std::atomic<int> ok{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        round.arrive_and_wait();
        std::u16string text;
        // Only answers with status 200 count, and ok is atomic because all workers add to it.
        if (FetchPage(U(site.Url("/p")), text, u"gb2312") == 200) ++ok;
      }
    });
  for (auto& t : workers) t.join();
  // 8 workers times 4 rounds means all 32 fetches must succeed.
  EXPECT_EQ(ok.load(), kWorkers * kRounds);
  // One connection per worker; a little slack for one the server dropped as idle under load.
  EXPECT_LE(clientPorts.size(), static_cast<size_t>(kWorkers + 2));
}

TEST(HttpRequest, FetchPageUsesTheGlobalUserAgent) {
  HttpFixture site;
  site.Serve("/p", rztest::Page("x"));
  std::u16string text;
  // The global agent applies to every later FetchPage, so it is emptied again afterwards. The
  // second fetch shows that an empty global agent falls back to the default.
  SetGlobalUserAgent(u"RzAgent/2");
  EXPECT_EQ(FetchPage(U(site.Url("/p")), text, u"gb2312"), 200);
  SetGlobalUserAgent(u"");
  EXPECT_EQ(FetchPage(U(site.Url("/p")), text, u"gb2312"), 200);
  const auto seen = site.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("User-Agent"), "RzAgent/2");
  EXPECT_EQ(seen[1].Header("User-Agent"), kUa);
}

TEST(HttpRequest, RedirectsAreFollowedAndKeepTheCookieOnTheSameHost) {
  HttpFixture site;
  HttpFixture other;
  // /r1 answers 301 with a relative Location, /r2 answers 302 with an absolute one on the same
  // host, and /away points to the second server under the name localhost.
  site.Serve("/r1", rztest::Redirect("/r2", 301));
  site.Serve("/r2", rztest::Redirect(site.Url("/page"), 302));
  site.Serve("/page", rztest::Page("final"));
  site.Serve("/away", rztest::Redirect("http://localhost:" + std::to_string(other.Port()) + "/p"));
  site.Serve("/cookie", [] {
    auto r = rztest::Page("set");
    r.Headers.push_back({"Set-Cookie", "server=1; path=/"});
    return r;
  }());
  other.Serve("/p", rztest::Page("elsewhere"));

  CHttpClientSession s;
  s.AddCookieHeader(u"sid=42");
  ASSERT_EQ(s.Request(U(site.Url("/r1")), kMethodGet, false), 1) << s.LastError;
  EXPECT_EQ(s.Body(), "final");
  EXPECT_EQ(s.StatusCode, 200);
  // Only the last answer's headers are kept.
  EXPECT_EQ(s.HeaderText().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  auto seen = site.Requests();
  // Three requests reached the site, for /r1, /r2 and /page, each with the session's cookie and
  // the same Host.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.Header("Cookie"), "sid=42") << r.Target;
    EXPECT_EQ(r.Header("Host"), site.HostPort()) << r.Target;
  }

  // Another host gets neither the cookie nor the first host's Host header.
  ASSERT_EQ(s.Request(U(site.Url("/away")), kMethodGet, false), 1) << s.LastError;
  EXPECT_EQ(s.Body(), "elsewhere");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Last().Header("Cookie"), "");
  // Host is rebuilt from the redirect target, so the second server sees its own name and port.
  EXPECT_EQ(other.Last().Header("Host"), "localhost:" + std::to_string(other.Port()));

  // No cookie engine: a cookie set by a response never comes back.
  ASSERT_EQ(s.Request(U(site.Url("/cookie")), kMethodGet, false), 1);
  ASSERT_EQ(s.Request(U(site.Url("/page")), kMethodGet, true), 1);
  // The cookie set by /cookie is not added, so the next request carries only the cookie the
  // session was given.
  EXPECT_EQ(site.Last().Header("Cookie"), "sid=42");
}

TEST(HttpRequest, PostRedirectedToAPageIsFetched) {
  HttpFixture site;
  site.Serve("/save", rztest::Redirect("/done"));
  site.Serve("/done", rztest::Page("saved"));
  CHttpClientSession s;
  s.AddField(u"a", u"1");
  ASSERT_EQ(s.Request(U(site.Url("/save")), kMethodFormPost, true), 1) << s.LastError;
  EXPECT_EQ(s.Body(), "saved");
  const auto seen = site.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Body, "a=1");
  // After the redirect the form is not sent again: the second request is a GET.
  EXPECT_EQ(seen[1].Method, "GET");
}

TEST(HttpRequest, GzipBodiesAreInflated) {
  HttpFixture site;
  std::string page;
  for (int i = 0; i < 3000; ++i) page += "<li>第" + std::to_string(i) + "条</li>\n";
  auto gz = rztest::Page(rztest::Gzip(page), "text/html; charset=utf-8");
  // The upper-case "GZIP" is still recognised, and ContentEncoding reports it in lower case.
  gz.Headers.push_back({"Content-Encoding", "GZIP"});
  site.Serve("/gz", gz);
  auto fake = rztest::Page("plain, not compressed");
  fake.Headers.push_back({"Content-Encoding", "gzip"});
  // A body marked gzip that is not gzip data is kept as received instead of failing the request.
  site.Serve("/fake", fake);
  auto deflate = rztest::Page(rztest::Gzip("x"));
  deflate.Headers.push_back({"Content-Encoding", "br"});
  site.Serve("/other", deflate);

  CHttpClientSession s;
  ASSERT_EQ(s.Request(U(site.Url("/gz")), kMethodGet, false), 1) << s.LastError;
  EXPECT_EQ(s.ResponseHeaders->ContentEncoding(), "gzip");
  EXPECT_EQ(s.Body(), page);
  ASSERT_EQ(s.Request(U(site.Url("/fake")), kMethodGet, false), 1);
  EXPECT_EQ(s.Body(), "plain, not compressed");
  ASSERT_EQ(s.Request(U(site.Url("/other")), kMethodGet, true), 1);
  EXPECT_EQ(s.Body(), rztest::Gzip("x"));  // only gzip is inflated

  // A cut-off stream keeps what could be inflated.
  const std::string cut = rztest::Gzip(page).substr(0, 200);
  // The first 200 bytes of the compressed page are not a full stream; GunzipBody returns the
  // prefix it could inflate, which must match the start of the page.
  const Bytes partial = GunzipBody(cut);
  EXPECT_FALSE(partial.empty());
  EXPECT_EQ(page.compare(0, partial.size(), partial), 0);
}

// n zero bytes as a gzip stream (about a thousandth of n), made without holding them.
std::string GzipZeros(size_t n) {
  z_stream zs{};
  // In zlib, windowBits of 16 + MAX_WBITS asks for a gzip header and trailer instead of the zlib
  // wrapper.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // One shared 1 MiB block of zeros is fed again and again, so the n bytes never have to exist at
  // once.
  static const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[16384];
  while (true) {
    // For n of 2.5 MiB, the loop feeds 1 MiB, 1 MiB and then 0.5 MiB, the last with Z_FINISH. For
    // n of 0, a single empty Z_FINISH round writes an empty gzip stream.
    const size_t take = std::min(n, zeros.size());
    n -= take;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(take);
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (n == 0) break;
  }
  deflateEnd(&zs);
  return out;
}

TEST(HttpRequest, AnswersBeyondTheSizeLimitFail) {
  HttpFixture site;
  site.Handle("/huge", [](const httplib::Request&, httplib::Response& res) {
    // The handler declares kMaxBodyBytes + 1 bytes and streams them in 64 KiB blocks of 'x', so
    // the body is one byte over the limit without being held in memory.
    res.set_content_provider(kMaxBodyBytes + 1, "text/html",
                             [](size_t, size_t length, httplib::DataSink& sink) {
                               static const std::string block(1 << 16, 'x');
                               sink.write(block.data(), std::min(length, block.size()));
                               return true;
                             });
  });
  const std::string bomb = GzipZeros(kMaxBodyBytes + 1);
  // The compressed bomb stays below 1 MiB on the wire, far under the limit; only inflating it
  // crosses the limit.
  ASSERT_LT(bomb.size(), 1u << 20);
  auto gz = rztest::Page(bomb, "text/html");
  gz.Headers.push_back({"Content-Encoding", "gzip"});
  site.Serve("/bomb", gz);

  CHttpClientSession s;
  // Both kinds of excess fail the request with distinct messages and leave the body empty.
  EXPECT_EQ(s.Request(U(site.Url("/huge")), kMethodGet, false), 0);
  EXPECT_EQ(s.LastError, "the answer is larger than 128 MB");
  EXPECT_TRUE(s.Body().empty());
  EXPECT_EQ(s.Request(U(site.Url("/bomb")), kMethodGet, true), 0);
  EXPECT_EQ(s.LastError, "the answer inflates to more than 128 MB");
  EXPECT_TRUE(s.Body().empty());
  // GunzipBody on its own stops at exactly kMaxBodyBytes instead of failing.
  EXPECT_EQ(GunzipBody(bomb).size(), kMaxBodyBytes);
}

TEST(HttpRequest, HttpsWithASelfSignedCertificate) {
  HttpFixture site(HttpFixture::Scheme::Https);
  site.Serve("/secure", rztest::Page("secret"));
  CHttpClientSession s;
  s.AddCookieHeader(u"k=v");
  ASSERT_EQ(s.Request(U(site.Url("/secure")), kMethodGet, true), 1) << s.LastError;
  // The fixture's certificate is self-signed, and the request still succeeds, as does FetchPage
  // below.
  EXPECT_TRUE(s.IsHttps);
  EXPECT_EQ(s.Body(), "secret");
  EXPECT_EQ(site.Last().Header("Host"), site.HostPort());
  EXPECT_EQ(site.Last().Header("Cookie"), "k=v");
  std::u16string text;
  EXPECT_EQ(FetchPage(U(site.Url("/secure")), text, u"utf-8"), 200);
  EXPECT_EQ(text, u"secret");
}

TEST(HttpRequest, HostHeaderHasNoPortOnTheSchemesOwnPort) {
  // The raw server cannot listen on port 80, so the default-port case is checked on the
  // address the session would build; every other port must be in Host (checked above).
  RawHttpServer raw;
  // Connection: close with Content-Length 2 makes the reply end cleanly after "ok".
  raw.SetReply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  CHttpClientSession s;
  s.Access = AccessType::Proxy;
  s.ProxyName = U(raw.HostPort());
  ASSERT_EQ(s.Request(u"http://site.invalid/a.html", kMethodGet, true), 1) << s.LastError;
  const auto lines = HeadLines(rztest::SplitRawRequest(raw.Last()).first);
  EXPECT_EQ(raw.Last().rfind("GET http://site.invalid/a.html HTTP/1.1\r\n", 0), 0u);
  // Through a proxy, the request line carries the absolute address, and Host omits port 80 because
  // it is the http scheme's own port.
  EXPECT_EQ(lines.at(0), "Host: site.invalid");
}

TEST(HttpRequest, ProxySettingsReachTheProxy) {
  RawHttpServer proxy;
  proxy.SetReply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nproxy");
  CHttpClientSession s;
  s.Access = AccessType::Proxy;
  s.ProxyName = U(proxy.HostPort());
  s.ProxyUser = u"pu";
  s.ProxyPassword = u"pw";
  ASSERT_EQ(s.Request(u"http://site.invalid:8080/list?p=2", kMethodGet, true), 1) << s.LastError;
  EXPECT_EQ(s.Body(), "proxy");
  const std::string head = rztest::SplitRawRequest(proxy.Last()).first;
  EXPECT_EQ(head.rfind("GET http://site.invalid:8080/list?p=2 HTTP/1.1\r\n", 0), 0u);
  const auto lines = HeadLines(head);
  // A port other than the scheme's stays in both the absolute request line and Host.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Host: site.invalid:8080"), lines.end());
  // ProxyUser and ProxyPassword must reach the proxy as a Basic Proxy-Authorization line.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Proxy-Authorization: Basic cHU6cHc="),
            lines.end());
}

TEST(HttpRequest, DirectAccessIgnoresProxyVariablesAndPreconfiguredUsesThem) {
  RawHttpServer proxy;
  proxy.SetReply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nproxy");
  HttpFixture site;
  site.Serve("/p", rztest::Page("direct"));
  // The variable is saved here and restored at the end, so later tests see the environment as
  // before.
  const char* saved = std::getenv("http_proxy");
  const std::string savedValue = saved ? saved : "";
  setenv("http_proxy", proxy.Url("").c_str(), 1);
  CHttpClientSession direct;
  // Direct access reaches the site itself, even though http_proxy points at the raw proxy.
  EXPECT_EQ(direct.Request(U(site.Url("/p")), kMethodGet, true), 1);
  EXPECT_EQ(direct.Body(), "direct");
  CHttpClientSession configured;
  configured.Access = AccessType::Preconfigured;
  // Preconfigured access follows http_proxy, so the answer comes from the raw proxy.
  EXPECT_EQ(configured.Request(U(site.Url("/p")), kMethodGet, true), 1);
  EXPECT_EQ(configured.Body(), "proxy");
  if (saved)
    setenv("http_proxy", savedValue.c_str(), 1);
  else
    unsetenv("http_proxy");
}

TEST(HttpRequest, StalledOrSilentServersEndInFailure) {
  // This object lives for the whole test, so its limit covers both requests.
  ShortTimeouts limits(1);
  HttpFixture site;
  rztest::HttpReply stall = rztest::Page(std::string(5000, 'x'));
  stall.StallAfterBytes = 1;  // a burst would keep the averaged rate up for a while
  stall.StallMs = 60000;
  site.Serve("/stall", stall);
  rztest::HttpReply silent = rztest::Page("late");
  silent.DelayMs = 60000;
  site.Serve("/silent", silent);

  CHttpClientSession s;
  EXPECT_EQ(s.Request(U(site.Url("/stall")), kMethodGet, true), 0);
  // The status line had arrived before the stall, so StatusCode is 200 while the request still
  // fails.
  EXPECT_EQ(s.StatusCode, 200);  // the answer had begun
  // Searching for "imeout" matches both "Timeout" and "timeout".
  EXPECT_NE(s.LastError.find("imeout"), std::string::npos) << s.LastError;
  std::u16string text = u"kept";
  // The silent server delays the whole reply, so FetchPage fails and leaves text unchanged.
  EXPECT_EQ(FetchPage(U(site.Url("/silent")), text, u"utf-8"), 0);
  EXPECT_EQ(text, u"kept");
}

TEST(HttpRequest, ConnectionThatNeverCompletesEndsInFailure) {
  // A loopback listener whose accept queue is full drops further connection attempts, so the
  // client waits for the handshake until its connect limit.
  ShortTimeouts limits(1);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr has port 0, so bind picks a free port, and getsockname then reads it back for the URL.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 lets the queue fill after very few connections.
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking sockets let these connects start without waiting for a handshake the full queue
    // may never complete.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  CHttpClientSession s;
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  EXPECT_EQ(s.Request(U(url), kMethodGet, true), 0);
  // StatusCode stays 0 because no answer ever began.
  EXPECT_EQ(s.StatusCode, 0);
  EXPECT_NE(s.LastError.find("imeout"), std::string::npos) << s.LastError;
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(HttpRequest, UnreachableServerFails) {
  int port;
  {
    // The raw server is created and destroyed inside the block, leaving a port that was just free
    // and now has no listener.
    RawHttpServer gone;
    port = gone.Port();
  }
  CHttpClientSession s;
  EXPECT_EQ(s.Request(U("http://127.0.0.1:" + std::to_string(port) + "/"), kMethodGet, true), 0);
  EXPECT_EQ(s.StatusCode, 0);
  EXPECT_FALSE(s.LastError.empty());
}

TEST(HttpRequest, ReadChunkHandsOverTheReceivedBytes) {
  // A subclass that reads the body itself through ReadChunk instead of ReceiveResponse.
  class ChunkReader : public CHttpClientSession {
   public:
    // Overriding ReceiveResponse makes Request leave the body to this loop, which counts each
    // ReadChunk call that returned more than zero.
    int ReceiveResponse() override {
      CAutoBuffer all;
      while (ReadChunk(all) > 0) ++reads;
      received = all.Str();
      return 1;
    }
    int reads = 0;
    Bytes received;
  };
  HttpFixture site;
  const std::string big(300000, 'z');
  site.Serve("/big", rztest::Page(big));
  ChunkReader s;
  ASSERT_EQ(s.Request(U(site.Url("/big")), kMethodGet, true), 1);
  EXPECT_EQ(s.received, big);
  // 300,000 bytes in reads of at most 131,072 come as 131,072 + 131,072 + 37,856, so three reads
  // carry data before the one that ends the loop.
  EXPECT_EQ(s.reads, 3);  // 131,072 bytes at most per read
  // The header text is still kept when the subclass reads the body itself.
  EXPECT_EQ(s.HeaderText().rfind("HTTP/1.1 200", 0), 0u);
}
