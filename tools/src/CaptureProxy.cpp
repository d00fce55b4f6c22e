/*
 * Runs a loopback HTTP server that a browser browses through, forwarding each request to the real
 * site and recording the posts it sends and the cookies the site sets. A browser first opens
 * StartAddress, whose token is traded for an HttpOnly session cookie. Later requests must carry
 * that cookie and the random host name. A request path "/scheme/host/..." is turned back into the
 * site address by SiteAddressOf and sent with httplib::Client using that site's cookie jar. Links
 * and Location headers in answers are remapped through ProxyPathOf, MapLink and RewriteHtml, so
 * navigation stays inside the proxy. Posts, cookie records and jars sit in Impl under one mutex,
 * and Start must run before StartAddress or the handler can work.
 */
#include "tools/CaptureProxy.h"

#include <algorithm>
#include <httplib.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "foundation/Text.h"

namespace rz {

namespace {

using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16Lenient;

// ASCII-only lowercasing: bytes outside A–Z, including those of UTF-8 characters, are untouched,
// so scheme, host and header names compare without any locale.
std::string LowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Returns 2 × bytes lowercase hex characters: RandomHex(16) gives the 32-character token and
// RandomHex(8) the 16 characters of the host label. The bytes come from OpenSSL's RAND_bytes, and
// std::rand fills them when that call does not return 1.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    for (auto& c : raw) c = static_cast<char>(std::rand());
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    // High nibble first, so the byte 0xA7 becomes "a7".
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string QueryEncode(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// "scheme://host[:port]" of an address, and the part after it.
bool SplitAddress(const std::string& address, std::string& scheme, std::string& host, std::string& rest) {
  const size_t sep = address.find("://");
  if (sep == std::string::npos) return false;
  scheme = LowerAscii(address.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  const size_t path = address.find_first_of("/?#", sep + 3);
  host = address.substr(sep + 3, path == std::string::npos ? std::string::npos : path - sep - 3);
  rest = path == std::string::npos ? "/" : address.substr(path);
  if (!rest.empty() && rest[0] != '/') rest = "/" + rest;
  const size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  // An empty host, or one holding white space or a backslash, is refused, so it never becomes a
  // proxy path or a client target.
  return !host.empty() && host.find_first_of(" \t\r\n\\") == std::string::npos;
}

// A link of a page (or a Location) through the proxy: absolute and root-relative ones are
// mapped, relative ones stay (the proxy's paths mirror the site's).
std::string MapLink(const std::string& value, const std::string& scheme, const std::string& host) {
  std::string v = value;
  size_t b = 0;
  while (b < v.size() && (v[b] == ' ' || v[b] == '\t' || v[b] == '\n' || v[b] == '\r')) ++b;
  // Browsers skip white space around an address; it stays, so the page keeps every byte of text.
  const std::string lead = v.substr(0, b);
  v = v.substr(b);
  if (!v.empty() && v[0] == '/' && v.rfind("//", 0) != 0) return lead + "/" + scheme + "/" + host + v;
  // The fragment never reaches the site, but the page's own anchors need it.
  const size_t hash = v.find('#');
  const std::string fragment = hash == std::string::npos ? std::string() : v.substr(hash);
  v.resize(std::min(hash, v.size()));
  std::string mapped;
  if (v.rfind("//", 0) == 0) {
    mapped = ProxyPathOf(scheme + ":" + v);
  } else {
    const std::string lower = LowerAscii(v.substr(0, 8));
    if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) mapped = ProxyPathOf(v);
    else return value;
  }
  // When ProxyPathOf refuses the address, the original value comes back with its white space.
  // Otherwise the leading white space and the fragment are put back around the mapped path.
  return mapped.empty() ? value : lead + mapped + fragment;
}

// Only "&amp;" is turned back into "&" before a value is mapped; other character references stay
// as written.
std::string HtmlAttrDecode(const std::string& s) {
  std::string out = s;
  size_t at;
  while ((at = out.find("&amp;")) != std::string::npos) out.replace(at, 5, "&");
  return out;
}

// Escapes '&', '"' and '<' one character at a time, so a value decoded by HtmlAttrDecode and then
// mapped can go back into the attribute without double escaping.
std::string HtmlAttrEncode(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

// A cookie jar per site (host and port): name -> value, in the order they came.
using Jar = std::vector<std::pair<std::string, std::string>>;

// Reads the name=value before the first ';' and trims spaces and tabs from both parts. A line with
// no '=' or with an empty name leaves the jar as it is.
void TakeSetCookie(Jar& jar, const std::string& line) {
  const size_t semi = line.find(';');
  std::string pair = line.substr(0, semi);
  const size_t eq = pair.find('=');
  if (eq == std::string::npos || eq == 0) return;
  auto trim = [](std::string s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
  };
  const std::string name = trim(pair.substr(0, eq)), value = trim(pair.substr(eq + 1));
  const std::string attrs = LowerAscii(semi == std::string::npos ? "" : line.substr(semi));
  // A cookie counts as removed when its attributes hold "max-age=0", a negative max-age, or the
  // text "1970", as in an expiry at the epoch. Other attributes such as path, domain or a later
  // expiry are not stored.
  const bool removed = attrs.find("max-age=0") != std::string::npos ||
                       attrs.find("max-age=-") != std::string::npos || attrs.find("1970") != std::string::npos;
  // Removal erases the entry; a known name gets its new value in place; a new name is appended, so
  // the jar keeps the order of first arrival.
  auto it = std::find_if(jar.begin(), jar.end(), [&](const auto& c) { return c.first == name; });
  if (removed) {
    if (it != jar.end()) jar.erase(it);
  } else if (it != jar.end()) {
    it->second = value;
  } else {
    jar.emplace_back(name, value);
  }
}

std::string JarLine(const Jar& jar) {
  std::string out;
  // Gives "a=1; b=2" in jar order; an empty jar gives an empty string, which callers treat as no
  // Cookie header.
  for (const auto& [n, v] : jar) out += (out.empty() ? "" : "; ") + n + "=" + v;
  return out;
}

std::string CookieValue(const std::string& header, const std::string& name) {
  // Every cookie of the name is looked at: one planted beside ours does not hide it.
  std::string found;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string piece = header.substr(pos, end - pos);
    while (!piece.empty() && piece[0] == ' ') piece.erase(0, 1);
    // Each value of the name is collected and followed by "\n": "k=ab; k=cd" gives "ab\ncd\n". The
    // match needs "name=", so "rz_capture_50000" is not taken for "rz_capture_5000". Only leading
    // spaces are stripped.
    if (piece.rfind(name + "=", 0) == 0) found += piece.substr(name.size() + 1) + "\n";
    pos = end + 1;
  }
  return found;
}

}  // namespace

std::string ProxyPathOf(const std::string& address) {
  std::string scheme, host, rest;
  if (!SplitAddress(address, scheme, host, rest)) return {};
  return "/" + scheme + "/" + host + rest;
}

std::string SiteAddressOf(const std::string& proxyPath) {
  for (const char* scheme : {"http", "https"}) {
    const std::string head = std::string("/") + scheme + "/";
    if (proxyPath.rfind(head, 0) != 0) continue;
    const size_t hostEnd = proxyPath.find_first_of("/?", head.size());
    const std::string host = proxyPath.substr(head.size(), hostEnd == std::string::npos ? std::string::npos
                                                                                        : hostEnd - head.size());
    if (host.empty()) return {};
    std::string rest = hostEnd == std::string::npos ? "/" : proxyPath.substr(hostEnd);
    if (rest[0] == '?') rest = "/" + rest;
    return std::string(scheme) + "://" + host + rest;
  }
  return {};
}

// Copies the page byte by byte and sends the value of every href, src, action or formaction
// attribute (any case) through MapLink. A site that SplitAddress refuses leaves the page
// unchanged.
std::string RewriteHtml(const std::string& html, const std::string& site) {
  std::string scheme, host, rest;
  if (!SplitAddress(site, scheme, host, rest)) return html;
  std::string out;
  // An eighth extra room is reserved for the "/scheme/host" prefixes added to links.
  out.reserve(html.size() + html.size() / 8);
  size_t i = 0;
  // The lowered copy has the same length as html, so one index i serves both: matching uses lower,
  // copying uses html.
  const std::string lower = LowerAscii(html);
  static const char* const attrs[] = {"href", "src", "action", "formaction"};
  while (i < html.size()) {
    bool done = false;
    const char before = i > 0 ? html[i - 1] : ' ';
    // The name must follow white space or a quote, so "data-src=" or "xhref=" is not taken for an
    // attribute.
    if (before == ' ' || before == '\t' || before == '\n' || before == '\r' || before == '"' || before == '\'') {
      for (const char* a : attrs) {
        const size_t len = std::char_traits<char>::length(a);
        if (lower.compare(i, len, a) != 0) continue;
        size_t j = i + len;
        while (j < html.size() && (html[j] == ' ' || html[j] == '\t')) ++j;
        if (j >= html.size() || html[j] != '=') continue;
        ++j;
        while (j < html.size() && (html[j] == ' ' || html[j] == '\t')) ++j;
        if (j >= html.size()) continue;
        const char quote = html[j] == '"' || html[j] == '\'' ? html[j] : 0;
        const size_t valueStart = quote ? j + 1 : j;
        // Quoted values end at the matching quote, and unquoted ones at white space or '>'. A
        // value with no end is left alone and copied byte by byte.
        size_t valueEnd = quote ? html.find(quote, valueStart) : html.find_first_of(" \t\r\n>", valueStart);
        if (valueEnd == std::string::npos) continue;
        const std::string value = HtmlAttrDecode(html.substr(valueStart, valueEnd - valueStart));
        const std::string mapped = MapLink(value, scheme, host);
        out += html.substr(i, valueStart - i);
        // An unchanged value is copied as its raw bytes, so character references in it stay
        // exactly as written.
        out += mapped == value ? html.substr(valueStart, valueEnd - valueStart) : HtmlAttrEncode(mapped);
        // i stops on the closing quote or terminator, which the plain copy below takes on the next
        // turn.
        i = valueEnd;
        done = true;
        break;
      }
    }
    if (!done) out += html[i++];
  }
  return out;
}

// The handler, which runs on server threads, shares these records with the owner's calls. The lock
// guards posts, cookies, jars, onChange and running.
struct CCaptureProxy::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex lock;
  std::vector<CapturedPost> posts;
  std::vector<CapturedCookie> cookies;
  // Keys are lowercased and carry no scheme, so the http and https sides of one host share a jar.
  std::map<std::string, Jar> jars;  // host[:port] -> cookies
  std::function<void()> onChange;
  bool running = false;
};

CCaptureProxy::CCaptureProxy() : impl_(std::make_unique<Impl>()) {}

CCaptureProxy::~CCaptureProxy() { Stop(); }

bool CCaptureProxy::Running() const {
  std::lock_guard g(impl_->lock);
  return impl_->running;
}

std::string CCaptureProxy::StartAddress(const std::string& site) const {
  return "http://" + hostName_ + ":" + std::to_string(port_) + "/?token=" + token_ + "&go=" + QueryEncode(site);
}

std::vector<CapturedPost> CCaptureProxy::Posts() const {
  std::lock_guard g(impl_->lock);
  // Returns a copy taken under the lock, so callers can iterate over it while the handler keeps
  // appending.
  return impl_->posts;
}

std::vector<CapturedCookie> CCaptureProxy::Cookies() const {
  std::lock_guard g(impl_->lock);
  return impl_->cookies;
}

std::u16string CCaptureProxy::CookieLine(const std::u16string& address) const {
  std::string scheme, host, rest;
  // Looks up the jar by the lowercased host[:port] of the address. An address that does not parse,
  // or a host with no jar, gives an empty string.
  if (!SplitAddress(Utf16ToUtf8(address), scheme, host, rest)) return {};
  std::lock_guard g(impl_->lock);
  auto it = impl_->jars.find(LowerAscii(host));
  return it == impl_->jars.end() ? u"" : Utf8ToUtf16Lenient(JarLine(it->second));
}

// The jars are kept, so later requests through the proxy still send the cookies gathered so far.
void CCaptureProxy::ClearRecords() {
  std::lock_guard g(impl_->lock);
  impl_->posts.clear();
  impl_->cookies.clear();
}

// The callback runs on a server thread, and it is called outside the lock.
void CCaptureProxy::SetOnChange(std::function<void()> onChange) {
  std::lock_guard g(impl_->lock);
  impl_->onChange = std::move(onChange);
}

bool CCaptureProxy::Start(std::string& error) {
  // Each start draws a new token and host name, so addresses from an earlier run no longer open.
  if (Running()) return true;
  token_ = RandomHex(16);
  hostName_ = "c" + RandomHex(8) + ".localhost";
  const std::string cookieName = "rz_capture_";
  Impl& im = *impl_;
  // Request bodies are limited to 32 MiB, and reads time out after 30 seconds.
  im.server.set_payload_max_length(size_t{32} << 20);
  im.server.set_read_timeout(30, 0);

  auto handler = [this, &im, cookieName](const httplib::Request& req, httplib::Response& res) {
    // self is the exact Host header a browser sends for StartAddress; any other value is answered
    // with 400.
    const std::string self = hostName_ + ":" + std::to_string(port_);
    auto refuse = [&res](int status, const std::string& text) {
      res.status = status;
      res.set_content(text, "text/plain; charset=utf-8");
    };
    // A name no other site resolves to us: a rebinding site sends its own.
    if (req.get_header_value("Host") != self) return refuse(400, "bad host");
    // The cookie name carries the port, as in "rz_capture_51234".
    const std::string name = cookieName + std::to_string(port_);
    // The start step: a wrong token gets 401. A right one sets the session cookie and redirects
    // with 302 to the proxy path of "go", or to "/" when "go" does not parse.
    if (req.path == "/" && req.has_param("token")) {
      if (req.get_param_value("token") != token_) return refuse(401, "bad token");
      const std::string go = ProxyPathOf(req.get_param_value("go"));
      res.set_header("Set-Cookie", name + "=" + token_ + "; Path=/; HttpOnly; SameSite=Lax");
      res.set_redirect(go.empty() ? "/" : go, 302);
      return;
    }
    // Every other request needs the token as one of that cookie's values; the trailing "\n" makes
    // a value that merely starts with the token fail.
    if (CookieValue(req.get_header_value("Cookie"), name).find(token_ + "\n") == std::string::npos)
      return refuse(401, "请从Http请求工具打开捕获页面（Open the capture page from the HTTP request tool.）");
    // target keeps the raw query string; path is the fallback when it is empty.
    std::string target = req.target.empty() ? req.path : req.target;
    std::string site = SiteAddressOf(target);
    if (site.empty()) {
      // A root-relative address a script made: it belongs to the site of the page it came from.
      const std::string referer = req.get_header_value("Referer");
      const std::string prefix = "http://" + self;
      // The page's site is read from a Referer that lies on this proxy. For example, "/api/x"
      // requested from page "/https/s.com/p" is answered with a 307 to "/https/s.com/api/x", and
      // 307 keeps the method and body.
      const std::string from = referer.rfind(prefix, 0) == 0 ? SiteAddressOf(referer.substr(prefix.size())) : "";
      std::string scheme, host, rest;
      if (!from.empty() && SplitAddress(from, scheme, host, rest) && !target.empty() && target[0] == '/') {
        res.set_redirect("/" + scheme + "/" + host + target, 307);
        return;
      }
      return refuse(404, "not a site address");
    }
    std::string scheme, host, path;
    // path is what goes to the site, e.g. "/a?b".
    SplitAddress(site, scheme, host, path);
    const std::string hostKey = LowerAscii(host);

    httplib::Request out;
    out.method = req.method;
    out.path = path;
    out.body = req.body;
    // Names are compared lowercased. The proxy's own Host, Cookie, Origin and Referer are dropped,
    // along with connection-level headers and the remote_/local_ entries httplib adds to requests.
    static const char* const dropped[] = {"host", "cookie", "connection", "keep-alive", "proxy-connection",
                                          "proxy-authorization", "accept-encoding", "content-length",
                                          "transfer-encoding", "upgrade", "te", "origin", "referer",
                                          "remote_addr", "remote_port", "local_addr", "local_port"};
    for (const auto& [k, v] : req.headers) {
      const std::string lk = LowerAscii(k);
      if (std::find(std::begin(dropped), std::end(dropped), lk) != std::end(dropped)) continue;
      out.headers.emplace(k, v);
    }
    // Asks the site for an unencoded body so HTML can be rewritten; set_decompress still decodes
    // one that arrives compressed.
    out.headers.emplace("Accept-Encoding", "identity");
    if (req.has_header("Origin")) out.headers.emplace("Origin", scheme + "://" + host);
    const std::string referer = req.get_header_value("Referer");
    const std::string prefix = "http://" + self;
    if (referer.rfind(prefix, 0) == 0) {
      const std::string back = SiteAddressOf(referer.substr(prefix.size()));
      if (!back.empty()) out.headers.emplace("Referer", back);
    }
    // Cookies come from the jar, not the browser. The lock is released before the network call.
    std::string cookieLine;
    {
      std::lock_guard g(im.lock);
      auto jar = im.jars.find(hostKey);
      if (jar != im.jars.end()) cookieLine = JarLine(jar->second);
    }
    if (!cookieLine.empty()) out.headers.emplace("Cookie", cookieLine);

    bool changed = false;
    // A POST is recorded before it is sent, with the cookie line that goes with it, so it is kept
    // even when the site cannot be reached.
    if (req.method == "POST") {
      std::lock_guard g(im.lock);
      im.posts.push_back({Utf8ToUtf16Lenient(site), Utf8ToUtf16Lenient(req.get_header_value("Content-Type")),
                          Utf8ToUtf16Lenient(req.body), Utf8ToUtf16Lenient(cookieLine)});
      changed = true;
    }

    // A new client is made for each request. Redirects are not followed, so they reach the browser
    // through the Location mapping below.
    httplib::Client client(scheme + "://" + host);
    client.set_follow_location(false);
    client.set_connection_timeout(30, 0);
    client.set_read_timeout(60, 0);
    client.set_decompress(true);
    client.set_url_encode(false);  // the address goes out as the browser wrote it
    if (scheme == "https") {
      // Certificates are verified. When the environment variable RIZEDE_CA_FILE is set and
      // non-empty, it names the CA file.
      client.enable_server_certificate_verification(true);
      if (const char* ca = std::getenv("RIZEDE_CA_FILE"); ca && *ca) client.set_ca_cert_path(ca);
    }
    httplib::Result answer = client.send(out);
    // A failed connection is answered with 502, naming the site and httplib's error text.
    if (!answer) {
      res.status = 502;
      res.set_content("无法连接网站：" + site + " (" + httplib::to_string(answer.error()) + ")",
                      "text/plain; charset=utf-8");
    } else {
      res.status = answer->status;
      std::string type;
      for (const auto& [k, v] : answer->headers) {
        const std::string lk = LowerAscii(k);
        // Set-Cookie lines go into the jar and the record and never reach the browser, whose only
        // cookie for this host stays the session one.
        if (lk == "set-cookie") {
          std::lock_guard g(im.lock);
          TakeSetCookie(im.jars[hostKey], v);
          im.cookies.push_back({Utf8ToUtf16Lenient(site), Utf8ToUtf16Lenient(v)});
          changed = true;
          continue;
        }
        if (lk == "location") {
          // Redirects are mapped to proxy paths; relative ones stay as they are.
          res.set_header("Location", MapLink(v, scheme, host));
          continue;
        }
        if (lk == "content-type") type = v;
        // Framing and encoding headers no longer match the decoded or rewritten body. Content
        // policies, HSTS and Alt-Svc are not passed on either, and the content type is set through
        // set_content.
        if (lk == "content-length" || lk == "transfer-encoding" || lk == "connection" || lk == "keep-alive" ||
            lk == "content-encoding" || lk == "content-security-policy" ||
            lk == "content-security-policy-report-only" || lk == "strict-transport-security" ||
            lk == "alt-svc" || lk == "content-type")
          continue;
        res.headers.emplace(k, v);
      }
      // Only text/html bodies are rewritten; a missing type is sent as application/octet-stream.
      const bool html = LowerAscii(type).find("text/html") != std::string::npos;
      res.set_content(html ? RewriteHtml(answer->body, site) : answer->body,
                      type.empty() ? "application/octet-stream" : type.c_str());
    }
    // The callback is copied under the lock and called without it, so it can call Posts or Cookies
    // without locking the non-recursive mutex twice.
    if (changed) {
      std::function<void()> notify;
      {
        std::lock_guard g(im.lock);
        notify = im.onChange;
      }
      if (notify) notify();
    }
  };
  // The ".*" pattern routes every path of these methods to the same handler.
  im.server.Get(".*", handler);
  im.server.Post(".*", handler);
  im.server.Put(".*", handler);
  im.server.Patch(".*", handler);
  im.server.Delete(".*", handler);
  im.server.Options(".*", handler);

  // The server listens only on the loopback address, on a port the system picks; a result of zero
  // or less means the bind failed.
  port_ = im.server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    error = "the capture proxy cannot listen on 127.0.0.1";
    return false;
  }
  {
    std::lock_guard g(im.lock);
    im.running = true;
  }
  // The thread holds im by reference. Stop, which the destructor also calls, joins it before Impl
  // goes away.
  im.thread = std::thread([&im] { im.server.listen_after_bind(); });
  return true;
}

// Does nothing when the proxy is not running. The flag is cleared under the lock, and the server
// is stopped and joined outside it, so handlers waiting for the lock can finish.
void CCaptureProxy::Stop() {
  Impl& im = *impl_;
  {
    std::lock_guard g(im.lock);
    if (!im.running) return;
    im.running = false;
  }
  im.server.stop();
  if (im.thread.joinable()) im.thread.join();
}

}  // namespace rz
