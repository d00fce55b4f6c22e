// The bytes on the wire of the local UI server: HTTP/1.1 request heads and WebSocket frames.
// Pure functions without sockets, so that every malformed input can be tried in a test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rz {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // percent-decoded, without the query
  std::string query;   // raw, without '?'
  int minorVersion = 1;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  // The value of a header; with `count` the number of times it was sent. Cookie headers sent
  // more than once are joined with "; ".
  std::string Header(const std::string& lowerName, int* count = nullptr) const;
  bool HasHeader(const std::string& lowerName) const;
  // Whether a comma-separated header holds the token (case-insensitive), e.g. Connection.
  bool HeaderHasToken(const std::string& lowerName, const std::string& token) const;
};

// Parses a request head (everything up to and including the empty line). Returns the reason
// it is malformed, or an empty text.
std::string ParseRequestHead(const std::string& head, HttpRequest& out);

// Decodes %XX escapes; false for a broken escape.
bool PercentDecode(const std::string& in, std::string& out);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string WebSocketAccept(const std::string& key);
// Whether a Sec-WebSocket-Key is 16 bytes in base64.
bool IsWebSocketKey(const std::string& key);

// A server frame (never masked).
std::string WebSocketFrame(int opcode, const std::string& payload);
// A close frame with a status code.
std::string WebSocketClose(int code);

struct FrameHead {
  bool fin = false;
  int rsv = 0;
  int opcode = 0;
  bool masked = false;
  uint64_t length = 0;
  unsigned char mask[4] = {};
  size_t headSize = 0;  // bytes before the payload
};

// Reads a frame head from the start of `data`: 1 when complete, 0 when more bytes are needed.
int ParseFrameHead(const std::string& data, FrameHead& out);

}  // namespace rz
