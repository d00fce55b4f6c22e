/*
 * Tests how publish modules are written, saved, loaded, moved and listed. SaveModule writes
 * <Name>.xml into the kind's folder under Data/Module. LoadModule then moves that .xml over the
 * .module file and reads it, and leaves broken files unchanged. Builders give one module with
 * awkward text and one with a distinct value in every field, so the writer's output can be
 * compared with a reviewed file. Further tests check that names cannot leave their folder, that
 * listings are sorted, and the table of module kinds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "StoreTestUtil.h"
#include "store/PublishModule.h"

using namespace storetest;
namespace fs = std::filesystem;

namespace {

rz::PublishModule WebModule() {
  rz::PublishModule m;
  m.Name = u"通用 文章'模块'";
  m.Type = u"POST";
  m.CmsVersion = u"v1.0";
  m.LoginUrl = u"/login.php";
  m.LoginPost = u"user=[用户名]&pass=[密码]\r\n";
  // The blanks around " error " survive the reload below, while the RandValue name loses its
  // blanks, so this list is written as CDATA and that name in text form.
  m.LoginErrorStr = {u"密码错误", u" error "};
  m.LoginOkStr = {u"成功", u"welcome"};
  m.ListRex = u"<option value=\"[分类ID]\">[分类名称]</option>";
  m.refererContentUrl = u"/post.php";
  m.ArticlePost = u"title=[标签:标题]&body=[标签:内容]";
  // Holds the CDATA end marker, so the module writer must handle it like the rule writer.
  m.ArticleOkStr = {u"ok]]>done"};
  m.RandUser = {u"甲", u"乙"};
  m.RandValue = {{u"  token  ", u"/form.php", u"name=\"t\" value=\"", u"\""}};
  m.IsUBB = 1;
  m.Help = u"帮助\n第二行";
  return m;
}

// Every field its own value, none the default, all on one line: see DistinctRule.
rz::PublishModule DistinctModule() {
  rz::PublishModule m;
  m.Name = u"模块名 'M' & <1>";
  m.Type = u"POST";
  m.SqlValue = {u"insert into a values('[标签:标题]')", u"update b set c='[标签:内容]'"};
  m.CmsVersion = u"v2.3";
  m.LoginUrl = u"/login.php";
  m.LoginCodeUrl = u"/code.php";
  m.LoginPost = u"user=[用户名]&pass=[密码]";
  m.LoginErrorStr = {u"密码错误", u"login error"};
  m.LoginOkStr = {u"登录成功", u"welcome back"};
  m.ListUrl = u"/list.php";
  m.RefererListUrl = u"/referer-list.php";
  m.IsUBB = 7;
  m.ListCodeStart = u"<select name=\"cat\">";
  m.ListCodeEnd = u"</select>";
  m.ListRex = u"<option value=\"[分类ID]\">[分类名称]</option>";
  m.ArticleUrl = u"/post.php";
  m.refererContentUrl = u"/referer-post.php";
  m.ArticlePost = u"title=[标签:标题]&body=[标签:内容]";
  m.ArticleErrorStr = {u"发布失败", u"post error"};
  m.ArticleOkStr = {u"发布成功", u"post ok"};
  m.RandUser = {u"甲", u"乙"};
  m.RandValue = {{u"token", u"/form.php", u"name=\"t\" value=\"", u"\" id=\"t\""},
                 {u"hash", u"/form2.php", u"name=\"h\" value='", u"' id='h'"}};
  m.Help = u"帮助：'模块' <说明>";
  return m;
}

}  // namespace

TEST(Module, DistinctModuleIsWrittenAsTheReviewedFileAndReadBack) {
  const rz::PublishModule m = DistinctModule();
  const std::string reviewed = ReviewedFile("distinct-module.xml");
  // A default module with the same list lengths as the distinct one, so its file has the same
  // entries for ExpectEveryValueDistinct to compare value by value.
  rz::PublishModule shaped;
  shaped.SqlValue.resize(m.SqlValue.size());
  shaped.LoginErrorStr.resize(m.LoginErrorStr.size());
  shaped.LoginOkStr.resize(m.LoginOkStr.size());
  shaped.ArticleErrorStr.resize(m.ArticleErrorStr.size());
  shaped.ArticleOkStr.resize(m.ArticleOkStr.size());
  shaped.RandUser.resize(m.RandUser.size());
  shaped.RandValue.resize(m.RandValue.size());
  ExpectEveryValueDistinct(U(reviewed.substr(kBom.size())), rz::ModuleXml(shaped));
  // The BOM is cut from the reviewed file because ModuleXml returns text without it.
  EXPECT_EQ(S(rz::ModuleXml(m)), reviewed.substr(kBom.size()));

  rztest::Sandbox box;
  // Placed as a .module file, so loading reads it directly with no .xml to move.
  rztest::WriteFile(box / ("Data/Module/POST/" + S(m.Name) + ".module"), reviewed);
  auto loaded = rz::LoadModule(rz::kModuleFolderPost, m.Name);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, m);
  ASSERT_TRUE(rz::SaveModule(rz::kModuleFolderPost, m));
  // SaveModule writes <Name>.xml, not .module; comparing with the full reviewed file shows the
  // saved file carries the BOM.
  EXPECT_EQ(rztest::ReadFile(box / ("Data/Module/POST/" + S(m.Name) + ".xml")), reviewed);
}

TEST(Module, SavedAsXmlThenMovedToModuleAndRead) {
  rztest::Sandbox box;
  const rz::PublishModule m = WebModule();
  ASSERT_TRUE(rz::SaveModule(rz::kModuleFolderPost, m));
  const fs::path xml = box / ("Data/Module/POST/" + S(m.Name) + ".xml");
  const fs::path module = box / ("Data/Module/POST/" + S(m.Name) + ".module");
  ASSERT_TRUE(fs::exists(xml));
  const std::string bytes = rztest::ReadFile(xml);

  auto loaded = rz::LoadModule(rz::kModuleFolderPost, m.Name);
  ASSERT_TRUE(loaded);
  // After the load the .xml is gone and the .module holds its exact bytes, so loading moved the
  // file rather than copying it.
  EXPECT_FALSE(fs::exists(xml));
  EXPECT_EQ(rztest::ReadFile(module), bytes);
  rz::PublishModule expected = m;
  expected.RandValue[0].Name = u"token";  // written in text form: edge blanks go
  EXPECT_EQ(*loaded, expected);
  EXPECT_EQ(loaded->LoginOkStr, (std::vector<std::u16string>{u"成功", u"welcome"}));

  // Saved again: the newer ".xml" replaces the ".module" on the next read.
  rz::PublishModule edited = *loaded;
  edited.ArticleUrl = u"/new.php";
  // The save writes a fresh .xml beside the existing .module; the next load must prefer it, or
  // ArticleUrl would still be the old value.
  ASSERT_TRUE(rz::SaveModule(rz::kModuleFolderPost, edited));
  auto reloaded = rz::LoadModule(rz::kModuleFolderPost, m.Name);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->ArticleUrl, u"/new.php");
  EXPECT_EQ(rz::ModuleXml(*reloaded), rz::ModuleXml(edited)) << "byte-exact round trip";
}

TEST(Module, LegacyXmlFilesOfTheFolderAreMoved) {
  rztest::Sandbox box;
  rztest::WriteFile(box / "Data/Module/DB/a.xml", CfgBytes("<Cfg><Name>a</Name></Cfg>"));
  rztest::WriteFile(box / "Data/Module/DB/b.xml", CfgBytes("<Cfg><Name>b</Name><SqlValue><Item>x</Item>"
                                                           "<Item></Item><Item>y</Item></SqlValue></Cfg>"));
  // Loading b also moves a.xml, so a load moves every legacy .xml in the folder, not only the
  // requested one.
  auto b = rz::LoadModule(rz::kModuleFolderDb, u"b");
  ASSERT_TRUE(b);
  // Like Url items of a rule, empty SqlValue items are dropped on read, while a missing IsUBB
  // reads 0.
  EXPECT_EQ(b->SqlValue, (std::vector<std::u16string>{u"x", u"y"}));
  EXPECT_EQ(b->IsUBB, 0);
  EXPECT_TRUE(fs::exists(box / "Data/Module/DB/a.module"));
  EXPECT_FALSE(fs::exists(box / "Data/Module/DB/a.xml"));
}

TEST(Module, MissingOrBrokenModulesGiveNothing) {
  rztest::Sandbox box;
  EXPECT_FALSE(rz::LoadModule(rz::kModuleFolderPost, u"none"));
  // Not even well-formed XML: the load fails and the file is left as written.
  rztest::WriteFile(box / "Data/Module/POST/bad.module", "<Cfg><Name>");
  EXPECT_FALSE(rz::LoadModule(rz::kModuleFolderPost, u"bad"));
  EXPECT_EQ(rztest::ReadFile(box / "Data/Module/POST/bad.module"), "<Cfg><Name>");
  // Well-formed but with no Cfg root, which is refused as well.
  rztest::WriteFile(box / "Data/Module/POST/nocfg.module", CfgBytes("<Module/>"));
  EXPECT_FALSE(rz::LoadModule(rz::kModuleFolderPost, u"nocfg"));
}

TEST(Module, NamesCannotLeaveTheirFolder) {
  rztest::Sandbox box;
  // Empty names, dot names and names with either separator are refused both for saving and for
  // loading.
  for (const char16_t* name : {u"", u".", u"..", u"../escape", u"a/b", u"a\\b"}) {
    rz::PublishModule m;
    m.Name = name;
    EXPECT_FALSE(rz::SaveModule(rz::kModuleFolderPost, m)) << S(name);
    EXPECT_FALSE(rz::LoadModule(rz::kModuleFolderPost, name)) << S(name);
  }
  // Checks that the "../escape" save wrote nothing one folder up.
  EXPECT_FALSE(fs::exists(box / "Data/Module/escape.xml"));
}

TEST(Module, ListingIsSortedWithoutTheReservedName) {
  rztest::Sandbox box;
  fs::remove_all(box / "Data/Module/POST");  // without the shipped example modules
  // "a" exists both as .module and as .xml but must be listed once. Files with other extensions
  // and the reserved name are left out, and the listing comes back sorted.
  for (const char* f : {"c.module", "a.module", "b.xml", "a.xml", "火车头模板.module", "readme.txt"})
    rztest::WriteFile(box / (std::string("Data/Module/POST/") + f), "x");
  // A folder whose name ends in .module must not be listed as a module.
  fs::create_directories(box / "Data/Module/POST/sub.module");
  EXPECT_EQ(rz::ListModules(rz::kModuleFolderPost), (std::vector<std::u16string>{u"a", u"b", u"c"}));
  EXPECT_TRUE(rz::ListModules(u"NoSuchKind").empty());
}

TEST(Module, KindsTable) {
  rztest::Sandbox box;  // the shipped modules
  const std::vector<std::pair<std::u16string, std::u16string>> kinds = {
      {u"发布直接更新源数据库", u"SAMEDB"}, {u"发布通过Web", u"POST"}, {u"发布通过Access", u"ACCESS"},
      {u"发布通过SQL Server", u"SQL Server"}, {u"保存到本地文件", u"LocalFile"},
      {u"发布通过MySQL", u"MySql"}};
  // The table has six kinds in a fixed order; each display name maps to its type.
  ASSERT_EQ(rz::ModuleKinds().size(), kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(rz::ModuleKinds()[i].Name, kinds[i].first);
    EXPECT_EQ(rz::ModuleTypeByName(kinds[i].first), kinds[i].second);
  }
  // Lookup goes by display name only, so a type given as a name finds nothing.
  EXPECT_EQ(rz::ModuleTypeByName(u"POST"), u"");
  // Every shipped module is of a kind of the table.
  for (const char16_t* folder : {rz::kModuleFolderPost, rz::kModuleFolderDb}) {
    const auto names = rz::ListModules(folder);
    for (const auto& name : names) {
      auto module = rz::LoadModule(folder, name);
      ASSERT_TRUE(module) << pcutil::Utf16ToUtf8(name);
      EXPECT_TRUE(std::any_of(rz::ModuleKinds().begin(), rz::ModuleKinds().end(),
                              [&](const rz::ModuleKind& k) { return k.Type == module->Type; }))
          << pcutil::Utf16ToUtf8(name);
    }
  }
}
