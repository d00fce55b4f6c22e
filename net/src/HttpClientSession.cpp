/*
 * Runs single HTTP exchanges over one reusable libcurl handle kept in the session's Handles.
 * Request parses the address, makes sure a handle exists and runs BeforeSend. One of the three
 * Send methods then calls OpenRequest to reset the handle and set the URL, TLS, proxy and
 * callbacks, and Perform merges the pending header texts and runs the transfer, retrying while no
 * status arrives. The callbacks fill Handles during the transfer; ReceiveResponse then copies
 * status, headers and Set-Cookie lines into the session and inflates a gzip body. FailureReason
 * turns the recorded curl code, errno and status into a short message.
 */
#include <cerrno>
#include <chrono>
#include <cstring>
#include <strings.h>

#include "CurlSupport.h"
#include "net/Http.h"

namespace pcutil {

using namespace netdetail;

namespace {

// Cap on the kept header text of the final response; the Set-Cookie lines of the whole chain are
// capped at four times this, 40956 bytes.
constexpr size_t kMaxHeaderText = 10239;
// Most bytes one ReadChunk call moves out of the received body.
constexpr size_t kChunkRead = 131072;
constexpr long kMaxRedirects = 20;

// One request header as it will go on the wire.
struct HeaderLine {
  std::string Name;
  std::string Value;
};

// ASCII case-insensitive comparison of header names; other characters must match exactly.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Only spaces and tabs are trimmed; ApplyHeader drops the trailing CR before calling this.
std::string TrimBytes(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Adds header text (one or more "Name: value" lines) to the request's set by the mode.
// false when a line is malformed or refused by AddIfNew.
bool ApplyHeader(std::vector<HeaderLine>& set, const std::u16string& text, HeaderMode mode) {
  const std::string bytes = Utf16ToUtf8(text);
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (TrimBytes(line).empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    HeaderLine h{TrimBytes(line.substr(0, colon)), TrimBytes(line.substr(colon + 1))};
    if (h.Name.empty()) return false;
    // Replace and the coalescing modes act only on this first entry of the same name.
    auto found = set.end();
    for (auto it = set.begin(); it != set.end(); ++it)
      if (SameName(it->Name, h.Name)) {
        found = it;
        break;
      }
    switch (mode) {
      case HeaderMode::Add:
        set.push_back(h);
        break;
      case HeaderMode::AddIfNew:
        if (found != set.end()) return false;
        set.push_back(h);
        break;
      case HeaderMode::Replace:
        // An empty value under Replace removes every entry of that name from the set.
        if (h.Value.empty()) {
          std::erase_if(set, [&](const HeaderLine& x) { return SameName(x.Name, h.Name); });
        } else if (found != set.end()) {
          found->Value = h.Value;
        } else {
          set.push_back(h);
        }
        break;
      // Joins onto the first entry of the same name: "a=1" then "b=2" under CoalesceSemicolon
      // gives "a=1; b=2".
      case HeaderMode::CoalesceComma:
      case HeaderMode::CoalesceSemicolon:
        if (found != set.end())
          found->Value += (mode == HeaderMode::CoalesceComma ? ", " : "; ") + h.Value;
        else
          set.push_back(h);
        break;
    }
  }
  return true;
}

// Reads leading digits and stops at the first other character: "8080/x" gives 8080, while "" and
// "x" give 0. Past 65535 it gives -1.
int ParsePortText(const std::u16string& text) {
  long v = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') break;
    v = v * 10 + (c - u'0');
    if (v > 65535) return -1;
  }
  return static_cast<int>(v);
}

}  // namespace

// Fields are reset first, so on a false return they hold whatever was parsed up to that point.
// Without ":/" the scheme is http and the whole text is host plus path. Only http and https, in
// any case, return true.
bool ParseHttpAddress(const std::u16string& address, HttpAddress& out) {
  out = HttpAddress{};
  std::u16string rest;
  const size_t mark = address.find(u":/");
  if (mark == std::u16string::npos) {
    out.Scheme = u"http";
    rest = address;
  } else {
    out.Scheme = address.substr(0, mark);
    rest = mark + 3 <= address.size() ? address.substr(mark + 3) : std::u16string();
  }
  const size_t slash = rest.find(u'/');
  std::u16string host = slash == std::u16string::npos ? rest : rest.substr(0, slash);
  // The path keeps its leading slash and any query; with no slash it is empty, which OpenRequest
  // sends as "/".
  out.Path = slash == std::u16string::npos ? std::u16string() : rest.substr(slash);
  out.IsHttps = EqualsNoCase(out.Scheme, u"https");
  const int defaultPort = out.IsHttps ? 443 : 80;
  // For "a.b:" or "a.b:x" the port text yields 0, and the scheme's default port is used.
  const size_t colon = host.find(u':');
  if (colon != std::u16string::npos) {
    out.Port = ParsePortText(host.substr(colon + 1));
    host.resize(colon);
    out.Host = host;
    if (out.Port < 0) return false;
    if (out.Port == 0) out.Port = defaultPort;  // no usable number: the scheme's port
  } else {
    out.Port = defaultPort;
  }
  out.Host = host;
  return out.IsHttps || EqualsNoCase(out.Scheme, u"http");
}

// The curl handle stands for the session and connection handles (it keeps the connection
// alive between requests); the request is the option set put on it by OpenRequest.
struct CHttpClientSession::Handles {
  // Reused for every request of the session; Close frees it and the next Connect makes a new one.
  EasyPtr easy;
  // Must live until the transfer ends; CloseRequest detaches it from the handle before freeing it.
  SlistPtr headerList;
  // The handle only points at this through CURLOPT_POSTFIELDS, so the copy must outlive the
  // transfer.
  Bytes postBody;
  char errorText[CURL_ERROR_SIZE] = {};
  // What the last exchange received.
  Bytes headerText;
  Bytes setCookies;  // Set-Cookie lines of every response of the chain, redirects included
  CAutoBuffer received;
  long status = 0;
  CURLcode result = CURLE_OK;
  // Set when the body would pass kMaxBodyBytes; the body callback then ends the transfer.
  bool tooLarge = false;
  bool keepFailed = false;  // keep the body of an answer with a failing status

  // Run before every attempt in Perform, so that a retry never mixes data from two transfers.
  // keepFailed is set separately, right after this.
  void ResetExchange() {
    headerText.clear();
    setCookies.clear();
    received.Clear();
    status = 0;
    result = CURLE_OK;
    tooLarge = false;
    errorText[0] = 0;
  }

  // Always returns n, so no header line ever ends the transfer.
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* h = static_cast<Handles*>(self);
    const size_t n = size * count;
    // Each response of a redirect chain starts with its status line; keep only the last.
    if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) h->headerText.clear();
    // A Set-Cookie line that would pass the cap is dropped whole rather than cut.
    if (n > 11 && strncasecmp(data, "set-cookie:", 11) == 0 &&
        h->setCookies.size() + n <= kMaxHeaderText * 4)
      h->setCookies.append(data, n);
    // The header text is cut at kMaxHeaderText, possibly in the middle of a line.
    if (h->headerText.size() < kMaxHeaderText)
      h->headerText.append(data, std::min(n, kMaxHeaderText - h->headerText.size()));
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* h = static_cast<Handles*>(self);
    long code = 0;
    curl_easy_getinfo(h->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    // A failing status is not worth its body, unless the caller reads what the server said.
    if (code > 300 && !h->keepFailed) return 0;
    // The check comes before the append, so received never passes kMaxBodyBytes. Returning 0 makes
    // curl end the transfer with a write error.
    if (h->received.Size() + size * count > kMaxBodyBytes) {
      h->tooLarge = true;
      return 0;
    }
    h->received.Append(data, size * count);
    return size * count;
  }
};

// ResponseHeaders is shared and is updated in place on every successful request, so a holder of
// the pointer sees the latest headers.
CHttpClientSession::CHttpClientSession()
    : UserAgent(kDefaultUserAgent),
      ResponseHeaders(std::make_shared<CHttpResponseHeaders>()),
      handles_(std::make_unique<Handles>()) {
  body_.reserve(102400);
}

CHttpClientSession::~CHttpClientSession() { Close(); }

void CHttpClientSession::ClearFields() { Fields.clear(); }

void CHttpClientSession::AddField(const std::u16string& name, const std::u16string& value) {
  // Kind 1 is a name=value field and kind 2 (AddRaw) is raw bytes; neither is URL-encoded by the
  // body builders.
  Fields.push_back({Utf16ToUtf8(name), Utf16ToUtf8(value), 1});
}

void CHttpClientSession::AddField(const std::u16string& name, long long value) {
  Fields.push_back({Utf16ToUtf8(name), std::to_string(value), 1});
}

void CHttpClientSession::AddFile(const std::u16string& fieldName, const std::u16string& fileName,
                                 const std::u16string& contentType, const void* data,
                                 size_t length) {
  // Length becomes the copied size, so null data or a zero length gives an empty part.
  FilePart part{fieldName, fileName, contentType, Bytes(), length};
  if (data && length) part.Data.assign(static_cast<const char*>(data), length);
  part.Length = part.Data.size();
  Files.push_back(std::move(part));
}

void CHttpClientSession::AddRaw(const Bytes& bytes) {
  // The name of a raw part plays no part in any body; a tick count tells parts apart.
  const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
  Fields.push_back({std::to_string(tick), bytes, 2});
}

void CHttpClientSession::AddRaw(const std::u16string& text) { AddRaw(Utf16ToUtf8(text)); }

void CHttpClientSession::AddHeader(const std::u16string& text, HeaderMode mode) {
  std::u16string line = text;
  if (line.size() < 2 || line.compare(line.size() - 2, 2, u"\r\n") != 0) line += u"\r\n";
  Headers.push_back({line, mode});
}

void CHttpClientSession::ClearHeaders() { Headers.clear(); }

void CHttpClientSession::AddRefererHeader(const std::u16string& value) {
  // AddIfNew: a second Referer, or one already among the headers, makes Perform refuse the whole
  // request.
  if (!value.empty()) AddHeader(u"Referer: " + value, HeaderMode::AddIfNew);
}

void CHttpClientSession::AddCookieHeader(const std::u16string& value) {
  if (!value.empty()) AddHeader(u"Cookie: " + value, HeaderMode::AddIfNew);
}

void CHttpClientSession::SetContentType(const std::u16string& type) {
  // Only the form post uses this; the multipart post writes its own Content-Type.
  ContentTypeHeader = u"Content-Type: " + type + u"\r\n";
}

void CHttpClientSession::UseGlobalUserAgent() {
  const std::u16string ua = GlobalUserAgent();
  if (!ua.empty()) UserAgent = ua;
}

void CHttpClientSession::UseUserAgent(const std::u16string& userAgent) {
  if (userAgent.empty()) UseGlobalUserAgent();
  else UserAgent = userAgent;
}

std::u16string CHttpClientSession::BodyAsUtf8() const { return Utf8ToUtf16Lenient(body_); }

// The list is detached before it is freed, so the handle never points at freed memory.
void CHttpClientSession::CloseRequest() {
  if (handles_->easy) curl_easy_setopt(handles_->easy.get(), CURLOPT_HTTPHEADER, nullptr);
  handles_->headerList.reset();
}

void CHttpClientSession::Close() {
  CloseRequest();
  handles_->easy.reset();
}

// The handle is created only once; later calls reuse it.
int CHttpClientSession::Connect() {
  if (!handles_->easy) handles_->easy = NewEasy();
  if (!handles_->easy) {
    LastError = "cannot create a transfer handle";
    return 0;
  }
  return 1;
}

// Clears every result of the previous request first, so a failure never leaves an old body or
// status behind. Any exception becomes LastError and a 0 return. With close, the handle is freed
// whatever the outcome.
int CHttpClientSession::Request(const std::u16string& address, int method, bool close) {
  int ok = 0;
  try {
    body_.clear();
    headerText_.clear();
    setCookieText_.clear();
    LastError.clear();
    RequestSentUnanswered = false;
    lastTransferCode_ = 0;
    lastOsErrno_ = 0;
    StatusCode = 0;
    HttpAddress parsed;
    const bool known = ParseHttpAddress(address, parsed);
    IsHttps = parsed.IsHttps;
    if (!known) {
      LastError = "unsupported address scheme";
    } else {
      address_ = parsed;
      if (Connect() && BeforeSend()) {
        int sent = 0;
        // Any method value other than the two post kinds is sent as GET.
        if (method == kMethodFormPost)
          sent = SendFormPost(parsed.Path);
        else if (method == kMethodMultipartPost)
          sent = SendMultipartPost(parsed.Path);
        else
          sent = SendGet(parsed.Path);
        // Returns 1 only when a response arrived and ReceiveResponse accepted it; a status above
        // 300 gives 0.
        ok = sent && ReceiveResponse() ? 1 : 0;
      }
    }
  } catch (const std::exception& e) {
    LastError = e.what();
    ok = 0;
  } catch (...) {
    LastError = "unexpected failure";
    ok = 0;
  }
  if (close) Close();
  return ok;
}

// Must run before Perform sets the header list and post body, because the reset drops every option
// set earlier.
int CHttpClientSession::OpenRequest(bool post, const std::u16string& path,
                                    const std::u16string& acceptTypes) {
  if (!Connect()) return 0;
  CloseRequest();
  CURL* h = handles_->easy.get();
  // A reset keeps the live connection and drops the previous request's options.
  curl_easy_reset(h);
  std::string url = Utf16ToUtf8(address_.IsHttps ? u"https://" : u"http://");
  url += Utf16ToUtf8(address_.Host) + ":" + std::to_string(address_.Port);
  url += path.empty() ? std::string("/") : EscapeUrlPath(Utf16ToUtf8(path));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  ApplyCommonOptions(h);
  ShareConnections(h);  // after the reset, which drops the share
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, handles_->errorText);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_USERAGENT, Utf16ToUtf8(UserAgent).c_str());
  if (!Referer.empty()) curl_easy_setopt(h, CURLOPT_REFERER, Utf16ToUtf8(Referer).c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Bodies are inflated by the session itself, after the status check.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  ApplyTls(h, Tls, address_.Host);
  switch (Access) {
    case AccessType::Direct:
      curl_easy_setopt(h, CURLOPT_PROXY, "");  // also ignores proxy variables
      break;
    case AccessType::Preconfigured:
      break;  // the environment's proxy variables
    case AccessType::Proxy:
      curl_easy_setopt(h, CURLOPT_PROXY, Utf16ToUtf8(ProxyName).c_str());
      if (!ProxyUser.empty())
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, Utf16ToUtf8(ProxyUser).c_str());
      if (!ProxyPassword.empty())
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, Utf16ToUtf8(ProxyPassword).c_str());
      // Keeps the proxy's CONNECT reply out of the header callback, so the header text holds only
      // the target's response.
      curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      break;
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Handles::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, handles_.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Handles::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, handles_.get());
  if (post)
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  else
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  (void)acceptTypes;  // "*/*" always; the Accept header carries it
  return 1;
}

int CHttpClientSession::Perform(const std::vector<PendingHeader>& headers, const Bytes* postBody,
                                int attempts) {
  // Texts apply in order, so a later Replace overrides earlier ones. Any refused text ends the
  // request before anything is sent.
  std::vector<HeaderLine> set;
  for (const auto& hd : headers)
    if (!ApplyHeader(set, hd.Text, hd.Mode)) {
      LastError = "request header refused: " + Utf16ToUtf8(TrimSpace(hd.Text));
      return 0;
    }
  // libcurl writes Host (with the port when it is not the scheme's own) and Content-Length
  // itself, with the same values; passing ours would also send them unchanged to the target
  // of a redirect. An empty Expect keeps it from waiting for "100 Continue".
  SlistPtr list;
  bool hasExpect = false;
  for (const auto& line : set) {
    if (SameName(line.Name, "Host") || SameName(line.Name, "Content-Length")) continue;
    if (SameName(line.Name, "Expect")) hasExpect = true;
    // "Name;" makes curl send the header with an empty value, since "Name:" alone would remove it.
    const std::string text = line.Value.empty() ? line.Name + ";" : line.Name + ": " + line.Value;
    if (!SlistAppend(list, text)) return 0;
  }
  if (!hasExpect && !SlistAppend(list, "Expect:")) return 0;
  handles_->headerList = std::move(list);
  CURL* h = handles_->easy.get();
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, handles_->headerList.get());
  if (postBody) {
    handles_->postBody = *postBody;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(handles_->postBody.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, handles_->postBody.data());
  }
  // Tries again only while no status comes back. A certificate error, or a post whose bytes
  // already went out, stops at once. After the last attempt, LastError describes the final
  // failure.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    handles_->ResetExchange();
    handles_->keepFailed = KeepFailedAnswers;
    handles_->result = curl_easy_perform(h);
    // status stays 0 when no response line arrived. Any status counts as sent here, including 4xx
    // and 5xx; ReceiveResponse judges it.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &handles_->status);
    long sentBytes = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sentBytes);
    // A response arrived: the send is done, whatever happens to the body.
    if (handles_->status > 0) return 1;
    LastError = CurlErrorText(handles_->result, handles_->errorText);
    lastTransferCode_ = handles_->result;
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    lastOsErrno_ = static_cast<int>(osErrno);
    if (IsCertificateError(handles_->result)) break;
    // A post that went out may have been taken: sending it again could do it twice.
    if (sentBytes > 0 && postBody) {
      RequestSentUnanswered = true;
      break;
    }
  }
  return 0;
}

int CHttpClientSession::SendGet(const std::u16string& path) {
  if (!OpenRequest(false, path, u"*/*")) return 0;
  // Accept goes first so that a header in Headers can replace it.
  std::vector<PendingHeader> headers{{AcceptHeader, HeaderMode::Replace}};
  for (const auto& hd : Headers) headers.push_back({hd.Text, hd.Mode});
  headers.push_back({Format(u"Host: %s\r\n", HostHeaderValue()), HeaderMode::Replace});
  return Perform(headers, nullptr, 3);
}

int CHttpClientSession::SendFormPost(const std::u16string& path) {
  if (!OpenRequest(true, path, u"*/*")) return 0;
  Bytes body;
  BuildFormBody(body);
  std::vector<PendingHeader> headers{{AcceptHeader, HeaderMode::Replace}};
  for (const auto& hd : Headers) headers.push_back({hd.Text, hd.Mode});
  headers.push_back({Format(u"Host: %s\r\n", HostHeaderValue()), HeaderMode::Replace});
  // A Content-Length already in Headers refuses the request as a duplicate. Perform then drops
  // this one, and curl sends its own.
  headers.push_back(
      {Format(u"Content-Length: %u\r\n", static_cast<unsigned long>(body.size())),
       HeaderMode::AddIfNew});
  // Replace after the caller's headers, so ContentTypeHeader wins; an empty one holds no line and
  // changes nothing.
  headers.push_back({ContentTypeHeader, HeaderMode::Replace});
  return Perform(headers, &body, 3);
}

int CHttpClientSession::SendMultipartPost(const std::u16string& path) {
  const std::u16string contentType =
      Format(u"Content-Type: multipart/form-data; boundary=%s\r\n", Boundary);
  Bytes body;
  // The body is built before OpenRequest. Content-Type and Content-Length go before Headers under
  // AddIfNew, so the same header in Headers refuses the request.
  BuildMultipartBody(body, Boundary);
  if (!OpenRequest(true, path, u"*/*")) return 0;
  std::vector<PendingHeader> headers{
      {AcceptHeader, HeaderMode::Replace},
      {contentType, HeaderMode::AddIfNew},
      {Format(u"Content-Length: %u\r\n", static_cast<unsigned long>(body.size())),
       HeaderMode::AddIfNew}};
  for (const auto& hd : Headers) headers.push_back({hd.Text, hd.Mode});
  headers.push_back({Format(u"Host: %s\r\n", HostHeaderValue()), HeaderMode::Replace});
  // A single attempt, so a multipart post is never sent twice.
  return Perform(headers, &body, 1);
}

// Host a.b with port 8080 gives "a.b:8080"; port 80 over http gives plain "a.b".
std::u16string CHttpClientSession::HostHeaderValue() const {
  // The port belongs in Host when it is not the scheme's own, or redirects the site builds
  // from it point at the wrong port.
  const int defaultPort = address_.IsHttps ? 443 : 80;
  if (address_.Port == defaultPort) return address_.Host;
  return address_.Host + u":" + Utf8ToUtf16(std::to_string(address_.Port));
}

void CHttpClientSession::BuildFormBody(Bytes& out) const {
  // Fields are joined with '&'. Raw parts are appended bare, so [a=1, raw "x"] gives "a=1&x".
  for (size_t i = 0; i < Fields.size(); ++i) {
    const Field& f = Fields[i];
    if (f.Kind == 1) {
      out += f.Name + "=" + f.Value;
      if (i + 1 < Fields.size()) out += "&";
    } else if (f.Kind == 2) {
      out += f.Value;
    }
  }
}

void CHttpClientSession::BuildMultipartBody(Bytes& out, const std::u16string& boundary) const {
  const Bytes b = Utf16ToUtf8(boundary);
  // Raw parts are left out of multipart bodies.
  for (const Field& f : Fields) {
    if (f.Kind != 1) continue;
    out += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + f.Name + "\"\r\n\r\n" +
           f.Value + "\r\n";
  }
  for (const FilePart& p : Files) {
    out += Utf16ToUtf8(Format(
        u"--%s\r\nContent-Disposition: form-data; name=%s;filename=\"%s\"\r\nContent-Type: "
        u"%s\r\n\r\n",
        boundary, p.FieldName, p.FileName, p.ContentType));
    // Copies at most Length bytes and never reads past the stored data.
    out.append(p.Data.data(), std::min(p.Length, p.Data.size()));
    out += "\r\n";
  }
  out += "--" + b + "\r\n";
}

// If ReceiveResponse has not filled headerText_ yet, the first call copies it.
size_t CHttpClientSession::ReadChunk(CAutoBuffer& out) {
  if (headerText_.empty()) headerText_ = handles_->headerText;
  return handles_->received.TakeFront(kChunkRead, out);
}

int CHttpClientSession::ReceiveResponse() {
  Handles& h = *handles_;
  StatusCode = static_cast<int32_t>(h.status);
  setCookieText_ = h.setCookies;
  // A status above 300 fails. The body is kept only with KeepFailedAnswers and only when the size
  // cap did not cut it; the shared ResponseHeaders is left untouched.
  if (StatusCode > 300) {
    LastError = "HTTP status " + std::to_string(StatusCode);
    if (KeepFailedAnswers && !h.tooLarge) {
      const Bytes raw = h.received.Release();
      h.received.Clear();
      headerText_ = h.headerText;
      CHttpResponseHeaders p;
      p.Set(headerText_, "");
      body_ = p.Value("Content-Encoding") == "gzip" ? GunzipBody(raw) : raw;
    }
    return 0;
  }
  headerText_ = h.headerText;
  const CHttpResponseHeaders parsed = [&] {
    CHttpResponseHeaders p;
    p.Set(headerText_, "");
    return p;
  }();
  ResponseHeaders->Set(headerText_, parsed.Value("Content-Encoding"));
  // Checked after the headers are stored, so an answer that is too large still exposes its
  // headers.
  if (h.tooLarge) {
    LastError = "the answer is larger than " + std::to_string(kMaxBodyBytes >> 20) + " MB";
    return 0;
  }
  if (h.result != CURLE_OK) {
    LastError = CurlErrorText(h.result, h.errorText);
    RequestSentUnanswered = true;  // the answer began and was cut off
    lastTransferCode_ = h.result;
    return 0;
  }
  // The whole response is taken over at once (reading it off in pieces moved the rest of
  // the page down after every piece).
  Bytes raw = h.received.Release();
  h.received.Clear();
  // GunzipBody passes bytes without the gzip signature through unchanged, whatever the header
  // claims.
  if (ResponseHeaders->ContentEncoding() == "gzip") {
    body_ = GunzipBody(raw);
    // GunzipBody stops at kMaxBodyBytes, so reaching the limit counts as overflow; a body that
    // inflates to exactly the limit is refused too.
    if (body_.size() >= kMaxBodyBytes) {
      body_.clear();
      LastError = "the answer inflates to more than " + std::to_string(kMaxBodyBytes >> 20) + " MB";
      return 0;
    }
  } else {
    body_ = std::move(raw);
  }
  return 1;
}

// Checks in order: HTTP status, then transfer code, then a refused connection, then the raw error
// text. An empty result means no failure was recorded.
std::u16string CHttpClientSession::FailureReason() const {
  if (LastError.empty() && StatusCode <= 300) return {};
  if (StatusCode > 300) return Format(u"HTTP状态%d", StatusCode);
  // Known from ECONNREFUSED, or from the word "refused" in curl's text.
  const bool refused =
      lastOsErrno_ == ECONNREFUSED || LastError.find("refused") != std::string::npos;
  switch (lastTransferCode_) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return u"域名解析失败(DNS)";
    case CURLE_COULDNT_CONNECT:
      return refused ? u"连接被拒绝(connection refused)" : u"无法连接到服务器(" + Utf8ToUtf16(LastError) + u")";
    case CURLE_OPERATION_TIMEDOUT:
      return u"连接超时(timeout)";
    default:
      break;
  }
  if (refused) return u"连接被拒绝(connection refused)";
  return Utf8ToUtf16(LastError);
}

int FetchPage(const std::u16string& address, std::u16string& text, const std::u16string& charset) {
  return FetchPage(address, text, charset, nullptr);
}

// Returns the final status on success and 0 on failure, filling reason when asked. The charset
// value u"自动识别" makes the session detect the charset from the headers and body.
int FetchPage(const std::u16string& address, std::u16string& text, const std::u16string& charset,
              std::u16string* reason, const std::u16string& userAgent) {
  CHttpClientSession session;
  session.UseUserAgent(userAgent);
  if (!session.Request(address, kMethodGet, true)) {
    if (reason) *reason = session.FailureReason();
    return 0;
  }
  std::u16string cs = charset;
  if (cs == u"自动识别") cs = session.DetectCharset();
  text = session.DecodeBody(cs);
  return session.StatusCode;
}

}  // namespace pcutil
