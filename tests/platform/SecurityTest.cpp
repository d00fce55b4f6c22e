/*
 * Table-driven checks of the platform's security and theme helpers. Each validator returns an
 * empty string when its input passes and a reason text otherwise, so most cases compare `.empty()`
 * with the expected outcome and some compare the exact reason. Host names, origins and access
 * tokens are checked against port 7796. Generated host names and tokens are checked for their
 * shape and for differing between two calls. Page paths are resolved inside a temporary folder
 * that holds symlinks, and the theme reader is run both on raw ini text and on a sandboxed skin
 * folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Sandbox.h"
#include "platform/Security.h"
#include "platform/Theme.h"

namespace fs = std::filesystem;

// Loopback names pass in any letter case, but only with exactly our port. A missing header, a
// missing port, an extra label or trailing dot, an unclosed bracket, and a port that is not
// numeric or is too large are all refused.
TEST(ValidateHostHeader, LoopbackNamesWithOurPortOnly) {
  struct Case {
    bool has;
    const char* host;
    bool ok;
  } cases[] = {
      {true, "127.0.0.1:7796", true},   {true, "localhost:7796", true},
      {true, "LOCALHOST:7796", true},   {true, "[::1]:7796", true},
      {false, "", false},               {true, "", false},
      {true, "127.0.0.1", false},       // port 80 implied, not ours
      {true, "127.0.0.1:7797", false},  {true, "evil.example:7796", false},
      {true, "127.0.0.1.evil.example:7796", false},
      {true, "localhost.:7796", false}, {true, "[::1:7796", false},
      {true, "127.0.0.1:77x6", false},  {true, "127.0.0.1:99999999", false},
  };
  // Checking `.empty()` against c.ok tests acceptance and refusal with one line, and streaming the
  // host names the failing case.
  for (const auto& c : cases)
    EXPECT_EQ(rz::ValidateHostHeader(c.has, c.host, 7796).empty(), c.ok) << c.host;
  // The fourth argument lists names accepted beside the loopback ones, so "box.lan" passes only
  // because it is listed there.
  EXPECT_TRUE(rz::ValidateHostHeader(true, "box.lan:7796", 7796, {"box.lan"}).empty());
  EXPECT_NE(rz::ValidateHostHeader(true, "evil.example:7796", 7796), "");
}

TEST(ValidateOrigin, SameOriginOrNoneWhereAllowed) {
  // With no Origin header, the last argument decides the outcome: false lets the request through
  // and true refuses it.
  EXPECT_TRUE(rz::ValidateOrigin(false, "", "127.0.0.1:7796", false).empty());
  EXPECT_FALSE(rz::ValidateOrigin(false, "", "127.0.0.1:7796", true).empty());
  EXPECT_TRUE(rz::ValidateOrigin(true, "http://127.0.0.1:7796", "127.0.0.1:7796", true).empty());
  EXPECT_FALSE(rz::ValidateOrigin(true, "http://evil.example", "127.0.0.1:7796", true).empty());
  EXPECT_FALSE(rz::ValidateOrigin(true, "http://localhost:7796", "127.0.0.1:7796", true).empty());
  EXPECT_FALSE(rz::ValidateOrigin(true, "null", "127.0.0.1:7796", false).empty());
  EXPECT_FALSE(rz::ValidateOrigin(true, "https://127.0.0.1:7796", "127.0.0.1:7796", false).empty());
}

TEST(ValidateToken, QueryOnTheStartAddressCookieOnTheRunsHostName) {
  const std::string t = "0123456789abcdef0123456789abcdef";
  const std::string n = "rz_token_7796";
  struct Case {
    std::string cookies, query;
    bool start, session;
    const char* reason;  // "" when accepted
  } cases[] = {
      {"a=1; " + n + "=" + t, "", false, true, ""},
      {"", "x=1&token=" + t, true, true, ""},
      {"", "token=" + t, true, false, ""},  // the start address under 127.0.0.1
      // Every cookie of the name counts: a planted one before or after ours changes nothing.
      {n + "=planted; " + n + "=" + t, "", false, true, ""},
      {n + "=" + t + "; " + n + "=planted", "", false, true, ""},
      {n + "=planted; " + n + "=also", "", false, true, "wrong access token"},
      {"", "", false, true, "no access token"},
      {"", "", true, true, "no access token"},
      {n + "=" + t.substr(1), "", false, true, "wrong access token"},
      {"", "token=" + t + "0", true, true, "wrong access token"},
      {"", "token=", true, true, "wrong access token"},
      {"", "token", true, true, "wrong access token"},
      {"x" + n + "=" + t, "", false, true, "no access token"},
      // Another instance's cookie (another port) is not ours.
      {"rz_token_7797=" + t, "", false, true, "no access token"},
      // The token in the query anywhere but on the start address: refused, cookie or not.
      {"", "token=" + t, false, true, "access token in the query of an address other than the start address"},
      {n + "=" + t, "token=" + t, false, true, "access token in the query of an address other than the start address"},
      // Under a name that holds no session the cookie is not looked at.
      {n + "=" + t, "", false, false, "no session on this host name: open the start address"},
  };
  // The arguments are the expected token, the cookie name, the Cookie header, the query, whether
  // this is the start address, and whether the host name holds a session. Comparing with the
  // reason text checks which refusal is given, not only that one is.
  for (const auto& c : cases)
    EXPECT_EQ(rz::ValidateToken(t, n, c.cookies, c.query, c.start, c.session), c.reason)
        << c.cookies << " | " << c.query << " | " << c.start << c.session;
  // The port is part of the cookie name, which is why the rz_token_7797 case above counts as no
  // token at all.
  EXPECT_EQ(rz::TokenCookieName(7796), "rz_token_7796");
  // An empty expected token is refused even when the cookie and the query carry empty values.
  EXPECT_FALSE(rz::ValidateToken("", n, n + "=", "token=", true, true).empty());
}

TEST(MakeRunHostName, RandomNameBelowLocalhost) {
  const std::string a = rz::MakeRunHostName(), b = rz::MakeRunHostName();
  EXPECT_NE(a, b);
  // The expected layout is 'r', then 16 hex digits, then ".localhost": 1 + 16 + 10 = 27
  // characters, and the substr offsets below follow it.
  ASSERT_EQ(a.size(), 1 + 16 + 10u);
  EXPECT_EQ(a[0], 'r');
  EXPECT_EQ(a.substr(17), ".localhost");
  EXPECT_EQ(a.substr(1, 16).find_first_not_of("0123456789abcdef"), std::string::npos);
  // A generated name is accepted only when passed as an allowed name, and the second, different
  // name is refused under the first one's list.
  EXPECT_TRUE(rz::ValidateHostHeader(true, a + ":7796", 7796, {a}).empty());
  EXPECT_FALSE(rz::ValidateHostHeader(true, b + ":7796", 7796, {a}).empty());
}

TEST(MakeAccessToken, RandomHex) {
  std::string a = rz::MakeAccessToken(), b = rz::MakeAccessToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // That two calls differ is the only check of randomness made here.
  EXPECT_NE(a, b);
}

TEST(ResolvePagePath, StaysInsideItsFolder) {
  rztest::TempDir dir;
  fs::path root = dir.Path() / "skin/Default/Html";
  fs::create_directories(root / "sub");
  rztest::WriteFile(root / "a.html", "a");
  rztest::WriteFile(root / "sub/b.html", "b");
  rztest::WriteFile(dir.Path() / "skin/theme.ini", "secret");
  // link.txt points out of the Html folder to theme.ini, while inner-link.html points to a file
  // inside it, so a symlink is judged by where it ends up.
  fs::create_symlink("../../theme.ini", root / "link.txt");
  fs::create_symlink("sub/b.html", root / "inner-link.html");

  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"a.html", true},        {"sub/b.html", true},   {"inner-link.html", true},
      {"../../theme.ini", false}, {"sub/../a.html", false}, {"..", false},
      {"sub/..", false},       {"/etc/passwd", false}, {"..\\theme.ini", false},
      {"a.html\x01", false},   {"", false},            {"link.txt", false},
      {"/a.html", false},      {"sub//b.html", false},
  };
  // Any ".." component is refused, even "sub/../a.html", which stays inside the folder. Absolute
  // paths, backslashes, control characters, empty paths, doubled slashes and links that lead out
  // are refused as well.
  for (const auto& c : cases) {
    fs::path out;
    std::string reason = rz::ResolvePagePath(root, c.path, out);
    EXPECT_EQ(reason.empty(), c.ok) << c.path << ": " << reason;
    // `out` is only looked at when the reason is empty, and an accepted path must exist on disk.
    if (c.ok) {
      EXPECT_TRUE(fs::exists(out)) << c.path;
    }
  }
}

TEST(FormatRefusal, NamesCheckReasonAndPeer) {
  EXPECT_EQ(rz::FormatRefusal("ValidateToken", "no access token", "127.0.0.1:5000"),
            "ui: refused 127.0.0.1:5000: ValidateToken: no access token");
}

TEST(Theme, ReadsSkinSectionCaseInsensitively) {
  // Section and key names come back lowercased, and spaces around values are trimmed. ';' comment
  // lines and CRLF line ends are handled, and equal keys in other sections stay apart.
  rz::IniData ini = rz::ParseIni("\xEF\xBB\xBF; comment\r\n[Skin]\r\nDefaultDir = Blue \r\n"
                                 "tabbar_close=x.png\r\n[Other]\r\nDefaultDir=No\r\n");
  EXPECT_EQ(ini["skin"]["defaultdir"], "Blue");
  EXPECT_EQ(ini["skin"]["tabbar_close"], "x.png");
  EXPECT_EQ(ini["other"]["defaultdir"], "No");

  rztest::Sandbox sandbox;
  rztest::WriteFile(sandbox / "skin/theme.ini", "[SKIN]\ndefaultdir=Blue\n");
  // ReadThemeValue reads the file written into the sandbox and matches the "[SKIN]" section and
  // the key regardless of letter case.
  EXPECT_EQ(rz::ReadThemeValue(u"DefaultDir"), u"Blue");
  EXPECT_EQ(rz::ReadThemeValue(u"tabbar_icon"), u"");
  // The page folder is built from DefaultDir, so "Blue" gives a path ending in /skin/Blue/Html/.
  EXPECT_TRUE(rz::PageFolder().ends_with(u"/skin/Blue/Html/"));
  fs::remove(sandbox / "skin/theme.ini");
  // Once the file is removed the value reads as empty, so the earlier answer is not kept between
  // calls.
  EXPECT_EQ(rz::ReadThemeValue(u"DefaultDir"), u"");
}
