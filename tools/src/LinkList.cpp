/*
 * Finds a page's links and writes them out as lines of text. NormalizeNames first rewrites frame,
 * closing-a, base and href/src spellings into one form for ExtractLinks. PageLinks resolves links
 * against the base element's address or the page's own, then decodes character references in each
 * URL and text. LinkLines fills a line template per link, and FetchPageLinks downloads a page and
 * extracts its links.
 */
#include "tools/LinkList.h"

#include "foundation/Text.h"
#include "net/Http.h"

namespace rz {

// The default line is the address and the text separated by a tab.
std::u16string DefaultLinkTemplate() { return pcutil::Format(u"%s\t%s", u"[链接地址]", u"[链接文本]"); }

namespace {

bool Blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

bool IsNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
         c == u'_';
}

// Writes every "href" and "src" attribute name (any case, blanks around "=") as the extractor
// reads it; "<FRAME" too. Values and text are left as they are.
std::u16string NormalizeNames(const std::u16string& html) {
  std::u16string out;
  out.reserve(html.size());
  auto matches = [&](size_t i, const char16_t* name) {
    for (size_t k = 0; name[k]; ++k) {
      if (i + k >= html.size()) return false;
      char16_t c = html[i + k];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
      if (c != name[k]) return false;
    }
    return true;
  };
  for (size_t i = 0; i < html.size();) {
    // "<FRAME" in any case becomes "<frame", while "<frameset" is left alone; i moves past the six
    // characters "<frame".
    if (html[i] == u'<' && matches(i + 1, u"frame") && !matches(i + 1, u"frameset")) {
      out += u"<frame";
      i += 6;
      continue;
    }
    if (html[i] == u'<' && matches(i + 1, u"/a>")) {
      out += u"</a>";
      i += 4;
      continue;
    }
    // The base element names no link: its address is read before, and kept out after.
    if (html[i] == u'<' && matches(i + 1, u"base") && i + 5 < html.size() && Blank(html[i + 5])) {
      const size_t end = html.find(u'>', i);
      out += u"<base>";
      i = end == std::u16string::npos ? html.size() : end + 1;
      continue;
    }
    bool attribute = false;
    for (const char16_t* name : {u"href", u"src"}) {
      const size_t len = std::char_traits<char16_t>::length(name);
      // A name must not follow a name character, so "data-src" keeps its spelling. Blanks around
      // '=' are removed: "HREF =\n'x'" becomes "href='x'".
      if (attribute || (i > 0 && IsNameChar(html[i - 1])) || !matches(i, name)) continue;
      size_t j = i + len;
      while (j < html.size() && Blank(html[j])) ++j;
      if (j >= html.size() || html[j] != u'=') continue;
      ++j;
      while (j < html.size() && Blank(html[j])) ++j;
      out += name;
      out += u'=';
      i = j;
      attribute = true;
    }
    if (!attribute) out += html[i++];
  }
  return out;
}

}  // namespace

std::vector<Link> PageLinks(const std::u16string& html, const std::u16string& pageUrl) {
  const std::u16string page = NormalizeNames(html);
  // A base element with a relative address counts from the page's own.
  const std::u16string base = ResolveLink(FindBaseAddress(html, pageUrl), pageUrl);
  std::vector<Link> links;
  ExtractLinks(page, base, links);
  for (auto& l : links) {
    l.Url = DecodeCharRefs(l.Url);
    l.Text = DecodeCharRefs(l.Text);
  }
  return links;
}

std::u16string LinkLines(const std::vector<Link>& links, const std::u16string& lineTemplate,
                         const std::u16string& lineEnd) {
  std::u16string out;
  for (const auto& l : links) {
    const std::u16string line =
        pcutil::ReplaceAll(pcutil::ReplaceAll(lineTemplate, u"[链接地址]", l.Url), u"[链接文本]", l.Text);
    // Lines that come out empty are skipped; each kept line ends with lineEnd.
    if (!line.empty()) out += line + lineEnd;
  }
  return out;
}

bool FetchPageLinks(const std::u16string& address, std::vector<Link>& links, std::u16string& html,
                    std::u16string& reason) {
  links.clear();
  html.clear();
  if (!pcutil::FetchPage(address, html, u"自动识别", &reason)) {
    // A failed fetch with no reason given gets a default one.
    if (reason.empty()) reason = u"无法打开网页";
    return false;
  }
  links = PageLinks(html, address);
  return true;
}

}  // namespace rz
