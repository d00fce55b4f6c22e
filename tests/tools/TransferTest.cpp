// Export names, archives held in memory and batch lines: the pieces the import and export
// pages and the command line share.
#include <gtest/gtest.h>

#include "foundation/Text.h"
#include "tools/BatchCreate.h"
#include "tools/RuleTransfer.h"
#include "tools/ZipBytes.h"

using pcutil::Utf16ToUtf8;

// Each job name must become one ".xml" file name inside the export folder. Path separators and the
// characters : * ? " < > |, tab and newline become '_'. Spaces and dots are trimmed at both ends,
// so " .hidden " gives "hidden". A name left with nothing, such as ".." or "...", falls back to
// the second argument.
TEST(ExportNames, StayOneFileInsideTheFolder) {
  const struct {
    const char16_t* name;
    const char* file;
  } cases[] = {
      {u"新闻", "新闻.xml"},
      {u"", "J1.xml"},
      {u"..", "J1.xml"},
      {u"../../x", "___x.xml"},
      {u"a/b\\c", "a_b_c.xml"},
      {u" .hidden ", "hidden.xml"},
      {u"v1..2", "v1_2.xml"},
      {u"tab\tnew\nline", "tab_new_line.xml"},
      {u"a:b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h.xml"},
      {u"...", "J1.xml"},
      {u"end.", "end.xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(rz::ExportFileName(c.name, u"J1")), c.file) << Utf16ToUtf8(c.name);
  // Long names are cut, never inside a surrogate pair.
  std::u16string longName(99, u'长');
  // That is 99 one-unit characters and then an emoji of two units. The emoji is dropped whole
  // rather than split, leaving 99 units before ".xml".
  longName += u"\U0001F600";
  const std::u16string file = rz::ExportFileName(longName, u"J1");
  EXPECT_EQ(file, std::u16string(99, u'长') + u".xml");
}

TEST(ZipBytes, RoundTripsNamesAndBytesAndRefusesBombs) {
  // 3 MiB of one byte deflates far below the 100000-byte bound checked below.
  std::string big(3 << 20, 'a');
  std::string binary;
  // All 256 byte values, to show that entry bytes pass through unchanged.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  std::string zip;
  ASSERT_TRUE(rz::WriteZipBytes({{"体育.xml", "<Cfg/>"}, {"dir/bin", binary}, {"big", big}}, zip));
  EXPECT_TRUE(rz::LooksLikeZip(zip));
  EXPECT_LT(zip.size(), size_t{100000}) << "entries are deflated";
  std::vector<rz::ZipEntry> entries;
  std::string error;
  // The 4 MiB limit (4 << 20) is above the unpacked total of about 3 MiB plus 262 bytes, so
  // reading succeeds.
  ASSERT_TRUE(rz::ReadZipBytes(zip, 4 << 20, entries, error)) << error;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "体育.xml");
  EXPECT_EQ(entries[0].bytes, "<Cfg/>");
  EXPECT_EQ(entries[1].bytes, binary);
  EXPECT_EQ(entries[2].bytes, big);
  // Counted while unpacking: a small archive that unpacks past the limit is refused.
  EXPECT_FALSE(rz::ReadZipBytes(zip, 1 << 20, entries, error));
  EXPECT_NE(error.find("more than"), std::string::npos);
  EXPECT_FALSE(rz::ReadZipBytes("PK\x03\x04 not really", 1 << 20, entries, error));
  // Half of a valid archive must also be refused.
  std::string cut = zip.substr(0, zip.size() / 2);
  EXPECT_FALSE(rz::ReadZipBytes(cut, 1 << 20, entries, error));
}

// A batch line is name|list address with (*)|start|end|list id. The list id comes from
// WebPublish[0], and only the model's first list address is used.
TEST(BatchLines, BuildTheListAddressFromTheModelsRange) {
  rz::JobRule model;
  model.JobName = u"模板";
  model.ListUrlRex.Urls = {u"http://a/list_<1,10,1,2>.html", u"http://a/second.html"};
  model.WebPublish.resize(1);
  model.WebPublish[0].ModuleType = u"POST";
  model.WebPublish[0].ListId = u"7";
  EXPECT_EQ(Utf16ToUtf8(rz::BatchModelLine(model)), "模板|http://a/list_(*).html|1|10|7");
  // The sample holds three copies of the model line, numbered "1-" to "3-", each ending in CR LF.
  EXPECT_EQ(Utf16ToUtf8(rz::BatchSampleLines(model)),
            "1-模板|http://a/list_(*).html|1|10|7\r\n2-模板|http://a/list_(*).html|1|10|7\r\n"
            "3-模板|http://a/list_(*).html|1|10|7\r\n");
  const struct {
    const char16_t* line;
    bool ok;
    std::vector<std::u16string> urls;
  } cases[] = {
      {u"体育|sport_(*).html|1|50|12", true, {u"sport_<1,50,1,2>.html"}},
      {u"字母|abc_(*).html|a|f|12", true, {u"abc_<a,f,1>.html"}},
      {u"一半|abc_(*).html|1|x|12", true, {u"abc_<1,x,1>.html"}},  // a letter range, as designed
      {u"缺尾|abc_(*).html|1||12", true, {u"abc_(*).html"}},
      {u"平的|http://a/p.html|||", true, {u"http://a/p.html"}},
      {u"空的||||", true, {}},
      {u"四段|a|1|2", false, {}},
      {u"六段|a|1|2|3|4", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.line));
    rz::JobRule job;
    ASSERT_EQ(rz::BatchJobFromLine(model, c.line, job), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(job.ListUrlRex.Urls, c.urls);
  }
  // A model that is not a range: ascending, step 1.
  model.ListUrlRex.Urls = {u"http://a/plain.html"};
  EXPECT_EQ(Utf16ToUtf8(rz::BatchModelLine(model)), "模板|http://a/plain.html|||7");
  rz::JobRule job;
  // With a plain model, the range "2|4" becomes "<2,4,0,1>".
  ASSERT_TRUE(rz::BatchJobFromLine(model, u"x|p_(*).html|2|4|1", job));
  EXPECT_EQ(job.ListUrlRex.Urls, std::vector<std::u16string>{u"p_<2,4,0,1>.html"});
  model.ListUrlRex.Urls.clear();
  // With no list address, the model yields no sample lines at all.
  EXPECT_EQ(rz::BatchSampleLines(model), u"");
}
