/*
 * Tests the program-folder path join and the UTF-8/UTF-16 conversions. Strict decoding is expected
 * to return an empty string on any bad sequence, while lenient decoding is expected to put U+FFFD
 * in place of each bad byte and carry on. Encoding is tested on its own and when appending to a
 * buffer. A randomized test then checks the fast conversions against ReferenceDecode and
 * ReferenceEncode, which are one-character-at-a-time conversions defined here and serve as the
 * reference.
 */
#include <gtest/gtest.h>

#include "Sandbox.h"
#include "foundation/Text.h"
#include "foundation/TextBuffer.h"

using namespace pcutil;

TEST(ProgramPath, JoinsRelativePathsWithEitherSeparator) {
  // The trailing slash of the folder is dropped, and backslashes in a relative path become '/',
  // with no doubled separator after a leading one.
  SetProgramFolder(u"/opt/rz/");
  EXPECT_EQ(ProgramPath(), u"/opt/rz");
  EXPECT_EQ(ProgramPath(u"Data\\Job\\1.xml"), u"/opt/rz/Data/Job/1.xml");
  EXPECT_EQ(ProgramPath(u"\\User\\Cfg.xml"), u"/opt/rz/User/Cfg.xml");
  // An empty folder must clear the one set above.
  SetProgramFolder(u"");
  EXPECT_NE(ProgramPath(), u"/opt/rz");
}

TEST(Utf, RoundTripsAllPlanesAndRejectsBadUtf8) {
  const std::u16string text = u"a中\U0001F600\u00e9";
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
  EXPECT_EQ(Utf16ToUtf8(u"中"), "\xE4\xB8\xAD");
  // The bad inputs are, in order: a cut two-byte sequence, a cut three-byte sequence, a byte that
  // starts no sequence, an overlong form and an encoded surrogate; any one of them empties the
  // whole result.
  for (const char* bad : {"\xC3", "\xE4\xB8", "\xFF", "\xC0\x80", "\xED\xA0\x80"})
    EXPECT_TRUE(Utf8ToUtf16(bad).empty()) << bad;
}

TEST(Utf, LenientDecodingReplacesEachBadByteAndKeepsGoing) {
  const struct {
    const char* bytes;
    std::u16string text;
  } cases[] = {
      {"a\xE4\xB8\xAD", u"a中"},
      {"\xF0\x9F\x98\x80!", u"\U0001F600!"},
      {"\xC3", u"\uFFFD"},
      {"\xE4\xB8z", u"\uFFFD\uFFFDz"},            // cut sequence: each byte on its own
      {"\xFFok", u"\uFFFDok"},
      {"\xC0\x80", u"\uFFFD\uFFFD"},              // overlong
      {"\xED\xA0\x80x", u"\uFFFD\uFFFD\uFFFDx"},  // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16Lenient(c.bytes), c.text) << c.bytes;
  // The length is given explicitly so the NUL stays inside the string; it must pass through as one
  // unit and not end the text.
  EXPECT_EQ(Utf8ToUtf16Lenient(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));

  // The same after ASCII runs of every length around the blocks taken at once, and followed
  // by more ASCII: nothing is lost or shifted where a run ends.
  for (size_t run = 0; run < 20; ++run)
    for (const auto& c : cases) {
      // Bad sequences are checked at every offset after up to 19 ASCII bytes, so that the point
      // where an ASCII run stops and decoding of the tail begins is tried in every position.
      const std::string ascii(run, 'k');
      const std::u16string wide(run, u'k');
      EXPECT_EQ(Utf8ToUtf16Lenient(ascii + c.bytes + ascii), wide + c.text + wide)
          << run << " " << c.bytes;
    }
}

TEST(Utf, EncodingAfterAsciiRunsOfEveryLength) {
  for (size_t run = 0; run < 12; ++run)
    for (const std::u16string& tail : {std::u16string(u"中"), std::u16string(u"\u00e9x"),
                                       std::u16string(u"\U0001F600"),
                                       std::u16string(1, char16_t(0xD800)) + u"ab"}) {
      const std::u16string text = std::u16string(run, u'k') + tail + std::u16string(run, u'q');
      const std::string bytes = Utf16ToUtf8(text);
      EXPECT_EQ(bytes.substr(0, run), std::string(run, 'k')) << run;
      EXPECT_EQ(bytes.substr(bytes.size() - run), std::string(run, 'q')) << run;
      // A lone 0xD800 encodes as a three-byte surrogate sequence, which strict decoding rejects
      // (the last bad input above), so there is no round trip to check for it.
      if (tail[0] != 0xD800) {
        EXPECT_EQ(Utf8ToUtf16(bytes), text) << run;
      }
      // Appended to a buffer that holds text already: the same bytes after it.
      std::string buffer = "held 中";
      // AppendUtf8 must add after the bytes already held, including a multi-byte character, and
      // not replace them or shift its output.
      AppendUtf8(buffer, text);
      EXPECT_EQ(buffer, "held 中" + bytes) << run;
    }
}

namespace {

// Plain one-character-at-a-time conversions: what the fast paths must agree with.
std::u16string ReferenceDecode(const std::string& bytes, bool& valid) {
  std::u16string out;
  valid = true;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = s[i];
    // extra is the number of continuation bytes that the lead byte announces; it is -1 for a
    // continuation byte or for 0xF8 and above.
    const int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    // All of the announced bytes must be present; a sequence cut by the end of the input fails
    // here.
    bool ok = extra >= 0 && i + extra < n;
    for (int k = 1; ok && k <= extra; ++k) {
      ok = (s[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // The smallest code point for each length rules out overlong forms; for example, C0 80 gives
    // 0, which is below 0x80. When extra is -1, ok is already false, so this array is never
    // indexed with -1.
    const char32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (ok && (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      valid = false;
      out += u'\uFFFD';
      // Only one byte is consumed on failure, so E4 B8 followed by z gives two U+FFFD and then z,
      // as the lenient cases expect; valid becomes false, and strict decoding is then expected to
      // give an empty string.
      ++i;
      continue;
    }
    AppendUtf16(out, cp);
    i += extra + 1;
  }
  return out;
}

std::string ReferenceEncode(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one becomes one code point; for example, D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is then written as four bytes.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {  // a lone surrogate as its own three bytes
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

// Pages mix scripts every few characters, so the conversions take blocks and runs at once;
// random mixtures of every sequence kind (bad and cut ones too) at every offset must come
// out as the plain conversions give them.
TEST(Utf, MixedTextConvertsAsOneCharacterAtATime) {
  // Valid sequences of each length, plus invalid and cut ones of the kinds named in the lenient
  // cases, in lengths that cross block boundaries.
  const char* pieces[] = {"a", "ab ", "<p>0123456789abcdef", "\xE4\xB8\xAD", "\xE6\x96\x87",
                          "\xC3\xA9", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\xE0\xA0\x80",
                          "\xED\xA0\x80", "\xC0\x80", "\xE0\x9F\xBF", "\xFF", "\x80",
                          "\xE4\xB8", "\xC3", "\xF4\x90\x80\x80"};
  // The units cover ASCII, the boundaries of each encoded length, surrogates (alone, or as a pair
  // when a draw happens to place D83D before DE00), and NUL.
  const char16_t units[] = {u'a', u' ', 0x7F, 0x80, 0x7FF, 0x800, 0x4E2D, 0xFFFF,
                            0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xD83D, 0xDE00, 0xE000, 0};
  // A fixed seed with a linear congruential step makes every run try the same 20000 inputs, so a
  // failing round number can be reproduced.
  unsigned seed = 12345;
  auto next = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    // The high bits are used because the low bits of this step cycle with short periods.
    return (seed >> 16) % n;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string bytes(next(20), 'k');  // shifts everything against the blocks
    for (unsigned k = next(24); k > 0; --k) bytes += pieces[next(std::size(pieces))];
    bool valid = true;
    const std::u16string want = ReferenceDecode(bytes, valid);
    ASSERT_EQ(Utf8ToUtf16Lenient(bytes), want) << round;
    // Strict decoding must equal the reference whenever the reference found every sequence valid,
    // and must be empty otherwise.
    ASSERT_EQ(Utf8ToUtf16(bytes), valid ? want : std::u16string()) << round;

    std::u16string text(next(12), u'q');
    for (unsigned k = next(48); k > 0; --k) text += units[next(std::size(units))];
    ASSERT_EQ(Utf16ToUtf8(text), ReferenceEncode(text)) << round;
  }
}
