#include "foundation/Text.h"
#include "foundation/TextBuffer.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pcutil {

// Both directions write through a pointer into a buffer of the largest possible size and cut
// it afterwards: appending unit by unit costs several times more on page-sized texts.

Bytes Utf16ToUtf8(const std::u16string& text) {
  Bytes out;
  AppendUtf8(out, text);
  return out;
}

void AppendUtf8(std::string& out, std::u16string_view text) {
  const size_t n = text.size(), base = out.size();
  out.resize(base + n * 3);  // a unit gives at most 3 bytes, a surrogate pair 4
  char* p = out.data() + base;
  const char16_t* u = text.data();
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Runs of ASCII, eight units at a time.
    while (i + 8 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
      const __m128i high = _mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80)));
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) break;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
      p += 8;
      i += 8;
    }
#endif
    // Text that mixes scripts every few characters: each unit is encoded without a branch
    // on its length (three bytes are written, the pointer moves by the length), so the
    // switches between ASCII and Chinese cost no mispredicted branches. A block at most,
    // then the ASCII run check again; surrogates take the path below.
    const size_t end = n - i > 8 ? i + 8 : n;
    while (i < end) {
      const uint32_t c = u[i];
      if ((c & 0xF800) == 0xD800) break;
      const bool one = c < 0x80, two = c < 0x800;
      p[0] = static_cast<char>(one ? c : two ? 0xC0 | (c >> 6) : 0xE0 | (c >> 12));
      p[1] = static_cast<char>(two ? 0x80 | (c & 0x3F) : 0x80 | ((c >> 6) & 0x3F));
      p[2] = static_cast<char>(0x80 | (c & 0x3F));
      p += one ? 1 : two ? 2 : 3;
      ++i;
    }
    if (i == n) break;
    if ((u[i] & 0xF800) != 0xD800) continue;
    uint32_t c = u[i++];
    if (c <= 0xDBFF && i < n && u[i] >= 0xDC00 && u[i] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i] - 0xDC00);
      ++i;
      *p++ = static_cast<char>(0xF0 | (c >> 18));
      *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // A lone surrogate is written as its own three bytes, as before.
      *p++ = static_cast<char>(0xE0 | (c >> 12));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

void AppendUtf16(std::u16string& out, char32_t codePoint) {
  if (codePoint >= 0x10000) {
    codePoint -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (codePoint >> 10));
    out += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
  } else {
    out += static_cast<char16_t>(codePoint);
  }
}

namespace {

// Decodes UTF-8. Strict: false at the first byte that starts no valid sequence. Lenient: that
// byte becomes U+FFFD and decoding goes on with the next one.
bool DecodeUtf8(const unsigned char* s, size_t n, bool lenient, std::u16string& out) {
  const size_t base = out.size();
  out.resize(base + n);  // a byte gives at most one unit, a 4-byte sequence two
  char16_t* p = out.data() + base;
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    while (i + 16 <= n) {
      // Runs of ASCII, sixteen bytes at a time.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      if (_mm_movemask_epi8(v) == 0) {
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), _mm_unpackhi_epi8(v, zero));
        p += 16;
        i += 16;
        continue;
      }
      // Runs of three-byte sequences (Chinese text) in a loop of their own.
      const size_t at = i;
      while (i + 3 <= n) {
        const uint32_t b0 = s[i], b1 = s[i + 1], b2 = s[i + 2];
        if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) break;
        const uint32_t cp = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
        if (cp < 0x800 || (cp & 0xF800) == 0xD800) break;
        *p++ = static_cast<char16_t>(cp);
        i += 3;
      }
      // ASCII between them, byte by byte.
      while (i < n && s[i] < 0x80) *p++ = s[i++];
      if (i == at) break;  // neither: the careful path
    }
#else
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ULL) break;
      for (int k = 0; k < 8; ++k) p[k] = s[i + k];
      p += 8;
      i += 8;
    }
#endif
    if (i == n) break;
    uint32_t c = s[i];
    if (c < 0x80) {
      *p++ = static_cast<char16_t>(c);
      ++i;
      continue;
    }
    // The common three-byte form (Chinese text) first.
    if ((c & 0xF0) == 0xE0 && i + 2 < n && (s[i + 1] & 0xC0) == 0x80 && (s[i + 2] & 0xC0) == 0x80) {
      const uint32_t cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
        *p++ = static_cast<char16_t>(cp);
        i += 3;
        continue;
      }
    }
    int extra = 0;
    uint32_t min = 0;
    bool ok = true;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, c &= 0x07;
    } else {
      ok = false;
    }
    for (int k = 1; ok && k <= extra; ++k) {
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (s[i + k] & 0x3F);
    }
    if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) {
      if (!lenient) {
        out.resize(base);
        return false;
      }
      *p++ = u'\uFFFD';
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      *p++ = static_cast<char16_t>(0xD800 + (c >> 10));
      *p++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      *p++ = static_cast<char16_t>(c);
    }
    i += static_cast<size_t>(extra) + 1;
  }
  out.resize(static_cast<size_t>(p - out.data()));
  return true;
}

}  // namespace

std::u16string Utf8ToUtf16(const Bytes& bytes) {
  std::u16string out;
  if (!DecodeUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false, out))
    return {};
  return out;
}

std::u16string Utf8ToUtf16Lenient(std::string_view bytes) {
  std::u16string out;
  DecodeUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), true, out);
  return out;
}

}  // namespace pcutil
