// A log line as data: runs of text, each with its colour, weight and link address. The
// engine builds lines from its designed message templates (a little markup of our own around
// "%s" values); every value stays text, so whatever came from outside never becomes markup.
// How a line looks is decided where it is shown (the job run page, the command line).
#pragma once

#include <string>
#include <vector>

#include "foundation/Text.h"

namespace pcutil {

struct LinePart {
  std::u16string Text;
  std::u16string Color;  // as the template names it ("red", "#888888"); empty: the default
  bool Strong = false;
  std::u16string Link;   // the address the text links to; empty: no link
  bool Break = false;    // a line break (no text)
  bool operator==(const LinePart&) const = default;
};

struct LogLine {
  std::vector<LinePart> Parts;

  bool Empty() const { return Parts.empty(); }
  // The text as read: the parts' texts, "\n" for a break.
  std::u16string Plain() const;
  // Appends a part; text next to a part of the same look joins it.
  void Add(LinePart part);
  void Append(const LogLine& other);
  bool operator==(const LogLine&) const = default;
};

// A line of one plain run.
LogLine TextLine(const std::u16string& text, const std::u16string& color = {});

// Builds a line from a message template: `<font color="…">`, `<strong>`/`<b>`, `<a href="…">`,
// `<br/>` (also `<br>`, `</br>`) and the entities &lt; &gt; &amp; &quot; &nbsp; &#N; are
// read as markup of the template; other tags are dropped. Every %-conversion (also inside
// an attribute) takes the next argument, and its value is text, whatever it holds.
LogLine MarkupLineArgs(const std::u16string& markup, const std::vector<FormatArg>& args);
template <typename... A>
LogLine MarkupLine(const std::u16string& markup, const A&... args) {
  return MarkupLineArgs(markup, {FormatArg(args)...});
}

// The line cut after `limit` characters of text, "……" added where it was cut.
LogLine CutLine(const LogLine& line, size_t limit);

}  // namespace pcutil
