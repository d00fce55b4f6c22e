// The UI server against slow, idle and malformed clients over real sockets: a connection
// that dribbles its request never holds up anyone else, a request head has a time and size
// limit, a silent shell is pinged and dropped, and malformed requests and frames are refused
// without harm to the next client.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "Sandbox.h"
#include "WsTestClient.h"
#include "platform/HttpWire.h"
#include "platform/PageHost.h"
#include "platform/Security.h"
#include "platform/UiLoop.h"
#include "platform/UiServer.h"

using namespace rz;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a real server on a port chosen by the system, serving one page from a temporary skin
// folder. Each command from the shell is echoed back as a UI "status" update, so a test can see
// that a message got through.
struct UiServerLimits : ::testing::Test {
  rztest::TempDir skin;
  CUiLoop loop;
  std::unique_ptr<CPageHost> host;
  std::unique_ptr<CUiServer> server;
  std::mutex logMutex;
  std::vector<std::string> log;

  void SetUp() override {
    std::filesystem::create_directories(skin.Path() / "Html");
    // The 35 bytes of this page are the body that the keep-alive test reads after each head.
    rztest::WriteFile(skin.Path() / "Html" / "Shell.html", "<!doctype html><title>shell</title>");
    loop.Start();
    host = std::make_unique<CPageHost>(loop);
    // The command id becomes the status text, which the flood and frame tests wait for.
    host->onCommand = [this](int id) { host->SetUi({{"status", std::to_string(id)}}); };
  }
  void Start(UiServerOptions options = {}) {
    server = std::make_unique<CUiServer>(*host);
    // Port 0 lets the system choose the port, which is read back through server->Port(). Other
    // fields set by the caller are kept.
    options.port = 0;
    options.skinFolder = skin.Path().u16string();
    // Log lines arrive from server threads, so the mutex is shared with Logged.
    options.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex);
      log.push_back(line);
    };
    std::string error;
    // A failed assertion here returns only from Start, not from the test.
    ASSERT_TRUE(server->Start(options, error)) << error;
  }
  void TearDown() override {
    if (server) server->Stop();
    // The server is stopped first, and then the host is destroyed on the UI loop's thread before
    // the loop quits.
    loop.Send([&] { host.reset(); });
    loop.Quit();
    loop.Join();
  }
  // Used for both the Host header and the Origin header, so both match the server's own name and
  // port.
  std::string Self() const { return server->HostName() + ":" + std::to_string(server->Port()); }
  std::string Cookie() const { return TokenCookieName(server->Port()) + "=" + server->Token(); }
  std::string PageRequest() const {
    return "GET /Html/Shell.html HTTP/1.1\r\nHost: " + Self() + "\r\nCookie: " + Cookie() + "\r\n\r\n";
  }
  // A valid page request on a new connection: how long until its answer, and its status line.
  std::chrono::milliseconds TimePageRequest(std::string& status) {
    // The measured time covers connecting, sending and reading the head. The status stays empty if
    // connecting or sending fails.
    const auto start = Clock::now();
    rztest::TcpClient client;
    status.clear();
    if (client.Connect(server->Port()) && client.Send(PageRequest())) {
      const std::string head = client.ReadHead(30000);
      // The status line is the head up to its first CRLF.
      status = head.substr(0, head.find("\r\n"));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
  size_t Logged(const std::string& piece) {
    std::lock_guard<std::mutex> lock(logMutex);
    size_t n = 0;
    // Counts the log lines that contain the piece, not the number of times it occurs.
    for (const auto& line : log) n += line.find(piece) != std::string::npos;
    return n;
  }
};

}  // namespace

// Slow clients hold nothing: with sixteen, and with many more connections than the server
// keeps, half-sent requests without a token do not delay a valid request or the open shell.
// The bound is generous on purpose: what is asserted is that nobody waits for the slow ones.
TEST_F(UiServerLimits, HalfSentRequestsDoNotDelayAValidOne) {
  UiServerOptions options;
  options.maxConnections = 64;  // the default header time limit (seconds) stays in force
  Start(options);
  rztest::WsTestClient shell;
  // 101 is the status of a successful WebSocket upgrade.
  ASSERT_EQ(shell.Open(server->Port(), {"Host: " + Self(), "Origin: http://" + Self(), "Cookie: " + Cookie()}), 101);
  // The head has no closing blank line and no cookie, so the server is left waiting for the rest
  // of it.
  const std::string half = "GET /Html/Shell.html HTTP/1.1\r\nHost: " + Self() + "\r\nUser-Agent: slow";
  // Runs first with 16 slow connections, then with 200, which is more than the 64 connections the
  // server keeps.
  for (int count : {16, 200}) {
    SCOPED_TRACE(count);
    std::vector<rztest::TcpClient> slow(count);
    for (auto& c : slow) {
      ASSERT_TRUE(c.Connect(server->Port()));
      ASSERT_TRUE(c.Send(half));
    }
    std::string status;
    EXPECT_LT(TimePageRequest(status).count(), 1000);
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    // The shell that was open before the flood is still served at once.
    const auto start = Clock::now();
    // The id is the round's count, so only this round's command can produce the matching status.
    ASSERT_TRUE(shell.SendText(Json({{"t", "command"}, {"id", count}}).dump()));
    std::string text;
    bool answered = false;
    // Other messages, such as hello and state, may come first, so receiving goes on until the
    // status matches or a 5 s wait finds nothing.
    while (!answered && shell.Receive(text, 5000))
      answered = Json::parse(text).value("status", "") == std::to_string(count);
    EXPECT_TRUE(answered);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 1000);
  }
}

TEST_F(UiServerLimits, ARequestHeadMustArriveInTimeAndFitTheLimit) {
  UiServerOptions options;
  options.headerTimeoutMs = 300;
  Start(options);
  // Dribbled: one byte at a time, never finished in time.
  rztest::TcpClient slow;
  ASSERT_TRUE(slow.Connect(server->Port()));
  // Only part of the request line is sent, so with a 300 ms limit the server has to close the
  // connection well within 5 s.
  ASSERT_TRUE(slow.Send("GET /Html/"));
  EXPECT_TRUE(slow.EndsWithin(5000));
  EXPECT_EQ(Logged(": ReadRequest: request head not complete within 300 ms"), 1u);
  // A connection that never says anything is closed too, without a log line.
  rztest::TcpClient silent;
  ASSERT_TRUE(silent.Connect(server->Port()));
  EXPECT_TRUE(silent.EndsWithin(5000));
  // The count is still one: closing the silent connection added no ReadRequest line.
  EXPECT_EQ(Logged(": ReadRequest: "), 1u);
  // Kept alive between requests, but not idle for ever.
  rztest::TcpClient kept;
  ASSERT_TRUE(kept.Connect(server->Port()));
  // Two requests go over one connection, so the connection is only closed once it sits idle.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(kept.Send(PageRequest()));
    const std::string head = kept.ReadHead(5000);
    ASSERT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << head;
    ASSERT_NE(head.find("Connection: keep-alive"), std::string::npos);
    // The 35-byte body is read and the buffer cleared, so the next ReadHead starts at the next
    // answer.
    ASSERT_TRUE(kept.Fill(35, 5000));  // the body
    kept.Buffer().clear();
  }
  EXPECT_TRUE(kept.EndsWithin(5000));
  // Too large: refused without waiting for the rest.
  rztest::TcpClient large;
  ASSERT_TRUE(large.Connect(server->Port()));
  // A header line of kMaxHeadBytes alone exceeds the limit before any line end arrives, so the 431
  // comes without waiting for the rest.
  ASSERT_TRUE(large.Send("GET /Html/Shell.html HTTP/1.1\r\nX-Big: " + std::string(CUiServer::kMaxHeadBytes, 'a')));
  EXPECT_EQ(large.ReadHead(5000).substr(0, 12), "HTTP/1.1 431");
}

TEST_F(UiServerLimits, MalformedRequestsAreRefusedAndTheNextOneServed) {
  Start();
  const std::string host = "Host: " + Self() + "\r\n", cookie = "Cookie: " + Cookie() + "\r\n";
  const struct {
    std::string request;
    const char* status;
  } cases[] = {
      {"GET http://evil.example/Html/Shell.html HTTP/1.1\r\n" + host + cookie + "\r\n", "400"},
      {"GET * HTTP/1.1\r\n" + host + cookie + "\r\n", "400"},
      {"GET /Html/Shell.html HTTP/2.0\r\n" + host + cookie + "\r\n", "400"},
      {"GET /Html/Shell.html\r\n" + host + cookie + "\r\n", "400"},
      {"GET  /Html/Shell.html HTTP/1.1\r\n" + host + cookie + "\r\n", "400"},
      {"GET /Html/%zzShell.html HTTP/1.1\r\n" + host + cookie + "\r\n", "400"},
      {"GET /Html/Shell.html HTTP/1.1\r\n" + host + "Host: evil.example\r\n" + cookie + "\r\n", "400"},
      {"GET /Html/Shell.html HTTP/1.1\r\n" + host + "Origin: http://" + Self() + "\r\nOrigin: http://evil.example\r\n" + cookie + "\r\n", "403"},
      {"GET /Html/Shell.html HTTP/1.1\r\n" + host + " folded\r\n" + cookie + "\r\n", "400"},
      {"GET /Html/Shell.html HTTP/1.1\r\n" + host + "No colon here\r\n" + cookie + "\r\n", "400"},
      {"GET /Html/Shell.html HTTP/1.1\r\n" + host + cookie + "Content-Length: 5\r\n\r\nhello", "400"},
      {"GET /Html/Shell.html HTTP/1.1\r\n" + host + cookie + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"POST /Html/Shell.html HTTP/1.1\r\n" + host + cookie + "Content-Length: 0\r\n\r\n", "405"},
      {"GET /bridge HTTP/1.1\r\n" + host + "Origin: http://" + Self() + "\r\n" + cookie + "\r\n", "400"},
      {"GET /bridge HTTP/1.1\r\n" + host + "Origin: http://" + Self() + "\r\n" + cookie +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", "400"},
      {"GET /bridge HTTP/1.1\r\n" + host + "Origin: http://" + Self() + "\r\n" + cookie +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: short\r\n\r\n", "400"},
  };
  // Each bad request gets its status with "Connection: close" and is then closed. A valid request
  // on a new connection must still be served afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    rztest::TcpClient client;
    ASSERT_TRUE(client.Connect(server->Port()));
    ASSERT_TRUE(client.Send(c.request));
    const std::string head = client.ReadHead(5000);
    // Characters 0 to 11 hold "HTTP/1.1 " and the three-digit code.
    EXPECT_EQ(head.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
    EXPECT_TRUE(client.EndsWithin(5000));
    std::string status;
    TimePageRequest(status);
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
  }
}

TEST_F(UiServerLimits, ASilentShellIsPingedAndThenDropped) {
  UiServerOptions options;
  options.socketIdleMs = 200;
  Start(options);
  rztest::WsTestClient shell;
  ASSERT_EQ(shell.Open(server->Port(), {"Host: " + Self(), "Origin: http://" + Self(), "Cookie: " + Cookie()}), 101);
  // hello and state, then a ping once the shell has been quiet, then the close.
  std::vector<int> seen;
  int opcode;
  std::string payload;
  while (shell.ReceiveFrame(opcode, payload, 5000)) {
    seen.push_back(opcode);
    if (opcode == 8) break;
  }
  // Hello and state arrive as text frames, then a ping (9) and a close (8). The ping has to be
  // second to last, with nothing in between.
  ASSERT_GE(seen.size(), 4u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[seen.size() - 2], 9);
  EXPECT_EQ(seen.back(), 8);
  EXPECT_TRUE(shell.EndsWithin(5000));
  EXPECT_FALSE(host->HasShell());
  // A shell that answers the pings stays.
  rztest::WsTestClient lively;
  ASSERT_EQ(lively.Open(server->Port(), {"Host: " + Self(), "Origin: http://" + Self(), "Cookie: " + Cookie()}), 101);
  const auto until = Clock::now() + std::chrono::milliseconds(1500);
  while (Clock::now() < until) {
    // Each ping is answered with a pong (10) carrying its payload. 1.5 s covers several 200 ms
    // idle periods, and the loop fails if a close arrives.
    if (lively.ReceiveFrame(opcode, payload, 100) && opcode == 9) lively.SendFrame(10, payload, true);
    ASSERT_NE(opcode, 8);
  }
  EXPECT_TRUE(host->HasShell());
}

TEST_F(UiServerLimits, MalformedFramesEndTheBridgeNotTheProgram) {
  Start();
  const std::vector<std::string> headers = {"Host: " + Self(), "Origin: http://" + Self(), "Cookie: " + Cookie()};
  std::string unmasked = rztest::ClientFrame(1, "{}");
  // Clearing the top bit of the second byte marks the frame unmasked. The 4 key bytes at offset 2
  // are dropped, which works because a 2-byte payload's length fits in that one byte.
  unmasked[1] = static_cast<char>(unmasked[1] & 0x7f);
  unmasked.erase(2, 4);
  std::string reserved = rztest::ClientFrame(1, "{}");
  // Sets a reserved bit in the first byte, which also holds the final flag and the opcode.
  reserved[0] = static_cast<char>(reserved[0] | 0x40);
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"unmasked", unmasked, "unmasked frame"},
      {"reserved bits", reserved, "reserved bits set"},
      {"binary", rztest::ClientFrame(2, "{}"), "binary frame"},
      {"unknown type", rztest::ClientFrame(3, "{}"), "unknown frame type"},
      {"continuation first", rztest::ClientFrame(0, "{}"), "continuation without a message"},
      {"text inside a fragmented message", rztest::ClientFrame(1, "{", false) + rztest::ClientFrame(1, "}"),
       "new message inside a fragmented one"},
      {"long ping", rztest::ClientFrame(9, std::string(126, 'p')), "malformed control frame"},
      {"fragmented ping", rztest::ClientFrame(9, "p", false), "malformed control frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rztest::WsTestClient ws;
    ASSERT_EQ(ws.Open(server->Port(), headers), 101);
    // The count is taken before the frame is sent, so lines from earlier cases do not count toward
    // this one.
    const size_t before = Logged(std::string(": ReadFrame: ") + c.reason);
    ASSERT_TRUE(ws.SendRaw(c.bytes));
    EXPECT_TRUE(ws.EndsWithin(5000));
    EXPECT_EQ(Logged(std::string(": ReadFrame: ") + c.reason), before + 1);
  }
  // Pings are answered with their payload, and the bridge goes on.
  rztest::WsTestClient ws;
  ASSERT_EQ(ws.Open(server->Port(), headers), 101);
  ASSERT_TRUE(ws.SendFrame(9, "are you there", true));
  int opcode = 0;
  std::string payload;
  // Frames are skipped until the pong arrives.
  while (ws.ReceiveFrame(opcode, payload) && opcode != 10) {
  }
  EXPECT_EQ(opcode, 10);
  EXPECT_EQ(payload, "are you there");
  ASSERT_TRUE(ws.SendText(Json({{"t", "command"}, {"id", 77}}).dump()));
  std::string text;
  bool answered = false;
  while (!answered && ws.Receive(text)) answered = Json::parse(text).value("status", "") == "77";
  EXPECT_TRUE(answered);
}

TEST(HttpWire, RequestHeadsAndFrames) {
  HttpRequest r;
  // The path is percent-decoded and split from the query. Header names match regardless of case,
  // and repeated Cookie headers are joined with "; ".
  ASSERT_EQ(ParseRequestHead("GET /Html/a%20b.html?token=x&y=1 HTTP/1.1\r\nHost: h\r\nCookie: a=1\r\n"
                             "cookie: b=2\r\nConnection: keep-alive, Upgrade\r\n\r\n", r), "");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/Html/a b.html");
  EXPECT_EQ(r.query, "token=x&y=1");
  EXPECT_EQ(r.Header("cookie"), "a=1; b=2");  // every Cookie header is seen
  EXPECT_TRUE(r.HeaderHasToken("connection", "upgrade"));
  EXPECT_FALSE(r.HeaderHasToken("connection", "close"));
  int hosts = 0;
  // The optional pointer receives how many headers have that name, here one Host.
  r.Header("host", &hosts);
  EXPECT_EQ(hosts, 1);
  // Refused heads: empty, with no closing blank line, with a control or non-ASCII byte in the
  // target, with a bad method character, with a cut-off percent escape, and with a bad byte in a
  // header name or value.
  for (const char* bad : {"", "GET / HTTP/1.1", "GET / HTTP/1.1\r\nHost: h\r\n", "GET /\x01 HTTP/1.1\r\n\r\n",
                          "GET /\xc3\xa4 HTTP/1.1\r\n\r\n", "G(T / HTTP/1.1\r\n\r\n", "GET /%4 HTTP/1.1\r\n\r\n",
                          "GET / HTTP/1.1\r\nA\x7f: b\r\n\r\n", "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n"})
    EXPECT_NE(ParseRequestHead(bad, r), "") << bad;

  // The well-known handshake example: this key must give this accept value.
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // A key one character short and a key with a character that is not base64 are both refused.
  EXPECT_TRUE(IsWebSocketKey("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_FALSE(IsWebSocketKey("dGhlIHNhbXBsZSBub25jZQ="));
  EXPECT_FALSE(IsWebSocketKey("dGhlIHNhbXBsZSBub25jZ!=="));

  // The sizes straddle the WebSocket length encodings: 125 is the largest 7-bit length, 126 and
  // 65535 use the 16-bit form, and 65536 the 64-bit form.
  for (size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    const std::string frame = rztest::ClientFrame(1, std::string(size, 'x'), false);
    FrameHead head;
    // 0 means more bytes are needed and 1 means the head is complete. A single byte is never
    // enough.
    EXPECT_EQ(ParseFrameHead(frame.substr(0, 1), head), 0);
    ASSERT_EQ(ParseFrameHead(frame, head), 1) << size;
    EXPECT_EQ(head.length, size);
    EXPECT_FALSE(head.fin);
    EXPECT_TRUE(head.masked);
    // headSize and the payload length add up to the whole frame, so no length byte is counted
    // twice.
    EXPECT_EQ(head.headSize + size, frame.size());
    // Cut anywhere in the head: more is needed.
    for (size_t cut = 1; cut < head.headSize; ++cut) EXPECT_EQ(ParseFrameHead(frame.substr(0, cut), head), 0);
    // Frames the server builds are unmasked, unlike client frames.
    const std::string server = WebSocketFrame(1, std::string(size, 'y'));
    ASSERT_EQ(ParseFrameHead(server, head), 1);
    EXPECT_EQ(head.length, size);
    EXPECT_FALSE(head.masked);
  }
}
