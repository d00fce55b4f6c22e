// Hosts the collector's pages on the real shell with a hostile site to collect and publish
// to: titles, bodies, addresses, a publish target's answer and keyword results all carry
// markup and script aimed at the site's "/hit/" path, which records whatever reaches it.
// Driven by hostile.test.mjs over stdin/stdout like the other test hosts.
#include <iostream>
#include <string>

#include "HttpFixture.h"
#include "Sandbox.h"
#include "app/Collector.h"
#include "app/MainFrame.h"
#include "foundation/Text.h"
#include "platform/UiServer.h"
#include "publish/Destinations.h"
#include "store/PublishModule.h"
#include "store/Settings.h"
#include "xml/XmlFile.h"

#include "CollectorHarness.h"

using pcutil::U16;
using pcutil::Utf16ToUtf8;
using rz::Json;

namespace {

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

// Markup that would load or run something aimed at the site's /hit/ path. `tag` tells the
// places apart in a failure.
std::string Hostile(const std::string& hit, const std::string& tag) {
  return "<img src=" + hit + "img-" + tag + " onerror=\"fetch('" + hit + "js-" + tag + "')\">" +
         "<script>fetch('" + hit + "script-" + tag + "');document.title='ran'</script>" +
         "<iframe src=" + hit + "frame-" + tag + "></iframe>&lt;b&gt;\"'&amp;";
}

void ServeSite(rztest::HttpFixture& http) {
  const std::string hit = "//" + http.HostPort() + "/hit/";
  // Links: a single-quoted href holding '"' and '<', an unquoted one holding '<' (it ends only
  // at white space or '>'), and a double-quoted one holding '<' and '\''.
  std::string list = "<html><body><!--list-->";
  list += "<a href='/evil/1.html?q=\"<b>x</b>'>1</a>";
  list += "<a href=/evil/2.html?<img/src/onerror=fetch('" + hit + "addr-2')//>2</a>";
  list += "<a href=\"/evil/3.html?<script>fetch('" + hit + "addr-3')</script>\">3</a>";
  list += "<!--/list--></body></html>";
  http.Serve("/evil/list.html", rztest::Page(list, "text/html; charset=utf-8"));
  for (int n = 1; n <= 3; ++n) {
    // Article 1 is published with success (its title appears in the log line), the others
    // get an answer that is neither success nor failure (their line links the answer).
    const std::string title = (n == 1 ? "OK " : "") + Hostile(hit, "title" + std::to_string(n));
    http.Serve("/evil/" + std::to_string(n) + ".html",
               rztest::Page("<html><body><h1>" + title + "</h1><div id=\"body\">" +
                                Hostile(hit, "body" + std::to_string(n)) + "</div></body></html>",
                            "text/html; charset=utf-8"));
  }
  http.Handle("/cms/post.php", [hit](const httplib::Request& req, httplib::Response& res) {
    const bool ok = req.get_param_value("title").rfind("OK ", 0) == 0;
    res.set_content("<html><head><title>answer</title></head><body><h2>" +
                        std::string(ok ? "发布成功" : "已处理") + "</h2>" + Hostile(hit, "answer") +
                        "</body></html>",
                    "text/html; charset=utf-8");
  });
  // Keyword sources: related keywords and search results with markup in them.
  http.Serve("/kw/related", rztest::Page("<div id=\"rs\"><a href=/a>手机" + Hostile(hit, "kw1") +
                                             "</a><a href=/b>手机&lt;i&gt;\"'</a></div>",
                                         "text/html; charset=utf-8"));
  http.Serve("/kw/search", rztest::Page("<div id=\"rs\"><a href=\"/kw/art1\">one</a></div>",
                                        "text/html; charset=utf-8"));
  http.Serve("/kw/art1", rztest::Page("<html><h1>" + Hostile(hit, "kwtitle") + "</h1></html>",
                                      "text/html; charset=utf-8"));
}

void WriteKeywordSources(rztest::Sandbox& box, rztest::HttpFixture& http) {
  const std::string head = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><Cfg>";
  auto section = [](const std::string& url) {
    return "<ListUrlRex><Deep>1</Deep><Urls><Item><![CDATA[" + url +
           "]]></Item></Urls><CodeBegin><![CDATA[<div id=\"rs\">]]></CodeBegin><CodeEnd><![CDATA["
           "</div>]]></CodeEnd><RealUrl><![CDATA[utf-8]]></RealUrl></ListUrlRex>";
  };
  rztest::WriteFile(box / "System/KeyWord/KeyWords.xml",
                    head + "<Item>" + section(http.Url("/kw/related") + "?wd=[澜岳参数]") + "</Item></Cfg>");
  rztest::WriteFile(box / "System/KeyWord/KeyWords_en.xml", head + "</Cfg>");
  rztest::WriteFile(box / "System/KeyWord/KeyContent.xml",
                    head + "<Item>" + section(http.Url("/kw/search") + "?k=[澜岳参数]") +
                        "<ContentRex><LabelRex><Item><Id>1</Id><LabelName>标题</LabelName><StartStr><![CDATA[<h1>]]>"
                        "</StartStr><EndStr><![CDATA[</h1>]]></EndStr></Item></LabelRex></ContentRex></Item></Cfg>");
  rztest::WriteFile(box / "System/KeyWord/KeyContent_en.xml", head + "</Cfg>");
}

rz::PublishModule AnswerModule() {
  rz::PublishModule m;
  m.Name = u"Answer";
  m.Type = u"POST";
  m.ArticleUrl = u"post.php";
  m.ArticlePost = u"title=[DB:标题]&body=[DB:内容]";
  m.ArticleOkStr = {u"发布成功"};
  m.ArticleErrorStr = {u"发布失败"};
  return m;
}

rz::PublishTarget AnswerTarget(rztest::HttpFixture& http) {
  rz::PublishTarget t;
  t.Name = u"answer";
  t.ModuleName = u"Answer";
  t.ModuleType = u"POST";
  t.PostHost = U16(http.Url("/cms/").c_str());
  t.Charset = u"utf-8";
  t.IsWebLogin = 0;
  return t;
}

// The collecting and publishing job, from the fixture rule file.
rz::JobRulePtr EvilJob(rztest::HttpFixture& http, const std::u16string& siteId,
                       const std::u16string& siteName, const std::u16string& jobName) {
  std::u16string text;
  if (pcutil::ReadTextFile(U16(RZ_FIXTURES_DIR "/app/NewsJob.xml"), text, pcutil::TextModeDetect) != 0)
    return nullptr;
  for (auto [key, value] :
       {std::pair<const char16_t*, std::u16string>{u"{jobid}", u"evil-1"},
        {u"{jobname}", pcutil::HtmlEscape(jobName)}, {u"{siteid}", siteId},
        {u"{sitename}", pcutil::HtmlEscape(siteName)}, {u"{folder}", u"evil"},
        {u"{site}", U16(http.Url("").c_str())}})
    text = pcutil::ReplaceAll(text, key, value);
  rz::JobRulePtr job = rz::ParseJobRule(text);
  if (!job) return nullptr;
  job->IsPublish = 1;
  job->EnableWebPublish = 1;
  job->EnableLocalFile = 0;
  job->EnableDB = 0;
  job->PublishThreadCount = 1;
  job->WebPublish = {AnswerTarget(http)};
  return job;
}

rz::JobRulePtr KeywordJob(const std::u16string& siteId, const std::u16string& siteName) {
  auto job = std::make_shared<rz::JobRule>();
  job->Type = 2;
  job->SiteId = siteId;
  job->SiteName = siteName;
  job->JobId = u"kw-1";
  job->JobName = u"关键词<b>任务</b>";
  job->IsGather = 1;
  job->IsOriginal = 1;
  job->IsPublish = 0;
  job->GatherInterval = 0;
  job->Charset = u"utf-8";
  job->KeywordRex.Keywords = u"手机";
  job->KeywordRex.MustKeyword = u"手机";
  job->KeywordRex.MaxKeyWord = u"5";
  rz::LabelRule title;
  title.Id = u"1";
  title.LabelName = u"标题";
  job->ContentRex.LabelRex = {title};
  return job;
}

Json Tabs(rz::CChidFrame& frame) {
  Json tabs = Json::array();
  for (const auto& e : frame.Entries())
    tabs.push_back({{"page", e.page->PageId()}, {"key", U8(e.key)}, {"kind", e.kind}, {"title", U8(e.title)}});
  return tabs;
}

}  // namespace

int main() {
  rztest::Sandbox box;
  {
    rz::AppSettings settings = rztest::HostSettings();
    settings.MaxJobCount = 2;
    settings.OrigType = 1;  // no rewriting in the content step
    rz::SaveSettings(settings);
  }
  rztest::HttpFixture site;
  ServeSite(site);
  WriteKeywordSources(box, site);
  if (!rz::SaveModule(rz::kModuleFolderPost, AnswerModule())) {
    std::cout << "FAILED module not saved" << std::endl;
    return 1;
  }

  rztest::CollectorHarness ui;
  ui.collector.StartTimers(250, 1000);
  rz::CCollectorUi& collector = ui.collector;
  rz::CMainFrame& frame = ui.frame;
  rz::CUiLoop& loop = ui.loop;
  return ui.Serve(
      [&](const std::string& op, const Json&) { return rztest::AnswerSiteCommands(op, site); },
      [&](const std::string& op, const Json& cmd, Json& result) {
        auto s = [&](size_t i) { return U16(cmd.at(i).get<std::string>().c_str()); };
        rz::CLeftView* left = collector.Left();
        if (op == "store-jobs") {
          // The collecting job on site s(1) named s(2) with job name s(3); the keyword job on
          // site s(4) named s(5).
          auto evil = EvilJob(site, s(1), s(2), s(3));
          if (!evil) throw std::runtime_error("fixture rule missing");
          result = left->StoreJob(evil) && left->StoreJob(KeywordJob(s(4), s(5)));
        } else if (op == "tabs") {
          result = Tabs(frame.Child());
        } else if (op == "running") {
          result = left->RunningJobCount();
        } else if (op == "selection") {
          Json jobs = Json::array();
          for (const auto& j : left->Selection().jobIds) jobs.push_back(U8(j));
          result = jobs;
        } else if (op == "message-box") {
          // Shown from a posted call, as the program's own boxes are: the command returns.
          const std::u16string text = s(1);
          loop.Post([&frame, text] { frame.MessageBox(text, u"提示" + text); });
        } else if (op == "test-publish") {
          auto job = EvilJob(site, u"s", u"s", u"s");
          std::u16string message;
          rz::TestPublish(*job, job->WebPublish[0], s(1), s(2), job->DbSettings, message);
          result = U8(message);
          loop.Post([&frame, message] { frame.ShowOutsideHtml(u"测试发布结果", message); });
        } else {
          throw std::runtime_error("unknown command " + op);
        }
      });
}
