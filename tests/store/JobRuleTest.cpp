/*
 * Tests how job rules are written to XML, read back and saved to disk. Two builders fill rules:
 * RichRule uses awkward text, and DistinctRule gives every field its own non-default value. Tests
 * compare the writer's output with reviewed fixture files, parse it back, and check the files
 * inside a sandbox. Inside the sandbox, SaveJobRule and LoadJobRule without a path use
 * Data/Job/<JobId>.xml. The tests cover defaults, how odd values are read, the write-only From
 * group, byte-exact round trips, unreadable or cut-off files, and failed saves that must leave the
 * old file whole.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "StoreTestUtil.h"
#include "store/JobRule.h"
#include "store/Sites.h"

using namespace storetest;
namespace fs = std::filesystem;

namespace {

// Prepends the XML declaration and converts to UTF-16, so each case body only has to give the Cfg
// element.
rz::JobRulePtr Parse(const std::string& body) { return rz::ParseJobRule(U(kDecl + body)); }

// A rule that uses every part, with text that is hard to store: Chinese, quotes and
// apostrophes, markup, line breaks, tabs, control characters, and blanks at the edges of
// CDATA values (text-form values cannot keep edge blanks, by design).
rz::JobRule RichRule() {
  rz::JobRule r;
  r.Type = 2;
  r.SiteId = u"2026-01-02-03-04-05-100";
  r.SiteName = u"新浪 \"新闻\" & 'blog'";
  r.JobId = u"2026-01-02-03-04-06-101";
  // RoundTripIsByteExact expects the reloaded rule to equal this one, so the line break, tab and
  // U+0001 control character must all survive writing and reading.
  r.JobName = u"采集<任务>\n第二行\t制表\x01控制";
  r.Charset = u"gb2312";
  r.IsGather = 0;
  r.IsOriginal = 1;
  r.IsPublish = 0;
  // The leading blanks can only survive the round trip if this key is written as CDATA: text-form
  // values lose their edge blanks when read.
  r.KeywordRex.Keywords = u"  关键词一\r\n关键词二\r\n";
  r.KeywordRex.MustKeyword = u"a|b(*)c";
  r.KeywordRex.NotKeyword = u" 广告 ";
  r.KeywordRex.MaxKeyWord = u"50";
  r.ListUrlRex.Deep = 0;
  r.ListUrlRex.ThreadCount = 1;
  // Both URLs are non-empty because empty Url items are dropped on read, which would break the
  // equality check after reload.
  r.ListUrlRex.Urls = {u"http://a.example/list_(*).html", u"#FILE#D:\\网址.txt"};
  r.ListUrlRex.MustUrls = u"/news/";
  r.ListUrlRex.CodeBegin = u"   <div class='list'>\r\n";
  r.ListUrlRex.CodeEnd = u"</div>";
  r.ListUrlRex.IsByHand = 1;
  r.ListUrlRex.UrlJs = u"href=\"(*)/[参数].html\"";
  r.ListUrlRex.RealUrl = u"http://a.example/[参数1].html";
  r.ContentRex.ThreadCount = 5;
  r.ContentRex.TestPageUrl = u"http://a.example/1.html?x=1&y='2'";
  // A negative count checks that the integer reader keeps a leading minus sign.
  r.ContentRex.MaxConentCount = -3;
  r.ContentRex.BaseDir = u"D:\\采集\\图片";
  r.ContentRex.MultiPage.MultiPageType = 1;
  r.ContentRex.MultiPage.Start = u" <div class=\"pages\">";
  r.ContentRex.MultiPage.GatherFormat = u"http://a.example/<%id%>.html";
  r.ContentRex.MultiPage.UrlFormat = u"http://a.example/<%id%>_<%step%>.html";
  r.ContentRex.MultiPage.StartId = u"2";
  rz::LabelRule title;
  title.Id = u"1";
  title.LabelName = u"标题";
  title.StartStr = u"  <h1>";
  title.EndStr = u"</h1>\n";
  title.HtmlTags = {u"<a.*?>|</a>", u"&nbsp;"};
  title.RegexReplace = {u"  旧|新  ", u"(*)广告|"};
  title.LabelNotNull = 1;
  // Two originals with different last values (0 and 2); the blanks around the first one's fourth
  // value again need CDATA to survive.
  title.Original = {rz::LabelOriginal{u"999", u"中文同义词替换", u"", u" 2 ", u"</p>", u"说明", u"http://h/x", 0},
                    rz::LabelOriginal{u"Google-zh2en", u"翻译", u"langpair=zh|en", u"1", u"", u"", u"", 2}};
  rz::LabelRule body;
  body.Id = u"2";
  body.LabelName = u"内容";
  body.ContentRizedeType = 1;
  body.ContentByRex = u"<div id=\"c\">(?<content>.*?)</div>";
  body.LabelLoop = 2;
  body.MultiPageSplit = u"<hr/>";
  body.LabelContentForbid = u"\t禁止";
  body.DownImg = 1;
  body.SaveFileFormat = u"[年][月]/[原文件名]";
  r.ContentRex.LabelRex = {title, body};
  r.TransThreadCount = 7;
  r.PublishThreadCount = 2;
  rz::PublishTarget web;
  web.Name = u"网站一";
  web.ModuleName = u"通用文章";
  web.ModuleType = u"POST";
  web.PostHost = u"http://b.example/";
  // The empty middle pair stays because record lists keep empty entries on read, so the reloaded
  // list still has three entries.
  web.ListIds = {{u"1", u"新闻"}, {u"", u""}, {u"3", u"体育 & 健康"}};
  web.Param1 = u" 参数\r\n";
  web.Cookies = u"a=1; b=2";
  web.IsUserCookies = 0;
  web.IsWebLogin = 0;
  web.ContentTmpl = u"<p>[标签:内容]</p>\r\n[标签:标题]";
  // A default second target checks that a wholly empty list entry is written and read back rather
  // than dropped.
  r.WebPublish = {web, rz::PublishTarget{}};
  r.LocalFilePublish.ModuleType = u"LocalFile";
  r.LocalFilePublish.LocalPath = u"/srv/out";
  r.LocalFilePublish.FileNameTmpl = u"[标签:标题].html";
  rz::PublishTarget db;
  db.ModuleType = u"MySql";
  db.SqlHost = u"127.0.0.1";
  db.SqlPsw = u"p'w\"d";
  r.DBPublish = {db};
  r.EnableLocalFile = 1;
  r.PublishMaxCount = u"3-8";
  r.PublishOrder = 2;
  r.Report = u"备注";
  r.EnableFtp = 1;
  r.FtpServer = u"ftp.example";
  r.FtpDir = u"/up/";
  r.GatherInterval = 0;
  r.EnableChinaSrc = 0;
  return r;
}

// Each of the seven text fields carries the tag with its own suffix, so entries built from
// different tags never share a value.
rz::LabelOriginal DistinctOriginal(const std::u16string& tag, int paramNum) {
  return {tag + u"-Id", tag + u"-名称", tag + u"-参数1", tag + u"-参数2", tag + u"-参数3",
          tag + u"-帮助", u"http://help.example/" + tag, paramNum};
}

// The eight integer fields take first to first+7, so labels built with starts ten apart (33 and
// 43) leave room for the originals' numbers in between.
rz::LabelRule DistinctLabel(const std::u16string& tag, int first) {
  rz::LabelRule l;
  l.Id = tag + u"-Id";
  l.LabelName = tag + u"-标签名";
  l.StartStr = u"<div class='" + tag + u"-start'>";
  l.EndStr = u"</div><!--" + tag + u"-end-->";
  l.HtmlTags = {tag + u"-<a.*?>", tag + u"-&nbsp;"};
  l.RegexReplace = {tag + u"-旧|新", tag + u"-(*)广告|"};
  l.DownImg = first;
  l.DownSwf = first + 1;
  l.SaveFileFormat = tag + u"-[年][月]/[原文件名]";
  l.ToAbsolute = first + 2;
  l.LabelLoop = first + 3;
  l.ContentRizedeType = first + 4;
  l.ContentByRex = tag + u"-<p id=\"c\">(?<content>.*?)</p>";
  l.ContentRexText = tag + u"-作者：[参数]<";
  l.ContentRexRet = tag + u"-[参数1]";
  l.EnableMultiPage = first + 5;
  l.MultiPageSplit = tag + u"-<hr/>";
  l.LabelContentMust = tag + u"-必须";
  l.LabelContentForbid = tag + u"-禁止";
  l.LabelNotNull = first + 6;
  l.LabelNotRepeat = first + 7;
  return l;
}

// Uses the two integers first and first+1. With starts 52, 54, 56 and 58, the targets fill 52 to
// 59 without overlap.
rz::PublishTarget DistinctTarget(const std::u16string& tag, int first) {
  rz::PublishTarget t;
  t.Name = tag + u"-目标名";
  t.ModuleName = tag + u"-模块";
  t.ModuleType = tag + u"-类型";
  t.SqlHost = tag + u"-db.example";
  t.SqlDb = tag + u"-库";
  t.SqlUser = tag + u"-用户";
  t.SqlPsw = tag + u"-p'w\"d";
  t.Port = tag + u"-3307";
  t.TablePre = tag + u"-pre_";
  t.Charset = tag + u"-gbk";
  t.PostHost = u"http://" + tag + u".post.example/";
  t.ListId = tag + u"-ListId";
  t.ListName = tag + u"-栏目";
  t.ListIds = {{tag + u"-分类ID1", tag + u"-分类名1"}, {tag + u"-分类ID2", tag + u"-分类名 & 2"}};
  t.Param1 = tag + u"-参数一";
  t.Param2 = tag + u"-参数二";
  t.Cookies = tag + u"-a=1; b=2";
  t.IsUserCookies = first;
  t.WebTestTitle = tag + u"-测试标题";
  t.WebTestContent = tag + u"-<p>测试内容</p>";
  t.IsWebLogin = first + 1;
  t.LocalPath = u"/srv/" + tag;
  t.FileNameTmpl = tag + u"-[标签:标题].html";
  t.ContentTmpl = tag + u"-<h1>[标签:标题]</h1>";
  return t;
}

// Every field of the rule (list entries included) holds a value of its own that is not its
// default, so a swapped or dropped key shows in the reviewed file and in the round trip.
// The values stay on one line each: the reviewed file is kept one key per line.
rz::JobRule DistinctRule() {
  // Top-level integers use 11 to 26, ListUrlRex 27 to 29, ContentRex and its multi-page rule 30 to
  // 32, and labels, originals and targets 33 to 59, so no two integer keys hold the same number.
  rz::JobRule r;
  r.Type = 11;
  r.SiteId = u"2026-03-04-05-06-07-201";
  r.SiteName = u"站点名 \"S\" & 'T'";
  r.JobId = u"2026-03-04-05-06-08-202";
  r.JobName = u"任务名<一>";
  r.Charset = u"big5";
  r.IsGather = 12;
  r.IsOriginal = 13;
  r.IsPublish = 14;
  // Aggregate order is Keywords, MustKeyword, NotKeyword, MaxKeyWord, matching the members
  // RichRule sets one by one.
  r.KeywordRex = {u"关键词一|关键词二", u"必含(*)词", u"排除词", u"61"};
  r.ListUrlRex.Deep = 27;
  r.ListUrlRex.ThreadCount = 28;
  r.ListUrlRex.Urls = {u"http://a.example/list_<1,9,0,1>.html", u"#FILE#D:\\网址.txt"};
  r.ListUrlRex.MustUrls = u"/must/";
  r.ListUrlRex.NotUrls = u"(*).jpg";
  r.ListUrlRex.CodeBegin = u"<ul class='list'>";
  r.ListUrlRex.CodeEnd = u"</ul><!--list end-->";
  r.ListUrlRex.IsByHand = 29;
  r.ListUrlRex.UrlJs = u"show.asp?id=[参数]\"";
  r.ListUrlRex.RealUrl = u"http://a.example/article_[参数1].html";
  r.ContentRex.ThreadCount = 30;
  r.ContentRex.TestPageUrl = u"http://a.example/test.html?x=1&y='2'";
  // Negative, like RichRule's, so the sign is part of what the reviewed file fixes.
  r.ContentRex.MaxConentCount = -31;
  r.ContentRex.BaseDir = u"D:\\采集";
  r.ContentRex.ImageDir = u"/图片";
  r.ContentRex.FlashDir = u"/动画";
  rz::MultiPageRule& m = r.ContentRex.MultiPage;
  m.MultiPageType = 32;
  m.Start = u"<div class=\"pages\">";
  m.End = u"</div><!--pages end-->";
  m.MustUrl = u"_page_";
  m.GatherFormat = u"article_<%id%>.html";
  m.UrlFormat = u"http://a.example/article_<%id%>_<%step%>.html";
  m.StartId = u"2";
  m.Step = u"3";
  m.MustContent = u"<div id=\"body\">";
  // L1 takes 33 to 40 and L2 takes 43 to 50; the originals below use 41, 42 and 51, the gaps
  // between them.
  r.ContentRex.LabelRex = {DistinctLabel(u"L1", 33), DistinctLabel(u"L2", 43)};
  r.ContentRex.LabelRex[0].Original = {DistinctOriginal(u"O1", 41), DistinctOriginal(u"O2", 42)};
  r.ContentRex.LabelRex[1].Original = {DistinctOriginal(u"O3", 51)};
  r.TransThreadCount = 15;
  r.PublishThreadCount = 16;
  // Filled although From is never read, so the reviewed file shows these values while the loaded
  // rule must come back with defaults.
  r.DbSettings = {u"ACCESS", u"from.example", u"from-user", u"from-psw", u"D:\\from.mdb", u"3308", 0};
  r.Sql = u"select 'from-sql'";
  r.AfterSql = u"select 'from-after-sql'";
  r.WebPublish = {DistinctTarget(u"W1", 52), DistinctTarget(u"W2", 54)};
  // LocalFilePublish is a single target, not a list, so its keys sit directly under its element.
  r.LocalFilePublish = DistinctTarget(u"LF", 56);
  r.DBPublish = {DistinctTarget(u"DB1", 58)};
  r.EnableWebPublish = 17;
  r.EnableLocalFile = 18;
  r.EnableDB = 19;
  r.PublishMaxCount = u"4-9";
  r.PublishOrder = 20;
  r.Report = u"备注：'报告'";
  r.EnableFtp = 21;
  r.FtpServer = u"ftp.distinct.example";
  r.FtpPort = u"2121";
  r.FtpUserName = u"ftp-用户";
  r.FtpPassword = u"ftp-密码'\"";
  r.UsePassive = u"passive-yes";
  r.UseAnonymous = u"anonymous-no";
  r.FtpDir = u"/upload/";
  r.FileWebDir = u"http://files.example/";
  r.GatherInterval = 22;
  r.TransInterval = 23;
  r.PublishInterval = 24;
  r.EnableEnglishSrc = 25;
  r.EnableChinaSrc = 26;
  return r;
}

// A default rule with the list lengths of `r`: the file every key of DistinctRule is
// compared with.
rz::JobRule DefaultsShapedLike(const rz::JobRule& r) {
  // Resizes each list, and the nested lists of each label and target, to the same length, filled
  // with default entries. The default file then holds the same entries as the distinct one, so
  // each value can be set beside its default.
  rz::JobRule d;
  d.ListUrlRex.Urls.resize(r.ListUrlRex.Urls.size());
  for (const auto& label : r.ContentRex.LabelRex) {
    rz::LabelRule l;
    l.HtmlTags.resize(label.HtmlTags.size());
    l.RegexReplace.resize(label.RegexReplace.size());
    l.Original.resize(label.Original.size());
    d.ContentRex.LabelRex.push_back(l);
  }
  // Keeps only each target's ListIds length; every other field stays default.
  auto shaped = [](const std::vector<rz::PublishTarget>& targets) {
    std::vector<rz::PublishTarget> out(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) out[i].ListIds.resize(targets[i].ListIds.size());
    return out;
  };
  d.WebPublish = shaped(r.WebPublish);
  d.LocalFilePublish.ListIds.resize(r.LocalFilePublish.ListIds.size());
  d.DBPublish = shaped(r.DBPublish);
  return d;
}

}  // namespace

TEST(JobRule, DistinctRuleIsWrittenAsTheReviewedFileAndReadBack) {
  const rz::JobRule rule = DistinctRule();
  // The reviewed file starts with the BOM, but JobRuleXml returns text without it, hence the
  // substr on both comparisons.
  const std::string reviewed = ReviewedFile("distinct-rule.xml");
  ExpectEveryValueDistinct(U(reviewed.substr(kBom.size())),
                           rz::JobRuleXml(DefaultsShapedLike(rule)));
  // The writer's UTF-8 output must match the reviewed file byte for byte, so any change in key
  // order, form or escaping shows here.
  EXPECT_EQ(pcutil::Utf16ToUtf8(rz::JobRuleXml(rule)), reviewed.substr(kBom.size()));

  // Read back through the program's own file functions, every field is where it was; the
  // database settings (From) are written but never read.
  rztest::Sandbox box;
  // Written where the program keeps job rules, so ReadJobRuleFile goes through the real file path
  // rather than the in-memory parser.
  rztest::WriteFile(box / "Data/Job/reviewed.xml", reviewed);
  auto loaded = rz::ReadJobRuleFile(P(box / "Data/Job/reviewed.xml"));
  ASSERT_TRUE(loaded);
  // Loading drops the From group (DbSettings, Sql, AfterSql), so the expected rule clears exactly
  // those three and keeps everything else from DistinctRule.
  rz::JobRule expected = rule;
  expected.DbSettings = {};
  expected.Sql.clear();
  expected.AfterSql.clear();
  EXPECT_EQ(*loaded, expected);
  // These are checked one by one as well, so a failure names the field directly instead of only
  // showing two unequal rules.
  EXPECT_EQ(loaded->TransInterval, 23);
  EXPECT_EQ(loaded->PublishInterval, 24);
  EXPECT_EQ(loaded->FtpUserName, u"ftp-用户");
  EXPECT_EQ(loaded->FtpPassword, u"ftp-密码'\"");

  // Without a path the save goes to Data/Job/<JobId>.xml in the sandbox. Comparing with the full
  // reviewed file, BOM included, shows the saved file carries the BOM.
  ASSERT_TRUE(rz::SaveJobRule(rule));
  EXPECT_EQ(rztest::ReadFile(box / ("Data/Job/" + S(rule.JobId) + ".xml")), reviewed);
}

TEST(JobRule, EmptyCfgLoadsEveryDefault) {
  // An empty Cfg must give exactly a default-constructed rule; the checks below fix the defaults
  // that are not zero or empty.
  auto r = Parse("<Cfg></Cfg>");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, rz::JobRule{});
  EXPECT_EQ(r->Type, 1);
  EXPECT_EQ(r->Charset, u"自动识别");
  EXPECT_EQ(r->ListUrlRex.ThreadCount, 3);
  EXPECT_EQ(r->ContentRex.ThreadCount, 3);
  EXPECT_EQ(r->TransThreadCount, 3);
  EXPECT_EQ(r->PublishThreadCount, 3);
  EXPECT_EQ(r->GatherInterval, 300);
  EXPECT_EQ(r->TransInterval, 300);
  EXPECT_EQ(r->PublishInterval, 300);
  EXPECT_EQ(r->ContentRex.ImageDir, u"/Image");
  EXPECT_EQ(r->ContentRex.FlashDir, u"/Flash");
  // Default Deep is 1 when the key is missing; a present but empty Deep reads 0 (see
  // ValuesReadAsDesigned).
  EXPECT_EQ(r->ListUrlRex.Deep, 1);
  EXPECT_EQ(r->FtpPort, u"21");
  EXPECT_EQ(r->FtpDir, u"/");
  EXPECT_EQ(r->KeywordRex.MaxKeyWord, u"0");
  EXPECT_TRUE(r->ContentRex.LabelRex.empty());
  EXPECT_EQ(r->DbSettings, rz::DbSettings{});
}

// The fixture is the full file the writer makes for a default rule, so any change in defaults or
// key order must update it.
TEST(JobRule, DefaultRuleIsWrittenInTheFixedOrder) {
  // The fixture is the reviewed file of a default rule: key order, forms and empty lists.
  EXPECT_EQ(pcutil::Utf16ToUtf8(rz::JobRuleXml(rz::JobRule{})),
            Fixture("default-rule.xml").substr(kBom.size()));
}

TEST(JobRule, ValuesReadAsDesigned) {
  // Each case gives a Cfg body and a check; the name is attached through SCOPED_TRACE so a failure
  // says which case broke.
  struct Case {
    const char* name;
    std::string body;
    std::function<void(const rz::JobRule&)> check;
  };
  const std::vector<Case> cases = {
      {"empty Deep reads 0", "<Cfg><ListUrlRex><Deep></Deep></ListUrlRex></Cfg>",
       [](const rz::JobRule& r) { EXPECT_EQ(r.ListUrlRex.Deep, 0); }},
      {"missing Deep reads 1", "<Cfg><ListUrlRex><ThreadCount>2</ThreadCount></ListUrlRex></Cfg>",
       [](const rz::JobRule& r) {
         // Deep keeps its default of 1 only because the key is absent, while a sibling key in the
         // same group is still read.
         EXPECT_EQ(r.ListUrlRex.Deep, 1);
         EXPECT_EQ(r.ListUrlRex.ThreadCount, 2);
       }},
      {"integers are leading decimal numbers",
       "<Cfg><Type> -12abc</Type><PublishOrder>abc</PublishOrder><GatherInterval>+7 ms</GatherInterval>"
       "<PublishInterval>99999999999</PublishInterval><TransInterval/></Cfg>",
       [](const rz::JobRule& r) {
         // Leading blanks are skipped and the sign is read, and reading stops at the first
         // non-digit. So " -12abc" gives -12, "abc" gives 0 and "+7 ms" gives 7. "99999999999" is
         // too large and is clamped to 2147483647, and a self-closing key gives 0, not the default
         // 300.
         EXPECT_EQ(r.Type, -12);
         EXPECT_EQ(r.PublishOrder, 0);
         EXPECT_EQ(r.GatherInterval, 7);
         EXPECT_EQ(r.PublishInterval, 2147483647);
         EXPECT_EQ(r.TransInterval, 0);
       }},
      {"present text key without text is empty", "<Cfg><Charset></Charset><FtpDir /></Cfg>",
       [](const rz::JobRule& r) {
         // A present but empty key overrides the non-empty defaults of Charset and FtpDir with an
         // empty string.
         EXPECT_EQ(r.Charset, u"");
         EXPECT_EQ(r.FtpDir, u"");
       }},
      {"empty Url items are dropped",
       "<Cfg><ListUrlRex><Urls><Item>a</Item><Item></Item><Item><![CDATA[]]></Item><Item>b</Item>"
       "</Urls></ListUrlRex></Cfg>",
       [](const rz::JobRule& r) { EXPECT_EQ(r.ListUrlRex.Urls, (std::vector<std::u16string>{u"a", u"b"})); }},
      {"CDATA keeps edge blanks, text loses them",
       "<Cfg><ContentRex><LabelRex><Item><Id>1</Id><LabelName>  标题  </LabelName>"
       "<StartStr><![CDATA[  <h1> ]]></StartStr></Item></LabelRex></ContentRex></Cfg>",
       [](const rz::JobRule& r) {
         // LabelName is in text form, so its edge blanks are trimmed; StartStr is CDATA, so "
         // <h1> " keeps both its leading and trailing blanks.
         ASSERT_EQ(r.ContentRex.LabelRex.size(), 1u);
         EXPECT_EQ(r.ContentRex.LabelRex[0].LabelName, u"标题");
         EXPECT_EQ(r.ContentRex.LabelRex[0].StartStr, u"  <h1> ");
       }},
      {"a repeated label id keeps the first place with the second's settings",
       "<Cfg><ContentRex><LabelRex>"
       "<Item><Id>a</Id><LabelName>one</LabelName><DownImg>1</DownImg></Item>"
       "<Item><Id>b</Id><LabelName>two</LabelName></Item>"
       "<Item><Id>a</Id><LabelName>three</LabelName></Item>"
       "<Item></Item>"
       "</LabelRex></ContentRex></Cfg>",
       [](const rz::JobRule& r) {
         // The third item (id a) replaces the first in its place. Its settings are read from
         // scratch, so DownImg falls back to 0 rather than keeping the first item's 1. The fully
         // empty item adds no label.
         ASSERT_EQ(r.ContentRex.LabelRex.size(), 2u);
         EXPECT_EQ(r.ContentRex.LabelRex[0].Id, u"a");
         EXPECT_EQ(r.ContentRex.LabelRex[0].LabelName, u"three");
         EXPECT_EQ(r.ContentRex.LabelRex[0].DownImg, 0);
         EXPECT_EQ(r.ContentRex.LabelRex[1].LabelName, u"two");
       }},
      {"labels without an id are all kept",
       "<Cfg><ContentRex><LabelRex><Item><LabelName>a</LabelName></Item><Item><LabelName>b</LabelName>"
       "</Item></LabelRex></ContentRex></Cfg>",
       [](const rz::JobRule& r) { EXPECT_EQ(r.ContentRex.LabelRex.size(), 2u); }},
      {"record lists keep empty entries",
       "<Cfg><WebPublish><Item></Item><Item><Name>x</Name><ListIds><Item/><Item><ListId>1</ListId>"
       "</Item></ListIds></Item></WebPublish><DBPublish><Item/></DBPublish></Cfg>",
       [](const rz::JobRule& r) {
         // The empty first target is kept as a default target, and both ListIds items are kept,
         // the self-closing one included; unlike Url items, record entries are never dropped for
         // being empty.
         ASSERT_EQ(r.WebPublish.size(), 2u);
         EXPECT_EQ(r.WebPublish[0], rz::PublishTarget{});
         EXPECT_EQ(r.WebPublish[1].ListIds.size(), 2u);
         EXPECT_EQ(r.DBPublish.size(), 1u);
       }},
      {"LocalFilePublish holds its keys directly",
       "<Cfg><LocalFilePublish><LocalPath>/x</LocalPath><IsWebLogin><![CDATA[0]]></IsWebLogin>"
       "</LocalFilePublish></Cfg>",
       [](const rz::JobRule& r) {
         // An integer given as CDATA is still read, and keys not given (here Charset) keep the
         // target's default of "utf-8".
         EXPECT_EQ(r.LocalFilePublish.LocalPath, u"/x");
         EXPECT_EQ(r.LocalFilePublish.IsWebLogin, 0);
         EXPECT_EQ(r.LocalFilePublish.Charset, u"utf-8");
       }},
      {"elements in any order, unknown ones and comments ignored",
       "<Cfg><!--note--><Unknown><Type>9</Type></Unknown><JobName>n</JobName><Type>2</Type>"
       "<ListUrlRex>Deep</ListUrlRex></Cfg>",
       [](const rz::JobRule& r) {
         // Type inside an unknown element is not read, the later top-level Type is. The bare text
         // "Deep" inside ListUrlRex is not a Deep key, so Deep stays 1.
         EXPECT_EQ(r.Type, 2);
         EXPECT_EQ(r.JobName, u"n");
         EXPECT_EQ(r.ListUrlRex.Deep, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.body);
    ASSERT_TRUE(r);
    c.check(*r);
  }
}

TEST(JobRule, FromIsWrittenButNeverRead) {
  rztest::Sandbox box;
  rz::JobRule changed = RichRule();
  // Every From value differs from the defaults, so a leak into the loaded rule would show in the
  // checks below.
  changed.DbSettings = {u"ACCESS", u"db.example", u"admin", u"secret", u"D:\\a.mdb", u"3306", 2};
  changed.Sql = u"select 1";
  changed.AfterSql = u"select 2";
  const std::u16string path = P(box / "Data/Job/from.xml");
  ASSERT_TRUE(rz::SaveJobRule(changed, path));
  // The saved file must hold the From group with the given values, proving it is written.
  ASSERT_NE(rztest::ReadFile(box / "Data/Job/from.xml").find("<From><SqlUser>admin</SqlUser><SqlDb>D:\\a.mdb"),
            std::string::npos);

  auto loaded = rz::ReadJobRuleFile(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->DbSettings, rz::DbSettings{});
  EXPECT_EQ(loaded->Sql, u"");
  EXPECT_EQ(loaded->AfterSql, u"");
  const std::string again = pcutil::Utf16ToUtf8(rz::JobRuleXml(*loaded));
  // Writing the loaded rule again gives the From group its default values and empty Sql and
  // AfterSql, so nothing saved under From is carried into a loaded rule.
  EXPECT_NE(again.find("<From><SqlUser>root</SqlUser><SqlDb>kitesoft</SqlDb><Port>7795</Port><SqlPsw></SqlPsw>"
                       "<Type>MySql</Type><SqlHost>127.0.0.1</SqlHost><Sql></Sql><AfterSql></AfterSql></From>"),
            std::string::npos);
}

TEST(JobRule, RoundTripIsByteExact) {
  rztest::Sandbox box;
  const rz::JobRule rule = RichRule();
  ASSERT_TRUE(rz::SaveJobRule(rule));
  const fs::path file = box / ("Data/Job/" + S(rule.JobId) + ".xml");
  const std::string first = rztest::ReadFile(file);
  // A saved file starts with the BOM, the XML declaration and the Cfg root, in that order.
  ASSERT_EQ(first.substr(0, kBom.size() + kDecl.size() + 5), kBom + kDecl + "<Cfg>");

  rz::SiteStore store;
  // Loading by id reads Data/Job/<JobId>.xml and registers the rule in the store; FindRule must
  // then hand back the same pointer, and the store's entry carries the rule's SiteId.
  auto loaded = rz::LoadJobRule(store, rule.JobId);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, rule);
  EXPECT_EQ(store.FindRule(rule.JobId), loaded);
  ASSERT_EQ(store.JobRules.size(), 1u);
  EXPECT_EQ(store.JobRules[0].SiteId, rule.SiteId);

  // Saving the loaded rule must give the same bytes as the first save.
  ASSERT_TRUE(rz::SaveJobRule(*loaded));
  EXPECT_EQ(rztest::ReadFile(file), first);
  // No temporary file is left beside the rule.
  int files = 0;
  // The sandbox's Data/Job starts with a template job, so exactly two files means the save left no
  // temporary file behind.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(box / "Data/Job")) ++files;
  EXPECT_EQ(files, 2) << "the template job and this rule";
}

TEST(JobRule, CDataValueHoldingTheEndMarkerSurvives) {
  rz::JobRule rule;
  // Values with one or more "]]>" end markers, and one that is only the marker. A CDATA section
  // cannot hold the marker, so the writer must keep such values some other way. The checks only
  // ask that value and text survive a write and a read.
  rule.ListUrlRex.CodeBegin = u"a]]>b]]>]]>";
  rule.ContentRex.MultiPage.MustContent = u"]]>";
  auto loaded = rz::ParseJobRule(rz::JobRuleXml(rule));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ListUrlRex.CodeBegin, rule.ListUrlRex.CodeBegin);
  EXPECT_EQ(loaded->ContentRex.MultiPage.MustContent, rule.ContentRex.MultiPage.MustContent);
  EXPECT_EQ(rz::JobRuleXml(*loaded), rz::JobRuleXml(rule));
}

TEST(JobRule, UnreadableFilesGiveNoRuleAndStayUntouched) {
  rztest::Sandbox box;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"white space", "  \r\n "},
      {"not xml", "this is not a rule"},
      {"truncated", CfgBytes("<Cfg><Type>1</Type><JobName>半")},
      {"bad nesting", CfgBytes("<Cfg><Type>1</JobName></Cfg>")},
      {"no Cfg", CfgBytes("<Config><Type>1</Type></Config>")},
      {"bad reference", CfgBytes("<Cfg><JobName>&#65;</JobName></Cfg>")},
      {"binary", std::string("\x00\xFF\xFE\x01zz", 6)},
  };
  // Each case goes to Data/Job/bad.xml. Loading by id and reading the file directly must both
  // fail, the direct read must give an error text, the store must stay empty and the file's bytes
  // must stay as they were.
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const fs::path file = box / "Data/Job/bad.xml";
    rztest::WriteFile(file, bytes);
    rz::SiteStore store;
    EXPECT_FALSE(rz::LoadJobRule(store, u"bad"));
    EXPECT_TRUE(store.JobRules.empty());
    std::u16string error;
    EXPECT_FALSE(rz::ReadJobRuleFile(P(file), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(rztest::ReadFile(file), bytes);
  }
  rz::SiteStore store;
  // A rule with no file at all also gives no rule.
  EXPECT_FALSE(rz::LoadJobRule(store, u"missing"));
}

TEST(JobRule, PathsWithBackslashesAreAccepted) {
  rztest::Sandbox box;
  rz::JobRule rule;
  rule.JobId = u"j1";
  // The path is built with backslashes, and the file must appear at the forward-slash location, so
  // backslashes are taken as separators.
  ASSERT_TRUE(rz::SaveJobRule(rule, P(box.Root()) + u"\\Data\\Job\\j1.xml"));
  EXPECT_TRUE(fs::exists(box / "Data/Job/j1.xml"));
  rz::SiteStore store;
  // An empty id with an explicit path loads from that path; the JobId comes from the file's
  // content.
  auto loaded = rz::LoadJobRule(store, u"", P(box.Root()) + u"\\Data\\Job\\j1.xml");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->JobId, u"j1");
}

TEST(JobRule, SavingWithoutIdOrIntoAFileFails) {
  rztest::Sandbox box;
  // A default rule has an empty JobId, so there is no file name to save under.
  EXPECT_FALSE(rz::SaveJobRule(rz::JobRule{}));
  rztest::WriteFile(box / "blocker", "x");
  rz::JobRule rule;
  rule.JobId = u"j";
  // The target folder would have to be inside a regular file, so the folder cannot be made and the
  // save must fail.
  EXPECT_FALSE(rz::SaveJobRule(rule, P(box / "blocker") + u"/j.xml"));
}

TEST(JobRule, AFailedSaveLeavesTheOldFileWhole) {
  rztest::Sandbox box;
  rz::JobRule rule = RichRule();
  ASSERT_TRUE(rz::SaveJobRule(rule));
  const fs::path file = box / ("Data/Job/" + S(rule.JobId) + ".xml");
  const std::string before = rztest::ReadFile(file);

  // Make the next write run out of room half-way: the file size limit stops it after 1 KB.
  rule.Report = std::u16string(100000, u'长');
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignoring it
  // turns the overrun into a failed write that SaveJobRule can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool saved = rz::SaveJobRule(rule);
  // The limit and the handler are restored right after the save and before any assertion, so later
  // writes in the test run are not cut off.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(saved);
  // The old file must be byte-equal to before and the folder must again hold only the template and
  // this rule, so the failed save neither damaged the rule nor left a partial temporary file.
  EXPECT_EQ(rztest::ReadFile(file), before);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(box / "Data/Job")) ++files;
  EXPECT_EQ(files, 2) << "no temporary file left behind";
}

TEST(JobRule, EveryTruncationOfAFileIsHandled) {
  // A file cut anywhere either fails to load or loads as a rule; it never crashes a reader.
  const std::u16string full = rz::JobRuleXml(RichRule());
  int loaded = 0;
  // Every prefix length from 0 to the full size is parsed, including the empty text and the whole
  // file.
  for (size_t n = 0; n <= full.size(); ++n)
    if (rz::ParseJobRule(full.substr(0, n))) ++loaded;
  EXPECT_GE(loaded, 1) << "the whole file loads";
  EXPECT_LE(loaded, 2) << "only the whole file (and at most one cut at its very end) is well-formed";
}
