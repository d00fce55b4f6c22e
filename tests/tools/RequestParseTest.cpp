// Requests as the developer tools copy them: curl commands in bash quoting and raw request
// text, read back into method, address, cookie, body and fields.
#include <gtest/gtest.h>

#include "foundation/Text.h"
#include "tools/RequestParse.h"

namespace {

using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;

// One pasted text with the method, address, cookie, body and fields that parsing must give. Fields
// are listed in order, each as a decoded name and value.
struct Case {
  const char* name;
  const char* text;
  const char* method;
  const char* url;
  const char* cookie;
  const char* post;  // FormBody()
  std::vector<std::pair<std::string, std::string>> fields;
};

TEST(RequestParse, CurlAndRawRequests) {
  // Cookies from -b and from Cookie headers in any case are joined with "; ". FormBody() gives
  // url-encoded data as written, but rebuilds the body from the fields for multipart and -F. For
  // --data-urlencode, 'title=a b&c' encodes only the part after '=' (title=a%20b%26c), '=x/y'
  // drops the '=' and encodes x/y as a name, and a bare '中' is encoded whole. A raw request builds
  // its address from Host plus the path, taking https from a Referer or from ":scheme".
  const std::vector<Case> cases = {
      {"single quotes, --data-raw, -b",
       "curl 'http://127.0.0.1:8080/login.php' \\\n  -H 'Content-Type: application/x-www-form-urlencoded' \\\n"
       "  -b 'a=1; b=2' \\\n  --data-raw 'user=editor&pass=p%40ss+%E4%B8%AD' \\\n  --compressed",
       "POST", "http://127.0.0.1:8080/login.php", "a=1; b=2", "user=editor&pass=p%40ss+%E4%B8%AD",
       {{"user", "editor"}, {"pass", "p@ss 中"}}},
      {"cookie as a header, CR LF continuations, explicit method",
       "curl 'https://site.example/a?x=1' \\\r\n  -X 'PUT' \\\r\n  -H 'cookie: s=abc' \\\r\n  -H 'Cookie: t=2' \\\r\n"
       "  --data-raw 'k=v'",
       "PUT", "https://site.example/a?x=1", "s=abc; t=2", "k=v", {{"k", "v"}}},
      {"$'...' quoting with escapes and a quote in the body",
       "curl $'http://h/p' --data-raw $'title=it\\'s&body=a\\u4e2d\\x41\\nb'",
       "POST", "http://h/p", "", "title=it's&body=a中A\nb", {{"title", "it's"}, {"body", "a中A\nb"}}},
      {"double quotes and bare backslashes",
       "curl \"http://h/p\" -d \"a=\\\"q\\\"\" -d b=1\\ 2",
       "POST", "http://h/p", "", "a=\"q\"&b=1 2", {{"a", "\"q\""}, {"b", "1 2"}}},
      {"--data-urlencode in its forms",
       "curl http://h/p --data-urlencode 'title=a b&c' --data-urlencode '=x/y' --data-urlencode '中'",
       "POST", "http://h/p", "", "title=a%20b%26c&x%2Fy&%E4%B8%AD", {{"title", "a b&c"}, {"x/y", ""}, {"中", ""}}},
      {"-G puts the data in the address",
       "curl -G http://h/search -d q=1 -d r=2", "GET", "http://h/search?q=1&r=2", "", "", {}},
      {"multipart copied by a browser",
       "curl 'http://h/post.php' -H 'content-type: multipart/form-data; boundary=----WebKitFormBoundaryX' "
       "--data-raw $'------WebKitFormBoundaryX\\r\\nContent-Disposition: form-data; name=\"title\"\\r\\n\\r\\n"
       "标题 1\\r\\n------WebKitFormBoundaryX\\r\\nContent-Disposition: form-data; name=\"token\"\\r\\n\\r\\ntk9\\r\\n"
       "------WebKitFormBoundaryX--\\r\\n'",
       "POST", "http://h/post.php", "", "title=%E6%A0%87%E9%A2%98+1&token=tk9", {{"title", "标题 1"}, {"token", "tk9"}}},
      {"-F fields", "curl -F 'a=1' -F 'b=x y' http://h/up", "POST", "http://h/up", "", "a=1&b=x+y",
       {{"a", "1"}, {"b", "x y"}}},
      {"raw HTTP/1.1 request",
       "POST /login.php HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nCookie: a=1\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nOrigin: http://127.0.0.1:8080\r\n\r\nuser=u&pass=p\r\n",
       "POST", "http://127.0.0.1:8080/login.php", "a=1", "user=u&pass=p", {{"user", "u"}, {"pass", "p"}}},
      {"raw request with LF lines and an https origin",
       "GET /admin/ HTTP/1.1\nHost: site.example\nReferer: https://site.example/login\ncookie: s=1\n",
       "GET", "https://site.example/admin/", "s=1", "", {}},
      {"HTTP/2 pseudo-headers",
       ":method: POST\n:authority: site.example\n:scheme: https\n:path: /wp-login.php\ncookie: t=1\n"
       "content-type: application/x-www-form-urlencoded\n\nlog=a&pwd=b",
       "POST", "https://site.example/wp-login.php", "t=1", "log=a&pwd=b", {{"log", "a"}, {"pwd", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rz::PastedRequest r;
    std::u16string error;
    // ASSERT ends the whole test at the first case that does not parse, and prints the parser's
    // message.
    ASSERT_TRUE(rz::ParsePastedRequest(Utf8ToUtf16(c.text), r, error)) << Utf16ToUtf8(error);
    EXPECT_EQ(Utf16ToUtf8(r.Method), c.method);
    EXPECT_EQ(Utf16ToUtf8(r.Url), c.url);
    EXPECT_EQ(Utf16ToUtf8(r.Cookie), c.cookie);
    EXPECT_EQ(Utf16ToUtf8(r.FormBody()), c.post);
    std::vector<std::pair<std::string, std::string>> fields;
    // The fields are compared as an ordered list, so both their order and their decoding must
    // match.
    for (const auto& [k, v] : r.Fields) fields.emplace_back(Utf16ToUtf8(k), Utf16ToUtf8(v));
    EXPECT_EQ(fields, c.fields);
    // The cookie is read out into Cookie, so no header named exactly "Cookie" may stay in Headers.
    for (const auto& [k, v] : r.Headers) EXPECT_NE(Utf16ToUtf8(k), "Cookie");
  }
}

// Each input below must make the parser return false and set a non-empty message. "@" data names a
// file on the machine the command was copied from, so it cannot be read here.
TEST(RequestParse, RefusesWhatItCannotRead) {
  const std::vector<const char*> bad = {
      "curl 'http://h/p",                // open quote
      "curl -d 'a=1'",                   // no address
      "curl http://h/ -d @body.txt",     // a file of the copying machine
      "curl http://h/ -F 'f=@x.png'",
      "curl http://h/ -H",               // option without its value
      "hello world",                     // neither form
      "POST /x HTTP/1.1\r\n\r\nbody",    // no host
  };
  for (const char* text : bad) {
    rz::PastedRequest r;
    std::u16string error;
    EXPECT_FALSE(rz::ParsePastedRequest(Utf8ToUtf16(text), r, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

}  // namespace
