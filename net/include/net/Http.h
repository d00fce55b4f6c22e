// The program's HTTP client: GET, url-encoded POST and multipart POST over libcurl, with the
// raw response kept as bytes, gzip inflate, charset detection and decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Text.h"

namespace pcutil {

// The built-in user agent, used whenever the `UserAgent` setting is empty.
extern const char16_t* const kDefaultUserAgent;

// The `UserAgent` setting as the settings loader last handed it over (empty = not set).
// Kept here so that net does not depend on the settings store.
void SetGlobalUserAgent(const std::u16string& userAgent);
std::u16string GlobalUserAgent();

// Connect and stall limits of every request and transfer, in seconds. A request that cannot
// connect within the first, or moves less than one byte a second for the second (libcurl
// averages the rate over a few seconds), fails instead of hanging.
struct NetTimeouts {
  long ConnectSeconds = 30;
  long StallSeconds = 30;
};
NetTimeouts GetNetTimeouts();
void SetNetTimeouts(const NetTimeouts& timeouts);  // tests lower them

// How a request treats the server's TLS certificate. Collection ignores certificate errors
// (many of the sites it reads have broken ones); publishing and updates, which carry logins
// and code, verify the chain against the system's CA store and the host name, except for the
// hosts the user listed in the `InsecureHosts` setting (an intranet site with a self-signed
// certificate). The environment variable RIZEDE_CA_FILE names a PEM file of CA certificates
// to trust instead of the system's (tests, private CAs).
struct TlsPolicy {
  bool Verify = false;
  std::u16string InsecureHosts;  // host names separated by "|"
  // Whether a connection to this host (a name or address, without port) is checked.
  bool Checks(const std::u16string& host) const;
};
inline TlsPolicy VerifiedTls(const std::u16string& insecureHosts) { return {true, insecureHosts}; }

// Growable byte buffer the session reads into.
class CAutoBuffer {
 public:
  CAutoBuffer() = default;
  explicit CAutoBuffer(size_t reserve) { data_.reserve(reserve); }
  void Append(const void* data, size_t length);
  void Append(const Bytes& bytes) { data_ += bytes; }
  // Removes up to `length` bytes from the front into `out` (appended); returns how many.
  size_t TakeFront(size_t length, CAutoBuffer& out);
  void Clear() { data_.clear(); }
  void Reserve(size_t n) { data_.reserve(n); }
  const char* Data() const { return data_.data(); }
  size_t Size() const { return data_.size(); }
  bool Empty() const { return data_.empty(); }
  const Bytes& Str() const { return data_; }
  Bytes Release() { return std::move(data_); }

 private:
  Bytes data_;
};

// The parsed part of the last response's headers.
class CHttpResponseHeaders {
 public:
  void Set(const Bytes& rawText, const std::string& contentEncoding);
  const Bytes& RawText() const { return raw_; }
  // Lower-cased value of Content-Encoding ("" when absent).
  const std::string& ContentEncoding() const { return encoding_; }
  // First value of a header by name, ignoring case ("" when absent).
  std::string Value(const std::string& name) const;

 private:
  Bytes raw_;
  std::string encoding_;
};

// How a request header joins the headers already on the request.
enum class HeaderMode {
  Add,                // always added (a second line of the same name is sent too)
  AddIfNew,           // refused when the request already has that header: the send fails
  Replace,            // replaces the header of that name, or adds it; an empty value removes it
  CoalesceComma,      // appended to an existing value with ", "
  CoalesceSemicolon,  // appended to an existing value with "; "
};

enum class AccessType { Direct, Preconfigured, Proxy };

// Request method codes of `Request`.
enum : int { kMethodGet = 1, kMethodFormPost = 2, kMethodMultipartPost = 3 };

// An http(s) address split the way `Request` does it.
struct HttpAddress {
  std::u16string Scheme;
  std::u16string Host;
  int Port = 80;
  std::u16string Path;  // from the first "/" of the rest on; may be empty
  bool IsHttps = false;
};
// false for any scheme other than http and https.
bool ParseHttpAddress(const std::u16string& address, HttpAddress& out);

// The page charset: from the header text, else from a <meta> of the page, else "gb2312".
std::u16string DetectPageCharset(const Bytes& headerText, const Bytes& body);
// The page bytes as text in that charset ("utf-8", "iso-8859-1" as the design reads it, any
// other name: the local code page); NUL bytes become spaces.
std::u16string DecodePage(const Bytes& body, const std::u16string& charset);

// The most a page or answer may hold, as received and as inflated from gzip: a hostile site
// must not fill the memory (a small gzip stream can inflate a thousandfold).
inline constexpr size_t kMaxBodyBytes = size_t{128} << 20;

// Inflates a gzip body; bytes without the gzip signature come back unchanged. Inflating
// stops after kMaxBodyBytes.
Bytes GunzipBody(const Bytes& bytes);

// One object per request sequence, used by one thread.
class CHttpClientSession {
 public:
  struct Field {
    Bytes Name;
    Bytes Value;
    int Kind = 1;  // 1 name/value pair, 2 raw text
  };
  struct FilePart {
    std::u16string FieldName;
    std::u16string FileName;
    std::u16string ContentType;
    Bytes Data;
    size_t Length = 0;
  };
  struct Header {
    std::u16string Text;  // ends with "\r\n"
    HeaderMode Mode = HeaderMode::Add;
  };

  CHttpClientSession();
  virtual ~CHttpClientSession();
  CHttpClientSession(const CHttpClientSession&) = delete;
  CHttpClientSession& operator=(const CHttpClientSession&) = delete;

  virtual void ClearFields();
  virtual void AddField(const std::u16string& name, const std::u16string& value);
  virtual void AddField(const std::u16string& name, long long value);
  virtual void AddFile(const std::u16string& fieldName, const std::u16string& fileName,
                       const std::u16string& contentType, const void* data, size_t length);
  virtual void AddRaw(const Bytes& bytes);
  virtual void AddRaw(const std::u16string& text);
  virtual void AddHeader(const std::u16string& text, HeaderMode mode);
  virtual void ClearHeaders();
  // method: kMethodGet, kMethodFormPost, kMethodMultipartPost (anything else is GET).
  // Returns 1 when the request was sent and answered with a status of 300 or less, else 0.
  virtual int Request(const std::u16string& address, int method, bool close);
  virtual const Bytes& Body() const { return body_; }
  virtual const Bytes& HeaderText() const { return headerText_; }
  // The Set-Cookie header lines of every response of the last request's redirect chain, in
  // order (the session keeps no cookies itself; callers that need them carry them on).
  const Bytes& SetCookieText() const { return setCookieText_; }
  virtual std::u16string BodyAsUtf8() const;

  // The request primitives `Request` is built from; path is the part after the host.
  virtual int OpenRequest(bool post, const std::u16string& path, const std::u16string& acceptTypes);
  virtual int SendFormPost(const std::u16string& path);
  virtual int SendMultipartPost(const std::u16string& path);
  virtual int SendGet(const std::u16string& path);
  // Called just before a request goes out; a subclass may veto it by returning 0.
  virtual int BeforeSend() { return 1; }
  virtual void BuildFormBody(Bytes& out) const;
  virtual void BuildMultipartBody(Bytes& out, const std::u16string& boundary) const;
  virtual int ReceiveResponse();
  // Moves up to 131,072 received bytes into out; 0 when nothing is left.
  virtual size_t ReadChunk(CAutoBuffer& out);

  void AddRefererHeader(const std::u16string& value);
  void AddCookieHeader(const std::u16string& value);
  // The page charset: from the header text, else from a <meta> of the page, else "gb2312".
  std::u16string DetectCharset() const;
  std::u16string DecodeBody(const std::u16string& charset) const;
  // Takes the `UserAgent` setting when it is set.
  void UseGlobalUserAgent();
  // Takes `userAgent` (a run's own copy of the setting); empty: the `UserAgent` setting.
  void UseUserAgent(const std::u16string& userAgent);
  void Close();

  // The state the design names; callers set the request-side ones before `Request`.
  std::u16string UserAgent;
  std::u16string Referer;
  std::u16string Boundary = u"-----xz4BBcV-5C1C9B2B-95AC-4752-AF91-10B280A68D3B---";
  std::u16string ContentTypeHeader = u"Content-Type: application/x-www-form-urlencoded\r\n";
  int32_t StatusCode = 0;
  std::vector<Field> Fields;
  std::vector<FilePart> Files;
  bool IsHttps = false;
  AccessType Access = AccessType::Direct;
  std::u16string ProxyName;  // "host:port" of the proxy
  std::u16string ProxyUser;
  std::u16string ProxyPassword;
  std::shared_ptr<CHttpResponseHeaders> ResponseHeaders;
  std::u16string AcceptHeader = u"Accept: */*\r\n";
  std::vector<Header> Headers;
  // Certificate checks of the requests (none by default: the collector's pages).
  TlsPolicy Tls;
  // Keep the body of an answer whose status fails the request (a login refused with 403 says
  // why in its page); the request still fails.
  bool KeepFailedAnswers = false;
  // Set when the last failure was a network or protocol error, for diagnostics.
  std::string LastError;
  // The last request went out (at least in part) and no whole answer came back: the server
  // may have acted on it. A post is never sent again by the session in that case.
  bool RequestSentUnanswered = false;
  // Why the last request failed, in the user's words: refused connection, name lookup,
  // timeout, HTTP status, or the transfer's own text. Empty after a success.
  std::u16string FailureReason() const;

  // Sets the content type written by SendFormPost ("Content-Type: %s\r\n").
  void SetContentType(const std::u16string& type);

 private:
  struct Handles;
  struct PendingHeader {
    std::u16string Text;
    HeaderMode Mode;
  };
  int Connect();
  int Perform(const std::vector<PendingHeader>& headers, const Bytes* postBody, int attempts);
  void CloseRequest();
  std::u16string HostHeaderValue() const;

  std::unique_ptr<Handles> handles_;
  int lastTransferCode_ = 0;  // the transfer library's code of the last failure
  int lastOsErrno_ = 0;       // and the system's error behind it
  Bytes body_;
  Bytes headerText_;
  Bytes setCookieText_;
  // The address being requested, as split by `Request`.
  HttpAddress address_;
};

// Downloads a page like the collector does: the `UserAgent` setting, GET, handles closed after.
// On success a charset of "自动识别" is detected, the text is the decoded body and the result is
// the status (200); a failed request gives 0 and leaves the text unchanged.
int FetchPage(const std::u16string& address, std::u16string& text, const std::u16string& charset);
// The same; on failure `reason` (when given) says why. A run passes the user agent of its own
// settings copy (UseUserAgent).
int FetchPage(const std::u16string& address, std::u16string& text, const std::u16string& charset,
              std::u16string* reason, const std::u16string& userAgent = {});

}  // namespace pcutil
