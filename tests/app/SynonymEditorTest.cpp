#include <gtest/gtest.h>

#include "Sandbox.h"
#include "app/SynonymEditor.h"
#include "foundation/Text.h"
#include "store/Settings.h"
#include "xml/XmlFile.h"

// The user's list is written in the code page it is read in, and the collector reads it
// after the shipped one.
TEST(SynonymEditor, SavedListIsStoredAsGbkAndUsed) {
  rztest::Sandbox box;
  std::u16string error;
  ASSERT_TRUE(rz::SaveUserSynonyms(0, u"巨大|庞大|宏大\r\n", error)) << pcutil::Utf16ToUtf8(error);
  const std::string bytes = rztest::ReadFile(box / "User/中文同义词库.txt");
  EXPECT_EQ(bytes, "\xbe\xde\xb4\xf3|\xc5\xd3\xb4\xf3|\xba\xea\xb4\xf3\r\n");  // GBK, no mark
  bool found = false;
  for (const auto& group : rz::LoadSynonyms(rz::LanguageChinese))
    if (!group.empty() && group[0] == u"巨大") found = group.size() == 3;
  EXPECT_TRUE(found);
  // The English list is a file of its own.
  ASSERT_TRUE(rz::SaveUserSynonyms(1, u"big|large\r\n", error));
  EXPECT_EQ(rztest::ReadFile(box / "User/英文同义词库.txt"), "big|large\r\n");
  // A lone surrogate has no place in the code page: refused, the file unchanged.
  EXPECT_FALSE(rz::SaveUserSynonyms(1, std::u16string(u"bad|") + char16_t(0xD800), error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(rztest::ReadFile(box / "User/英文同义词库.txt"), "big|large\r\n");
}
