#include "CurlSupport.h"

#include <cstdlib>
#include <mutex>

#include "net/Http.h"

namespace pcutil::netdetail {

void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// Idle and busy connections kept in a thread's cache: more than one worker ever needs.
constexpr long kSharedConnections = 64;

// One share per thread: a thread's later transfers reuse its kept-alive connections, DNS
// answers and TLS sessions. libcurl does not support one connection cache for threads that
// transfer at the same time: their transfers then miss socket events and stall for a second
// or more. A share no handle uses any more is released when its thread ends.
struct ThreadShare {
  CURLSH* share = nullptr;
  ~ThreadShare() {
    if (share) curl_share_cleanup(share);
  }
};

CURLSH* ConnectionShare() {
  thread_local ThreadShare own;
  if (!own.share) {
    EnsureCurlGlobal();
    own.share = curl_share_init();
    if (!own.share) return nullptr;
    curl_share_setopt(own.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(own.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(own.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  return own.share;
}

}  // namespace

void ShareConnections(CURL* h) {
  CURLSH* share = ConnectionShare();
  if (!share) return;
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  // The cache counts the connections in use as well: at curl's default of 5, a worker that
  // talks to several hosts would close an idle connection each time a page is done.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kSharedConnections);
}

EasyPtr NewEasy() {
  EnsureCurlGlobal();
  return EasyPtr(curl_easy_init());
}

bool SlistAppend(SlistPtr& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  list.release();
  list.reset(grown);
  return true;
}

void ApplyCommonOptions(CURL* h) {
  const NetTimeouts t = GetNetTimeouts();
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, t.ConnectSeconds);
  // Less than one byte per second for StallSeconds ends the transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, t.StallSeconds);
}

void ApplyTls(CURL* h, const TlsPolicy& tls, const std::u16string& host) {
  const long check = tls.Checks(host) ? 1L : 0L;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, check);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, check ? 2L : 0L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, check);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, check ? 2L : 0L);
  if (!check) return;
  if (const char* ca = std::getenv("RIZEDE_CA_FILE"); ca && *ca) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
}

bool IsCertificateError(CURLcode code) {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
         code == CURLE_SSL_ISSUER_ERROR || code == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

std::string CurlErrorText(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) text += std::string(": ") + detail;
  return text;
}

std::string EscapeUrlPath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    const bool raw = c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\' &&
                     c != '^' && c != '`' && c != '{' && c != '|' && c != '}';
    if (raw) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::u16string TrimSpace(const std::u16string& text) {
  auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

bool EqualsNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace pcutil::netdetail

namespace pcutil {

bool TlsPolicy::Checks(const std::u16string& host) const {
  if (!Verify) return false;
  std::vector<std::u16string> names;
  Split(InsecureHosts, u"|", names);
  for (const auto& name : names) {
    const std::u16string trimmed = netdetail::TrimSpace(name);
    if (!trimmed.empty() && netdetail::EqualsNoCase(trimmed, host)) return false;
  }
  return true;
}

}  // namespace pcutil
