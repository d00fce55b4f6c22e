// Counting what a run printed: how often a line's text stands in a program's output.
#pragma once

#include <string>

namespace rztest {

// How many times `part` stands in `text` (overlapping ones too).
inline int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace rztest
