// The UI server over real sockets: which WebSocket upgrades and page requests get through its
// Host, Origin and token checks, and what a refused one is told and logged.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "Sandbox.h"
#include "platform/Downloads.h"
#include "platform/PageHost.h"
#include "platform/Security.h"
#include "platform/UiLoop.h"
#include "platform/UiServer.h"

using namespace rz;

namespace {

// A plain TCP client to 127.0.0.1 with a receive timeout, so a silent server fails the test
// instead of hanging it.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }
  void Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // The response head up to and without the empty line; "" when the server closes (or stays
  // silent) before sending one.
  std::string ReadHead() {
    while (true) {
      size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        return head;
      }
      if (!Fill()) return {};
    }
  }
  // The next unmasked text frame from the server; "" when none comes.
  std::string ReadTextFrame() {
    while (true) {
      if (buffer_.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(buffer_[0]);
        const auto b1 = static_cast<unsigned char>(buffer_[1]);
        size_t len = b1 & 0x7f, at = 2;
        if (len == 126 && buffer_.size() >= 4) {
          len = (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
          at = 4;
        } else if (len == 127 && buffer_.size() >= 10) {
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buffer_[i]);
          at = 10;
        }
        const bool lengthKnown = (b1 & 0x7f) < 126 || at > 2;
        if (lengthKnown && buffer_.size() >= at + len) {
          std::string payload = buffer_.substr(at, len);
          buffer_.erase(0, at + len);
          if ((b0 & 0x0f) == 0x1) return payload;
          continue;  // pings and the like
        }
      }
      if (!Fill()) return {};
    }
  }

  // The next `n` bytes (fewer when the server closes first).
  std::string ReadBytes(size_t n) {
    while (buffer_.size() < n && Fill()) {
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, out.size());
    return out;
  }

 private:
  bool Fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

std::string StatusLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

struct UiServer : ::testing::Test {
  rztest::TempDir skin;
  CUiLoop loop;
  std::unique_ptr<CPageHost> host;
  std::unique_ptr<CUiServer> server;
  std::mutex logMutex;
  std::vector<std::string> log;

  void SetUp() override {
    std::filesystem::create_directories(skin.Path() / "Html");
    rztest::WriteFile(skin.Path() / "Html" / "Shell.html", "<!doctype html><title>shell</title>");
    loop.Start();
    host = std::make_unique<CPageHost>(loop);
    server = std::make_unique<CUiServer>(*host);
    UiServerOptions options;
    options.port = 0;
    options.skinFolder = skin.Path().u16string();
    options.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex);
      log.push_back(line);
    };
    std::string error;
    ASSERT_TRUE(server->Start(options, error)) << error;
    ASSERT_GT(server->Port(), 0);
  }
  void TearDown() override {
    server->Stop();
    loop.Send([&] { host.reset(); });
    loop.Quit();
    loop.Join();
  }

  // The run's own host name: pages and the bridge are served under it only.
  std::string Self() const { return server->HostName() + ":" + std::to_string(server->Port()); }
  std::string Cookie() const {
    return TokenCookieName(server->Port()) + "=" + server->Token();
  }
  // The refusal lines logged so far that name the check.
  size_t Refusals(const std::string& check) {
    std::lock_guard<std::mutex> lock(logMutex);
    size_t n = 0;
    for (const auto& line : log)
      if (line.find("ui: refused 127.0.0.1:") == 0 && line.find(": " + check + ": ") != std::string::npos)
        ++n;
    return n;
  }
  size_t AllRefusals() {
    std::lock_guard<std::mutex> lock(logMutex);
    size_t n = 0;
    for (const auto& line : log) n += line.find("ui: refused ") == 0;
    return n;
  }
};

// headers: full header lines without the request line, each ending in CR LF.
std::string Upgrade(const std::string& target, const std::string& headers) {
  return "GET " + target + " HTTP/1.1\r\n" + headers +
         "Upgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

}  // namespace

TEST_F(UiServer, WebSocketUpgradeNeedsOurHostOurOriginAndTheToken) {
  const std::string self = Self(), token = server->Token();
  const std::string port = std::to_string(server->Port());
  const std::string other = server->HostName() + ":" + std::to_string(server->Port() + 1);
  const std::string otherCookie = TokenCookieName(server->Port() + 1) + "=" + token;
  const std::string cookie = "\r\nCookie: " + Cookie() + "\r\n";
  const std::string wrong = TokenCookieName(server->Port()) + "=" + std::string(token.rbegin(), token.rend());
  struct Case {
    const char* what;
    std::string target, headers;
    const char* refusedBy;  // nullptr: the upgrade goes through
  } cases[] = {
      {"cookie token", "/bridge",
       "Host: " + self + "\r\nOrigin: http://" + self + "\r\nCookie: a=b; " + Cookie() + "\r\n",
       nullptr},
      // Another local site may plant a cookie of the name; ours is still found.
      {"a planted cookie beside ours", "/bridge",
       "Host: " + self + "\r\nOrigin: http://" + self + "\r\nCookie: " + wrong + "; " + Cookie() + "\r\n",
       nullptr},
      {"in two Cookie headers", "/bridge",
       "Host: " + self + "\r\nOrigin: http://" + self + "\r\nCookie: " + wrong + cookie, nullptr},
      // The token is taken in the query of the start address only.
      {"query token", "/bridge?token=" + token,
       "Host: " + self + "\r\nOrigin: http://" + self + "\r\n", "ValidateToken"},
      {"query token beside the cookie", "/bridge?token=" + token,
       "Host: " + self + "\r\nOrigin: http://" + self + cookie, "ValidateToken"},
      // Under a plain loopback name there is no session, whatever cookie comes along: that
      // cookie would reach every local site.
      {"localhost as host and origin", "/bridge",
       "Host: localhost:" + port + "\r\nOrigin: http://localhost:" + port + cookie, "ValidateToken"},
      {"127.0.0.1 as host and origin", "/bridge",
       "Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + cookie, "ValidateToken"},
      {"no Origin", "/bridge", "Host: " + self + cookie, "ValidateOrigin"},
      {"foreign Origin", "/bridge", "Host: " + self + "\r\nOrigin: http://evil.example" + cookie,
       "ValidateOrigin"},
      {"Origin of another port", "/bridge", "Host: " + self + "\r\nOrigin: http://" + other + cookie,
       "ValidateOrigin"},
      {"Origin over https", "/bridge", "Host: " + self + "\r\nOrigin: https://" + self + cookie,
       "ValidateOrigin"},
      {"Origin of a sandboxed frame", "/bridge", "Host: " + self + "\r\nOrigin: null" + cookie,
       "ValidateOrigin"},
      // A rebinding site: its own name in Host and Origin, both consistent with each other.
      {"foreign Host", "/bridge",
       "Host: evil.example:" + port + "\r\nOrigin: http://evil.example:" + port + cookie,
       "ValidateHostHeader"},
      {"Host of another port", "/bridge", "Host: " + other + "\r\nOrigin: http://" + other + cookie,
       "ValidateHostHeader"},
      {"another run's host name", "/bridge",
       "Host: r0123456789abcdef.localhost:" + port + "\r\nOrigin: http://r0123456789abcdef.localhost:" +
           port + cookie,
       "ValidateHostHeader"},
      {"no token", "/bridge", "Host: " + self + "\r\nOrigin: http://" + self + "\r\n",
       "ValidateToken"},
      {"wrong token", "/bridge", "Host: " + self + "\r\nOrigin: http://" + self + "\r\nCookie: " + wrong + "\r\n",
       "ValidateToken"},
      {"token cut short", "/bridge",
       "Host: " + self + "\r\nOrigin: http://" + self + "\r\nCookie: " + Cookie().substr(0, Cookie().size() - 1) + "\r\n",
       "ValidateToken"},
      {"another instance's cookie", "/bridge",
       "Host: " + self + "\r\nOrigin: http://" + self + "\r\nCookie: " + otherCookie + "\r\n",
       "ValidateToken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = c.refusedBy ? Refusals(c.refusedBy) : 0;
    const size_t allBefore = AllRefusals();
    Client client(server->Port());
    ASSERT_TRUE(client.Connected());
    client.Send(Upgrade(c.target, c.headers));
    const std::string head = client.ReadHead();
    if (!c.refusedBy) {
      EXPECT_EQ(StatusLine(head), "HTTP/1.1 101 Switching Protocols");
      // The link is live: the program greets the shell over it (a message meant for the
      // shell before may still arrive first).
      std::string type;
      for (int i = 0; i < 5 && type != "hello"; ++i) {
        const std::string frame = client.ReadTextFrame();
        if (frame.empty()) break;
        type = Json::parse(frame).value("t", "");
      }
      EXPECT_EQ(type, "hello");
      EXPECT_EQ(AllRefusals(), allBefore);
    } else {
      EXPECT_EQ(head.find(" 101 "), std::string::npos) << head;
      EXPECT_EQ(Refusals(c.refusedBy), before + 1);
      EXPECT_EQ(AllRefusals(), allBefore + 1);
    }
  }
}

TEST_F(UiServer, PageRequestsPassTheSameChecksButNeedNoOrigin) {
  const std::string self = Self(), token = server->Token();
  const std::string loopback = "127.0.0.1:" + std::to_string(server->Port());
  struct Case {
    const char* what;
    std::string target, headers;
    const char* status;  // the status line's code
    const char* refusedBy;
  } cases[] = {
      {"entry with token, no Origin", "/?token=" + token, "Host: " + self + "\r\n", "302", nullptr},
      {"entry under 127.0.0.1", "/?token=" + token, "Host: " + loopback + "\r\n", "302", nullptr},
      {"page with cookie, no Origin", "/Html/Shell.html",
       "Host: " + self + "\r\nCookie: " + Cookie() + "\r\n", "200", nullptr},
      {"page with cookie and our Origin", "/Html/Shell.html",
       "Host: " + self + "\r\nOrigin: http://" + self + "\r\nCookie: " + Cookie() + "\r\n", "200",
       nullptr},
      {"page with the token in the query", "/Html/Shell.html?token=" + token,
       "Host: " + self + "\r\n", "401", "ValidateToken"},
      {"page under 127.0.0.1 with the cookie", "/Html/Shell.html",
       "Host: " + loopback + "\r\nCookie: " + Cookie() + "\r\n", "401", "ValidateToken"},
      {"entry with a wrong token", "/?token=" + token.substr(1) + "0", "Host: " + self + "\r\n", "401",
       "ValidateToken"},
      {"foreign Origin", "/Html/Shell.html",
       "Host: " + self + "\r\nOrigin: http://evil.example\r\nCookie: " + Cookie() + "\r\n", "403",
       "ValidateOrigin"},
      {"foreign Host", "/?token=" + token,
       "Host: evil.example:" + std::to_string(server->Port()) + "\r\n", "400",
       "ValidateHostHeader"},
      {"no Host", "/?token=" + token, "", "400", "ValidateHostHeader"},
      {"no token", "/Html/Shell.html", "Host: " + self + "\r\n", "401", "ValidateToken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = c.refusedBy ? Refusals(c.refusedBy) : 0;
    Client client(server->Port());
    ASSERT_TRUE(client.Connected());
    client.Send("GET " + c.target + " HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
    const std::string head = client.ReadHead();
    EXPECT_EQ(StatusLine(head).substr(0, 12), std::string("HTTP/1.1 ") + c.status) << head;
    if (c.refusedBy) {
      EXPECT_EQ(Refusals(c.refusedBy), before + 1);
    }
    if (std::string(c.status) == "302" && c.headers.find(self) != std::string::npos) {
      // The token moves into a cookie of the run's host name only (no Domain), out of reach
      // of scripts and of every other site.
      EXPECT_NE(head.find("Set-Cookie: " + Cookie() + "; HttpOnly; SameSite=Lax; Path=/\r\n"),
                std::string::npos)
          << head;
      EXPECT_NE(head.find("Location: /Html/Shell.html"), std::string::npos) << head;
    } else if (std::string(c.status) == "302") {
      // Under a loopback name no cookie is set: the browser is sent on to the run's name.
      EXPECT_EQ(head.find("Set-Cookie"), std::string::npos) << head;
      EXPECT_NE(head.find("Location: " + server->Address() + "\r\n"), std::string::npos) << head;
    }
  }
}

TEST_F(UiServer, ADownloadIsServedOnceAsAnAttachmentAndNeedsTheToken) {
  const std::string url = host->Downloads().Add({"导出 规则.zip", std::string("PK\x03\x04\0\x01", 6), "application/zip"});
  ASSERT_EQ(url.rfind("/download/", 0), 0u);
  const std::string self = Self();
  auto get = [&](const std::string& method, const std::string& target, bool cookie, std::string* body = nullptr) {
    Client client(server->Port());
    client.Send(method + " " + target + " HTTP/1.1\r\nHost: " + self + "\r\n" +
                (cookie ? "Cookie: " + Cookie() + "\r\n" : std::string()) + "Connection: close\r\n\r\n");
    std::string head = client.ReadHead();
    if (body) {
      const size_t at = head.find("Content-Length: ");
      const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      *body = client.ReadBytes(length);
    }
    return head;
  };
  // Without the token nothing is handed out, and the address stays good.
  EXPECT_EQ(StatusLine(get("GET", url, false)).substr(9, 3), "401");
  // A HEAD does not use it up.
  EXPECT_EQ(StatusLine(get("HEAD", url, true)).substr(9, 3), "404");
  std::string body;
  const std::string head = get("GET", url, true, &body);
  EXPECT_EQ(StatusLine(head).substr(9, 3), "200") << head;
  EXPECT_NE(head.find("Content-Type: application/zip\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Disposition: attachment; filename=\"______ ______.zip\"; "
                      "filename*=UTF-8''%E5%AF%BC%E5%87%BA%20%E8%A7%84%E5%88%99.zip\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("Content-Security-Policy: "), std::string::npos);
  EXPECT_EQ(body, std::string("PK\x03\x04\0\x01", 6));
  // Once only; an id that was never handed out is not found either.
  EXPECT_EQ(StatusLine(get("GET", url, true)).substr(9, 3), "404");
  EXPECT_EQ(StatusLine(get("GET", "/download/1-0000000000000000", true)).substr(9, 3), "404");
}

TEST(Base64, DecodesWhatTheBrowserSendsAndNothingElse) {
  const struct {
    const char* text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"AP8A/w==", true, std::string("\0\xff\0\xff", 4)},
      {"QQ=", false, ""},
      {"QQ==QUJD", false, ""},
      {"Q=Q=", false, ""},
      {"QU JD", false, ""},
      {"QUJD\n", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(DecodeBase64(c.text, out), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(out, c.bytes) << c.text;
  }
}
