/*
 * FormatPieces walks a printf-like template and splits it into literal runs and formatted argument
 * values, handing each to a callback with a flag that tells them apart. FormatArgs simply joins
 * the pieces into one string. The argument index `next` is passed by reference, so several calls
 * can consume one argument list in order, each conversion taking the next argument.
 */
#include <functional>

#include "foundation/Text.h"

namespace pcutil {

// A stored string wins over the pointer; with neither set the text is empty.
std::u16string FormatArg::Text() const {
  if (text_) return *text_;
  if (ptr_) return ptr_;
  return {};
}

namespace {

// Digits are prepended least significant first, so they come out in reading order; the do-while
// makes 0 print as "0". Example: 255 in base 16 gives "f", then "ff".
std::u16string Digits(unsigned long long v, unsigned base) {
  const char16_t* digits = u"0123456789abcdef";
  std::u16string s;
  do {
    s.insert(s.begin(), digits[v % base]);
    v /= base;
  } while (v);
  return s;
}

}  // namespace

// Conversions: %s (text; a number prints in decimal), %d %i %u %x with an optional '0'
// flag, width and 'l'/'ll' length, and %%. Missing arguments print nothing; an unknown
// conversion is copied as written.
void FormatPieces(const std::u16string& format, const std::vector<FormatArg>& args, size_t& next,
                  const std::function<void(const std::u16string& piece, bool isValue)>& emit) {
  std::u16string out;
  // Flushes the pending literal text before each value, so the callback sees literals and values
  // in template order.
  auto literal = [&] {
    if (!out.empty()) emit(out, false);
    out.clear();
  };
  for (size_t i = 0; i < format.size(); ++i) {
    const char16_t c = format[i];
    if (c != u'%') {
      out += c;
      continue;
    }
    size_t j = i + 1;
    if (j < format.size() && format[j] == u'%') {
      out += u'%';
      i = j;
      continue;
    }
    bool zero = false;
    while (j < format.size() && format[j] == u'0') zero = true, ++j;
    size_t width = 0;
    while (j < format.size() && format[j] >= u'0' && format[j] <= u'9')
      width = width * 10 + (format[j++] - u'0');
    int longs = 0;
    while (j < format.size() && format[j] == u'l') ++longs, ++j;
    // A conversion cut off by the end of the template is copied as written: "50%0" ends with "%0".
    if (j >= format.size()) {
      out.append(format, i, std::u16string::npos);
      break;
    }
    const char16_t conv = format[j];
    std::u16string piece;
    bool known = true;
    const FormatArg* arg = next < args.size() ? &args[next] : nullptr;
    switch (conv) {
      case u's':
        if (arg && arg->IsText()) {
          piece = arg->Text();
        } else if (arg) {
          const long long v = arg->Number();
          // The magnitude is taken in unsigned arithmetic, so the most negative value also has
          // one.
          piece = Digits(v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v, 10);
          if (v < 0) piece.insert(piece.begin(), u'-');
        }
        zero = false;
        break;
      case u'd':
      case u'i': {
        long long v = arg && !arg->IsText() ? arg->Number() : 0;
        // Without 'l' the value is cut to int width, as printf's %d does.
        if (longs == 0) v = static_cast<int>(v);
        const bool neg = v < 0;
        piece = Digits(neg ? 0ULL - static_cast<unsigned long long>(v) : v, 10);
        if (neg) {
          // zero padding goes between the sign and the digits
          if (zero && width > piece.size() + 1) piece.insert(0, width - piece.size() - 1, u'0');
          piece.insert(piece.begin(), u'-');
        }
        break;
      }
      case u'u':
      case u'x':
      case u'X': {
        unsigned long long v = arg && !arg->IsText() ? static_cast<unsigned long long>(arg->Number()) : 0;
        if (longs == 0) v = static_cast<unsigned>(v);
        piece = Digits(v, conv == u'u' ? 10 : 16);
        if (conv == u'X')
          for (auto& d : piece)
            if (d >= u'a' && d <= u'f') d = static_cast<char16_t>(d - u'a' + u'A');
        break;
      }
      default:
        known = false;
    }
    // The unknown conversion is copied from its '%' through its letter and consumes no argument.
    if (!known) {
      out.append(format, i, j - i + 1);
      i = j;
      continue;
    }
    // A missing argument leaves `next` at the end of the list, so every later conversion also
    // prints only padding or nothing.
    if (arg) ++next;
    if (piece.size() < width) piece.insert(0, width - piece.size(), zero ? u'0' : u' ');
    literal();
    emit(piece, true);
    i = j;
  }
  literal();
}

std::u16string FormatArgs(const std::u16string& format, const std::vector<FormatArg>& args) {
  std::u16string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  FormatPieces(format, args, next, [&](const std::u16string& piece, bool) { out += piece; });
  return out;
}

}  // namespace pcutil
