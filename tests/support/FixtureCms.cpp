/*
 * A local web server that acts as a CMS for tests. Login issues session cookies, protected pages
 * check them, and token.php and write.php hand out tokens that post.php consumes. Every post is
 * recorded with whether it was accepted. A client logs in or uses StoredSession, fetches a token,
 * then posts with both. Handlers run on server threads, so all shared sets, lists and counters are
 * read and written under lock_.
 */
#include "FixtureCms.h"

namespace rztest {

namespace {
// Registered at construction, so StoredSession gives a working cookie without a login.
constexpr const char* kStored = "stored-4f2a";
}

FixtureCms::FixtureCms() : FixtureCms(ServerCertificate{}) {}

// An empty certificate selects plain HTTP, any other selects HTTPS.
FixtureCms::FixtureCms(const ServerCertificate& https)
    : http_(https.Empty() ? HttpFixture::Scheme::Http : HttpFixture::Scheme::Https, https) {
  sessions_.insert(kStored);
  http_.Handle("/login.php", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(lock_);
    ++logins_;
    // counter_ is shared with NewToken, so session ids and tokens draw from one sequence: a login
    // then a token page gives s1x and tk2.
    if (req.get_param_value("user") == kUser && req.get_param_value("pass") == kPassword) {
      const std::string id = "s" + std::to_string(++counter_) + "x";
      sessions_.insert(id);
      res.status = 302;
      res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly");
      res.set_header("Location", "/admin.php");
      return;
    }
    res.set_content("<html><body>用户名或密码错误</body></html>", "text/html; charset=utf-8");
  });
  http_.Handle("/admin.php", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>管理后台</body></html>", "text/html; charset=utf-8");
  });
  http_.Handle("/category.php", [this](const httplib::Request& req, httplib::Response& res) {
    if (!HasSession(req)) {
      res.set_content("<html>请先登录</html>", "text/html; charset=utf-8");
      return;
    }
    // Three options sit between the cats markers, one with an escaped ampersand, and one option
    // lies outside them.
    res.set_content(
        "<html><select><!--cats--><option value=\"3\">新闻</option>\n<option "
        "value=\"7\">体育 &amp; 健康</option>\n<option value=\"12\">科技</option><!--/cats--></select>"
        "<option value=\"99\">outside</option></html>",
        "text/html; charset=utf-8");
  });
  http_.Handle("/token.php", [this](const httplib::Request& req, httplib::Response& res) {
    if (!HasSession(req)) {
      res.set_content("<html>请先登录</html>", "text/html; charset=utf-8");
      return;
    }
    // The token is sent both as the "visit" cookie and in a hidden form field.
    const std::string token = NewToken();
    res.set_header("Set-Cookie", "visit=" + token + "; Path=/");
    res.set_content("<form><input type=\"hidden\" name=\"token\" value=\"" + token +
                        "\"></form>",
                    "text/html; charset=utf-8");
  });
  // The forms a user fills in by hand (through the HTTP request tool): the login form posts
  // to a root-relative address, the article form to an absolute one.
  http_.Handle("/login.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><body><form method=\"post\" action=\"/login.php\"><input name=\"user\" id=\"user\">"
        "<input name=\"pass\" id=\"pass\" type=\"password\"><button id=\"go\">登录</button></form>"
        "<a href=\"/admin.php\">后台</a></body></html>",
        "text/html; charset=utf-8");
  });
  http_.Handle("/write.php", [this](const httplib::Request& req, httplib::Response& res) {
    if (!HasSession(req)) {
      res.set_content("<html>请先登录</html>", "text/html; charset=utf-8");
      return;
    }
    const std::string token = NewToken();
    res.set_content("<html><body><form method=\"post\" action=\"" + http_.Url("/post.php") +
                        "\"><input type=\"hidden\" name=\"token\" value=\"" + token +
                        "\"><input name=\"title\" id=\"title\"><textarea name=\"body\" id=\"body\"></textarea>"
                        "<input name=\"cat\" id=\"cat\" value=\"3\"><button id=\"publish\">发布</button></form></body></html>",
                    "text/html; charset=utf-8");
  });
  http_.Handle("/broken.php", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>nothing here</html>", "text/html; charset=utf-8");
  });
  // Checks run in order: session, token, a title containing FAIL, then UNKNOWN, which answers with
  // neither success nor failure. Only the last branch accepts.
  http_.Handle("/post.php", [this](const httplib::Request& req, httplib::Response& res) {
    Article a;
    for (const auto& [k, v] : req.params) a.Form[k] = v;
    a.RawBody = req.body;
    a.Cookie = req.get_header_value("Cookie");
    // HasSession takes lock_ itself, so it runs before this handler locks.
    const bool session = HasSession(req);
    std::unique_lock lock(lock_);
    const std::string title = a.Form["title"];
    std::string answer;
    bool ok = false;
    if (!session)
      answer = "发布失败：请先登录";
    else if (!tokens_.count(a.Form["token"]))
      answer = "发布失败：令牌无效";
    else if (title.find("FAIL") != std::string::npos)
      answer = "发布失败：标题被拒绝";
    else if (title.find("UNKNOWN") != std::string::npos)
      answer = "已处理";
    else
      answer = "发布成功", ok = true;
    // The token is removed whatever the verdict, so each token serves one post. Every post is
    // recorded, and accepted_ stays index-aligned with posts_.
    tokens_.erase(a.Form["token"]);
    posts_.push_back(a);
    accepted_.push_back(ok);
    // The hook is copied under the lock and called after unlocking, so it can call back into the
    // fixture without blocking on lock_.
    const std::function<void()> hook = ok ? onAccepted_ : nullptr;
    res.set_content("<html><body>" + answer + "</body></html>", "text/html; charset=utf-8");
    lock.unlock();
    if (hook) hook();  // before the answer goes out
  });
}

void FixtureCms::SetOnAccepted(std::function<void()> hook) {
  std::lock_guard lock(lock_);
  onAccepted_ = std::move(hook);
}

std::string FixtureCms::StoredSession() const { return std::string(kSessionCookie) + "=" + kStored; }

std::string FixtureCms::NewToken() {
  std::lock_guard lock(lock_);
  std::string token = "tk" + std::to_string(++counter_);
  tokens_.insert(token);
  return token;
}

// Checks every occurrence of the session cookie name in the Cookie header. The value runs to the
// next ';' or the end, and any known value counts.
bool FixtureCms::HasSession(const httplib::Request& req) const {
  const std::string cookie = req.get_header_value("Cookie");
  const std::string key = std::string(kSessionCookie) + "=";
  std::lock_guard lock(lock_);
  for (size_t at = cookie.find(key); at != std::string::npos; at = cookie.find(key, at + 1)) {
    const size_t b = at + key.size();
    const size_t e = cookie.find(';', b);
    if (sessions_.count(cookie.substr(b, e == std::string::npos ? std::string::npos : e - b)))
      return true;
  }
  return false;
}

// Keeps the posts whose verdict at the same index in accepted_ is true.
std::vector<FixtureCms::Article> FixtureCms::Accepted() const {
  std::lock_guard lock(lock_);
  std::vector<Article> out;
  for (size_t i = 0; i < posts_.size(); ++i)
    if (accepted_[i]) out.push_back(posts_[i]);
  return out;
}

std::vector<FixtureCms::Article> FixtureCms::Posts() const {
  std::lock_guard lock(lock_);
  return posts_;
}

int FixtureCms::LoginCount() const {
  std::lock_guard lock(lock_);
  return logins_;
}

}  // namespace rztest
