// A bare WebSocket client over a real loopback socket, for tests of the UI server: every byte
// of the upgrade request and of each frame is the test's to choose, so malformed, oversized
// and fragmented messages can be sent as a hostile page would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rztest {

// A TCP connection to 127.0.0.1:port; closed when destroyed.
class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient() { Close(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  TcpClient(TcpClient&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) { other.fd_ = -1; }

  bool Connect(int port) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    buffer_.clear();
  }
  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until `count` bytes are buffered; false on end of stream or timeout.
  bool Fill(size_t count, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (buffer_.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[65536];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  // The HTTP head of a response (up to the empty line), or empty on timeout.
  std::string ReadHead(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t pos = buffer_.find("\r\n\r\n");
      if (pos != std::string::npos) {
        std::string head = buffer_.substr(0, pos + 4);
        buffer_.erase(0, pos + 4);
        return head;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !Fill(buffer_.size() + 1, static_cast<int>(left))) return {};
    }
  }
  // True when the peer ends the connection within the time (data before the end is dropped).
  bool EndsWithin(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[65536];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return true;
    }
  }
  std::string& Buffer() { return buffer_; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// One WebSocket frame from the client: masked, as a browser sends it.
inline std::string ClientFrame(int opcode, const std::string& payload, bool fin = true) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f));
  const uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (uint64_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// A WebSocket connection to the UI server's bridge.
class WsTestClient {
 public:
  // Sends the upgrade with these header lines (each "Name: value") and reads the answer's
  // head; returns its status (0 when none came).
  int Open(int port, const std::vector<std::string>& headers, std::string* head = nullptr) {
    if (!tcp_.Connect(port)) return 0;
    std::string request = "GET /bridge HTTP/1.1\r\n";
    for (const auto& h : headers) request += h + "\r\n";
    request +=
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!tcp_.Send(request)) return 0;
    std::string answer = tcp_.ReadHead(5000);
    if (head) *head = answer;
    if (answer.size() < 12 || answer.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
    return std::atoi(answer.substr(9, 3).c_str());
  }
  bool SendText(const std::string& text) { return tcp_.Send(ClientFrame(1, text)); }
  bool SendFrame(int opcode, const std::string& payload, bool fin) {
    return tcp_.Send(ClientFrame(opcode, payload, fin));
  }
  bool SendRaw(const std::string& bytes) { return tcp_.Send(bytes); }
  // The next frame from the server, whatever its type; false when none comes.
  bool ReceiveFrame(int& opcode, std::string& payload, int timeoutMs = 5000) {
    bool fin;
    return ReadFrame(opcode, fin, payload, timeoutMs);
  }
  // The next text message from the server (control frames are skipped; a close frame or the
  // end of the connection returns false).
  bool Receive(std::string& text, int timeoutMs = 5000) {
    text.clear();
    for (;;) {
      int opcode;
      bool fin;
      std::string payload;
      if (!ReadFrame(opcode, fin, payload, timeoutMs)) return false;
      if (opcode == 8) return false;
      if (opcode == 9 || opcode == 10) continue;
      text += payload;
      if (fin) return true;
    }
  }
  bool EndsWithin(int timeoutMs) { return tcp_.EndsWithin(timeoutMs); }
  void Close() { tcp_.Close(); }

 private:
  bool ReadFrame(int& opcode, bool& fin, std::string& payload, int timeoutMs) {
    std::string& b = tcp_.Buffer();
    if (!tcp_.Fill(2, timeoutMs)) return false;
    opcode = b[0] & 0x0f;
    fin = (b[0] & 0x80) != 0;
    uint64_t n = b[1] & 0x7f;
    size_t head = 2;
    if (n == 126) {
      if (!tcp_.Fill(4, timeoutMs)) return false;
      n = (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]);
      head = 4;
    } else if (n == 127) {
      if (!tcp_.Fill(10, timeoutMs)) return false;
      n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(b[2 + i]);
      head = 10;
    }
    if (!tcp_.Fill(head + n, timeoutMs)) return false;
    payload = b.substr(head, n);
    b.erase(0, head + n);
    return true;
  }

  TcpClient tcp_;
};

}  // namespace rztest
