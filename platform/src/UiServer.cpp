/*
 * Serves the UI over HTTP and WebSocket from one background thread that polls the listening
 * socket, an eventfd wake descriptor and every accepted connection. Each connection moves through
 * Request, WebSocket, Closing and Draining. Request heads are parsed and checked for Host, Origin
 * and token before a redirect, preview, download or skin file is answered, and a /bridge request
 * becomes a WebSocket whose text messages go to the page host. Other threads reach a shell only
 * through its Link, which queues frames in the connection's mutex-guarded Outbox and wakes the
 * poll through the eventfd; only the server thread reads, writes and closes sockets. Start must
 * come before any use; Stop wakes and joins the thread, closes the descriptors and deletes the
 * start page.
 */
#include "platform/UiServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "foundation/Text.h"
#include "platform/HttpWire.h"
#include "platform/Security.h"
#include "platform/Theme.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

// After a refusal or a closing handshake the peer gets this long to read the answer before
// the socket is closed under it.
constexpr auto kLinger = std::chrono::seconds(2);
// Output that does not move for this long belongs to a client that stopped reading.
constexpr auto kWriteStall = std::chrono::seconds(30);
// The content type of refusals and of the plain Not Found bodies.
constexpr const char* kPlain = "text/plain; charset=utf-8";

// Reason phrases for the statuses this file sends; any other code is sent as "<code> Error".
const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// Chooses a type by extension alone; "/Html/A.PNG" is lowercased to ".png" and gives image/png,
// and an unknown or missing extension gives application/octet-stream.
const char* ContentType(const std::string& path) {
  static const std::map<std::string, const char*> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".gif", "image/gif"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"}, {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"}};
  std::string ext = fs::path(path).extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Address and port for log lines; IPv6 is printed without brackets ("::1:5000"), and any other
// family gives "?:0".
std::string PeerText(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  return std::string(text) + ":" + std::to_string(port);
}

// Binds only numeric addresses, with no name lookup; returns the listening descriptor, or -1 with
// `error` set.
int Listen(const std::string& address, int port, std::string& error) {
  sockaddr_storage addr{};
  socklen_t size = 0;
  std::string name = address;
  // Strips the brackets of "[::1]"; the size test leaves "[]" alone, which then fails both parses.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    size = sizeof *v4;
  } else if (inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    size = sizeof *v6;
  } else {
    error = "not a numeric address: " + address;
    return -1;
  }
  // Non-blocking, so accept4 in AcceptAll returns EAGAIN instead of stalling the poll loop.
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  int one = 1;
  // Lets a restarted server bind a port that still has connections in TIME_WAIT; the result is not
  // checked.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || listen(fd, 128) != 0) {
    // errno is read before close() can change it, so the message describes the bind or listen
    // failure.
    error = std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// What is to be written to one connection. The program's threads add WebSocket messages
// through the link; the server thread writes them out.
struct CUiServer::Outbox {
  std::mutex mutex;
  std::deque<std::string> chunks;
  // Lets a partly sent chunk resume where send stopped.
  size_t offset = 0;   // written bytes of chunks.front()
  // Counts unsent bytes across all chunks; compared with kMaxPendingOutput on each Push.
  size_t pending = 0;  // bytes not written yet
  bool closed = false;    // the connection is ending: nothing more is taken
  bool overflow = false;  // the client stopped reading
  // The server's eventfd, set in AcceptAll; Push writes to it so poll wakes and asks for POLLOUT.
  int wakeFd = -1;
  // When output last moved, or when output was queued on an empty outbox; CheckTimers closes the
  // connection when this is more than kWriteStall ago while bytes are pending.
  Clock::time_point lastProgress;

  // Returns false when the connection is ending or this push overflowed; on overflow the bytes are
  // dropped and closed is set, so every later push is refused too.
  bool Push(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return false;
    if (pending + bytes.size() > kMaxPendingOutput) {
      overflow = closed = true;
    } else {
      // The stall clock restarts only when the queue was empty, so a client that reads nothing
      // cannot stay alive because more output keeps arriving.
      if (pending == 0) lastProgress = Clock::now();
      pending += bytes.size();
      chunks.push_back(std::move(bytes));
    }
    // The server thread polls for writing once it sees output waiting.
    const uint64_t one = 1;
    // Wakes the poll even on overflow, so the server thread sees the overflow in its next round; a
    // failed eventfd write is ignored.
    ssize_t ignored = write(wakeFd, &one, sizeof one);
    (void)ignored;
    return !overflow;
  }
  bool Empty() {
    std::lock_guard<std::mutex> lock(mutex);
    return pending == 0;
  }
};

struct CUiServer::Connection {
  int fd = -1;
  std::string peer;
  // Acceptance order; AcceptAll evicts the Request connection with the lowest serial when the
  // server is full.
  unsigned long long serial = 0;
  // Request: reading request heads. WebSocket: the bridge. Closing: the last answer is being
  // written, nothing more is read. Draining: the answer is out and our side shut; what the
  // peer still sends is read and dropped until it closes, so that unread data does not reset
  // the connection before the peer has read the answer.
  enum class State { Request, WebSocket, Closing, Draining } state = State::Request;
  // Received bytes not yet consumed: request heads, and after the upgrade, WebSocket frames.
  std::string in;
  // Shared with the Link, so other threads can still push after the Connection is erased; Close
  // has already set closed, so those pushes return false.
  std::shared_ptr<Outbox> out = std::make_shared<Outbox>();
  bool eof = false;   // the peer shut its side
  // Set only by Close; the descriptor is closed and the entry erased at the end of the poll round,
  // or at once when AcceptAll evicts it.
  bool dead = false;
  Clock::time_point deadline;   // Request: the head must be complete; Draining: the end
  Clock::time_point lastHeard;  // WebSocket: the last frame received
  // One ping per silence; HandleFrames clears it when any complete frame arrives.
  bool pingSent = false;
  // Set on upgrade and moved out when the host is told the shell closed, so OnShellClosed is
  // called once per link.
  std::shared_ptr<Link> link;
  std::string message;  // fragments of the message being received
  // True from a non-final text frame until the continuation with fin set.
  bool inMessage = false;
};

// One WebSocket connection of a shell.
class CUiServer::Link : public CShellLink {
 public:
  Link(std::shared_ptr<Outbox> out, std::string peer) : out_(std::move(out)), peer_(std::move(peer)) {}
  // Opcode 1 text frame; false once the connection is ending or its output overflowed.
  bool SendText(const std::string& text) override { return out_->Push(WebSocketFrame(1, text)); }
  std::string Peer() const override { return peer_; }

 private:
  std::shared_ptr<Outbox> out_;
  std::string peer_;
};

CUiServer::CUiServer(CPageHost& host) : host_(host) {}

// Stops and joins the thread first, so Run never touches members of a destroyed server.
CUiServer::~CUiServer() { Stop(); }

// Without a log callback, lines go to standard error.
void CUiServer::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
  else std::cerr << line << std::endl;
}

// Stop first, so calling Start on a running server rebinds. Token and host name are new on every
// start, so addresses from an earlier start are refused.
bool CUiServer::Start(const UiServerOptions& options, std::string& error) {
  Stop();
  options_ = options;
  token_ = MakeAccessToken();
  runHost_ = MakeRunHostName();
  if (token_.empty() || runHost_.empty()) {
    error = "no random source for the access token";
    return false;
  }
  std::u16string skin = options.skinFolder.empty() ? SkinFolder() : options.skinFolder;
  skinFolder_ = pcutil::ToFsPath(skin);
  // Port 0 asks the kernel for a free port in one try; otherwise ports are tried upward, e.g. port
  // 8800 with portTries 3 tries 8800, 8801 and 8802 and stops at the first that binds.
  const int tries = options.port == 0 ? 1 : std::max(1, options.portTries);
  std::string reason;
  for (int i = 0; i < tries && listenFd_ < 0; ++i)
    listenFd_ = Listen(options.bindAddress, options.port == 0 ? 0 : options.port + i, reason);
  if (listenFd_ < 0) {
    error = "cannot listen on " + options.bindAddress + " port " + std::to_string(options.port) +
            ": " + reason;
    return false;
  }
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  // Reads back the port actually bound, which differs from options.port when it was 0 or a later
  // try succeeded.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &size);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    error = std::string("no event descriptor: ") + std::strerror(errno);
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  stopping_ = false;
  // The thread starts only after both descriptors exist, since Run polls them from its first
  // round.
  thread_ = std::thread([this] { Run(); });
  Log("ui: serving " + skinFolder_ + " on " + options.bindAddress + ":" + std::to_string(port_));
  return true;
}

void CUiServer::Stop() {
  // Does nothing unless the thread is running.
  if (!thread_.joinable()) return;
  stopping_ = true;
  const uint64_t one = 1;
  // Wakes the poll at once instead of letting it wait out its timeout of up to a second.
  ssize_t ignored = write(wakeFd_, &one, sizeof one);
  (void)ignored;
  thread_.join();  // closes every connection (shells are told the program side is gone)
  close(listenFd_);
  close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
  // The start page holds a token that is no longer valid.
  if (!startPage_.empty()) {
    std::error_code ec;
    fs::remove(startPage_, ec);
    startPage_.clear();
  }
}

// The token rides in the query; the "/" handler moves it into a cookie and redirects.
std::string CUiServer::Address() const {
  return "http://" + runHost_ + ":" + std::to_string(port_) + "/?token=" + token_;
}

std::string CUiServer::WriteStartPage(const std::string& folder, std::string& error) {
  std::error_code ec;
  // A failure here is not reported; chmod below then fails and gives the error.
  fs::create_directories(fs::u8path(folder), ec);
  // Only this user may list or read the folder: the page holds the token.
  if (chmod(folder.c_str(), 0700) != 0) {
    error = "cannot make " + folder + " private: " + std::strerror(errno);
    return {};
  }
  // Deletes every .html file left in the folder, such as start pages from earlier runs; errors are
  // ignored.
  for (const auto& entry : fs::directory_iterator(fs::u8path(folder), ec))
    if (entry.path().extension() == ".html") fs::remove(entry.path(), ec);
  // Twelve characters of a fresh token make the name hard to predict.
  const std::string name = folder + "/rizede-" + MakeAccessToken().substr(0, 12) + ".html";
  // O_EXCL and O_NOFOLLOW refuse an existing file or symlink at this name; mode 0600 keeps the
  // token readable by this user only.
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "cannot write " + name + ": " + std::strerror(errno);
    return {};
  }
  const std::string address = Address();
  // Sends the browser on at once through a meta refresh, with a link as fallback; no-referrer
  // keeps the token address out of Referer headers.
  const std::string page =
      "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0; url=" + address + "\">\n<title>Rizede</title>\n"
      "<p><a href=\"" + address + "\">Rizede</a></p>\n";
  // A short write counts as failure, and the partial file is removed.
  const bool written = write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  close(fd);
  if (!written) {
    fs::remove(name, ec);
    error = "cannot write " + name;
    return {};
  }
  // Remembered so Stop deletes it.
  startPage_ = name;
  return name;
}

// ---------------------------------------------------------------- the server thread

void CUiServer::Run() {
  // Parallel arrays: fds[0] is the listener, fds[1] the wake descriptor, and fds[i + 2] belongs to
  // owners[i].
  std::vector<pollfd> fds;
  std::vector<Connection*> owners;
  while (!stopping_) {
    const auto now = Clock::now();
    fds.clear();
    owners.clear();
    // While accepting is paused the listener asks for no events, so a pending connection that
    // cannot be accepted does not keep waking the poll.
    fds.push_back({listenFd_, static_cast<short>(now >= acceptPausedUntil_ ? POLLIN : 0), 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    // At most one second, shortened to the nearest deadline of any connection.
    auto next = now + std::chrono::seconds(1);
    for (auto& [fd, c] : connections_) {
      // After the peer's EOF, POLLIN would report readable on every round, so it is not asked for;
      // POLLHUP and POLLERR still arrive.
      short events = c->eof ? 0 : POLLIN;
      if (!c->out->Empty()) events |= POLLOUT;
      fds.push_back({fd, events, 0});
      owners.push_back(c.get());
      if (c->state == Connection::State::Request || c->state == Connection::State::Draining)
        next = std::min(next, c->deadline);
      // Idle connections wake at lastHeard plus idle to ping, then at lastHeard plus twice idle to
      // close; with socketIdleMs 15000 that is 15 s and 30 s.
      if (c->state == Connection::State::WebSocket)
        next = std::min(next, c->lastHeard + std::chrono::milliseconds(options_.socketIdleMs) * (c->pingSent ? 2 : 1));
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    // A deadline already past gives a zero timeout.
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
    // EINTR goes on to the next round; revents stay zero, so nothing is handled. Any other error
    // leaves the loop and closes every connection.
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      // Reading resets the eventfd counter, so it stops being readable until the next wake.
      ssize_t ignored = read(wakeFd_, &count, sizeof count);
      (void)ignored;
    }
    for (size_t i = 0; i < owners.size(); ++i) {
      Connection& c = *owners[i];
      const short revents = fds[i + 2].revents;
      // Pending output goes out before reading, so an answer queued by another thread leaves even
      // when the peer has also sent data.
      if (!c.dead && (revents & (POLLOUT | POLLERR))) Flush(c);
      if (!c.dead && !c.eof && (revents & (POLLIN | POLLHUP | POLLERR))) Read(c);
      if (!c.dead && c.eof && (revents & (POLLHUP | POLLERR))) Close(c);  // gone before its answer
    }
    // After the loop above: making room for a new connection may end one of `owners`.
    if (fds[0].revents & POLLIN) AcceptAll();
    const auto after = Clock::now();
    // Dead connections are closed and erased only here, after all handling, so the pointers in
    // `owners` stay valid for the whole round.
    for (auto it = connections_.begin(); it != connections_.end();) {
      Connection& c = *it->second;
      if (!c.dead) CheckTimers(c, after);
      if (c.dead) {
        close(c.fd);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // On stop, Close tells the host about each open shell before its descriptor is closed.
  for (auto& [fd, c] : connections_) {
    Close(*c);
    close(fd);
  }
  connections_.clear();
}

void CUiServer::AcceptAll() {
  // At most 64 accepts per round, so a flood of connections cannot starve the ones already open.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage addr{};
    socklen_t size = sizeof addr;
    const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // EAGAIN simply ends the burst; only resource exhaustion pauses accepting.
    if (fd < 0) {
      // Out of descriptors: stop taking connections for a moment rather than spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        acceptPausedUntil_ = Clock::now() + std::chrono::milliseconds(100);
      return;
    }
    // A maxConnections of 0 or below is treated as 1.
    if (connections_.size() >= static_cast<size_t>(std::max(1, options_.maxConnections))) {
      // Full: the oldest connection still sending its request head makes room.
      Connection* oldest = nullptr;
      for (auto& [cfd, c] : connections_)
        if (!c->dead && c->state == Connection::State::Request && (!oldest || c->serial < oldest->serial))
          oldest = c.get();
      // With no connection still in Request (all are shells or closing), the newcomer is dropped
      // instead.
      if (!oldest) {
        close(fd);
        continue;
      }
      // Evicted at once, not at the end of the round, so the map never exceeds the limit.
      Close(*oldest);
      close(oldest->fd);
      connections_.erase(oldest->fd);
    }
    int one = 1;
    // Small WebSocket frames go out without Nagle delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->peer = PeerText(addr);
    c->serial = ++nextSerial_;
    c->out->wakeFd = wakeFd_;
    // The first request head must be complete within headerTimeoutMs of acceptance.
    c->deadline = Clock::now() + std::chrono::milliseconds(options_.headerTimeoutMs);
    connections_[fd] = std::move(c);
  }
}

void CUiServer::Read(Connection& c) {
  char buffer[65536];
  // One receive of at most 64 KiB per readiness; anything more is read on the next round.
  const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    // A peer that shut its side after a request still gets the answer.
    if (n == 0 && (c.state == Connection::State::Request || c.state == Connection::State::Closing) &&
        !c.out->Empty()) {
      c.eof = true;
      c.state = Connection::State::Closing;
    } else {
      Close(c);
    }
    return;
  }
  // Bytes after the final answer, or while draining, are read only to be dropped.
  if (c.state == Connection::State::Closing || c.state == Connection::State::Draining) return;
  c.in.append(buffer, static_cast<size_t>(n));
  Process(c);
}

// Sends queued chunks under the outbox lock until the queue empties or the socket is full; a
// partial send advances offset and is resumed on the next POLLOUT.
void CUiServer::Flush(Connection& c) {
  bool failed = false, overflow = false;
  {
    std::lock_guard<std::mutex> lock(c.out->mutex);
    overflow = c.out->overflow;
    while (!overflow && !c.out->chunks.empty()) {
      const std::string& chunk = c.out->chunks.front();
      const ssize_t n = send(c.fd, chunk.data() + c.out->offset, chunk.size() - c.out->offset,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        // A full socket is not a failure; the rest waits for the next POLLOUT.
        failed = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        break;
      }
      c.out->offset += static_cast<size_t>(n);
      c.out->pending -= static_cast<size_t>(n);
      c.out->lastProgress = Clock::now();
      if (c.out->offset == chunk.size()) {
        c.out->chunks.pop_front();
        c.out->offset = 0;
      }
    }
  }
  // Called after the lock is released, because Close locks the same non-recursive mutex.
  if (failed || overflow) Close(c);
}

void CUiServer::CheckTimers(Connection& c, Clock::time_point now) {
  bool stalled, empty;
  {
    std::lock_guard<std::mutex> lock(c.out->mutex);
    // Overflow counts as stalled, so an overflowing connection ends in the same round; otherwise,
    // pending bytes with no progress for more than 30 s do.
    stalled = c.out->overflow || (c.out->pending > 0 && now - c.out->lastProgress > kWriteStall);
    empty = c.out->pending == 0;
  }
  if (stalled) {
    Log("ui: closed " + c.peer + ": the client does not read what it is sent");
    return Close(c);
  }
  switch (c.state) {
    case Connection::State::Request:
      if (now >= c.deadline) {
        // A client that opens a connection and sends nothing more is not worth a line; one
        // that stops halfway through a request is.
        if (!c.in.empty())
          Log(FormatRefusal("ReadRequest", "request head not complete within " +
                                               std::to_string(options_.headerTimeoutMs) + " ms", c.peer));
        Close(c);
      }
      break;
    // After the last answer is fully written: if the peer has already shut its side, close;
    // otherwise send FIN and drain for kLinger.
    case Connection::State::Closing:
      if (empty) {
        if (c.eof) return Close(c);
        // Only the write side is shut, so the client sees the end of the answer while its
        // remaining data is still read and dropped.
        shutdown(c.fd, SHUT_WR);
        c.state = Connection::State::Draining;
        c.deadline = now + kLinger;
      }
      break;
    case Connection::State::Draining:
      if (now >= c.deadline) Close(c);
      break;
    // Silence of one idle period brings one ping; two periods close with 1001. With socketIdleMs
    // 10000, the ping goes at 10 s and the close at 20 s, unless a frame arrives and resets both.
    case Connection::State::WebSocket: {
      const auto silent = now - c.lastHeard;
      const auto idle = std::chrono::milliseconds(options_.socketIdleMs);
      if (silent >= 2 * idle) {
        Log("ui: closed " + c.peer + ": the shell sent nothing for " +
            std::to_string(2 * options_.socketIdleMs) + " ms");
        EndWebSocket(c, 1001);
      } else if (silent >= idle && !c.pingSent) {
        c.pingSent = true;
        // Opcode 9 is a ping, sent with an empty payload.
        c.out->Push(WebSocketFrame(9, ""));
      }
      break;
    }
  }
}

// Idempotent. It marks the connection dead and closes its outbox so Link pushes fail; the
// descriptor itself is closed by Run or AcceptAll.
void CUiServer::Close(Connection& c) {
  if (c.dead) return;
  c.dead = true;
  {
    std::lock_guard<std::mutex> lock(c.out->mutex);
    c.out->closed = true;
  }
  if (c.link) {
    auto link = std::move(c.link);
    Log("ui: shell disconnected from " + link->Peer());
    host_.OnShellClosed(link);
  }
}

// ---------------------------------------------------------------- HTTP

void CUiServer::Process(Connection& c) {
  // Loops because several pipelined heads may already be buffered; it stops once a head changes
  // the state (upgrade or close) or the connection dies.
  while (!c.dead && c.state == Connection::State::Request) {
    const size_t end = c.in.find("\r\n\r\n");
    // The head, with its blank line, must fit in kMaxHeadBytes. A complete but oversized head, or
    // unterminated data past the limit, gets 431; a shorter unterminated head waits for more
    // bytes.
    if (end == std::string::npos || end + 4 > kMaxHeadBytes) {
      if (c.in.size() > kMaxHeadBytes || end != std::string::npos)
        Refuse(c, 431, "ReadRequest", "request head larger than " + std::to_string(kMaxHeadBytes) + " bytes");
      return;
    }
    const std::string head = c.in.substr(0, end + 4);
    c.in.erase(0, end + 4);
    HandleHead(c, head);
  }
  // Frames sent right behind the upgrade request are already in `in` and are handled now.
  if (!c.dead && c.state == Connection::State::WebSocket) HandleFrames(c);
}

// Logs the refusal and always answers with Connection: close.
void CUiServer::Refuse(Connection& c, int status, const std::string& check, const std::string& reason) {
  Log(FormatRefusal(check, reason, c.peer));
  if (status == 401) {
    // Someone opened the address without its token (a bookmark, a typed address): say how
    // to get the right one.
    static const char kNoToken[] =
        "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Rizede</title></head>"
        "<body style=\"font:14px sans-serif;margin:40px\"><h1 style=\"font-size:18px\">"
        "Unauthorized：此地址缺少访问口令</h1>"
        "<p>Rizede 的界面只接受带访问口令的地址。请使用 Rizede 启动时打印的那一行地址"
        "（<code>open: http://…localhost:端口/?token=…</code>，也写在日志里），"
        "或者在有桌面的电脑上重新启动 Rizede，它会自动在浏览器中打开正确的地址。</p>"
        "<p>每次启动 Rizede，口令都会改变；旧的书签不能再用。</p></body></html>\n";
    return Answer(c, status, "text/html; charset=utf-8", "", kNoToken, false, true);
  }
  // The body is the reason phrase, e.g. "Forbidden\n".
  Answer(c, status, kPlain, "", std::string(StatusText(status)) + "\n", false, true);
}

// `headers` must end each line with CRLF. Content-Length is the full body size even for HEAD, so
// HEAD reports what GET would send.
void CUiServer::Answer(Connection& c, int status, const std::string& contentType,
                       const std::string& headers, const std::string& body, bool headOnly, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
  if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += SecurityHeaders();
  head += headers;
  head += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  c.out->Push(headOnly ? head : head + body);
  // Closing stops further reading; CheckTimers half-closes once the output is written.
  if (close) c.state = Connection::State::Closing;
  // The next request head is timed from this answer.
  c.deadline = Clock::now() + std::chrono::milliseconds(options_.headerTimeoutMs);
}

// Returns 0 when the request passes; otherwise it has already sent the refusal and returns that
// status. Checks run in order: Host, then Origin, then token.
int CUiServer::CheckRequest(Connection& c, const HttpRequest& request, bool webSocket) {
  int hosts = 0, origins = 0;
  const std::string host = request.Header("host", &hosts);
  const std::string origin = request.Header("origin", &origins);
  // One Host and one Origin: with two, a check could read another one than the browser meant.
  if (hosts > 1) return Refuse(c, 400, "ValidateHostHeader", "more than one Host header"), 400;
  // hosts == 1 tells the check whether a Host header was present at all.
  std::string reason = ValidateHostHeader(hosts == 1, host, port_, SessionHosts());
  if (!reason.empty()) return Refuse(c, 400, "ValidateHostHeader", reason), 400;
  // Browsers always send Origin on a WebSocket; a missing or foreign one is a cross-site
  // attempt to drive the UI.
  if (origins > 1) return Refuse(c, 403, "ValidateOrigin", "more than one Origin header"), 403;
  reason = ValidateOrigin(origins == 1, origin, host, webSocket);
  if (!reason.empty()) return Refuse(c, 403, "ValidateOrigin", reason), 403;
  // Passes the expected token, this port's cookie name, the Cookie header, the query, whether the
  // path is the start path, and whether Host is one of this run's names.
  reason = ValidateToken(token_, TokenCookieName(port_), request.Header("cookie"), request.query,
                         request.path == "/", IsSessionHost(host));
  if (!reason.empty()) return Refuse(c, 401, "ValidateToken", reason), 401;
  return 0;
}

void CUiServer::HandleHead(Connection& c, const std::string& head) {
  HttpRequest request;
  const std::string malformed = ParseRequestHead(head, request);
  if (!malformed.empty()) return Refuse(c, 400, "ReadRequest", malformed);
  const bool webSocket = request.path == "/bridge";
  // Host, Origin and token are checked before the method, so even a 405 requires a valid token.
  if (CheckRequest(c, request, webSocket)) return;

  if (request.method != "GET" && request.method != "HEAD")
    return Refuse(c, 405, "ValidateMethod", "method " + request.method + " not served");
  // Read never consumes a body, so any body would be parsed as the next request head; it is
  // refused instead.
  if (request.HasHeader("transfer-encoding") ||
      (request.HasHeader("content-length") && request.Header("content-length") != "0"))
    return Refuse(c, 400, "ReadRequest", "a request body is not served");
  if (webSocket) return Upgrade(c, request);

  const bool headOnly = request.method == "HEAD";
  // HTTP/1.0, or Connection: close, ends the connection after this answer.
  const bool close = request.minorVersion == 0 || request.HeaderHasToken("connection", "close");
  const std::string& path = request.path;
  if (path == "/") {
    // The start address. Under a plain loopback name it only sends the browser on to the run's
    // own name: a cookie set here would reach every local site of any port.
    if (!IsSessionHost(request.Header("host")))
      return Answer(c, 302, "", "Location: " + Address() + "\r\n", "", headOnly, close);
    // The token moves into a cookie only this host name receives, so page addresses carry none.
    // Lax, not Strict: the browser may come from the private start page (a file) or a link in
    // another program, and the shell it is sent on to must get the cookie; nothing served
    // over GET changes state, and the bridge checks Origin.
    const std::string headers = "Set-Cookie: " + TokenCookieName(port_) + "=" + token_ +
                                "; HttpOnly; SameSite=Lax; Path=/\r\nLocation: /Html/Shell.html\r\n";
    return Answer(c, 302, "", headers, "", headOnly, close);
  }
  // Preview pages are matched by prefix and looked up in the host's store.
  if (path.rfind(CPreviewStore::kPrefix, 0) == 0) {
    // Outside HTML: sandboxed on top of our policy, so it neither runs nor reaches our origin.
    std::string html;
    if (!host_.Previews().Find(path, html)) return Answer(c, 404, kPlain, "", "Not Found\n", headOnly, close);
    return Answer(c, 200, "text/html; charset=utf-8", "Content-Security-Policy: sandbox\r\n", html,
                  headOnly, close);
  }
  if (path.rfind(CDownloadStore::kPrefix, 0) == 0) {
    // A file the program hands out: once, as an attachment, never shown as a page.
    DownloadFile file;
    // HEAD gets 404, so a HEAD request cannot use up the single Take of a download.
    if (headOnly || !host_.Downloads().Take(path, file))
      return Answer(c, 404, kPlain, "", "Not Found\n", headOnly, close);
    return Answer(c, 200, file.contentType.empty() ? "application/octet-stream" : file.contentType,
                  "Content-Disposition: " + AttachmentDisposition(file.name) + "\r\n", file.bytes, false, close);
  }
  std::string folder, rest;
  // e.g. "/Html/Shell.html" gives folder "Html/" and rest "Shell.html".
  for (const char* prefix : {"/Html/", "/TabBar/"}) {
    if (path.rfind(prefix, 0) == 0) {
      folder = std::string(prefix).substr(1);
      rest = path.substr(std::strlen(prefix));
    }
  }
  if (folder.empty()) return Answer(c, 404, kPlain, "", "Not Found\n", headOnly, close);
  fs::path file;
  // A non-empty reason means ResolvePagePath refused the rest of the path; that refusal is logged
  // as well as answered.
  const std::string reason = ResolvePagePath(fs::u8path(skinFolder_) / folder, rest, file);
  if (!reason.empty()) return Refuse(c, 404, "ResolvePagePath", reason);
  std::error_code ec;
  // Directories and missing files are answered with a plain 404.
  if (!fs::is_regular_file(file, ec)) return Answer(c, 404, kPlain, "", "Not Found\n", headOnly, close);
  ServeFile(c, file.string(), headOnly, close);
}

void CUiServer::ServeFile(Connection& c, const std::string& path, bool headOnly, bool close) {
  // The whole file is read into memory and sent as one answer.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  Answer(c, 200, ContentType(path), "", buffer.str(), headOnly, close);
}

std::vector<std::string> CUiServer::SessionHosts() const {
  std::vector<std::string> names = options_.extraHostNames;
  // The run's own host name is added after the configured extra names.
  names.push_back(runHost_);
  return names;
}

bool CUiServer::IsSessionHost(const std::string& host) const {
  std::string name = host;
  const size_t colon = name.rfind(':');
  // The port is cut only when no ']' follows the last colon: "Abc.localhost:8800" gives
  // "abc.localhost", "[::1]:80" gives "[::1]", and "[::1]" stays whole.
  if (colon != std::string::npos && name.find(']', colon) == std::string::npos) name.erase(colon);
  for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The comparison ignores case on both sides.
  for (std::string known : SessionHosts()) {
    for (auto& ch : known) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == known) return true;
  }
  return false;
}

// ---------------------------------------------------------------- WebSocket

void CUiServer::Upgrade(Connection& c, const HttpRequest& request) {
  const std::string key = request.Header("sec-websocket-key");
  if (!request.HeaderHasToken("upgrade", "websocket") || !request.HeaderHasToken("connection", "upgrade"))
    return Refuse(c, 400, "ValidateUpgrade", "not a WebSocket upgrade");
  if (request.Header("sec-websocket-version") != "13")
    return Refuse(c, 400, "ValidateUpgrade", "WebSocket version is not 13");
  if (!IsWebSocketKey(key)) return Refuse(c, 400, "ValidateUpgrade", "malformed Sec-WebSocket-Key");
  // The 101 answer is queued before the host hears of the shell, so it leaves ahead of any frame
  // the host sends from OnShellConnected.
  c.out->Push("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " + WebSocketAccept(key) + "\r\n\r\n");
  c.state = Connection::State::WebSocket;
  c.lastHeard = Clock::now();
  c.link = std::make_shared<Link>(c.out, c.peer);
  Log("ui: shell connected from " + c.peer);
  host_.OnShellConnected(c.link);
}

void CUiServer::EndWebSocket(Connection& c, int code) {
  // The close frame is queued before the outbox is closed, so no later message follows it; Flush
  // still sends everything queued.
  c.out->Push(WebSocketClose(code));
  {
    std::lock_guard<std::mutex> lock(c.out->mutex);
    c.out->closed = true;
  }
  if (c.link) {
    auto link = std::move(c.link);
    Log("ui: shell disconnected from " + link->Peer());
    host_.OnShellClosed(link);
  }
  // Buffered input and any partial message are dropped; in Closing, Read ignores later bytes.
  c.in.clear();
  c.message.clear();
  c.state = Connection::State::Closing;
}

void CUiServer::HandleFrames(Connection& c) {
  while (!c.dead && c.state == Connection::State::WebSocket) {
    FrameHead frame;
    // Returns false until enough bytes for a complete frame head have arrived.
    if (!ParseFrameHead(c.in, frame)) return;
    // Everything about a frame is checked on its head, before its payload is waited for.
    const bool control = (frame.opcode & 0x08) != 0;
    std::string problem;
    // Protocol-error close code by default; a binary frame gets 1003 (unsupported data) instead.
    int code = 1002;
    if (frame.rsv) problem = "reserved bits set";
    else if (!frame.masked) problem = "unmasked frame";
    else if (control && (!frame.fin || frame.length > 125)) problem = "malformed control frame";
    else if (frame.opcode == 2) problem = "binary frame", code = 1003;
    else if (!control && frame.opcode != 0 && frame.opcode != 1) problem = "unknown frame type";
    else if (control && frame.opcode != 8 && frame.opcode != 9 && frame.opcode != 10) problem = "unknown frame type";
    else if (frame.opcode == 0 && !c.inMessage) problem = "continuation without a message";
    else if (frame.opcode == 1 && c.inMessage) problem = "new message inside a fragmented one";
    if (!problem.empty()) {
      Log(FormatRefusal("ReadFrame", problem, c.peer));
      return EndWebSocket(c, code);
    }
    // Compared with the remaining room rather than a sum, so a huge declared length cannot
    // overflow; with the message 10 bytes short of the limit, an 11-byte frame is refused.
    if (!control && frame.length > kMaxMessageBytes - c.message.size()) {
      Log(FormatRefusal("ValidateMessage",
                        "message larger than " + std::to_string(kMaxMessageBytes >> 20) + " MB", c.peer));
      return EndWebSocket(c, 1009);
    }
    // Waits for the whole payload; the head is parsed again on the next call.
    if (c.in.size() < frame.headSize + frame.length) return;  // the rest has not arrived
    std::string payload = c.in.substr(frame.headSize, frame.length);
    c.in.erase(0, frame.headSize + frame.length);
    // Client payloads are unmasked with the four-byte key repeated.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ frame.mask[i % 4]);
    // Any complete frame counts as hearing from the shell and cancels the outstanding ping.
    c.lastHeard = Clock::now();
    c.pingSent = false;
    switch (frame.opcode) {
      case 8:
        // A close from the shell is answered with a normal close (1000).
        return EndWebSocket(c, 1000);
      case 9:
        // The pong echoes the ping's payload.
        c.out->Push(WebSocketFrame(10, payload));
        break;
      case 10:
        break;
      default: {
        c.message += payload;
        // Text and continuation frames accumulate; the message goes to the host only with the
        // frame that has fin set.
        c.inMessage = !frame.fin;
        if (c.inMessage) break;
        std::string text;
        text.swap(c.message);
        // The host handles the message on the server thread.
        const ShellMessageResult result = host_.OnShellMessage(c.link, text);
        if (!result.refused.empty()) {
          Log(FormatRefusal("ValidateMessage", result.refused, c.peer));
          // A refused message is always logged, but it ends the connection only when the host asks
          // for it.
          if (result.close) return EndWebSocket(c, 1008);
        }
        break;
      }
    }
  }
}

}  // namespace rz
