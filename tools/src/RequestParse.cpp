/*
 * Turns a pasted request into a PastedRequest with method, URL, headers, cookie, content type,
 * body and form fields. The paste may be a bash-style curl command or raw HTTP request text as
 * developer tools show it. ParsePastedRequest chooses between them by a leading "curl" word:
 * ParseCurlCommand splits words with ShellWords and reads curl's options, and ParseRawRequest
 * reads a request line or HTTP/2 pseudo-headers, then headers and body. Both end in FillFields,
 * which parses url-encoded or multipart bodies into Fields. Data options that would read a file
 * end with an error.
 */
#include "tools/RequestParse.h"

#include "foundation/Text.h"

namespace rz {

namespace {

using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16Lenient;

// ASCII-only case mapping; other characters are unchanged, so header and option names compare
// without any locale.
std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return s;
}

std::u16string Upper(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return s;
}

// Strips spaces, tabs, CR and LF from both ends.
std::u16string Trim(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == u' ' || s[b] == u'\t' || s[b] == u'\r' || s[b] == u'\n')) ++b;
  while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t' || s[e - 1] == u'\r' || s[e - 1] == u'\n')) --e;
  return s.substr(b, e - b);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes UTF-8 bytes and converts them leniently at the end, so "%E4%B8%AD" becomes one
// character. A '%' not followed by two hex digits stays literal, and '+' becomes a space only when
// plusIsSpace is set.
std::u16string PercentDecode(const std::u16string& text, bool plusIsSpace) {
  const std::string in = Utf16ToUtf8(text);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+' && plusIsSpace) {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return Utf8ToUtf16Lenient(out);
}

// Percent-encodes UTF-8 bytes; `keep` are the characters left as they are, besides letters
// and digits; a space becomes `space`.
std::u16string PercentEncode(const std::u16string& text, const char* keep, const char* space) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // For example, FormEncode turns "a b&c" into "a+b%26c".
  for (unsigned char c : Utf16ToUtf8(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        (c != 0 && std::string(keep).find(static_cast<char>(c)) != std::string::npos)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += space;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return pcutil::Utf8ToUtf16(out);
}

// How a browser encodes a form field.
std::u16string FormEncode(const std::u16string& text) { return PercentEncode(text, "*-._", "+"); }

// ---- bash words ----

// Splits a command line the way bash would hand it to curl: quotes, $'...' escapes,
// backslashes, and backslash-newline continuations (also the "^" of a Windows copy is not
// read: only bash's form is copied here). False for an unterminated quote.
bool ShellWords(const std::u16string& text, std::vector<std::u16string>& words, std::u16string& error) {
  words.clear();
  std::u16string word;
  bool inWord = false;
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const char16_t c = text[i];
    // A backslash before LF, CR or CRLF vanishes together with the break, joining lines even
    // inside a word.
    if (c == u'\\' && i + 1 < n && (text[i + 1] == u'\n' || text[i + 1] == u'\r')) {
      i += 2;
      if (i < n && text[i - 1] == u'\r' && text[i] == u'\n') ++i;
      continue;
    }
    // Unquoted white space ends a word. inWord keeps an empty quoted word such as '' as an empty
    // word instead of none.
    if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      ++i;
      continue;
    }
    inWord = true;
    if (c == u'\'') {
      // Single quotes keep everything literal up to the next quote, with no escapes.
      const size_t end = text.find(u'\'', i + 1);
      if (end == std::u16string::npos) {
        error = u"引号不完整（'）";
        return false;
      }
      word += text.substr(i + 1, end - i - 1);
      i = end + 1;
    } else if (c == u'$' && i + 1 < n && text[i + 1] == u'\'') {
      // ANSI-C quoting, as browsers write bodies with line breaks or quotes.
      size_t j = i + 2;
      std::string bytes;  // \xHH escapes are bytes of UTF-8
      auto flush = [&] {
        if (!bytes.empty()) word += Utf8ToUtf16Lenient(bytes);
        bytes.clear();
      };
      bool closed = false;
      while (j < n) {
        const char16_t d = text[j];
        if (d == u'\'') {
          closed = true;
          ++j;
          break;
        }
        if (d != u'\\' || j + 1 >= n) {
          flush();
          word += d;
          ++j;
          continue;
        }
        const char16_t e = text[j + 1];
        j += 2;
        if (e == u'x' || e == u'u' || e == u'U') {
          const size_t max = e == u'x' ? 2 : e == u'u' ? 4 : 8;
          unsigned long value = 0;
          size_t k = 0;
          while (k < max && j < n && text[j] < 128 && HexValue(static_cast<char>(text[j])) >= 0)
            value = value * 16 + static_cast<unsigned long>(HexValue(static_cast<char>(text[j++]))), ++k;
          if (k == 0) {
            flush();
            word += u'\\';
            word += e;
          } else if (e == u'x') {
            // \x bytes gather until some other character, so $'\xe4\xb8\xad' decodes as one
            // three-byte UTF-8 character.
            bytes += static_cast<char>(value);
          } else {
            flush();
            pcutil::AppendUtf16(word, value <= 0x10FFFF ? static_cast<char32_t>(value) : 0xFFFD);
          }
          continue;
        }
        flush();
        switch (e) {
          case u'n': word += u'\n'; break;
          case u'r': word += u'\r'; break;
          case u't': word += u'\t'; break;
          case u'0': word += u'\0'; break;
          case u'\\': word += u'\\'; break;
          case u'\'': word += u'\''; break;
          case u'"': word += u'"'; break;
          case u'?': word += u'?'; break;
          case u'a': word += u'\a'; break;
          case u'b': word += u'\b'; break;
          case u'e': case u'E': word += u'\x1b'; break;
          case u'f': word += u'\f'; break;
          case u'v': word += u'\v'; break;
          // An unknown escape keeps its backslash.
          default: word += u'\\'; word += e; break;
        }
      }
      flush();
      if (!closed) {
        error = u"引号不完整（$'）";
        return false;
      }
      i = j;
    } else if (c == u'"') {
      // Inside double quotes a backslash only escapes '"', '\', '$' and '`' and removes a
      // following LF; other backslashes stay, and '$' is not expanded.
      size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (text[j] == u'"') {
          closed = true;
          ++j;
          break;
        }
        if (text[j] == u'\\' && j + 1 < n) {
          const char16_t e = text[j + 1];
          if (e == u'"' || e == u'\\' || e == u'$' || e == u'`') {
            word += e;
            j += 2;
            continue;
          }
          if (e == u'\n') {
            j += 2;
            continue;
          }
        }
        word += text[j++];
      }
      if (!closed) {
        error = u"引号不完整（\"）";
        return false;
      }
      i = j;
    } else if (c == u'\\' && i + 1 < n) {
      word += text[i + 1];
      i += 2;
    } else {
      word += c;
      ++i;
    }
  }
  if (inWord) words.push_back(word);
  return true;
}

void AddHeader(PastedRequest& out, const std::u16string& line) {
  // For a line starting with ':' the search starts after it, so the name can hold that leading
  // colon. Lines with no colon or an empty name are ignored.
  const size_t colon = line.find(u':', line.size() > 0 && line[0] == u':' ? 1 : 0);
  if (colon == std::u16string::npos) return;
  const std::u16string name = Trim(line.substr(0, colon));
  const std::u16string value = Trim(line.substr(colon + 1));
  if (name.empty()) return;
  const std::u16string lower = Lower(name);
  if (lower == u"cookie") {
    // Cookie headers are merged into Cookie with "; " and kept out of Headers. Content-Type is
    // both remembered and kept in Headers.
    out.Cookie = out.Cookie.empty() ? value : out.Cookie + u"; " + value;
    return;
  }
  if (lower == u"content-type") out.ContentType = value;
  out.Headers.emplace_back(name, value);
}

std::u16string HeaderValue(const PastedRequest& r, const std::u16string& name) {
  // name must already be lowercase; the first matching header wins, and none gives an empty
  // string.
  for (const auto& [k, v] : r.Headers)
    if (Lower(k) == name) return v;
  return {};
}

// The boundary parameter of a multipart content type.
std::u16string Boundary(const std::u16string& contentType) {
  // The match is found in a lowercased copy, but the value is cut from the original, so its case
  // stays. 'multipart/form-data; boundary="Ab"; x=1' gives "Ab".
  const std::u16string lower = Lower(contentType);
  const size_t at = lower.find(u"boundary=");
  if (at == std::u16string::npos) return {};
  std::u16string b = contentType.substr(at + 9);
  const size_t semi = b.find(u';');
  if (semi != std::u16string::npos) b = b.substr(0, semi);
  b = Trim(b);
  if (b.size() >= 2 && b.front() == u'"' && b.back() == u'"') b = b.substr(1, b.size() - 2);
  return b;
}

void FillFields(PastedRequest& r) {
  // Multipart bodies go to ParseMultipartBody. A non-empty body with an url-encoded type or no
  // type goes to ParseFormBody, and any other type leaves Fields as they were.
  const std::u16string type = Lower(r.ContentType);
  if (type.find(u"multipart/form-data") != std::u16string::npos)
    r.Fields = ParseMultipartBody(r.Body, Boundary(r.ContentType));
  else if (!r.Body.empty() && (type.empty() || type.find(u"x-www-form-urlencoded") != std::u16string::npos))
    r.Fields = ParseFormBody(r.Body);
}

}  // namespace

// "a=1&b&c=%41+x" gives (a, 1), (b, "") and (c, "A x"); empty pieces are skipped.
TextPairs ParseFormBody(const std::u16string& body) {
  TextPairs out;
  std::vector<std::u16string> pieces;
  pcutil::Split(body, u"&", pieces, true);
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    const size_t eq = p.find(u'=');
    if (eq == std::u16string::npos) out.emplace_back(PercentDecode(p, true), u"");
    else out.emplace_back(PercentDecode(p.substr(0, eq), true), PercentDecode(p.substr(eq + 1), true));
  }
  return out;
}

TextPairs ParseMultipartBody(const std::u16string& body, const std::u16string& boundary) {
  TextPairs out;
  if (boundary.empty()) return out;
  const std::u16string mark = u"--" + boundary;
  size_t pos = body.find(mark);
  while (pos != std::u16string::npos) {
    size_t start = pos + mark.size();
    // "--" right after the mark is the closing boundary and ends the scan.
    if (body.compare(start, 2, u"--") == 0) break;  // the closing boundary
    if (body.compare(start, 2, u"\r\n") == 0) start += 2;
    else if (start < body.size() && body[start] == u'\n') start += 1;
    const size_t next = body.find(mark, start);
    // A part with no later boundary is dropped.
    if (next == std::u16string::npos) break;
    std::u16string part = body.substr(start, next - start);
    // The line break before the next boundary belongs to it.
    if (part.size() >= 2 && part.compare(part.size() - 2, 2, u"\r\n") == 0) part.resize(part.size() - 2);
    else if (!part.empty() && part.back() == u'\n') part.pop_back();
    size_t headEnd = part.find(u"\r\n\r\n");
    size_t skip = 4;
    if (headEnd == std::u16string::npos) {
      headEnd = part.find(u"\n\n");
      skip = 2;
    }
    // A part with no blank line after its headers, or with no name=" in them, is skipped. The
    // value is the raw text after the headers, including file contents.
    if (headEnd != std::u16string::npos) {
      const std::u16string head = part.substr(0, headEnd);
      const std::u16string lower = Lower(head);
      const size_t at = lower.find(u"name=\"");
      if (at != std::u16string::npos) {
        const size_t end = head.find(u'"', at + 6);
        out.emplace_back(head.substr(at + 6, end == std::u16string::npos ? std::u16string::npos : end - at - 6),
                         part.substr(headEnd + skip));
      }
    }
    pos = next;
  }
  return out;
}

// Non-multipart bodies are returned as they are. Multipart fields are joined in url-encoded form:
// (a, "x y") gives "a=x+y".
std::u16string PastedRequest::FormBody() const {
  const std::u16string type = Lower(ContentType);
  if (type.find(u"multipart/form-data") == std::u16string::npos) return Body;
  std::u16string out;
  for (const auto& [name, value] : Fields)
    out += (out.empty() ? u"" : u"&") + FormEncode(name) + u"=" + FormEncode(value);
  return out;
}

std::u16string FormBodyOf(const std::u16string& contentType, const std::u16string& body) {
  PastedRequest r;
  r.ContentType = contentType;
  r.Body = body;
  FillFields(r);
  return r.FormBody();
}

bool ParseCurlCommand(const std::u16string& text, PastedRequest& out, std::u16string& error) {
  out = {};
  std::vector<std::u16string> words;
  if (!ShellWords(text, words, error)) return false;
  // The first word must be curl or curl.exe.
  if (words.empty() || (words[0] != u"curl" && words[0] != u"curl.exe")) {
    error = u"不是curl命令";
    return false;
  }
  std::vector<std::u16string> data;  // pieces of the body, joined with "&"
  TextPairs form;
  bool get = false;
  // These options take a value, so their value is never mistaken for the URL, including options
  // whose value is then ignored, such as -o or -u.
  auto takes = [](const std::u16string& w) {
    static const std::vector<std::u16string> withValue = {
        u"-X", u"--request", u"-H", u"--header", u"-b", u"--cookie", u"-d", u"--data", u"--data-raw",
        u"--data-binary", u"--data-ascii", u"--data-urlencode", u"-F", u"--form", u"--form-string",
        u"-A", u"--user-agent", u"-e", u"--referer", u"--url", u"-u", u"--user", u"-o", u"--output",
        u"-x", u"--proxy", u"--connect-timeout", u"-m", u"--max-time", u"--cacert", u"--cert", u"--key",
        u"-w", u"--write-out", u"--resolve", u"--retry", u"-c", u"--cookie-jar"};
    for (const auto& v : withValue)
      if (w == v) return true;
    return false;
  };
  for (size_t i = 1; i < words.size(); ++i) {
    std::u16string w = words[i];
    std::u16string value;
    // "--data=x" and "-dx" forms.
    if (w.size() > 2 && w.rfind(u"--", 0) == 0 && w.find(u'=') != std::u16string::npos &&
        takes(w.substr(0, w.find(u'=')))) {
      value = w.substr(w.find(u'=') + 1);
      w = w.substr(0, w.find(u'='));
    } else if (w.size() > 2 && w[0] == u'-' && w[1] != u'-' && takes(w.substr(0, 2))) {
      value = w.substr(2);
      w = w.substr(0, 2);
    } else if (takes(w)) {
      if (i + 1 >= words.size()) {
        error = u"选项缺少参数：" + w;
        return false;
      }
      value = words[++i];
    } else if (w == u"-G" || w == u"--get") {
      get = true;
      continue;
    } else if (!w.empty() && w[0] == u'-') {
      continue;  // --compressed, -k, -L, -s, -i ...: nothing for the request itself
    } else {
      out.Url = w;
      continue;
    }
    if (w == u"-X" || w == u"--request") out.Method = Upper(value);
    else if (w == u"-H" || w == u"--header") AddHeader(out, value);
    else if (w == u"-b" || w == u"--cookie") {
      if (value.find(u'=') != std::u16string::npos)  // a file name otherwise
        out.Cookie = out.Cookie.empty() ? value : out.Cookie + u"; " + value;
    } else if (w == u"-d" || w == u"--data" || w == u"--data-ascii" || w == u"--data-binary") {
      // "@file" would make curl read a file, so it is refused.
      if (!value.empty() && value[0] == u'@') {
        error = u"不能读取文件中的数据：" + value;
        return false;
      }
      // curl drops the line breaks of -d and --data-ascii (not of --data-binary).
      if (w != u"--data-binary") {
        std::u16string kept;
        for (char16_t c : value)
          if (c != u'\r' && c != u'\n') kept += c;
        value = kept;
      }
      data.push_back(value);
    } else if (w == u"--data-raw") {
      data.push_back(value);
    } else if (w == u"--data-urlencode") {
      // "content", "=content", "name=content" ("name@file" and "@file" read files).
      const size_t eq = value.find(u'=');
      const size_t at = value.find(u'@');
      if (at != std::u16string::npos && (eq == std::u16string::npos || at < eq)) {
        error = u"不能读取文件中的数据：" + value;
        return false;
      }
      // The three forms keep "-._~" and write a space as %20: "q=a b" gives "q=a%20b", "=a&b"
      // gives "a%26b", and "a b" gives "a%20b".
      if (eq == std::u16string::npos) data.push_back(PercentEncode(value, "-._~", "%20"));
      else if (eq == 0) data.push_back(PercentEncode(value.substr(1), "-._~", "%20"));
      else data.push_back(value.substr(0, eq) + u"=" + PercentEncode(value.substr(eq + 1), "-._~", "%20"));
    } else if (w == u"-F" || w == u"--form" || w == u"--form-string") {
      const size_t eq = value.find(u'=');
      if (eq == std::u16string::npos) {
        error = u"表单字段格式不正确：" + value;
        return false;
      }
      std::u16string v = value.substr(eq + 1);
      // --form-string takes a leading '@' or '<' literally; -F would read a file, so it is
      // refused.
      if (w != u"--form-string" && !v.empty() && (v[0] == u'@' || v[0] == u'<')) {
        error = u"不能读取文件中的数据：" + value;
        return false;
      }
      form.emplace_back(value.substr(0, eq), v);
    } else if (w == u"-A" || w == u"--user-agent") {
      out.Headers.emplace_back(u"User-Agent", value);
    } else if (w == u"-e" || w == u"--referer") {
      out.Headers.emplace_back(u"Referer", value);
    } else if (w == u"--url") {
      out.Url = value;
    }
  }
  if (out.Url.empty()) {
    error = u"curl命令中没有地址";
    return false;
  }
  if (out.Url.find(u"://") == std::u16string::npos) out.Url = u"http://" + out.Url;
  std::u16string joined;
  for (const auto& d : data) joined += (joined.empty() ? u"" : u"&") + d;
  if (get) {
    if (!joined.empty()) out.Url += (out.Url.find(u'?') == std::u16string::npos ? u"?" : u"&") + joined;
    if (out.Method.empty()) out.Method = u"GET";
  } else if (!form.empty()) {
    out.Fields = form;
    if (out.ContentType.empty()) out.ContentType = u"multipart/form-data";
    if (out.Method.empty()) out.Method = u"POST";
    out.Body.clear();
    for (const auto& [name, value] : form)
      out.Body += (out.Body.empty() ? u"" : u"&") + FormEncode(name) + u"=" + FormEncode(value);
    return true;
  } else if (!data.empty()) {
    // Data pieces are joined with "&"; the type defaults to url-encoded and the method to POST.
    out.Body = joined;
    if (out.ContentType.empty()) out.ContentType = u"application/x-www-form-urlencoded";
    if (out.Method.empty()) out.Method = u"POST";
  }
  // A command with no data and no -X is a GET.
  if (out.Method.empty()) out.Method = u"GET";
  FillFields(out);
  return true;
}

bool ParseRawRequest(const std::u16string& textIn, PastedRequest& out, std::u16string& error) {
  out = {};
  std::u16string text = textIn;
  // Leading blank lines of a paste.
  size_t b = 0;
  while (b < text.size() && (text[b] == u'\r' || text[b] == u'\n' || text[b] == u' ')) ++b;
  text = text.substr(b);
  size_t headEnd = text.find(u"\r\n\r\n");
  size_t skip = 4;
  // The head ends at the first blank line, whichever of CRLF CRLF and LF LF comes first. Without
  // one the whole text is head and the body is empty.
  if (headEnd == std::u16string::npos || text.find(u"\n\n") < headEnd) {
    headEnd = text.find(u"\n\n");
    skip = 2;
  }
  const std::u16string head = headEnd == std::u16string::npos ? text : text.substr(0, headEnd);
  out.Body = headEnd == std::u16string::npos ? u"" : text.substr(headEnd + skip);
  std::vector<std::u16string> lines;
  pcutil::Split(pcutil::ReplaceAll(head, u"\r\n", u"\n"), u"\n", lines, true);
  if (lines.empty()) {
    error = u"请求为空";
    return false;
  }
  std::u16string path, authority, scheme;
  size_t first = 0;
  const std::u16string line0 = Trim(lines[0]);
  // A first line not starting with ':' must be "METHOD target HTTP/...": "post /login.php
  // HTTP/1.1" gives POST and "/login.php". A pseudo-header first line means there is no request
  // line.
  if (line0.empty() || line0[0] != u':') {
    // "POST /path HTTP/1.1"
    const size_t s1 = line0.find(u' ');
    const size_t s2 = line0.rfind(u' ');
    // The target lies between the first and last spaces; "HTTP/" is matched case-sensitively.
    if (s1 == std::u16string::npos || s2 == s1 || line0.compare(s2 + 1, 5, u"HTTP/") != 0) {
      error = u"第一行不是请求行（例如 POST /login.php HTTP/1.1）";
      return false;
    }
    out.Method = Upper(line0.substr(0, s1));
    path = Trim(line0.substr(s1 + 1, s2 - s1 - 1));
    first = 1;
  }
  for (size_t i = first; i < lines.size(); ++i) {
    const std::u16string line = Trim(lines[i]);
    if (line.empty()) continue;
    if (line[0] == u':') {
      // HTTP/2 pseudo-headers, as the developer tools show them.
      const size_t colon = line.find(u':', 1);
      if (colon == std::u16string::npos) continue;
      const std::u16string name = Lower(line.substr(1, colon - 1));
      const std::u16string value = Trim(line.substr(colon + 1));
      if (name == u"method") out.Method = Upper(value);
      else if (name == u"path") path = value;
      else if (name == u"authority") authority = value;
      else if (name == u"scheme") scheme = value;
      continue;
    }
    AddHeader(out, line);
  }
  // :authority wins; the Host header is the fallback.
  if (authority.empty()) authority = HeaderValue(out, u"host");
  // Without a method, a request with a body is a POST and one without is a GET.
  if (out.Method.empty()) out.Method = out.Body.empty() ? u"GET" : u"POST";
  if (path.find(u"://") != std::u16string::npos) {
    out.Url = path;  // a proxy's absolute form
  } else {
    if (authority.empty()) {
      error = u"请求中没有Host";
      return false;
    }
    if (scheme.empty()) {
      scheme = u"http";
      for (const char16_t* h : {u"origin", u"referer"}) {
        const std::u16string v = HeaderValue(out, h);
        if (v.rfind(u"https://" + authority, 0) == 0) scheme = u"https";
      }
    }
    out.Url = scheme + u"://" + authority + (path.empty() || path[0] != u'/' ? u"/" : u"") + path;
  }
  // The body as pasted keeps its line breaks as typed; an url-encoded one has none.
  if (Lower(out.ContentType).find(u"multipart/") == std::u16string::npos) {
    out.Body = Trim(out.Body);
  } else if (out.Body.find(u"\r\n") == std::u16string::npos) {
    out.Body = pcutil::ReplaceAll(out.Body, u"\n", u"\r\n");
  }
  FillFields(out);
  return true;
}

bool ParsePastedRequest(const std::u16string& text, PastedRequest& out, std::u16string& error) {
  const std::u16string t = Trim(text);
  // Only text starting with "curl" or "curl.exe" followed by a space or tab is read as a command;
  // anything else is read as a raw request.
  if (t.rfind(u"curl ", 0) == 0 || t.rfind(u"curl\t", 0) == 0 || t.rfind(u"curl.exe ", 0) == 0)
    return ParseCurlCommand(t, out, error);
  return ParseRawRequest(t, out, error);
}

}  // namespace rz
