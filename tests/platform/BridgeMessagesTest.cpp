// Hostile shell messages over a real WebSocket: every message type with each field of each
// wrong JSON type, out of range, missing or unknown, messages that are not JSON objects, too
// deep, too large or fragmented without end. Each is refused and logged with its reason, and
// the program (this test process) stays up and answers the next valid message.
#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "WsTestClient.h"
#include "platform/BridgeSchema.h"
#include "platform/PageHost.h"
#include "platform/Security.h"
#include "platform/UiLoop.h"
#include "platform/UiServer.h"

using namespace rz;

namespace {

class BridgeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    loop.Start();
    host = std::make_unique<CPageHost>(loop);
    // A command is answered with a status text naming it: the probe that the program still
    // listens and answers.
    host->onCommand = [this](int id) { host->SetUi({{"status", std::to_string(id)}}); };
    server = std::make_unique<CUiServer>(*host);
    UiServerOptions options;
    options.port = 0;
    options.skinFolder = u"/nonexistent";
    options.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex);
      log.push_back(line);
    };
    std::string error;
    ASSERT_TRUE(server->Start(options, error)) << error;
  }
  void TearDown() override {
    server->Stop();
    loop.Send([&] { host.reset(); });
    loop.Quit();
    loop.Join();
  }

  std::vector<std::string> BridgeHeaders() const {
    const std::string host = server->HostName() + ":" + std::to_string(server->Port());
    return {"Host: " + host, "Origin: http://" + host,
            "Cookie: " + TokenCookieName(server->Port()) + "=" + server->Token()};
  }
  // Opens the bridge and reads up to the state message.
  void Open(rztest::WsTestClient& ws) {
    ASSERT_EQ(ws.Open(server->Port(), BridgeHeaders()), 101);
    std::string text;
    while (ws.Receive(text))
      if (Json::parse(text).value("t", "") == "state") return;
    FAIL() << "no state message";
  }
  // Sends a command and waits for the status that answers it.
  bool Answers(rztest::WsTestClient& ws) {
    const std::string id = std::to_string(++probe);
    if (!ws.SendText(Json({{"t", "command"}, {"id", probe}}).dump())) return false;
    std::string text;
    while (ws.Receive(text)) {
      Json m = Json::parse(text, nullptr, false);
      if (m.value("t", "") == "ui" && m.value("status", "") == id) return true;
    }
    return false;
  }
  // The refusals logged since the last call.
  std::vector<std::string> Refusals() {
    std::lock_guard<std::mutex> lock(logMutex);
    std::vector<std::string> out;
    for (size_t i = seen; i < log.size(); ++i)
      if (log[i].find(": ValidateMessage: ") != std::string::npos) out.push_back(log[i]);
    seen = log.size();
    return out;
  }

  CUiLoop loop;
  std::unique_ptr<CPageHost> host;
  std::unique_ptr<CUiServer> server;
  std::mutex logMutex;
  std::vector<std::string> log;
  size_t seen = 0;
  int probe = 0;
};

// A value that fits the rule.
Json ValidValue(const FieldRule& rule) {
  switch (rule.type) {
    case FieldType::Integer: return rule.min <= 1 && rule.max >= 1 ? 1 : rule.min;
    case FieldType::Boolean: return true;
    case FieldType::String: return rule.oneOf.empty() ? Json("x") : Json(rule.oneOf.front());
    case FieldType::Object: {
      Json o = Json::object();
      for (const auto& f : rule.fields) o[f.name] = ValidValue(f);
      return o;
    }
    case FieldType::Any: return Json::array({1, "two"});
  }
  return nullptr;
}

Json ValidMessage(const MessageRule& rule) {
  Json m = {{"t", rule.type}};
  for (const auto& f : rule.fields) m[f.name] = ValidValue(f);
  return m;
}

// Every JSON type, and integers at and beyond the edges of the 64-bit ranges.
const std::vector<Json>& AllKinds() {
  static const std::vector<Json> kinds = {
      nullptr, true, false, 0, 1, -1, 1.5, 1.0, -0.0, 1e300, "", "1", "doc", Json::array(),
      Json::array({1}), Json::object(), Json({{"id", "x"}}),
      Json(9223372036854775807LL), Json(-9223372036854775807LL - 1),
      Json(18446744073709551615ULL), Json(2147483648LL), Json(-2147483649LL),
      Json(9007199254740992LL)};
  return kinds;
}

bool Fits(const Json& v, const FieldRule& rule) {
  switch (rule.type) {
    case FieldType::Integer: {
      if (!v.is_number_integer()) return false;
      if (v.is_number_unsigned() && v.get<unsigned long long>() > 9223372036854775807ULL) return false;
      const long long n = v.get<long long>();
      return n >= rule.min && n <= rule.max;
    }
    case FieldType::Boolean: return v.is_boolean();
    case FieldType::String:
      if (!v.is_string()) return false;
      if (rule.oneOf.empty()) return true;
      for (const auto& t : rule.oneOf)
        if (t == v.get<std::string>()) return true;
      return false;
    case FieldType::Object: {
      if (!v.is_object()) return false;
      for (auto it = v.begin(); it != v.end(); ++it) {
        const FieldRule* f = nullptr;
        for (const auto& r : rule.fields)
          if (r.name == it.key()) f = &r;
        if (!f || !Fits(it.value(), *f)) return false;
      }
      return true;
    }
    case FieldType::Any: return true;
  }
  return false;
}

struct Case {
  std::string text;
  std::string reason;  // a piece of the logged reason
};

// Bad variants of one field of a message: each wrong kind of value, the ends of its range, a
// text it may not take, and for objects the same one level down.
void FieldCases(const Json& base, const std::vector<std::string>& path, const FieldRule& rule,
                const std::string& where, std::vector<Case>& out) {
  auto with = [&](const Json& value) {
    Json m = base;
    Json* slot = &m;
    for (const auto& p : path) slot = &(*slot)[p];
    *slot = value;
    return m.dump();
  };
  const std::string named = "field '" + rule.name + "'";
  for (const Json& v : AllKinds())
    if (!Fits(v, rule)) out.push_back({with(v), named});
  if (rule.type == FieldType::Integer) {
    if (rule.min > LLONG_MIN) out.push_back({with(rule.min - 1), named + " out of range"});
    if (rule.max < LLONG_MAX) out.push_back({with(rule.max + 1), named + " out of range"});
  }
  if (rule.type == FieldType::String && !rule.oneOf.empty())
    out.push_back({with(rule.oneOf.front() + "x"), named + " is not one of"});
  if (rule.type == FieldType::Object) {
    for (const auto& inner : rule.fields) {
      auto deeper = path;
      deeper.push_back(inner.name);
      FieldCases(base, deeper, inner, where, out);
    }
    Json m = base;
    Json* slot = &m;
    for (const auto& p : path) slot = &(*slot)[p];
    (*slot)["extra"] = 1;
    out.push_back({m.dump(), "unknown field \"extra\""});
  }
}

std::vector<Case> AllCases() {
  std::vector<Case> cases = {
      {"", "not JSON"},
      {"{\"t\":\"command\",\"id\":1", "not JSON"},
      {"\xff\xfe", "not JSON"},
      {"{\"t\":\"ready\",\"page\":1,\"url\":\"\xc3\x28\"}", "not JSON"},
      {"[]", "not a JSON object"},
      {"\"command\"", "not a JSON object"},
      {"7", "not a JSON object"},
      {"null", "not a JSON object"},
      {"{}", "no message type"},
      {"{\"t\":5}", "'t' must be a text"},
      {"{\"t\":null}", "'t' must be a text"},
      {"{\"t\":[\"command\"]}", "'t' must be a text"},
      {"{\"t\":\"nonsense\"}", "unknown message type \"nonsense\""},
      {"{\"t\":\"COMMAND\",\"id\":1}", "unknown message type"},
      {"{\"t\":\"command\",\"id\":1e400}", "not JSON"},
      {"{\"t\":\"reply\",\"id\":1,\"ok\":true,\"result\":" + std::string(kMaxMessageDepth + 1, '[') +
           std::string(kMaxMessageDepth + 1, ']') + "}",
       "nested deeper than"},
      {std::string(100000, '['), "nested deeper than"},
  };
  for (const auto& rule : ShellMessageRules()) {
    const Json base = ValidMessage(rule);
    const std::string where = rule.type + ": ";
    for (const auto& field : rule.fields) {
      FieldCases(base, {field.name}, field, where, cases);
      if (field.required) {
        Json m = base;
        m.erase(field.name);
        cases.push_back({m.dump(), where + "field '" + field.name + "' missing"});
      }
    }
    Json unknown = base;
    unknown["zz"] = 1;
    cases.push_back({unknown.dump(), where + "unknown field \"zz\""});
  }
  return cases;
}

TEST_F(BridgeServer, EveryMalformedMessageIsRefusedAndTheNextOneAnswered) {
  rztest::WsTestClient ws;
  Open(ws);
  ASSERT_TRUE(Answers(ws));
  const auto cases = AllCases();
  ASSERT_GT(cases.size(), 300u);
  for (const auto& c : cases) {
    ASSERT_TRUE(ws.SendText(c.text));
    ASSERT_TRUE(Answers(ws)) << c.text;
    const auto refused = Refusals();
    ASSERT_EQ(refused.size(), 1u) << c.text;
    EXPECT_NE(refused[0].find(c.reason), std::string::npos) << refused[0] << "\nfor " << c.text;
    EXPECT_EQ(refused[0].rfind("ui: refused 127.0.0.1:", 0), 0u) << refused[0];
  }
  // Valid messages of every type pass (pages and calls they name do not exist: ignored).
  for (const auto& rule : ShellMessageRules()) {
    ASSERT_TRUE(ws.SendText(ValidMessage(rule).dump()));
    ASSERT_TRUE(Answers(ws));
    EXPECT_TRUE(Refusals().empty()) << rule.type;
  }
}

TEST_F(BridgeServer, FragmentsAreJoinedUpToTheSizeLimit) {
  rztest::WsTestClient ws;
  Open(ws);
  // A message in three fragments is one message.
  const std::string text = Json({{"t", "command"}, {"id", 4242}}).dump();
  ASSERT_TRUE(ws.SendFrame(1, text.substr(0, 5), false));
  ASSERT_TRUE(ws.SendFrame(0, text.substr(5, 5), false));
  ASSERT_TRUE(ws.SendFrame(0, text.substr(10), true));
  std::string answer;
  ASSERT_TRUE(ws.Receive(answer));
  EXPECT_EQ(Json::parse(answer).value("status", ""), "4242");
  EXPECT_TRUE(Refusals().empty());

  const std::string megabyte(1 << 20, ' ');
  const size_t limit = CUiServer::kMaxMessageBytes >> 20;
  struct Attempt {
    const char* what;
    std::function<void(rztest::WsTestClient&)> send;
  } attempts[] = {
      {"one frame past the limit",
       [&](rztest::WsTestClient& c) {
         c.SendText("{\"t\":\"command\",\"id\":1}" + std::string(CUiServer::kMaxMessageBytes, ' '));
       }},
      {"fragments without an end",
       [&](rztest::WsTestClient& c) {
         c.SendFrame(1, "{\"t\":\"command\",", false);
         for (size_t i = 0; i <= limit && c.SendFrame(0, megabyte, false); ++i) {
         }
       }},
  };
  for (auto& a : attempts) {
    rztest::WsTestClient bad;
    Open(bad);
    a.send(bad);
    EXPECT_TRUE(bad.EndsWithin(10000)) << a.what;
    const auto refused = Refusals();
    ASSERT_EQ(refused.size(), 1u) << a.what;
    EXPECT_NE(refused[0].find("larger than"), std::string::npos) << refused[0];
    // The program is still there for a new shell.
    rztest::WsTestClient next;
    Open(next);
    EXPECT_TRUE(Answers(next)) << a.what;
  }
}

TEST_F(BridgeServer, AShellFasterThanTheProgramIsCutOff) {
  rztest::WsTestClient ws;
  Open(ws);
  // Hold the UI thread so that nothing the shell sends is handled.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  loop.Post([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return release; });
  });
  const std::string command = Json({{"t", "command"}, {"id", 1}}).dump();
  std::string burst;
  for (int i = 0; i < 5000; ++i) burst += rztest::ClientFrame(1, command);
  ws.SendRaw(burst);
  EXPECT_TRUE(ws.EndsWithin(10000));
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  const auto refused = Refusals();
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused[0].find("waiting for the program"), std::string::npos) << refused[0];
  rztest::WsTestClient next;
  Open(next);
  EXPECT_TRUE(Answers(next));
}

}  // namespace
