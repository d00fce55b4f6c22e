/*
 * Implements two loopback test servers. HttpFixture wraps a cpp-httplib server, plain or SSL,
 * whose every method goes to Dispatch: it records the request, looks up a handler, then a canned
 * reply, by exact target and then by path, falls back to the built-in /echo or a 404, and can
 * delay or stall the answer through Wait, which the destructor cuts short. RawHttpServer runs one
 * thread that accepts connections one after another, reads each request up to its Content-Length,
 * records the bytes and writes back the set raw reply or an echo. Both guard recorded state with a
 * mutex because requests are handled on server threads.
 */
#include "HttpFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace rztest {

namespace {

bool SameName(const std::string& a, const std::string& b) {
  // The size check first makes strncasecmp compare whole names, so "Host" does not match
  // "Hostname".
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// cpp-httplib files the connection's addresses among the request headers.
bool IsPseudoHeader(const std::string& name) {
  // Requests are recorded without these, so tests see only headers the client sent.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Shuts down the server side of every connection to the port in this process. A client
// that keeps its connection open would otherwise hold a server thread in the keep-alive
// wait until it runs out; shut down, the thread sees the end at once.
void ShutDownConnectionsTo(int port) {
  std::error_code ec;
  // The error_code overloads end the loop quietly if /proc/self/fd cannot be read.
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const int fd = std::atoi(it->path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t length = sizeof local;
    // Only IPv4 sockets whose local port is the fixture's port qualify. A client socket in this
    // process has that port as its peer, not its local port, so it is left alone.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        length != sizeof local || local.sin_family != AF_INET || ntohs(local.sin_port) != port)
      continue;
    length = sizeof peer;
    // getpeername fails on an unconnected socket such as the listener, so only accepted
    // connections are shut down.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

HttpReply Page(const std::string& body, const std::string& contentType) {
  HttpReply r;
  r.Body = body;
  // An empty content type adds no header here, and Dispatch then sends none.
  if (!contentType.empty()) r.Headers.push_back({"Content-Type", contentType});
  return r;
}

HttpReply Redirect(const std::string& location, int status) {
  HttpReply r;
  r.Status = status;
  r.Headers.push_back({"Location", location});
  r.Body = "moved";
  return r;
}

std::string Gzip(const std::string& bytes) {
  z_stream zs{};
  // 16 + MAX_WBITS asks zlib for a gzip header and trailer instead of the zlib wrapper.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[16384];
  int rc;
  // Under Z_FINISH, deflate returns Z_OK while it ran out of output space and Z_STREAM_END once
  // the trailer is written; each round appends what filled the 16 KiB buffer.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, Z_FINISH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  deflateEnd(&zs);
  return out;
}

std::string SeenRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : Headers)
    if (SameName(k, name)) return v;
  return {};
}

size_t SeenRequest::HeaderCount(const std::string& name) const {
  // Counts repeats, so a test can see a header that was sent twice.
  size_t n = 0;
  for (const auto& h : Headers)
    if (SameName(h.first, name)) ++n;
  return n;
}

HttpFixture::HttpFixture(Scheme scheme, ServerCertificate certificate) : scheme_(scheme) {
  if (scheme == Scheme::Https) {
    if (certificate.Empty()) certificate = SelfSignedCertificate(certDir_.Path(), {"127.0.0.1"});
    server_ = std::make_unique<httplib::SSLServer>(certificate.CertFile.c_str(),
                                                   certificate.KeyFile.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("test web server cannot start");
  // One lambda serves every method and every path (".*"), so all routing happens in Dispatch
  // against the fixture's own tables.
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res);
  };
  server_->Get(".*", dispatch);
  server_->Post(".*", httplib::Server::Handler(dispatch));
  server_->Put(".*", httplib::Server::Handler(dispatch));
  server_->Patch(".*", httplib::Server::Handler(dispatch));
  server_->Delete(".*", httplib::Server::Handler(dispatch));
  server_->Options(".*", dispatch);
  // Idle keep-alive connections close after one second, which bounds how long one holds a pool
  // thread.
  server_->set_keep_alive_timeout(1);
  // A job's many workers connect at once and keep their connections: enough server threads
  // for all of them, and a listening queue longer than the library's five (connects beyond
  // it are dropped and tried again only a second later).
  server_->new_task_queue = [] { return new httplib::ThreadPool(40); };
  // The first socket the options callback sees is taken as the listening socket; it is shared by
  // pointer so the value written inside the callback can be read here after binding.
  auto listening = std::make_shared<int>(-1);
  server_->set_socket_options([listening](socket_t sock) {
    httplib::default_socket_options(sock);
    if (*listening < 0) *listening = sock;
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test web server cannot bind");
  // Calling listen again on the bound, listening socket raises its backlog to 128 on Linux.
  if (*listening >= 0) ::listen(*listening, 128);
  // The server loop runs on its own thread; the constructor then waits up to 2.5 s (500 × 5 ms)
  // for is_running, so requests sent right after construction find a server.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 500 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

HttpFixture::~HttpFixture() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  server_->stop();
  ShutDownConnectionsTo(port_);
  if (thread_.joinable()) thread_.join();
}

void HttpFixture::Serve(const std::string& target, HttpReply reply) {
  std::lock_guard<std::mutex> lock(lock_);
  // New entries go to the front and Dispatch takes the first match, so serving a target again
  // overrides the earlier reply.
  replies_.insert(replies_.begin(), {target, std::move(reply)});
}

void HttpFixture::Handle(const std::string& target, Handler handler) {
  std::lock_guard<std::mutex> lock(lock_);
  // Same front insertion as Serve: the latest handler for a target wins.
  handlers_.insert(handlers_.begin(), {target, std::move(handler)});
}

std::string HttpFixture::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string HttpFixture::Url(const std::string& target) const {
  return std::string(scheme_ == Scheme::Https ? "https://" : "http://") + HostPort() + target;
}

std::vector<SeenRequest> HttpFixture::Requests() const {
  std::lock_guard<std::mutex> lock(lock_);
  return seen_;
}

SeenRequest HttpFixture::Last() const {
  std::lock_guard<std::mutex> lock(lock_);
  return seen_.empty() ? SeenRequest{} : seen_.back();
}

void HttpFixture::ClearRequests() {
  std::lock_guard<std::mutex> lock(lock_);
  seen_.clear();
}

bool HttpFixture::Wait(int ms) {
  std::unique_lock<std::mutex> lock(lock_);
  // wait_for with a predicate yields true once stopping_ is set; the result is inverted, so a full
  // wait reports true and a stop, even one that happened before the call, reports false.
  return !stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void HttpFixture::Dispatch(const httplib::Request& req, httplib::Response& res) {
  SeenRequest seen;
  seen.Method = req.method;
  seen.Target = req.target;
  seen.Path = req.path;
  seen.Body = req.body;
  for (const auto& [k, v] : req.headers)
    if (!IsPseudoHeader(k)) seen.Headers.push_back({k, v});
  // The handler or reply is copied out so it runs after the lock is released, letting other
  // requests be handled and the tables change meanwhile.
  Handler handler;
  HttpReply reply;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Recorded before anything is answered, so a request shows up in Requests() even when its
    // answer is delayed or never sent.
    seen_.push_back(seen);
    // Keys are tried in order, the target first, and for each key a handler beats a reply. For
    // "/a?b=1", a reply on "/a?b=1" wins over a handler on "/a"; "/a" is only looked up when
    // nothing is registered for the full target.
    for (const std::string& key : {req.target, req.path}) {
      for (const auto& [t, h] : handlers_)
        if (t == key) {
          handler = h;
          break;
        }
      if (handler) break;
      for (const auto& [t, r] : replies_)
        if (t == key) {
          reply = r;
          found = true;
          break;
        }
      if (found) break;
    }
  }
  // A handler fills the response itself; DelayMs, stalls and /echo do not apply to it.
  if (handler) {
    handler(req, res);
    return;
  }
  // /echo answers only when nothing was registered for it, so a test can override it.
  if (!found && req.path == "/echo") {
    std::string text = req.method + " " + req.target + "\r\n";
    for (const auto& [k, v] : seen.Headers) text += k + ": " + v + "\r\n";
    text += "\r\n" + req.body;
    reply = Page(text, "text/plain");
    found = true;
  }
  if (!found) reply = Page("not found", "text/plain"), reply.Status = 404;
  // A delay cut short by the destructor returns without filling the response.
  if (reply.DelayMs > 0 && !Wait(reply.DelayMs)) return;
  res.status = reply.Status;
  std::string contentType;
  // Content-Type is kept apart so it can be passed to the content provider for stalled bodies and
  // added once for plain ones; all other headers are copied, repeats included.
  for (const auto& [k, v] : reply.Headers) {
    if (SameName(k, "Content-Type"))
      contentType = v;
    else
      res.headers.emplace(k, v);
  }
  // Stalls need both StallMs and a non-negative StallAfterBytes; a StallAfterBytes beyond the body
  // is clipped to the body size.
  if (reply.StallMs > 0 && reply.StallAfterBytes >= 0) {
    const std::string body = reply.Body;
    const size_t head = std::min(body.size(), static_cast<size_t>(reply.StallAfterBytes));
    const int stallMs = reply.StallMs;
    res.set_content_provider(
        body.size(), contentType,
        [this, body, head, stallMs](size_t offset, size_t, httplib::DataSink& sink) {
          // The body is captured by value so it outlives Dispatch. At offset 0 the first head
          // bytes go out; the next call waits stallMs, then sends the rest. With a 10-byte body
          // and StallAfterBytes 4: 4 bytes, a pause, 6 bytes. With head 0 the pause comes first. A
          // stop during the pause aborts the response.
          if (offset < head) return sink.write(body.data(), head);
          if (!Wait(stallMs)) return false;
          return sink.write(body.data() + offset, body.size() - offset);
        });
    return;
  }
  if (!contentType.empty()) res.headers.emplace("Content-Type", contentType);
  res.body = reply.Body;
}

// ---------------------------------------------------------------------------------------

RawHttpServer::RawHttpServer() {
  // Port 0 lets the system choose; getsockname then reads the chosen port back.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("raw test server cannot listen");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

RawHttpServer::~RawHttpServer() {
  // Run and Serve check stop_ between 50 ms polls, so the thread notices it soon; the listening
  // socket is closed only after the join.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
}

std::string RawHttpServer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string RawHttpServer::Url(const std::string& target) const {
  return "http://" + HostPort() + target;
}

void RawHttpServer::SetReply(const std::string& rawResponse) {
  std::lock_guard<std::mutex> lock(lock_);
  reply_ = rawResponse;
}

std::vector<std::string> RawHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(lock_);
  return requests_;
}

std::string RawHttpServer::Last() const {
  std::lock_guard<std::mutex> lock(lock_);
  return requests_.empty() ? std::string() : requests_.back();
}

void RawHttpServer::Run() {
  // Connections are served one at a time on this thread, so further clients wait in the listen
  // backlog of 16 until the current one is answered.
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);
    ::close(fd);
  }
}

// One request per connection: read the head, then Content-Length bytes of body, answer, close.
void RawHttpServer::Serve(int fd) {
  std::string raw;
  size_t headEnd = std::string::npos;
  size_t want = 0;
  // Reading stops once the head and Content-Length bytes of body are in, or the peer closes, 10
  // seconds pass or the server stops; whatever arrived is recorded and answered either way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stop_ && std::chrono::steady_clock::now() < deadline) {
    // want counts head plus body: a 100-byte head with Content-Length: 20 needs 120 bytes.
    if (headEnd != std::string::npos && raw.size() >= want) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
    if (headEnd == std::string::npos) {
      // The blank line is searched in all bytes so far, so one split across two reads is still
      // found.
      headEnd = raw.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      headEnd += 4;
      size_t length = 0;
      size_t pos = 0;
      // Without a Content-Length line, length stays 0 and no body is waited for.
      while (pos < headEnd) {
        size_t eol = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, eol - pos);
        pos = eol + 2;
        // The 15-character prefix is matched ignoring case; strtoul skips the space after the
        // colon.
        if (line.size() > 15 && strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
          length = std::strtoul(line.c_str() + 15, nullptr, 10);
      }
      want = headEnd + length;
    }
  }
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(lock_);
    requests_.push_back(raw);
    reply = reply_;
  }
  // The default echoes the recorded bytes as a 200 body, with Content-Length equal to their size.
  if (reply.empty())
    reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(raw.size()) + "\r\nConnection: close\r\n\r\n" + raw;
  size_t sent = 0;
  while (sent < reply.size()) {
    // MSG_NOSIGNAL keeps a client that closed early from raising SIGPIPE in the test process.
    const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

std::pair<std::string, std::string> SplitRawRequest(const std::string& raw) {
  const size_t end = raw.find("\r\n\r\n");
  // Without a blank line the whole input counts as the head and the body is empty; otherwise the
  // head keeps its closing blank line.
  if (end == std::string::npos) return {raw, {}};
  return {raw.substr(0, end + 4), raw.substr(end + 4)};
}

}  // namespace rztest
