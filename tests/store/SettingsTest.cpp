/*
 * Tests the settings store. It loads and saves the user's Cfg.xml inside a sandbox, parses
 * settings text, takes over option-page texts, and checks the key order and exact bytes of the
 * written file. It also reads the rewrite-rule catalogue, synonym lists and keyword sources from
 * the System, User and Plugin folders. Round trips compare a second save to the first, so any
 * drift in escaping or order shows up. Tests that change process-wide state (the global settings
 * and the fixed pause) put it back before they end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "StoreTestUtil.h"
#include "foundation/Pause.h"
#include "store/Settings.h"
#include "xml/Xml.h"

using namespace storetest;
namespace fs = std::filesystem;

// With no Cfg.xml in the sandbox, LoadSettings returns false and leaves a field the caller already
// set (9) as it was. A fresh AppSettings then shows the defaults the other tests rely on.
TEST(Settings, MissingFileKeepsDefaults) {
  rztest::Sandbox box;
  rz::AppSettings s;
  s.MaxJobCount = 9;
  EXPECT_FALSE(rz::LoadSettings(s));
  EXPECT_EQ(s.MaxJobCount, 9);
  rz::AppSettings d;
  EXPECT_EQ(d.Database(), rz::DbSettings{});
  EXPECT_EQ(d.MaxRepeatCount, 20);
  EXPECT_EQ(d.ArticleSplit, u"</p>>");
  EXPECT_EQ(d.ArticleTag, u"内容");
  EXPECT_EQ(d.EffectiveUserAgent(), rz::kDefaultUserAgent);
}

// Each case parses one body and checks only the keys it names. An absent MaxRepeatCount keeps 20,
// but an empty CDATA gives 0. Database keys fill Database(), and an unset SqlHost stays 127.0.0.1.
// The user agent keeps its surrounding blanks. Negative counts (-5, -1) fall back to the defaults
// 3 and 20.
TEST(Settings, KeysReadAsDesigned) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(const rz::AppSettings&)> check;
  };
  const std::vector<Case> cases = {
      {"missing MaxRepeatCount is 20", "<Cfg><MaxJobCount><![CDATA[5]]></MaxJobCount></Cfg>",
       [](const rz::AppSettings& s) {
         EXPECT_EQ(s.MaxRepeatCount, 20);
         EXPECT_EQ(s.MaxJobCount, 5);
       }},
      {"empty CDATA MaxRepeatCount is 0", "<Cfg><MaxRepeatCount><![CDATA[]]></MaxRepeatCount></Cfg>",
       [](const rz::AppSettings& s) { EXPECT_EQ(s.MaxRepeatCount, 0); }},
      {"database keys", "<Cfg><DBTYPE><![CDATA[ACCESS]]></DBTYPE><SqlDb>D:\\a.mdb</SqlDb><Port>3306</Port></Cfg>",
       [](const rz::AppSettings& s) {
         EXPECT_EQ(s.Database().Type, u"ACCESS");
         EXPECT_EQ(s.Database().SqlDb, u"D:\\a.mdb");
         EXPECT_EQ(s.Database().Port, u"3306");
         EXPECT_EQ(s.Database().SqlHost, u"127.0.0.1");
       }},
      {"our pause key", "<Cfg><FixedPauseMs><![CDATA[0]]></FixedPauseMs></Cfg>",
       [](const rz::AppSettings& s) { EXPECT_EQ(s.FixedPauseMs, 0); }},
      {"user agent", "<Cfg><UserAgent><![CDATA[ Bot/1.0 ]]></UserAgent></Cfg>",
       [](const rz::AppSettings& s) { EXPECT_EQ(s.EffectiveUserAgent(), u" Bot/1.0 "); }},
      {"counts no run could use fall back to the defaults",
       "<Cfg><MaxJobCount><![CDATA[-5]]></MaxJobCount><MaxRepeatCount><![CDATA[-1]]></MaxRepeatCount></Cfg>",
       [](const rz::AppSettings& s) {
         EXPECT_EQ(s.MaxJobCount, 3);
         EXPECT_EQ(s.MaxRepeatCount, 20);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh AppSettings for every case, so a value from one case cannot carry into the next.
    rz::AppSettings s;
    // Each body is parsed behind the same XML declaration a stored file starts with, converted to
    // UTF-16 by U.
    ASSERT_TRUE(rz::ParseSettings(U(kDecl + c.body), s));
    c.check(s);
  }
}

// ApplyOptionTexts takes the option texts over all or nothing. If any field is out of range, it
// returns one problem per refused field, in page order and each with a message, and changes no
// setting. Numbers with letters, a decimal point, a sign or too many digits are refused, and so is
// a MaxJobCount above 100. Zero and blanks around a number are accepted, and a line break in the
// user agent is refused.
TEST(Settings, OptionValuesOutsideTheirRangesAreRefusedWholeAtTheirFields) {
  struct Case {
    const char* name;
    rz::OptionTexts in;
    std::vector<std::u16string> refused;  // fields, in page order
  };
  // OrigType and CloseLogView are set to 1 so that the accepted cases can show the fields other
  // than the counts were taken over too.
  auto texts = [](std::u16string repeats, std::u16string jobs, std::u16string agent = u"Bot/1") {
    rz::OptionTexts t;
    t.MaxRepeatCount = std::move(repeats);
    t.MaxJobCount = std::move(jobs);
    t.UserAgent = std::move(agent);
    t.OrigType = 1;
    t.CloseLogView = 1;
    return t;
  };
  const std::vector<Case> cases = {
      {"negative job limit", texts(u"20", u"-5"), {u"maxJobCount"}},
      {"letters", texts(u"abc", u"3"), {u"maxRepeatCount"}},
      {"both at once", texts(u"abc", u"-5"), {u"maxRepeatCount", u"maxJobCount"}},
      {"empty", texts(u"", u"3"), {u"maxRepeatCount"}},
      {"number then letters", texts(u"12x", u"3"), {u"maxRepeatCount"}},
      {"decimal point", texts(u"1.5", u"3"), {u"maxRepeatCount"}},
      {"over the job limit", texts(u"20", u"101"), {u"maxJobCount"}},
      {"overflowing digits", texts(u"99999999999", u"3"), {u"maxRepeatCount"}},
      {"line break in the user agent", texts(u"20", u"3", u"Bot\r\nX-Evil: 1"), {u"userAgent"}},
      {"zero means no limit", texts(u"0", u"0"), {}},
      {"blanks around a number", texts(u" 50 ", u"100"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rz::AppSettings s;
    // The starting values 7 and 2 differ from the defaults and from every input, so an untouched
    // field can be told apart from an overwritten one.
    s.MaxRepeatCount = 7;
    s.MaxJobCount = 2;
    const auto problems = rz::ApplyOptionTexts(c.in, s);
    std::vector<std::u16string> fields;
    for (const auto& p : problems) {
      fields.push_back(p.Field);
      EXPECT_FALSE(p.Message.empty());
    }
    EXPECT_EQ(fields, c.refused);
    if (c.refused.empty()) {
      EXPECT_EQ(s.UserAgent, u"Bot/1");
      EXPECT_EQ(s.OrigType, 1);
      EXPECT_EQ(s.CloseLogView, 1);
    } else {  // nothing taken over, not even the acceptable values
      EXPECT_EQ(s.MaxRepeatCount, 7);
      EXPECT_EQ(s.MaxJobCount, 2);
      EXPECT_TRUE(s.UserAgent.empty());
    }
  }
  // Checks the values that are taken over. " 50 " becomes 50, and "0" is stored as 0 rather than
  // replaced by a default.
  rz::AppSettings s;
  ASSERT_TRUE(rz::ApplyOptionTexts([&] {
    rz::OptionTexts t;
    t.MaxRepeatCount = u" 50 ";
    t.MaxJobCount = u"0";
    return t;
  }(), s).empty());
  EXPECT_EQ(s.MaxRepeatCount, 50);
  EXPECT_EQ(s.MaxJobCount, 0);
}

// Saves, loads, then saves again. The loaded settings must equal the saved ones, and the second
// save must give the same bytes. So the quote and angle brackets in SqlPsw, the blanks and CRLF in
// LastTestHtml, and the non-ASCII path must all come through unchanged.
TEST(Settings, RoundTripAndKeyOrder) {
  rztest::Sandbox box;
  rz::AppSettings s;
  s.SqlPsw = u"p'w<d>";
  s.LastTestHtml = u"  <html>\r\n<body>测试</body></html>  ";
  s.LocoyDir = u"D:\\火车头\\";
  s.OrigType = 1;
  s.CloseLogView = 1;
  s.FixedPauseMs = 0;
  ASSERT_TRUE(rz::SaveSettings(s));
  const std::string bytes = rztest::ReadFile(box / "User/Cfg.xml");
  rz::AppSettings loaded;
  ASSERT_TRUE(rz::LoadSettings(loaded));
  EXPECT_EQ(loaded, s);
  ASSERT_TRUE(rz::SaveSettings(loaded));
  EXPECT_EQ(rztest::ReadFile(box / "User/Cfg.xml"), bytes);

  // Fragments in the order the file must hold them. Some carry their default value and show
  // whether it sits in CDATA or plain text; others give only the opening tag. The password shows
  // the entity escaping used in plain-text elements.
  const std::vector<std::string> order = {
      "<DBTYPE><![CDATA[MySql]]></DBTYPE>", "<SqlHost>127.0.0.1</SqlHost>", "<SqlDb>kitesoft</SqlDb>",
      "<SqlUser>root</SqlUser>", "<SqlPsw>p&apos;w&lt;d&gt;</SqlPsw>", "<Port>7795</Port>", "<LocoyDir>",
      "<ArticleNum>", "<IsRanWeb>", "<LastTestHtml>", "<MaxRepeatCount><![CDATA[20]]>",
      "<MaxJobCount><![CDATA[3]]>", "<CloseLogView><![CDATA[1]]>", "<IsFirstRun><![CDATA[1]]>",
      "<UserAgent><![CDATA[]]>", "<OrigType><![CDATA[1]]>", "<ArticleNumEx><![CDATA[10]]>",
      "<ArticleSplit><![CDATA[</p>>]]>", "<ArticleTag><![CDATA[内容]]>",
      "<FixedPauseMs><![CDATA[0]]></FixedPauseMs>", "<YouDaoServer><![CDATA[]]></YouDaoServer>",
      "<GoogleServer><![CDATA[]]></GoogleServer>", "<BingServer><![CDATA[]]></BingServer>",
      "<BingAppId><![CDATA[]]></BingAppId>", "<UiPort><![CDATA[7796]]></UiPort>",
      "<SiteUrl><![CDATA[]]></SiteUrl>", "<StartPageUrl><![CDATA[]]></StartPageUrl>",
      "<UpdateServer><![CDATA[]]></UpdateServer>", "<InsecureHosts><![CDATA[]]></InsecureHosts>",
      "<InstanceName><![CDATA[]]></InstanceName>", "<SharedJobs><![CDATA[]]></SharedJobs>",
      "<LeaseSeconds><![CDATA[30]]></LeaseSeconds></Cfg>"};
  // Each search starts after the previous match, so the loop passes only when the fragments appear
  // in this order. For example, if <SiteUrl> were written before <UiPort>, its search would start
  // past it and fail.
  size_t at = 0;
  for (const auto& key : order) {
    size_t found = bytes.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found + key.size();
  }
}

// Every key its own value, none the default, all on one line: see DistinctRule.
TEST(Settings, DistinctSettingsAreWrittenAsTheReviewedFileAndReadBack) {
  // Every field gets a value unlike its default and unlike every other field, so a swapped,
  // dropped or defaulted key changes the output.
  rz::AppSettings s;
  s.DBTYPE = u"ACCESS";
  s.SqlHost = u"db.distinct.example";
  s.SqlDb = u"D:\\库\\distinct.mdb";
  s.SqlUser = u"用户'u'";
  s.SqlPsw = u"p'w<d>\"";
  s.Port = u"3309";
  s.LocoyDir = u"D:\\火车头\\";
  s.ArticleNum = u"article-num";
  s.IsRanWeb = u"is-ran-web";
  s.LastTestHtml = u"<html><body>测试</body></html>";
  s.MaxRepeatCount = 21;
  s.MaxJobCount = 22;
  s.CloseLogView = 23;
  s.IsFirstRun = 24;
  s.UserAgent = u"DistinctBot/1.0";
  s.OrigType = 25;
  s.ArticleNumEx = 26;
  s.ArticleSplit = u"<br/>";
  s.ArticleTag = u"正文";
  s.FixedPauseMs = 27;
  s.YouDaoServer = u"http://youdao.test:8001";
  s.GoogleServer = u"http://google.test:8002";
  s.BingServer = u"http://bing.test:8003";
  s.BingAppId = u"bing-app-id";
  s.UiPort = 7897;
  s.SiteUrl = u"https://site.distinct.example";
  s.StartPageUrl = u"https://start.distinct.example/";
  s.UpdateServer = u"http://update.test:8004";
  s.InsecureHosts = u"self-signed.test|other.test";
  s.InstanceName = u"collector-east";
  s.SharedJobs = u"job-1|job-2";
  s.LeaseSeconds = 28;

  // The fixture starts with a byte-order mark and SettingsXml's text does not, so the mark is cut
  // off before comparing. ExpectEveryValueDistinct first checks that the fixture itself has the
  // default file's shape with all values distinct.
  const std::string reviewed = ReviewedFile("distinct-settings.xml");
  ExpectEveryValueDistinct(U(reviewed.substr(kBom.size())), rz::SettingsXml(rz::AppSettings{}));
  EXPECT_EQ(S(rz::SettingsXml(s)), reviewed.substr(kBom.size()));

  // Loading the fixture must give the same settings, and saving them must give back the fixture's
  // exact bytes, with SaveSettings adding the mark.
  rztest::Sandbox box;
  rztest::WriteFile(box / "User/Cfg.xml", reviewed);
  rz::AppSettings loaded;
  ASSERT_TRUE(rz::LoadSettings(loaded));
  EXPECT_EQ(loaded, s);
  ASSERT_TRUE(rz::SaveSettings(s));
  EXPECT_EQ(rztest::ReadFile(box / "User/Cfg.xml"), reviewed);
}

// LoadGlobalSettings also passes FixedPauseMs on to pcutil's process-wide pause. The previous
// pause is saved first, and both it and the global settings are reset at the end so later tests
// start from defaults.
TEST(Settings, GlobalLoadHandsThePauseToTheWorkers) {
  rztest::Sandbox box;
  rztest::WriteFile(box / "User/Cfg.xml", CfgBytes("<Cfg><FixedPauseMs><![CDATA[7]]></FixedPauseMs></Cfg>"));
  const int before = pcutil::FixedPauseMs();
  EXPECT_TRUE(rz::LoadGlobalSettings());
  EXPECT_EQ(rz::GlobalSettings().FixedPauseMs, 7);
  EXPECT_EQ(pcutil::FixedPauseMs(), 7);
  pcutil::SetFixedPauseMs(before);
  rz::GlobalSettings() = rz::AppSettings{};
}

// A truncated file makes LoadSettings fail without changing any field. The file is left as it was,
// not rewritten with defaults.
TEST(Settings, UnreadableFileLeavesDefaults) {
  rztest::Sandbox box;
  rztest::WriteFile(box / "User/Cfg.xml", "<Cfg><MaxJobCount>");
  rz::AppSettings s;
  EXPECT_FALSE(rz::LoadSettings(s));
  EXPECT_EQ(s, rz::AppSettings{});
  EXPECT_EQ(rztest::ReadFile(box / "User/Cfg.xml"), "<Cfg><MaxJobCount>");
}

TEST(RewriteCatalogue, MergesUserShippedAndPluginEntries) {
  rztest::Sandbox box;
  const std::vector<rz::RewriteRuleEntry> shipped = {
      {u"999", u"中文同义词", u"", u"", u"", u"shipped help", u"", 0},
      {u"1000", u"打乱段落", u"</p>", u"", u"", u"h", u"", 1},
  };
  const std::vector<rz::RewriteRuleEntry> user = {
      {u"mine", u"我的规则", u"a", u"b", u"c", u"user help", u"http://h/", 3},
      {u"1000", u"用户改过的名字", u"<br>", u"", u"", u"", u"", 1},
  };
  rztest::WriteFile(box / "System/Original.xml", pcutil::Utf16ToUtf8(rz::RewriteRulesXml(shipped)));
  ASSERT_TRUE(rz::SaveRewriteRules(user));
  fs::remove_all(box / "Plugin");  // only this test's plug-ins, not the shipped example
  fs::create_directories(box / "Plugin");
  for (const char* f : {"zeta.php", "alpha.php", "notes.txt"}) rztest::WriteFile(box / "Plugin" / f, "<?php ?>");
  const std::vector<rz::RewriteRuleEntry> pluginHelp = {{u"alpha", u"甲插件", u"[DB:内容]", u"", u"", u"插件说明", u"", 1}};
  rztest::WriteFile(box / "Plugin/Help.xml", pcutil::Utf16ToUtf8(rz::RewriteRulesXml(pluginHelp)));

  const auto list = rz::LoadRewriteRules();
  // Five entries: the two user ones, the remaining shipped 999 and the two PHP plug-ins.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], user[0]);
  EXPECT_EQ(list[1], shipped[1]) << "the user's 1000 keeps its place, with the shipped fields";
  EXPECT_EQ(list[2], shipped[0]);
  EXPECT_EQ(list[3], (rz::RewriteRuleEntry{u"alpha(PHP)", u"甲插件(PHP)", u"[DB:内容]", u"", u"", u"插件说明", u"", 1}));
  EXPECT_EQ(list[4], (rz::RewriteRuleEntry{u"zeta(PHP)", u"zeta(PHP)", u"", u"", u"", rz::kNoParamHelp, u"", 3}));

  // Without the user's file and plug-ins the shipped entries remain.
  fs::remove(box / "User/Original.xml");
  fs::remove_all(box / "Plugin");
  EXPECT_EQ(rz::LoadRewriteRules(), shipped);
}

// The entry fields hold blanks, CRLF, a "]]>" that cannot sit inside one CDATA section, and '&' in
// a URL. They must read back equal, and re-saving what was read must give identical bytes.
TEST(RewriteCatalogue, UserFileRoundTrips) {
  rztest::Sandbox box;
  const std::vector<rz::RewriteRuleEntry> rules = {
      {u"1", u" 名字 ", u" p1 ", u"p]]>2", u"\r\n", u"多行\n帮助", u"http://h/?a=1&b=2", 2}};
  ASSERT_TRUE(rz::SaveRewriteRules(rules));
  const std::string bytes = rztest::ReadFile(box / "User/Original.xml");
  EXPECT_EQ(rz::ReadRewriteRuleFile(P(box / "User/Original.xml")), rules);
  ASSERT_TRUE(rz::SaveRewriteRules(rz::ReadRewriteRuleFile(P(box / "User/Original.xml"))));
  EXPECT_EQ(rztest::ReadFile(box / "User/Original.xml"), bytes);
}

// Lines split on CRLF or LF and then on '|'. Empty lines and empty pieces are dropped, so "|a||b|"
// yields {a, b}, and a text of nothing but separators yields no groups.
TEST(Synonyms, LinesBecomeGroups) {
  EXPECT_EQ(rz::ParseSynonyms(u"美丽|漂亮|好看\r\n\r\n单独\n|a||b|\r\nx"),
            (std::vector<rz::SynonymGroup>{{u"美丽", u"漂亮", u"好看"}, {u"单独"}, {u"a", u"b"}, {u"x"}}));
  EXPECT_TRUE(rz::ParseSynonyms(u"").empty());
  EXPECT_TRUE(rz::ParseSynonyms(u"\r\n|||\n").empty());
}

// The files are written in the local code page. System groups come first, then User groups. In the
// second half the English system file is removed and the user file holds only a line break, which
// gives no groups and exactly one error.
TEST(Synonyms, SystemThenUserListsReadAsGbk) {
  rztest::Sandbox box;
  rztest::WriteFile(box / "System/中文同义词库.txt", pcutil::Utf16ToLocal(u"迅速|快速\r\n美丽|漂亮|好看\r\n"));
  rztest::WriteFile(box / "User/中文同义词库.txt", pcutil::Utf16ToLocal(u"开始|起初"));
  std::vector<std::u16string> errors;
  const auto groups = rz::LoadSynonyms(rz::LanguageChinese, &errors);
  EXPECT_EQ(groups, (std::vector<rz::SynonymGroup>{{u"迅速", u"快速"}, {u"美丽", u"漂亮", u"好看"}, {u"开始", u"起初"}}));
  EXPECT_TRUE(errors.empty());

  fs::remove(box / "System/英文同义词库.txt");
  rztest::WriteFile(box / "User/英文同义词库.txt", "\r\n");
  EXPECT_TRUE(rz::LoadSynonyms(rz::LanguageEnglish, &errors).empty());
  EXPECT_EQ(errors, (std::vector<std::u16string>{u"读取同义词库失败！"}));
}

// KeyWords.xml holds one item with a list rule and one empty item, while KeyContent.xml is cut
// short. The readable file still yields its rule, the broken one yields nothing, and a single
// error ends with the broken file's name.
TEST(KeywordSources, BrokenFileIsReportedAndTheOtherStillRead) {
  rztest::Sandbox box;
  rz::ListRule related;
  related.Urls = {u"http://127.0.0.1:1/s?q=[澜岳参数]"};
  related.RealUrl = u"gb2312";
  related.CodeBegin = u"<div id=\"rs\">";
  std::u16string xml;
  {
    pcutil::CXmlTextWriter w(xml);
    w.WriteDeclaration(u"1.0", u"utf-8");
    w.OpenElement(u"Cfg");
    w.OpenElement(u"Item");
    rz::WriteListRule(w, related);
    w.CloseElement();
    w.OpenElement(u"Item");  // an item without a list rule is skipped
    w.CloseElement();
    w.CloseElement();
  }
  rztest::WriteFile(box / "System/KeyWord/KeyWords.xml", pcutil::Utf16ToUtf8(xml));
  rztest::WriteFile(box / "System/KeyWord/KeyContent.xml", "<Cfg><Item>");
  std::vector<std::u16string> errors;
  const auto sources = rz::LoadKeywordSources(rz::LanguageChinese, &errors);
  ASSERT_EQ(sources.Related.size(), 1u);
  EXPECT_EQ(sources.Related[0], related);
  EXPECT_TRUE(sources.Content.empty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with(u"读取相关关键字规则出错:"));
  EXPECT_TRUE(errors[0].ends_with(u"KeyContent.xml"));
}
