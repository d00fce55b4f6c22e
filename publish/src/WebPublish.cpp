// Web publishing: login, random values, the article post and the answer analysis.
#include <map>

#include "collect/Links.h"
#include "foundation/DiagLog.h"
#include "foundation/Text.h"
#include "patterns/Regex.h"
#include "publish/Destinations.h"
#include "publish/PublishThread.h"
#include "publish/Template.h"
#include "store/Settings.h"

namespace rz {

using pcutil::Format;
using pcutil::ReplaceAll;

namespace {

// HTML heading put in front of every failure explanation built below, so the log shows where the
// analysis starts.
constexpr char16_t kAnalysis[] = u"<br/><strong><font color=\"red\">错误原因智能分析：</font></strong><br/>";

// Strips only space, tab, CR and LF from both ends; other whitespace stays. For example, "  a
// b\r\n" becomes "a b".
std::u16string Trim(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == u' ' || s[b] == u'\t' || s[b] == u'\r' || s[b] == u'\n')) ++b;
  while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t' || s[e - 1] == u'\r' || s[e - 1] == u'\n')) --e;
  return s.substr(b, e - b);
}

// Empty entries are skipped, so a blank configured string never matches every answer. An empty
// list gives false.
bool ContainsAny(const std::u16string& answer, const std::vector<std::u16string>& texts) {
  for (const auto& t : texts)
    if (!t.empty() && answer.find(t) != std::u16string::npos) return true;
  return false;
}

// Escapes regular-expression characters, except the wildcard "(*)" which becomes ".*?".
std::u16string LiteralPattern(const std::u16string& text,
                              const std::vector<std::pair<std::u16string, std::u16string>>& keep) {
  // Characters escaped with a backslash. The '/' is included, so a "/" in the text comes out as
  // "\/".
  static const std::u16string special = u"\\^$.|?*+()[]{}/";
  std::u16string out;
  // At each position the keep tags are tried in order before escaping, and the first match wins. A
  // kept tag is emitted as its replacement, unescaped. For example, "a(*)b." with {"(*)", ".*?"}
  // gives "a.*?b\.".
  for (size_t i = 0; i < text.size();) {
    bool kept = false;
    for (const auto& [tag, replacement] : keep)
      if (text.compare(i, tag.size(), tag) == 0) {
        out += replacement;
        i += tag.size();
        kept = true;
        break;
      }
    if (kept) continue;
    if (special.find(text[i]) != std::u16string::npos) out += u'\\';
    out += text[i++];
  }
  return out;
}

// The transport's reason for a failed request (a refused certificate among them), as a line
// of the detail log; empty when the request itself went through.
std::u16string RequestErrorLine(const pcutil::CHttpClientSession& client) {
  // No transport error means an empty line, so callers can always append the result.
  if (client.LastError.empty()) return {};
  return u"连接错误：" + pcutil::HtmlEscape(pcutil::Utf8ToUtf16Lenient(client.LastError)) +
         u"<br/><br/>";
}

// Group 1 is the lazy text between the two markers. For example, begin `id="` and end `"` give
// `id="(.*?)"`.
std::u16string MarkerPattern(const std::u16string& begin, const std::u16string& end) {
  return LiteralPattern(begin, {{u"(*)", u".*?"}}) + u"(.*?)" +
         LiteralPattern(end, {{u"(*)", u".*?"}});
}

}  // namespace

// ---- cookies ----

void PublishCookies::SetBase(const std::u16string& cookieText) {
  // Replaces any earlier base. A piece with no '=', or one that starts with '=', is kept verbatim
  // in loose_ and written out first by Text.
  cookies_.clear();
  loose_.clear();
  std::vector<std::u16string> pieces;
  pcutil::Split(cookieText, u";", pieces);
  for (const auto& p : pieces) {
    const std::u16string piece = Trim(p);
    if (piece.empty()) continue;
    const size_t eq = piece.find(u'=');
    if (eq == std::u16string::npos || eq == 0)
      loose_.push_back(piece);
    else
      cookies_.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
  }
}

// Takes the response's Set-Cookie lines. When UTF-8 decoding yields nothing for non-empty bytes,
// the local code page is used instead.
void PublishCookies::Take(const pcutil::Bytes& lines) {
  const std::u16string text = pcutil::Utf8ToUtf16(lines).empty() && !lines.empty()
                                  ? pcutil::LocalToUtf16(lines)
                                  : pcutil::Utf8ToUtf16(lines);
  std::vector<std::u16string> rows;
  pcutil::Split(text, u"\n", rows);
  for (const auto& row : rows) {
    std::u16string r = Trim(row);
    // The first 11 characters are dropped unchecked as the header name, and shorter rows are
    // skipped. A cookie without a name=value pair is ignored.
    if (r.size() < 11) continue;
    r = Trim(r.substr(11));  // after "Set-Cookie:"
    const size_t semi = r.find(u';');
    const std::u16string pair = Trim(r.substr(0, semi));
    const size_t eq = pair.find(u'=');
    if (eq == std::u16string::npos || eq == 0) continue;
    const std::u16string name = pair.substr(0, eq), value = pair.substr(eq + 1);
    std::u16string attrs;
    // Attributes are lower-cased (ASCII only) so the removal tests below ignore case.
    for (char16_t c : (semi == std::u16string::npos ? u"" : r.substr(semi)))
      attrs += (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    // A cookie counts as deleted when it has a zero or negative max-age, or any attribute text
    // containing "1970" (an epoch expiry).
    const bool removed = attrs.find(u"max-age=0") != std::u16string::npos ||
                         attrs.find(u"max-age=-") != std::u16string::npos ||
                         attrs.find(u"1970") != std::u16string::npos;
    // Names are matched exactly and case-sensitively. Only the first entry with that name is
    // updated or erased. New names are appended, so the order of first arrival is kept.
    auto it = std::find_if(cookies_.begin(), cookies_.end(),
                           [&](const auto& c) { return c.first == name; });
    if (removed) {
      if (it != cookies_.end()) cookies_.erase(it);
    } else if (it != cookies_.end()) {
      it->second = value;
    } else {
      cookies_.emplace_back(name, value);
    }
  }
}

// Loose pieces come first, then name=value pairs, all joined by "; ". With nothing stored the
// result is empty.
std::u16string PublishCookies::Text() const {
  std::u16string out;
  for (const auto& l : loose_) out += (out.empty() ? u"" : u"; ") + l;
  for (const auto& [name, value] : cookies_)
    out += (out.empty() ? u"" : u"; ") + name + u"=" + value;
  return out;
}

// Removes a leading "Cookie:" prefix, in any letter case, and the spaces after it. For example,
// "COOKIE:  a=1" becomes "a=1". Text without the prefix is returned as given.
std::u16string TargetCookieText(const PublishTarget& target) {
  std::u16string text = target.Cookies;
  if (text.size() >= 7) {
    std::u16string head = text.substr(0, 7);
    for (auto& c : head)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (head == u"cookie:") {
      size_t i = 7;
      while (i < text.size() && text[i] == u' ') ++i;
      text.erase(0, i);
    }
  }
  return text;
}

std::u16string JoinPostHost(const std::u16string& postHost, const std::u16string& path) {
  if (postHost.empty()) return path;
  if (postHost.back() != u'/' && !path.empty() && path[0] != u'/') return postHost + u"/" + path;
  return postHost + path;
}

bool SendPublishRequest(const PublishTarget& target, pcutil::CHttpClientSession& client,
                        const std::u16string& path, const std::u16string& body,
                        const std::u16string& refererPath, const std::u16string& cookieText,
                        int method, std::u16string& answer, const AppSettings* settings) {
  // The session is reused across login, random-value and post requests. Fields and headers are
  // reset each time, and cookies come only from cookieText.
  answer.clear();
  client.ClearFields();
  client.ClearHeaders();
  const std::u16string address = JoinPostHost(target.PostHost, path);
  if (!cookieText.empty()) client.AddHeader(u"Cookie: " + cookieText, pcutil::HeaderMode::Add);
  if (!refererPath.empty()) {
    std::u16string host = target.PostHost, ref = refererPath;
    while (!host.empty() && host.back() == u'/') host.pop_back();
    while (!ref.empty() && ref[0] == u'/') ref.erase(0, 1);
    client.AddHeader(u"Referer: " + host + u"/" + ref, pcutil::HeaderMode::Add);
  }
  if (!body.empty()) {
    // The body is URL-encoded already; literal text of the template goes in the site's charset.
    const std::string cs = pcutil::Utf16ToUtf8(target.Charset);
    // Empty or "utf-8" charsets send UTF-8. If conversion to the site's charset yields nothing,
    // UTF-8 is sent instead.
    pcutil::Bytes bytes = cs == "utf-8" || cs.empty() ? pcutil::Utf16ToUtf8(body)
                                                      : pcutil::EncodeCharset(body, cs);
    if (bytes.empty()) bytes = pcutil::Utf16ToUtf8(body);
    client.AddRaw(bytes);
  }
  // A null settings pointer falls back to the global settings.
  const AppSettings& s = settings ? *settings : GlobalSettings();
  client.UserAgent = s.UserAgent.empty() ? std::u16string(kDefaultUserAgent) : s.UserAgent;
  // Logins and cookies travel here: the site's certificate is checked.
  client.Tls = pcutil::VerifiedTls(s.InsecureHosts);
  // A refusal (403 and the like) comes with a page saying why: it is analysed like any answer.
  client.KeepFailedAnswers = true;
  // Method 2 is a form POST and any other value is a GET. Only a result of exactly 1 counts as
  // success.
  const int ok = client.Request(address, method == 2 ? pcutil::kMethodFormPost : pcutil::kMethodGet,
                                false);
  // Only transport failures are logged. An error status without LastError is not.
  if (!ok && !client.LastError.empty())
    pcutil::WriteDiagnosticLog(u"web publish: " + address + u": " +
                               pcutil::Utf8ToUtf16Lenient(client.LastError));
  const pcutil::Bytes& raw = client.Body();
  // gb2312 answers go through the local code page. Other charsets fall back to UTF-8 when decoding
  // yields nothing.
  if (target.Charset == u"gb2312") {
    answer = pcutil::LocalToUtf16(raw);
  } else {
    answer = pcutil::DecodeCharset(raw, pcutil::Utf16ToUtf8(target.Charset));
    if (answer.empty() && !raw.empty()) answer = pcutil::Utf8ToUtf16(raw);
  }
  return ok == 1;
}

// Order: optional login, template expansion, random-value scraping, optional beforePost, the post,
// then a verdict. The verdict text ends in item.Text.
int PublishToWeb(const PublishModule& module, ToData& item, const PublishTarget& target,
                 const AppSettings* settings, const std::function<void()>& beforePost) {
  pcutil::CHttpClientSession client;
  // Without web login the cookie store starts empty. It still gathers Set-Cookie values from
  // random-value pages for later requests.
  const bool login = target.IsWebLogin != 0;
  PublishCookies cookies;
  if (login) cookies.SetBase(TargetCookieText(target));
  // An alias: every assignment to message writes the item's result text.
  std::u16string& message = item.Text;

  // 1. login
  if (login && target.IsUserCookies == 0) {
    const std::u16string body = ExpandPublishTemplate(module.LoginPost, item, target, &module, Web);
    std::u16string answer;
    const bool ok =
        SendPublishRequest(target, client, module.LoginUrl, body, u"", u"", 2, answer, settings);
    // Cookies from the login answer are merged before the result is judged.
    cookies.Take(client.SetCookieText());
    message = answer;
    // A login the server refused with an error status is still told by its page.
    if (!ok && client.StatusCode > 300 && ContainsAny(answer, module.LoginErrorStr))
      return kPublishLoginFailed;
    if (!ok) {
      const std::u16string url = pcutil::HtmlEscape(JoinPostHost(target.PostHost, module.LoginUrl));
      message = Format(std::u16string(kAnalysis) +
                           u"登陆地址<a href=\"%s\" target=\"_blank\">%s</a>有错误或者无法访问，"
                           u"请检查登陆地址或者登陆POST数据是否正确！<br/><br/><br/>",
                       url, url) +
                RequestErrorLine(client) + answer;
      return kPublishLoginFailed;
    }
    // A request that went through but whose page contains a login error string still fails.
    if (ContainsAny(answer, module.LoginErrorStr)) return kPublishLoginFailed;
  }

  // 2. the article body
  std::u16string body = ExpandPublishTemplate(module.ArticlePost, item, target, &module, Web);

  // 3. random values
  std::map<std::u16string, std::u16string> pages;
  // Pages are cached by the unexpanded Url, so entries sharing a URL fetch it once.
  for (const RandValueEntry& entry : module.RandValue) {
    auto page = pages.find(entry.Url);
    if (page == pages.end()) {
      const std::u16string url = ExpandPublishTemplate(entry.Url, item, target, &module, Web);
      std::u16string answer;
      const bool ok =
          SendPublishRequest(target, client, url, u"", u"", cookies.Text(), 1, answer, settings);
      cookies.Take(client.SetCookieText());
      // The explanation is put before whatever message already held, such as the login answer.
      if (!ok) {
        const std::u16string full = pcutil::HtmlEscape(JoinPostHost(target.PostHost, url));
        message = Format(std::u16string(kAnalysis) +
                             u"随机取值地址<a href=\"%s\" target=\"_blank\">%s</a>有错误或者无法访问，"
                             u"请检查发表文章地址或者POST数据是否正确！<br/><br/><br/>",
                         full, full) +
                  RequestErrorLine(client) + message;
        return kPublishRandFailed;
      }
      page = pages.emplace(entry.Url, answer).first;
    }
    // An entry whose name is empty, or absent from the body, is skipped only after its page was
    // fetched.
    if (entry.Name.empty() || body.find(entry.Name) == std::u16string::npos) continue;
    std::vector<std::u16string> found;
    bool matched = false;
    // Both markers are required. A malformed pattern counts as no match and fails the publish.
    if (!entry.CodeBegin.empty() && !entry.CodeEnd.empty()) {
      try {
        matched = pcutil::RegexCapture(MarkerPattern(entry.CodeBegin, entry.CodeEnd), page->second,
                                       pcutil::SingleLine, found) &&
                  found.size() >= 2;
      } catch (const pcutil::RegexError&) {
        matched = false;
      }
    }
    if (!matched) {
      message = std::u16string(kAnalysis) + u"随机取值代码开始结束字符串设置不正确！<br/><br/><br/>" +
                message;
      return kPublishRandFailed;
    }
    // Every occurrence of the name in the body gets the first capture, URL-encoded in the target's
    // charset.
    body = ReplaceAll(body, entry.Name, pcutil::UrlEncode(found[1], target.Charset));
  }

  // 4.-5. the post
  const std::u16string articleUrl =
      ExpandPublishTemplate(module.ArticleUrl, item, target, &module, Web);
  std::u16string answer;
  // Runs after login and random values, just before the article request.
  if (beforePost) beforePost();
  const bool ok = SendPublishRequest(target, client, articleUrl, body, module.refererContentUrl,
                                     cookies.Text(), 2, answer, settings);
  message = answer;
  // The posted body is kept on the item under the same label the display uses as the link id.
  item.Fields[u"DB_TEST_PUBLISH_RESULT"] = body;

  // 7. the display
  const std::u16string postUrl = JoinPostHost(target.PostHost, articleUrl);
  // The placeholder "Web返回数据为空" remains unless the answer is non-empty.
  std::u16string display = Format(
      u"<strong><font color=\"red\">发布结果显示：</font></strong><a href=\"#\"><strong><font "
      u"color=\"blue\"  id=\"%s\">%s</font></strong></a><br/><br/>Web返回数据为空<br/><strong><font "
      u"color=\"red\">发表地址：</font></strong><br/>%s<br/><strong><font "
      u"color=\"red\">POST数据：</font></strong><br/>%s<br/><strong><br/>",
      u"DB_TEST_PUBLISH_RESULT", u"【点击在浏览器中查看测试发布结果】", pcutil::HtmlEscape(postUrl),
      pcutil::HtmlEscape(body));
  if (!answer.empty()) {
    // A test publish escapes the answer so it shows as text. A real run inserts the page HTML as
    // is.
    const bool test = item.Fields.count(kTestMarkerLabel) > 0;
    display = ReplaceAll(display, u"Web返回数据为空", test ? pcutil::HtmlEscape(answer) : answer);
  }

  // 8. the verdict
  if (ContainsAny(answer, module.ArticleOkStr)) {
    message = u"<strong><font color=\"red\">发布成功</font></strong><br/>" + display;
    return kPublishWebOk;
  }
  // An answer with an error status is an answer too: its page says why the post failed.
  const bool answered = ok || client.StatusCode > 300;
  if (answered && ContainsAny(answer, module.ArticleErrorStr)) {
    message = display + kAnalysis +
              u"发布结果返回HTML代码存在发表文章失败Html代码，请检查发布内容配置或者发布模块配置是否正确！";
    return kPublishPostFailed;
  }
  if (ok) {
    message = display + kAnalysis +
              u"您未设置WEB发布模块中的发表文章成功Html代码,导致发布有可能成功,但未知发布成功结果．<br/>"
              u"您可以在编辑规则--发布内容栏目--Web模块管理器中修改．";
    return kPublishUnknown;
  }
  if (client.RequestSentUnanswered) {
    // The article went out and no whole answer came back: the site may have taken it.
    message = Format(std::u16string(kAnalysis) +
                         u"文章已经发往<a href=\"%s\" target=\"_blank\">%s</a>，但没有收到完整的应答，"
                         u"无法知道是否发布成功，请检查网站！<br/><br/><br/>",
                     pcutil::HtmlEscape(postUrl), pcutil::HtmlEscape(postUrl)) +
              RequestErrorLine(client) + display;
    return kPublishAnswerLost;
  }
  message = Format(std::u16string(kAnalysis) +
                       u"发表文章地址<a href=\"%s\" target=\"_blank\">%s</a>有错误或者无法访问，"
                       u"请检查发表文章地址或者POST数据是否正确！<br/><br/><br/>",
                   pcutil::HtmlEscape(postUrl), pcutil::HtmlEscape(postUrl)) +
            RequestErrorLine(client) + display;
  return kPublishPostFailed;
}

// Only modules of type "POST" have a category list. The list page is requested by GET with the
// target's cookies and the module's referer, under global settings.
bool FetchCategoryList(PublishTarget& target, std::u16string& message) {
  PublishModulePtr module = LoadModule(kModuleFolderPost, target.ModuleName);
  if (!module || module->Type != u"POST") {
    message = kModuleMissingMessage;
    return false;
  }
  pcutil::CHttpClientSession client;
  std::u16string page;
  if (!SendPublishRequest(target, client, module->ListUrl, u"", module->RefererListUrl,
                          TargetCookieText(target), 1, page)) {
    message = u"Web请求出错，请检查请求地址或者网络！" +
              (client.LastError.empty() ? u"" : u"（" + pcutil::Utf8ToUtf16Lenient(client.LastError) + u"）");
    return false;
  }
  // Optional narrowing: the text between the list start and end markers replaces the page. Exactly
  // two captured strings are required, otherwise the call fails with a message about expired
  // cookies or wrong markers.
  if (!module->ListCodeStart.empty() && !module->ListCodeEnd.empty()) {
    std::vector<std::u16string> found;
    bool ok = false;
    try {
      ok = pcutil::RegexCapture(MarkerPattern(module->ListCodeStart, module->ListCodeEnd), page,
                                pcutil::SingleLine | pcutil::Global | pcutil::AllCaptures,
                                found) &&
           found.size() == 2;
    } catch (const pcutil::RegexError&) {
      ok = false;
    }
    if (!ok) {
      message =
          u"发布模块中获取列表开始结束代码匹配出错！请检查是否是登陆COOKIES过期或者填写列表开始结束代码错误";
      return false;
    }
    page = found[1];
  }
  const std::u16string& rex = module->ListRex;
  // The template must contain each tag exactly once, so each pattern below has exactly one group.
  if (pcutil::CountDelimiters(rex, u"[分类名称]") != 1 || pcutil::CountDelimiters(rex, u"[分类ID]") != 1) {
    message = u"发布模块中分类列表名称与ID格式不正确：有且仅能包含一个[分类ID]和[分类名称]标签！";
    return false;
  }
  // Two patterns come from one template: a captures the id with the name as a wildcard, and b the
  // reverse. For example, `<option value="[分类ID]">[分类名称]</option>` gives `<option
  // value="(.*?)">.*?<\/option>` for a.
  const std::u16string a = LiteralPattern(
      rex, {{u"(*)", u".*?"}, {u"[分类名称]", u".*?"}, {u"[分类ID]", u"(.*?)"}});
  const std::u16string b = LiteralPattern(
      rex, {{u"(*)", u".*?"}, {u"[分类ID]", u".*?"}, {u"[分类名称]", u"(.*?)"}});
  std::vector<std::u16string> ids, names;
  try {
    pcutil::RegexCaptureOdd(a, page, pcutil::SingleLine | pcutil::Global | pcutil::AllCaptures, ids);
    pcutil::RegexCaptureOdd(b, page, pcutil::SingleLine | pcutil::Global | pcutil::AllCaptures, names);
  } catch (const pcutil::RegexError&) {
    // A pattern error leaves the list empty. The call still returns true, with the empty-list
    // message.
    ids.clear();
  }
  target.ListIds.clear();
  // The page writes names (and ids) as HTML text: "&amp;" is a "&" of the name.
  for (size_t i = 0; i < ids.size(); ++i)
    target.ListIds.push_back({DecodeCharRefs(ids[i]), i < names.size() ? DecodeCharRefs(names[i]) : u""});
  // An empty list still returns true, but with a warning message. A non-empty list clears the
  // message.
  message = target.ListIds.empty() ? u"您得到的列表为空，可能是分类列表名称与ID格式不正确！" : u"";
  return true;
}

// Publishes one item built from the given title and content through a publish thread bound to the
// job's content database. Returns -1 when the module cannot be loaded, otherwise the publish code,
// with the item's text as message.
int TestPublish(const JobRule& job, const PublishTarget& target, const std::u16string& title,
                const std::u16string& content, const DbSettings& contentDb,
                std::u16string& message) {
  PublishModulePtr module = LoadModule(kModuleFolderPost, target.ModuleName);
  if (!module) {
    message = kModuleMissingMessage;
    return -1;
  }
  CPublishThread runner;
  runner.OpenContentDb(contentDb, job.JobId);
  ToData item;
  item.Fields[u"标题"] = title;
  item.Fields[u"内容"] = content;
  // This marker makes PublishToWeb escape the answer in its display.
  item.Fields[kTestMarkerLabel] = u"1";
  const int code = runner.PublishToTarget(target, item, job, module.get());
  message = item.Text;
  return code;
}

}  // namespace rz
