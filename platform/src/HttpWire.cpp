/*
 * Parses an HTTP/1.0 or 1.1 request head into HttpRequest, with header lookups, and builds and
 * reads the WebSocket pieces an upgraded connection needs. ParseRequestHead lowercases header
 * names as it stores them, and the lookup methods compare against those lowercase names.
 * WebSocketAccept answers a key that IsWebSocketKey accepts. WebSocketFrame and WebSocketClose
 * build outgoing frames, and ParseFrameHead reads incoming frame heads.
 */
#include "platform/HttpWire.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace rz {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string::npos;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

// Repeated headers are joined in order, with "; " for cookie and ", " for all others. A missing
// header gives an empty string, so count or HasHeader is needed to tell it from an empty value.
std::string HttpRequest::Header(const std::string& lowerName, int* count) const {
  std::string value;
  int n = 0;
  for (const auto& [name, v] : headers) {
    if (name != lowerName) continue;
    if (n++ > 0) value += lowerName == "cookie" ? "; " : ", ";
    value += v;
  }
  if (count) *count = n;
  return value;
}

bool HttpRequest::HasHeader(const std::string& lowerName) const {
  for (const auto& h : headers)
    if (h.first == lowerName) return true;
  return false;
}

// token must be lowercase, since the value is lowered before comparing: "Keep-Alive, Upgrade"
// splits into "keep-alive" and "upgrade", so "upgrade" matches.
bool HttpRequest::HeaderHasToken(const std::string& lowerName, const std::string& token) const {
  const std::string value = Lower(Header(lowerName));
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t end = value.find(',', pos);
    if (end == std::string::npos) end = value.size();
    if (Trim(value.substr(pos, end - pos)) == token) return true;
    pos = end + 1;
  }
  return false;
}

bool PercentDecode(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // A '%' needs two hex digits after it: "%41" gives 'A', while "%4" or "%zz" fail. '+' is kept
    // as it is, and "%2F" becomes '/' like any other byte.
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
      return false;
    out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return true;
}

// Returns an empty string on success and a short reason otherwise; head must run up to and include
// the empty line that ends it.
std::string ParseRequestHead(const std::string& head, HttpRequest& out) {
  out = HttpRequest();
  size_t lineEnd = head.find("\r\n");
  if (lineEnd == std::string::npos) return "no request line";
  const std::string line = head.substr(0, lineEnd);
  const size_t s1 = line.find(' ');
  const size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
  // Exactly two single spaces are allowed, so the line splits into method, target and version.
  if (s2 == std::string::npos || line.find(' ', s2 + 1) != std::string::npos)
    return "malformed request line";
  out.method = line.substr(0, s1);
  out.target = line.substr(s1 + 1, s2 - s1 - 1);
  const std::string version = line.substr(s2 + 1);
  if (out.method.empty() || !std::all_of(out.method.begin(), out.method.end(),
                                         [](unsigned char c) { return IsTokenChar(c); }))
    return "malformed method";
  if (version == "HTTP/1.1") out.minorVersion = 1;
  else if (version == "HTTP/1.0") out.minorVersion = 0;
  else return "unsupported version";
  // Only paths of this server: no absolute addresses, no "*".
  if (out.target.empty() || out.target[0] != '/') return "request target is not a path";
  for (unsigned char c : out.target)
    if (c <= 0x20 || c >= 0x7f) return "request target with a space, control or non-ASCII byte";
  const size_t q = out.target.find('?');
  const std::string rawPath = out.target.substr(0, q);
  // Only the path is percent-decoded and the query stays raw: "GET /a%20b?x=1 HTTP/1.1" gives path
  // "/a b" and query "x=1".
  if (q != std::string::npos) out.query = out.target.substr(q + 1);
  if (!PercentDecode(rawPath, out.path)) return "broken percent escape in path";

  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) return "header line without CR LF";
    if (end == pos) return {};  // the empty line ends the head
    const std::string h = head.substr(pos, end - pos);
    pos = end + 2;
    // Folded continuation lines are refused rather than joined.
    if (h[0] == ' ' || h[0] == '\t') return "folded header line";
    const size_t colon = h.find(':');
    if (colon == std::string::npos || colon == 0) return "header line without a name";
    const std::string name = h.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return IsTokenChar(c); }))
      return "malformed header name";
    const std::string value = Trim(h.substr(colon + 1));
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return "control character in a header";
    out.headers.emplace_back(Lower(name), value);
    // A 101st header line fails the whole head.
    if (out.headers.size() > 100) return "too many header lines";
  }
  return "no empty line after the headers";
}

bool IsWebSocketKey(const std::string& key) {
  // A key is the Base64 of 16 bytes: 22 alphabet characters followed by "==".
  if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
  for (size_t i = 0; i < 22; ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

std::string WebSocketAccept(const std::string& key) {
  // The key is joined to the fixed string the WebSocket protocol defines, hashed with SHA-1 and
  // Base64-encoded, so the 20-byte digest becomes 28 characters. A failed digest gives an empty
  // string.
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
  unsigned char encoded[64];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
}

std::string WebSocketFrame(int opcode, const std::string& payload) {
  std::string f;
  f.reserve(payload.size() + 10);
  // FIN is always set and no mask is added, so each message goes as one unmasked frame.
  f += static_cast<char>(0x80 | (opcode & 0x0f));
  const uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  f += payload;
  return f;
}

std::string WebSocketClose(int code) {
  std::string payload;
  payload += static_cast<char>((code >> 8) & 0xff);
  // The close code goes first, big-endian: 1000 gives 0x03 0xE8.
  payload += static_cast<char>(code & 0xff);
  return WebSocketFrame(8, payload);
}

// Returns 0 while data does not yet hold the whole head and 1 once it does. The payload need not
// be present, and rsv, opcode and length are left for the caller to judge. Bytes 0x81 0x85 and a
// 4-byte mask give fin, opcode 1, masked, length 5 and headSize 6.
int ParseFrameHead(const std::string& data, FrameHead& out) {
  if (data.size() < 2) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  out.fin = (b(0) & 0x80) != 0;
  out.rsv = (b(0) >> 4) & 0x07;
  out.opcode = b(0) & 0x0f;
  out.masked = (b(1) & 0x80) != 0;
  uint64_t n = b(1) & 0x7f;
  size_t pos = 2;
  if (n == 126) {
    if (data.size() < 4) return 0;
    n = (uint64_t{b(2)} << 8) | b(3);
    pos = 4;
  } else if (n == 127) {
    if (data.size() < 10) return 0;
    n = 0;
    for (size_t i = 0; i < 8; ++i) n = (n << 8) | b(2 + i);
    pos = 10;
  }
  if (out.masked) {
    if (data.size() < pos + 4) return 0;
    for (int i = 0; i < 4; ++i) out.mask[i] = b(pos + i);
    pos += 4;
  }
  out.length = n;
  out.headSize = pos;
  return 1;
}

}  // namespace rz
