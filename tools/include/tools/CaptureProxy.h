// The capture proxy of the HTTP request tool. A page of ours cannot watch another site in the
// browser (cross-origin rules, frame refusals, HttpOnly cookies), so the user browses the site
// through this proxy instead: it listens on 127.0.0.1 under a host name of its own
// (c<random>.localhost, another origin than the UI's), lets in only a browser that came
// through its start address (a token of its own, kept in an HttpOnly cookie), forwards each
// request to the site, rewrites the links, forms and redirects of the answers to stay inside,
// keeps the site's cookies in a jar of its own and records every POST and every Set-Cookie
// (HttpOnly ones included).
//
// Addresses inside: /<scheme>/<host[:port]>/<path>, e.g. /http/127.0.0.1:8080/login.php.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rz {

struct CapturedPost {
  std::u16string Url;          // the site's address the form went to
  std::u16string ContentType;
  std::u16string Body;         // as sent (text)
  std::u16string Cookie;       // the cookies the proxy sent with it
};

struct CapturedCookie {
  std::u16string Url;   // the address whose answer set it
  std::u16string Line;  // the Set-Cookie value as the site wrote it
};

// The address inside the proxy for a site's address, and back (empty when not one).
std::string ProxyPathOf(const std::string& address);
std::string SiteAddressOf(const std::string& proxyPath);
// Rewrites the addresses of an HTML page (href, src, action, formaction; absolute and
// root-relative ones; relative ones stay) so that they lead through the proxy. `site` is the
// page's own address.
std::string RewriteHtml(const std::string& html, const std::string& site);

class CCaptureProxy {
 public:
  CCaptureProxy();
  ~CCaptureProxy();  // stops
  CCaptureProxy(const CCaptureProxy&) = delete;
  CCaptureProxy& operator=(const CCaptureProxy&) = delete;

  // Listens on 127.0.0.1 at a free port; false with the reason.
  bool Start(std::string& error);
  void Stop();
  bool Running() const;
  int Port() const { return port_; }
  const std::string& HostName() const { return hostName_; }

  // The address to open in the browser: it sets the token cookie and leads to the site.
  std::string StartAddress(const std::string& site) const;

  std::vector<CapturedPost> Posts() const;
  std::vector<CapturedCookie> Cookies() const;
  // The cookie jar's line for the site of an address ("a=1; b=2"), HttpOnly ones included.
  std::u16string CookieLine(const std::u16string& address) const;
  // Forgets what was recorded (not the jar).
  void ClearRecords();

  // Called (on a server thread, no lock held) after each recorded post or cookie.
  void SetOnChange(std::function<void()> onChange);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string token_;
  std::string hostName_;
};

}  // namespace rz
