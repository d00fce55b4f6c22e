// Text conversions into a buffer the caller keeps: for the edges that send many page-sized
// values at once (database statements), one buffer instead of a string per value.
#pragma once

#include <string>
#include <string_view>

namespace pcutil {

// UTF-16 -> UTF-8 appended to `out`: the same bytes as Utf16ToUtf8.
void AppendUtf8(std::string& out, std::u16string_view text);

}  // namespace pcutil
