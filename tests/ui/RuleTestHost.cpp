// Hosts the job editor on the real shell with a local site to try rules on: list pages whose
// links hold characters that GBK cannot hold, plain articles, and a hostile article and list
// page whose markup and script aim at the site's "/hit/" path. Driven by ruletest.test.mjs.
#include <iostream>
#include <string>

#include "HttpFixture.h"
#include "Sandbox.h"
#include "app/Collector.h"
#include "app/EditJobView.h"
#include "app/LeftView.h"
#include "app/MainFrame.h"
#include "app/TestListDialog.h"
#include "foundation/Text.h"
#include "platform/UiServer.h"
#include "store/JobRule.h"
#include "store/Settings.h"

#include "CollectorHarness.h"

using pcutil::U16;
using pcutil::Utf16ToUtf8;
using rz::Json;

namespace {

const char* kHtml = "text/html; charset=utf-8";

std::string Hostile(const std::string& hit, const std::string& tag) {
  return "<img src=" + hit + "img-" + tag + " onerror=\"fetch('" + hit + "js-" + tag + "')\">" +
         "<script>fetch('" + hit + "script-" + tag + "');document.title='ran'</script>" +
         "<iframe src=" + hit + "frame-" + tag + "></iframe>&lt;b&gt;\"'&amp;";
}

void ServeSite(rztest::HttpFixture& http) {
  const std::string hit = "//" + http.HostPort() + "/hit/";
  // Addresses with characters outside GBK: a CJK extension B character, an emoji, Hangul.
  http.Serve("/list_1.html", rztest::Page("<ul><a href=\"/a/1.html\">1</a><a href=\"/a/\xF0\xA0\x80\x80-\xF0\x9F\x98\x80-\xED\x95\x9C.html\">2</a>"
                                          "<a href=\"/a/2.html\">2</a></ul>", kHtml));
  http.Serve("/list_2.html", rztest::Page("<ul><a href=\"/a/2.html\">2</a><a href=\"/a/3.html\">3</a></ul>", kHtml));
  http.Serve("/a/1.html", rztest::Page("<html><h1>第一篇</h1><div id=\"body\">正文<b>一</b></div></html>", kHtml));
  http.Serve("/a/2.html", rztest::Page("<html><h1>Two</h1><div id=\"body\">part one</div>"
                                       "<div class=\"pages\"><a href=\"/a/2_2.html\">2</a></div></html>", kHtml));
  http.Serve("/a/2_2.html", rztest::Page("<html><h1>Two</h1><div id=\"body\">part two</div></html>", kHtml));
  // Slow list pages, for stopping the list test half-way.
  for (int n = 1; n <= 6; ++n) {
    rztest::HttpReply slow = rztest::Page("<ul><a href=\"/s/" + std::to_string(n) + ".html\">s</a></ul>", kHtml);
    slow.DelayMs = 700;
    http.Serve("/slow_" + std::to_string(n) + ".html", slow);
  }
  http.Serve("/evil.html", rztest::Page("<html><head><script>fetch('" + hit + "page-script')</script></head><h1>" +
                                            Hostile(hit, "title") + "</h1><div id=\"body\">" + Hostile(hit, "body") +
                                            "</div></html>", kHtml));
  http.Serve("/evil_list.html",
             rztest::Page("<ul><a href='/evil/1.html?q=\"<b>x</b>'>1</a>"
                          "<a href=\"/evil/3.html?<script>fetch('" + hit + "addr-3')</script>\">3</a></ul>", kHtml));
}

std::shared_ptr<rz::JobRule> Job(rztest::HttpFixture& http, const std::u16string& id, const std::string& list) {
  auto job = std::make_shared<rz::JobRule>();
  job->JobId = id;
  job->JobName = u"规则" + id;
  job->SiteId = u"s1";
  job->SiteName = u"测试站";
  job->Charset = u"utf-8";
  job->DbSettings.Type = u"ACCESS";
  job->ListUrlRex.Urls = {U16(http.Url(list).c_str())};
  job->ListUrlRex.CodeBegin = u"<ul>";
  job->ListUrlRex.CodeEnd = u"</ul>";
  rz::LabelRule title;
  title.Id = u"1";
  title.LabelName = u"标题";
  title.StartStr = u"<h1>";
  title.EndStr = u"</h1>";
  rz::LabelRule body;
  body.Id = u"2";
  body.LabelName = u"内容";
  body.StartStr = u"<div id=\"body\">";
  body.EndStr = u"</div>";
  body.EnableMultiPage = 1;
  body.MultiPageSplit = u"|";
  job->ContentRex.LabelRex = {title, body};
  job->ContentRex.MultiPage.MultiPageType = 2;
  job->ContentRex.MultiPage.Start = u"<div class=\"pages\">";
  job->ContentRex.MultiPage.End = u"</div>";
  return job;
}

// A related-keyword source on the site: every keyword gets the same two candidates, slowly
// enough to pause the dialog between keywords.
void WriteKeywordSources(rztest::Sandbox& box, rztest::HttpFixture& http) {
  rztest::HttpReply related = rztest::Page("<div id=\"rs\"><a href=/a>手机壳</a><a href=/b>手机膜</a></div>", kHtml);
  related.DelayMs = 400;
  http.Serve("/kw", related);
  const std::string head = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><Cfg>";
  rztest::WriteFile(box / "System/KeyWord/KeyWords.xml",
                    head + "<Item><ListUrlRex><Deep>1</Deep><Urls><Item><![CDATA[" + http.Url("/kw") +
                        "?wd=[澜岳参数]]]></Item></Urls><CodeBegin><![CDATA[<div id=\"rs\">]]></CodeBegin>"
                        "<CodeEnd><![CDATA[</div>]]></CodeEnd><RealUrl><![CDATA[utf-8]]></RealUrl></ListUrlRex>"
                        "</Item></Cfg>");
  rztest::WriteFile(box / "System/KeyWord/KeyWords_en.xml", head + "</Cfg>");
}

}  // namespace

int main() {
  rztest::Sandbox box;
  rz::SaveSettings(rztest::HostSettings());
  rztest::HttpFixture site;
  ServeSite(site);
  WriteKeywordSources(box, site);

  rztest::CollectorHarness ui;
  rz::CCollectorUi& collector = ui.collector;
  rz::CPageHost& host = ui.host;
  return ui.Serve(
      [&](const std::string& op, const Json&) { return rztest::AnswerSiteCommands(op, site); },
      [&](const std::string& op, const Json& cmd, Json& result) {
        rz::CLeftView* left = collector.Left();
        if (op == "edit") {
          // Stores the job (list page cmd[2]) and opens its editor; the editor's page id.
          const std::u16string id = U16(cmd.at(1).get<std::string>().c_str());
          auto job = Job(site, id, cmd.at(2).get<std::string>());
          if (!left->StoreJob(job)) throw std::runtime_error("job not stored");
          result = left->OpenJobEditor(*job, false, 1)->PageId();
        } else if (op == "edit-keywords") {
          // A keyword job with two keywords; its editor's page id.
          auto job = Job(site, U16(cmd.at(1).get<std::string>().c_str()), "/list_1.html");
          job->Type = 2;
          job->EnableEnglishSrc = 0;
          job->KeywordRex.Keywords = u"手机\r\n电脑";
          if (!left->StoreJob(job)) throw std::runtime_error("job not stored");
          result = left->OpenJobEditor(*job, false, 1)->PageId();
        } else if (op == "stored-rule") {
          // What the store holds for the job: the tests must not have changed it.
          auto entry = rz::ReadJobRuleFile(rz::JobFilePath(U16(cmd.at(1).get<std::string>().c_str())));
          if (!entry) throw std::runtime_error("no job");
          result = {{"testPageUrl", Utf16ToUtf8(entry->ContentRex.TestPageUrl)},
                    {"keywords", Utf16ToUtf8(entry->KeywordRex.Keywords)},
                    {"labels", entry->ContentRex.LabelRex.size()}};
        } else if (op == "list-dialog") {
          // The list test dialog of editor cmd[1]: its page id, or 0.
          auto* editor = dynamic_cast<rz::CEditJobView*>(host.FindPage(cmd.at(1).get<int>()));
          result = editor && editor->ListTestDialog() ? editor->ListTestDialog()->PageId() : 0;
        } else {
          throw std::runtime_error("unknown command " + op);
        }
      });
}
