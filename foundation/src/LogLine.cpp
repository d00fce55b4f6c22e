/*
 * Turns a small HTML-like markup template into a LogLine of styled text parts. Opening font,
 * strong, b, a and span tags push a style on a stack, a closing tag pops back to the matching one,
 * and br adds a line break. Text between tags and attribute values both pass through FormatPieces
 * with one shared argument index, so arguments are consumed in the order they appear in the
 * template. Only the template's literal text is entity-decoded; argument values are added as they
 * are. LogLine::Add merges neighbouring parts of equal style, and CutLine shortens a line to a
 * length limit.
 */
#include "foundation/LogLine.h"

#include <cstdlib>

namespace pcutil {

namespace {

char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; }

bool IsNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'-' || c == u'_';
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// The template's own entities (values are never decoded).
std::u16string DecodeEntities(const std::u16string& text) {
  // Text without '&' comes back unchanged.
  if (text.find(u'&') == std::u16string::npos) return text;
  static const struct {
    const char16_t* name;
    char16_t c;
  } kNamed[] = {{u"lt", u'<'}, {u"gt", u'>'}, {u"amp", u'&'}, {u"quot", u'"'}, {u"nbsp", 0xA0}};
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t semi = text[i] == u'&' ? text.find(u';', i) : std::u16string::npos;
    // An '&' with no ';' within ten units, or with a name that is neither a known entity nor
    // decimal digits, stays literal: "&#65;" gives 'A', "&#x41;" is kept.
    if (semi == std::u16string::npos || semi - i > 10) {
      out += text[i];
      continue;
    }
    const std::u16string name = text.substr(i + 1, semi - i - 1);
    bool done = false;
    if (name.size() > 1 && name[0] == u'#') {
      const std::string digits(name.begin() + 1, name.end());
      char* end = nullptr;
      const long v = std::strtol(digits.c_str(), &end, 10);
      if (end && *end == 0 && v > 0 && v <= 0x10FFFF) {
        AppendUtf16(out, static_cast<char32_t>(v));
        done = true;
      }
    } else {
      for (const auto& e : kNamed)
        if (name == e.name) {
          out += e.c;
          done = true;
          break;
        }
    }
    if (!done) {
      out += text[i];
      continue;
    }
    // Skips to the ';'; the loop's increment moves past it.
    i = semi;
  }
  return out;
}

// One style-stack entry; `tag` records which opening tag pushed it so a closing tag can find it.
struct Style {
  std::u16string tag, color, link;
  bool strong = false;
};

struct Attribute {
  std::u16string name, value;
};

// The parts of one tag: its lower-case name, whether it closes, and its attributes (values
// formatted with the arguments, in template order).
struct Tag {
  std::u16string name;
  bool closing = false;
  std::vector<Attribute> attributes;
};

// `body` is the text between '<' and '>'. Names are lower-cased and '/' is skipped, so "br/" reads
// as br. Each attribute value is formatted with the arguments, advancing the same `next` as the
// surrounding text.
Tag ReadTag(const std::u16string& body, const std::vector<FormatArg>& args, size_t& next) {
  Tag tag;
  size_t i = 0;
  if (i < body.size() && body[i] == u'/') tag.closing = true, ++i;
  while (i < body.size() && IsNameChar(body[i])) tag.name += LowerAscii(body[i++]);
  while (i < body.size()) {
    while (i < body.size() && (IsSpace(body[i]) || body[i] == u'/')) ++i;
    Attribute a;
    while (i < body.size() && !IsSpace(body[i]) && body[i] != u'=' && body[i] != u'/')
      a.name += LowerAscii(body[i++]);
    while (i < body.size() && IsSpace(body[i])) ++i;
    std::u16string raw;
    if (i < body.size() && body[i] == u'=') {
      ++i;
      while (i < body.size() && IsSpace(body[i])) ++i;
      if (i < body.size() && (body[i] == u'"' || body[i] == u'\'')) {
        const char16_t quote = body[i++];
        while (i < body.size() && body[i] != quote) raw += body[i++];
        ++i;
      } else {
        while (i < body.size() && !IsSpace(body[i])) raw += body[i++];
      }
    }
    // A nameless attribute such as a bare "=value" is dropped without formatting its value, so its
    // conversions consume no argument.
    if (a.name.empty()) {
      if (i < body.size()) ++i;
      continue;
    }
    FormatPieces(raw, args, next, [&](const std::u16string& piece, bool isValue) {
      a.value += isValue ? piece : DecodeEntities(piece);
    });
    tag.attributes.push_back(std::move(a));
  }
  return tag;
}

// The first attribute of that name wins; an absent one gives empty text.
std::u16string AttributeOf(const Tag& tag, const char16_t* name) {
  for (const auto& a : tag.attributes)
    if (a.name == name) return a.value;
  return {};
}

}  // namespace

std::u16string LogLine::Plain() const {
  std::u16string out;
  for (const auto& p : Parts) out += p.Break ? u"\n" : p.Text;
  return out;
}

void LogLine::Add(LinePart part) {
  // Empty text parts are dropped, and consecutive text parts with the same color, strength and
  // link merge: "a" then "b" gives "ab". Breaks never merge.
  if (!part.Break && part.Text.empty()) return;
  if (!Parts.empty()) {
    LinePart& last = Parts.back();
    if (!part.Break && !last.Break && last.Color == part.Color && last.Strong == part.Strong &&
        last.Link == part.Link) {
      last.Text += part.Text;
      return;
    }
  }
  Parts.push_back(std::move(part));
}

void LogLine::Append(const LogLine& other) {
  for (const auto& p : other.Parts) Add(p);
}

LogLine TextLine(const std::u16string& text, const std::u16string& color) {
  LinePart part;
  part.Text = text;
  part.Color = color;
  LogLine line;
  line.Add(std::move(part));
  return line;
}

LogLine MarkupLineArgs(const std::u16string& markup, const std::vector<FormatArg>& args) {
  LogLine line;
  // The first entry is the default style and is never popped (the search below stops at index 1),
  // so a closing tag without an opener changes nothing.
  std::vector<Style> styles(1);
  size_t next = 0;
  auto text = [&](const std::u16string& t) {
    if (t.empty()) return;
    FormatPieces(t, args, next, [&](const std::u16string& piece, bool isValue) {
      const Style& s = styles.back();
      line.Add({isValue ? piece : DecodeEntities(piece), s.color, s.strong, s.link});
    });
  };
  size_t i = 0;
  while (i < markup.size()) {
    size_t open = markup.find(u'<', i);
    // Only "<name" and "</name" start a tag; any other '<' is text.
    while (open != std::u16string::npos && open + 1 < markup.size() &&
           !(IsNameChar(markup[open + 1]) || markup[open + 1] == u'/'))
      open = markup.find(u'<', open + 1);
    if (open == std::u16string::npos || open + 1 >= markup.size()) {
      text(markup.substr(i));
      break;
    }
    text(markup.substr(i, open - i));
    // The tag ends at the first '>' outside quotes.
    size_t close = open + 1;
    char16_t quote = 0;
    for (; close < markup.size(); ++close) {
      const char16_t c = markup[close];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == u'"' || c == u'\'') {
        quote = c;
      } else if (c == u'>') {
        break;
      }
    }
    const Tag tag = ReadTag(markup.substr(open + 1, close - open - 1), args, next);
    // An unclosed tag runs to the end of the markup and ends the loop.
    i = close < markup.size() ? close + 1 : close;
    if (tag.name == u"br") {
      line.Add({{}, {}, false, {}, true});
    } else if (tag.closing) {
      // Pops the innermost matching style and everything opened inside it: in "<b><font
      // color=red>x</b>y", "y" gets the default style.
      for (size_t k = styles.size(); k-- > 1;)
        if (styles[k].tag == tag.name) {
          styles.resize(k);
          break;
        }
    } else if (tag.name == u"font" || tag.name == u"strong" || tag.name == u"b" ||
               tag.name == u"a" || tag.name == u"span") {
      // A new style inherits the current one; a font without a color keeps the current color,
      // while an a without href clears the link. Other tag names push nothing, though their
      // attributes still consumed arguments.
      Style s = styles.back();
      s.tag = tag.name;
      if (tag.name == u"font") {
        const std::u16string color = AttributeOf(tag, u"color");
        if (!color.empty()) s.color = color;
      } else if (tag.name == u"strong" || tag.name == u"b") {
        s.strong = true;
      } else if (tag.name == u"a") {
        s.link = AttributeOf(tag, u"href");
      }
      styles.push_back(std::move(s));
    }
  }
  return line;
}

// The limit counts text units only; breaks are kept and count nothing. Example: parts "abc" and
// "defg" with limit 5 give "abc" and "de……".
LogLine CutLine(const LogLine& line, size_t limit) {
  size_t total = 0;
  for (const auto& p : line.Parts) total += p.Text.size();
  if (total <= limit) return line;
  LogLine out;
  size_t left = limit;
  for (const auto& p : line.Parts) {
    if (p.Break) {
      out.Add(p);
      continue;
    }
    LinePart part = p;
    if (part.Text.size() > left) {
      size_t n = left;
      // Never leave half a surrogate pair behind.
      if (n > 0 && part.Text[n - 1] >= 0xD800 && part.Text[n - 1] <= 0xDBFF) --n;
      part.Text.resize(n);
      part.Text += u"……";
      out.Add(std::move(part));
      break;
    }
    left -= part.Text.size();
    out.Add(std::move(part));
  }
  return out;
}

}  // namespace pcutil
