/*
 * Request checks for the local server and its shell connections. Each check returns an empty
 * string on success and a readable reason otherwise, which FormatRefusal turns into a log line.
 * ValidateHostHeader and ValidateOrigin limit requests to loopback names and this port,
 * ValidateToken takes the access token from the start address's query or from a cookie, and
 * ResolvePagePath keeps page paths inside their folder. The rest makes random tokens and host
 * names with OpenSSL, tests web addresses and supplies fixed response headers.
 */
#include "platform/Security.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <system_error>

namespace rz {

namespace {
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

std::string ValidateHostHeader(bool hasHost, const std::string& host, int port,
                               const std::vector<std::string>& extraNames) {
  // The host is split into a name and a port, keeping the brackets of an IPv6 literal, and a
  // missing port counts as 80. With port 8080, "LOCALHOST:8080" passes, "localhost" fails as
  // another port, and "[::1]x" is malformed.
  if (!hasHost || host.empty()) return "no Host header";
  std::string h = Lower(host);
  std::string name = h, portText;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string::npos) return "malformed Host '" + host + "'";
    name = h.substr(0, close + 1);
    std::string rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return "malformed Host '" + host + "'";
      portText = rest.substr(1);
    }
  } else {
    size_t colon = h.rfind(':');
    if (colon != std::string::npos) {
      name = h.substr(0, colon);
      portText = h.substr(colon + 1);
    }
  }
  bool known = name == "127.0.0.1" || name == "localhost" || name == "[::1]";
  // Extra names match regardless of case.
  for (const auto& extra : extraNames) known = known || name == Lower(extra);
  if (!known) return "Host '" + host + "' is not a loopback name";
  int given = 80;
  if (!portText.empty()) {
    // At most five digits keeps stoi in range. An empty port after ':' counts as 80.
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit))
      return "malformed Host '" + host + "'";
    given = std::stoi(portText);
  }
  if (given != port) return "Host '" + host + "' names another port";
  return {};
}

std::string ValidateOrigin(bool hasOrigin, const std::string& origin, const std::string& host,
                           bool originRequired) {
  if (!hasOrigin) return originRequired ? "no Origin header" : std::string();
  if (Lower(origin) != "http://" + Lower(host))
    return "Origin '" + origin + "' is not this server";
  return {};
}

std::vector<std::string> CookieValues(const std::string& cookieHeader, const std::string& name) {
  // Every value of the named cookie is returned in header order, and ValidateToken tries each.
  // Leading spaces of a part are skipped; values are not trimmed further or decoded.
  std::vector<std::string> values;
  size_t pos = 0;
  while (pos < cookieHeader.size()) {
    size_t end = cookieHeader.find(';', pos);
    if (end == std::string::npos) end = cookieHeader.size();
    std::string part = cookieHeader.substr(pos, end - pos);
    size_t b = part.find_first_not_of(' ');
    if (b != std::string::npos) part = part.substr(b);
    if (part.rfind(name + "=", 0) == 0) values.push_back(part.substr(name.size() + 1));
    pos = end + 1;
  }
  return values;
}

std::vector<std::string> QueryValues(const std::string& query, const std::string& name) {
  std::vector<std::string> values;
  size_t pos = 0;
  // Going up to size() lets a trailing '&' yield a final empty part. A bare name counts as an
  // empty value, and values are not percent-decoded.
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(pos, end - pos);
    if (part == name || part.rfind(name + "=", 0) == 0)
      values.push_back(part.size() > name.size() ? part.substr(name.size() + 1) : std::string());
    pos = end + 1;
  }
  return values;
}

std::string TokenCookieName(int port) { return "rz_token_" + std::to_string(port); }

namespace {
// Constant-time comparison: the token must not leak through response timing.
bool SameToken(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}
}  // namespace

std::string ValidateToken(const std::string& expected, const std::string& cookieName,
                          const std::string& cookieHeader, const std::string& queryString,
                          bool startAddress, bool sessionHost) {
  // A token in the query decides alone, and only the start address may carry one. Otherwise a
  // cookie is needed, and the request must come to the session host.
  if (expected.empty()) return "no token issued";
  const auto queried = QueryValues(queryString, "token");
  if (!queried.empty()) {
    if (!startAddress) return "access token in the query of an address other than the start address";
    for (const auto& given : queried)
      if (SameToken(given, expected)) return {};
    return "wrong access token";
  }
  const auto cookies = CookieValues(cookieHeader, cookieName);
  if (cookies.empty()) return "no access token";
  if (!sessionHost) return "no session on this host name: open the start address";
  for (const auto& given : cookies)
    if (SameToken(given, expected)) return {};
  return "wrong access token";
}

std::string ResolvePagePath(const std::filesystem::path& root, const std::string& relPath,
                            std::filesystem::path& out) {
  namespace fs = std::filesystem;
  // The text checks run before the file system is touched. The path is then resolved against the
  // canonical root, following any symlinks that exist, and must still lie inside it.
  if (relPath.empty()) return "empty path";
  for (unsigned char c : relPath)
    if (c < 0x20 || c == 0x7f) return "control character in path";
  if (relPath.find('\\') != std::string::npos) return "backslash in path";
  if (relPath[0] == '/') return "absolute path";
  size_t pos = 0;
  while (pos <= relPath.size()) {
    size_t end = relPath.find('/', pos);
    if (end == std::string::npos) end = relPath.size();
    std::string seg = relPath.substr(pos, end - pos);
    if (seg == "..") return "'..' in path";
    // An empty last segment, as in "dir/", is allowed, but "a//b" is refused.
    if (seg.empty() && end != relPath.size()) return "empty segment in path";
    pos = end + 1;
  }
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return "page folder missing";
  fs::path target = fs::weakly_canonical(base / fs::u8path(relPath), ec);
  if (ec) return "path cannot be resolved";
  auto rel = target.lexically_relative(base);
  // This catches symlinks that lead outside: rel starts with ".." when target is outside base, and
  // it is empty when the two share no root.
  if (rel.empty() || *rel.begin() == "..") return "path leaves its folder";
  out = target;
  return {};
}

std::string FormatRefusal(const std::string& check, const std::string& reason,
                          const std::string& peer) {
  return "ui: refused " + peer + ": " + check + ": " + reason;
}

namespace {
std::string RandomHex(size_t bytes) {
  unsigned char buffer[32];
  if (bytes > sizeof buffer || RAND_bytes(buffer, static_cast<int>(bytes)) != 1) {
    // Without a random source there can be no secret; refuse everything rather than guess.
    return {};
  }
  static const char* digits = "0123456789abcdef";
  std::string text;
  // Each byte gives two lowercase hex digits, so 16 bytes make 32 characters; at most 32 bytes fit
  // the buffer.
  for (size_t i = 0; i < bytes; ++i) {
    text += digits[buffer[i] >> 4];
    text += digits[buffer[i] & 15];
  }
  return text;
}
}  // namespace

// A 32-character hex token, or empty when no random bytes were available.
std::string MakeAccessToken() { return RandomHex(16); }

std::string MakeRunHostName() {
  const std::string random = RandomHex(8);
  // The result is "r", then 16 hex digits, then ".localhost"; it is empty when no random bytes
  // were available.
  return random.empty() ? std::string() : "r" + random + ".localhost";
}

bool IsWebAddress(const std::string& url) {
  const std::string lower = Lower(url.substr(0, 8));
  size_t rest;
  if (lower.rfind("http://", 0) == 0) rest = 7;
  else if (lower.rfind("https://", 0) == 0) rest = 8;
  else return false;
  if (rest >= url.size() || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

const char* SecurityHeaders() {
  // Fixed header lines, each ending in CRLF, ready to be added to a response.
  return "X-Frame-Options: SAMEORIGIN\r\n"
         "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "
         "'unsafe-inline'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
         "form-action 'self'; frame-ancestors 'self'\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "Referrer-Policy: same-origin\r\n"
         "Cache-Control: no-store\r\n";
}

}  // namespace rz
