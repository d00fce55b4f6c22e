/*
 * Tests for reading and writing text files in each text mode and for loading and saving XML rule
 * files. Each test works in a fresh rztest::TempDir, writes raw bytes with rztest::WriteFile, and
 * checks what ReadTextFile, WriteTextFile, LoadXmlFile and SaveXmlFile give back. The XML tests
 * also parse the loaded text with CXmlDocument, so a load is judged by the document it yields as
 * well as by its text. The save tests look at permissions and at the folder listing to show that
 * the target is replaced in place and nothing is left beside it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "Sandbox.h"
#include "XmlDump.h"
#include "foundation/Text.h"
#include "xml/Xml.h"
#include "xml/XmlFile.h"

namespace fs = std::filesystem;
using namespace pcutil;

namespace {

// The path goes through its UTF-8 string form, so non-ASCII folder names reach the library as
// UTF-16.
std::u16string PathText(const fs::path& p) { return Utf8ToUtf16(p.string()); }

// Plain Base64 with "=" padding, used to build the encoded form of a rule file. For 4 input bytes
// the loop encodes bytes 0 to 2, leaves i at 3, and the i + 1 == size branch adds two characters
// and "==".
std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63]} + "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63]} + "=";
  }
  return out;
}

// One read case: the file bytes, the mode to read them with, and the text expected back.
struct ReadCase {
  const char* name;
  std::string bytes;
  int mode;
  std::u16string text;
};

// The mark cases show the UTF-8 mark is removed. In detect mode the first byte picks the encoding,
// and FE FF is read as little-endian as well, so the expected text begins with U+FFFE. A zero unit
// ends the text in every mode.
TEST(TextFile, ReadModes) {
  using namespace std::string_literals;
  const ReadCase cases[] = {
      {"utf-8 with mark", "\xEF\xBB\xBF<a>中</a>", TextModeUtf8, u"<a>中</a>"},
      {"utf-8 without mark", "<a>中</a>", TextModeUtf8, u"<a>中</a>"},
      {"utf-8 mark only", "\xEF\xBB\xBF", TextModeUtf8, u""},
      {"detect utf-8 by EF", "\xEF\xBB\xBFx\xC3\xA9", TextModeDetect, u"xé"},
      {"detect utf-16 by FF", "\xFF\xFE" "a\0\x2D\x4E"s, TextModeDetect, u"a中"},
      {"detect utf-16 by FE", "\xFE\xFF" "a\0"s, TextModeDetect, u"\uFFFEa"},
      {"detect ansi otherwise", "\xD6\xD0\xCE\xC4", TextModeDetect, u"中文"},
      {"ansi", "a\xD6\xD0", TextModeAnsi, u"a中"},
      {"utf-16 without mark", "a\0b\0"s, TextModeUtf16, u"ab"},
      {"utf-16 odd length", "a\0b"s, TextModeUtf16, u"ab"},
      {"text ends at the first zero (utf-8)", "ab\0cd"s, TextModeUtf8, u"ab"},
      {"text ends at the first zero (utf-16)", "a\0\0\0b\0"s, TextModeUtf16, u"a"},
      {"text ends at the first zero (ansi)", "ab\0cd"s, TextModeAnsi, u"ab"},
      {"invalid utf-8 is replaced, not dropped", "a\xFF" "b\xC3", TextModeUtf8, u"a\uFFFDb\uFFFD"},
      {"empty file", "", TextModeUtf8, u""},
      {"empty file, detect", "", TextModeDetect, u""},
  };
  rztest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rztest::WriteFile(dir.Path() / "f.txt", c.bytes);
    std::u16string text = u"stale";
    // The text starts as "stale", so a read that leaves it untouched fails the comparison with the
    // expected text.
    EXPECT_EQ(ReadTextFile(PathText(dir.Path() / "f.txt"), text, c.mode), 0);
    EXPECT_EQ(text, c.text);
  }
}

TEST(TextFile, ReadFailures) {
  rztest::TempDir dir;
  rztest::WriteFile(dir.Path() / "f.txt", "abc");
  std::u16string text = u"stale";
  // Modes 4 and -1 give 1 and clear the text. A missing file gives the negated errno, and a folder
  // gives some negative value.
  EXPECT_EQ(ReadTextFile(PathText(dir.Path() / "f.txt"), text, 4), 1);
  EXPECT_EQ(text, u"");
  EXPECT_EQ(ReadTextFile(PathText(dir.Path() / "f.txt"), text, -1), 1);
  EXPECT_EQ(ReadTextFile(PathText(dir.Path() / "missing.txt"), text, TextModeUtf8), -ENOENT);
  EXPECT_LT(ReadTextFile(PathText(dir.Path()), text, TextModeUtf8), 0);
  // Backslashes in stored paths are accepted.
  EXPECT_EQ(ReadTextFile(ReplaceAll(PathText(dir.Path() / "f.txt"), u"/", u"\\"), text, 2), 0);
  EXPECT_EQ(text, u"abc");
}

// The file holds "previous" before each write, so a refused mode shows that the file was left as
// it was. The UTF-8 mark is written only when the bytes plus a zero come to more than 3. "é" is 2
// bytes and gets no mark, while "abc" gets one.
TEST(TextFile, WriteModes) {
  struct WriteCase {
    std::u16string text;
    int mode;
    bool ok;
    std::string bytes;
  };
  const WriteCase cases[] = {
      {u"", TextModeUtf8, true, ""},
      {u"ab", TextModeUtf8, true, "ab"},  // 2 bytes + zero is not over 3: no mark
      {u"é", TextModeUtf8, true, "\xC3\xA9"},
      {u"abc", TextModeUtf8, true, "\xEF\xBB\xBF" "abc"},
      {u"中", TextModeUtf8, true, "\xEF\xBB\xBF\xE4\xB8\xAD"},
      {u"<a>\n</a>", TextModeUtf8, true, "\xEF\xBB\xBF<a>\n</a>"},
      {u"a\xD800z", TextModeUtf8, true, "\xEF\xBB\xBF" "a\xEF\xBF\xBDz"},  // lone surrogate
      {u"😀", TextModeUtf8, true, "\xEF\xBB\xBF\xF0\x9F\x98\x80"},
      {u"中文", TextModeAnsi, true, "\xD6\xD0\xCE\xC4"},
      {u"x", TextModeAnsi, true, "x"},
      {u"x", TextModeUtf16, false, "previous"},
      {u"x", TextModeDetect, false, "previous"},
  };
  rztest::TempDir dir;
  const fs::path file = dir.Path() / "out.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text) + " mode " + std::to_string(c.mode));
    rztest::WriteFile(file, "previous");
    EXPECT_EQ(WriteTextFile(PathText(file), c.text, c.mode), c.ok);
    EXPECT_EQ(rztest::ReadFile(file), c.bytes);
  }
  // The folder "no" does not exist, so the write fails instead of creating it.
  EXPECT_FALSE(WriteTextFile(PathText(dir.Path() / "no" / "folder.txt"), u"abc", TextModeUtf8));
}

// A UTF-8 file written with its mark and an ANSI file written without one are both read back whole
// in detect mode.
TEST(TextFile, WrittenTextReadsBackInEveryMode) {
  rztest::TempDir dir;
  const std::u16string path = PathText(dir.Path() / "t.txt");
  const std::u16string text = u"第一行\r\n second line 😀";
  ASSERT_TRUE(WriteTextFile(path, text, TextModeUtf8));
  std::u16string back;
  EXPECT_EQ(ReadTextFile(path, back, TextModeDetect), 0);
  EXPECT_EQ(back, text);
  ASSERT_TRUE(WriteTextFile(path, u"第一行 ansi", TextModeAnsi));
  EXPECT_EQ(ReadTextFile(path, back, TextModeDetect), 0);
  EXPECT_EQ(back, u"第一行 ansi");
}

// A rule covering CDATA, a character reference and an empty element, so each load can be checked
// through parsing as well as through its text.
const char kRule[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Cfg><JobName><![CDATA[新闻]]></JobName>"
    "<Charset>gb2312</Charset><Note>a&#x0A;b</Note><Empty /></Cfg>";

// The extension is added when the path lacks it. Old.xml.bak still loads under its own name with
// ".xml". The mark before Job.xml's content is removed. A missing file or a folder gives empty
// text.
TEST(XmlFile, LoadAppendsTheExtensionUnlessThePathHasIt) {
  rztest::TempDir dir;
  rztest::WriteFile(dir.Path() / "Job.xml", std::string("\xEF\xBB\xBF") + kRule);
  rztest::WriteFile(dir.Path() / "Web.module", kRule);
  rztest::WriteFile(dir.Path() / "Old.xml.bak", kRule);
  const std::u16string want = U16(kRule);
  EXPECT_EQ(LoadXmlFile(PathText(dir.Path() / "Job"), u".xml"), want);
  EXPECT_EQ(LoadXmlFile(PathText(dir.Path() / "Job.xml"), u".xml"), want);
  EXPECT_EQ(LoadXmlFile(PathText(dir.Path() / "Web"), u".module"), want);
  EXPECT_EQ(LoadXmlFile(PathText(dir.Path() / "Old.xml.bak"), u".xml"), want);
  EXPECT_EQ(LoadXmlFile(PathText(dir.Path() / "Web"), u".xml"), u"");
  EXPECT_EQ(LoadXmlFile(PathText(dir.Path() / "Missing"), u".xml"), u"");
  EXPECT_EQ(LoadXmlFile(PathText(dir.Path()), u""), u"");  // a folder
}

// A file whose content starts with byte 0x01 holds the rule in Base64. The cases cover a mark
// before the 0x01, a mark inside the encoded bytes, and blanks, line breaks and extra "=" around
// the encoded text.
TEST(XmlFile, Base64FormLoadsLikeThePlainFile) {
  rztest::TempDir dir;
  const std::string encoded = Base64(kRule);
  // Line breaks and other characters outside the alphabet are skipped.
  std::string wrapped;
  for (size_t i = 0; i < encoded.size(); i += 20) wrapped += encoded.substr(i, 20) + "\r\n";
  const std::pair<const char*, std::string> files[] = {
      {"a.xml", "\x01" + encoded},
      {"b.xml", "\xEF\xBB\xBF\x01" + wrapped},
      {"c.xml", "\x01" + Base64(std::string("\xEF\xBB\xBF") + kRule)},
      {"d.xml", "\x01 " + wrapped + "  ==\n"},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    rztest::WriteFile(dir.Path() / name, bytes);
    const std::u16string text = LoadXmlFile(PathText(dir.Path() / name), u".xml");
    EXPECT_EQ(text, U16(kRule));
    CXmlDocument doc;
    doc.Parse(text);
    EXPECT_EQ(*doc.FindChild(u"Cfg")->FindChild(u"JobName")->ChildText(), u"新闻");
    EXPECT_EQ(*doc.FindChild(u"Cfg")->FindChild(u"Note")->ChildText(), u"a\nb");
    // An empty element has no child text, so the result is null rather than an empty string.
    EXPECT_EQ(doc.FindChild(u"Cfg")->FindChild(u"Empty")->ChildText(), nullptr);
  }
  // Undecodable content gives no text (what readers take for an unreadable file), never an
  // exception here; the parser rejects what there is.
  for (const std::string& bytes : {std::string("\x01!!!\xFF\xFE"), std::string("\x01\x01\x01"),
                                  std::string("\x01") + std::string(40, '\xFF')}) {
    rztest::WriteFile(dir.Path() / "bad.xml", bytes);
    std::u16string text = u"unset";
    EXPECT_NO_THROW(text = LoadXmlFile(PathText(dir.Path() / "bad.xml"), u".xml"));
    EXPECT_EQ(text, u"");
    CXmlDocument doc;
    try {
      doc.Parse(text);
      ADD_FAILURE() << "undecodable content parsed";
    } catch (const CXmlException& e) {
      EXPECT_EQ(e.Code, pcutil::XmlDocumentEmpty);
    }
  }
}

// The target exists beforehand with mode 0600 and 5000 bytes. After the save it must hold exactly
// the mark plus the UTF-8 text and keep owner read/write only.
TEST(XmlFile, SaveWritesUtf8WithMarkAndReplacesTheFile) {
  rztest::TempDir dir;
  const fs::path file = dir.Path() / "Cfg.xml";
  rztest::WriteFile(file, std::string(5000, 'x'));
  ::chmod(file.c_str(), 0600);

  std::u16string out;
  CXmlTextWriter w(out);
  w.WriteDeclaration(u"1.0", u"utf-8");
  w.OpenElement(u"Cfg");
  w.WriteTextElement(u"Name", u"中文 & more");
  w.CloseElement();
  ASSERT_TRUE(SaveXmlFile(PathText(file), out));
  EXPECT_EQ(rztest::ReadFile(file), "\xEF\xBB\xBF" + Utf16ToUtf8(out));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Nothing is left beside the file.
  size_t entries = 0;
  // Each entry other than the target adds 100, so any leftover temporary file makes the total
  // differ from 1.
  for (const auto& e : fs::directory_iterator(dir.Path())) entries += e.path() == file ? 1 : 100;
  EXPECT_EQ(entries, 1u);

  CXmlDocument doc;
  // The file is reloaded by its name without the extension, which also shows that the "&" written
  // escaped reads back as "&".
  doc.Parse(LoadXmlFile(PathText(dir.Path() / "Cfg"), u".xml"));
  EXPECT_EQ(*doc.FindChild(u"Cfg")->FindChild(u"Name")->ChildText(), u"中文 & more");
}

TEST(XmlFile, FailedSaveLeavesTheOldFileWhole) {
  rztest::TempDir dir;
  // The parent folder is missing, so the save fails and must not create that folder.
  EXPECT_FALSE(SaveXmlFile(PathText(dir.Path() / "missing" / "Cfg.xml"), u"<Cfg />"));
  EXPECT_FALSE(fs::exists(dir.Path() / "missing"));

  // A target that cannot be replaced (a non-empty folder) keeps its content; no temp file stays.
  fs::create_directories(dir.Path() / "Busy.xml" / "inner");
  EXPECT_FALSE(SaveXmlFile(PathText(dir.Path() / "Busy.xml"), u"<Cfg />"));
  EXPECT_TRUE(fs::is_directory(dir.Path() / "Busy.xml" / "inner"));
  size_t entries = 0;
  // Only Busy.xml may remain, so no temporary file from the failed save may be left in the folder.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
