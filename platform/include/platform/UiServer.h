// The local UI server: HTTP for the page files, one WebSocket for the page bridge.
// Listens on loopback only unless told otherwise; every request passes the checks of
// platform/Security.h, and every refusal is logged with its check, reason and peer.
//
// One thread serves every connection without ever waiting on a client: it reads what has
// arrived, answers from memory and writes what the socket takes. A connection costs a socket
// and its buffers, never a thread, so slow or idle clients cannot hold the server; a request
// head must be complete within a short time, and the number of connections is capped (the
// oldest one still sending its request head makes room for a new one).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/PageHost.h"

namespace rz {

struct HttpRequest;

struct UiServerOptions {
  std::string bindAddress = "127.0.0.1";
  int port = 7796;             // 0: any free port
  int portTries = 20;          // when the port is taken, the next ones are tried
  std::vector<std::string> extraHostNames;  // names accepted in Host besides loopback
  std::u16string skinFolder;   // empty: from the theme file
  // Receives every log line of the server (refusals included); default: standard error.
  std::function<void(const std::string&)> log;
  // A request head must be complete this long after the connection or the previous answer.
  int headerTimeoutMs = 5000;
  // A WebSocket that sends nothing this long is pinged, and closed after twice as long.
  int socketIdleMs = 30000;
  int maxConnections = 256;
};

class CUiServer {
 public:
  // The largest message a shell may send, all its fragments together.
  static constexpr size_t kMaxMessageBytes = size_t{16} << 20;
  // The largest request head.
  static constexpr size_t kMaxHeadBytes = 16384;
  // Output a client has not read yet; beyond it the connection is closed.
  static constexpr size_t kMaxPendingOutput = size_t{64} << 20;

  explicit CUiServer(CPageHost& host);
  ~CUiServer();
  CUiServer(const CUiServer&) = delete;
  CUiServer& operator=(const CUiServer&) = delete;

  bool Start(const UiServerOptions& options, std::string& error);
  void Stop();

  int Port() const { return port_; }
  const std::string& Token() const { return token_; }
  // The host name of this run (r<random>.localhost): pages and the bridge are served under it
  // only, so the token cookie never reaches another local site.
  const std::string& HostName() const { return runHost_; }
  // The start address to open: http://<HostName()>:<port>/?token=<token>
  std::string Address() const;
  // Writes a page into `folder` (made private to this user) that forwards a browser to the
  // start address, so that a browser can be started with the page's path and the token stands
  // on no command line. Returns the page's path, or empty with `error` set. The page is
  // removed when the server stops; pages of earlier runs found there are removed first.
  std::string WriteStartPage(const std::string& folder, std::string& error);

 private:
  struct Outbox;
  struct Connection;
  class Link;
  using Clock = std::chrono::steady_clock;

  void Log(const std::string& line) const;
  void Run();
  void AcceptAll();
  void Read(Connection& c);
  void Flush(Connection& c);
  void Process(Connection& c);
  void HandleHead(Connection& c, const std::string& head);
  void HandleFrames(Connection& c);
  void CheckTimers(Connection& c, Clock::time_point now);
  // Host, Origin (required on a WebSocket) and token, in that order: 0, or the status of the
  // refusal, logged and answered.
  int CheckRequest(Connection& c, const HttpRequest& request, bool webSocket);
  void Refuse(Connection& c, int status, const std::string& check, const std::string& reason);
  void Answer(Connection& c, int status, const std::string& contentType,
               const std::string& headers, const std::string& body, bool headOnly, bool close);
  void ServeFile(Connection& c, const std::string& path, bool headOnly, bool close);
  void Upgrade(Connection& c, const HttpRequest& request);
  void EndWebSocket(Connection& c, int code);
  // The host names that hold sessions: the run's own and the configured ones.
  std::vector<std::string> SessionHosts() const;
  bool IsSessionHost(const std::string& hostHeader) const;
  void Close(Connection& c);

  CPageHost& host_;
  UiServerOptions options_;
  int port_ = 0;
  std::string token_;
  std::string runHost_;
  std::string skinFolder_;
  std::string startPage_;  // written by WriteStartPage, removed by Stop

  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Connections by socket; touched by the server thread only.
  std::map<int, std::unique_ptr<Connection>> connections_;
  unsigned long long nextSerial_ = 0;
  Clock::time_point acceptPausedUntil_{};
};

}  // namespace rz
