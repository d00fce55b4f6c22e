// The rule file is driven by the field tables: walking them gives every key a distinct value,
// so a key that is added, dropped, swapped or converted wrongly shows without a test of its own.
#include <gtest/gtest.h>

#include <set>

#include "FieldWalk.h"
#include "StoreTestUtil.h"
#include "store/JobRule.h"

using namespace storetest;

TEST(FieldTable, EveryKeyOfTheRuleRoundTripsThroughTheFile) {
  rz::JobRule rule;
  const int keys = fieldwalk::FillDistinct(rz::RecordView(rz::JobRuleFields(), rule));
  EXPECT_GT(keys, 150) << "the walk reached the nested records";

  const std::u16string xml = rz::JobRuleXml(rule);
  auto loaded = rz::ParseJobRule(xml);
  ASSERT_TRUE(loaded);
  rz::JobRule copy = *loaded;
  const std::string diff = fieldwalk::FirstDifference(rz::RecordView(rz::JobRuleFields(), rule),
                                                      rz::RecordView(rz::JobRuleFields(), copy));
  EXPECT_EQ(diff, "");
  EXPECT_EQ(rz::JobRuleXml(*loaded), xml) << "written again byte for byte";
  // Two keys bound to one member would show the same value under both.
  std::set<std::u16string> seen;
  for (const auto& [path, value] : fieldwalk::Scalars(rz::RecordView(rz::JobRuleFields(), rule)))
    EXPECT_TRUE(seen.insert(value).second) << path << " shares its member with another key";
  // Every scalar value is in the file (texts by their unique head: the text form escapes
  // the rest).
  for (const auto& [path, value] : fieldwalk::Scalars(rz::RecordView(rz::JobRuleFields(), rule))) {
    const size_t blank = value.find(u' ');
    if (blank != std::u16string::npos)
      EXPECT_NE(xml.find(value.substr(0, blank + 1)), std::u16string::npos) << path;
    else
      EXPECT_TRUE(xml.find(u">" + value + u"<") != std::u16string::npos ||
                  xml.find(u"[" + value + u"]") != std::u16string::npos)
          << path;
  }
}

TEST(FieldTable, TopLevelKeysAreWrittenInTableOrder) {
  // The element names of each table, in order, are what the writer produced; a key listed
  // twice or out of place in a table would break the reviewed default file as well.
  const auto& fields = rz::JobRuleFields().fields;
  std::u16string xml = rz::JobRuleXml(rz::JobRule{});
  size_t pos = 0;
  for (const auto& f : fields) {
    size_t at = pos;
    while ((at = xml.find(u"<" + f.key, at)) != std::u16string::npos) {
      const char16_t next = xml[at + 1 + f.key.size()];
      if (next == u'>' || next == u' ' || next == u'/') break;
      ++at;
    }
    ASSERT_NE(at, std::u16string::npos) << S(f.key);
    pos = at + 1;
  }
}

TEST(FieldTable, AWriteOnlyGroupIsWrittenButNeverRead) {
  rz::JobRule rule;
  rule.DbSettings.SqlUser = u"someone";
  rule.Sql = u"select 1";
  const std::u16string xml = rz::JobRuleXml(rule);
  EXPECT_NE(xml.find(u"<From><SqlUser>someone</SqlUser>"), std::u16string::npos);
  auto loaded = rz::ParseJobRule(xml);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->DbSettings, rz::DbSettings{});
  EXPECT_EQ(loaded->Sql, u"");
}
