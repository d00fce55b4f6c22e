// Hosts the collector's pages with the fixture CMS and a small site of links, for the module
// managers, the HTTP request tool (its capture proxy included) and the link extractor. Jobs use
// the "ACCESS" engine. Driven by publishtools.test.mjs over stdin/stdout like the other hosts.
#include <iostream>
#include <string>

#include "FixtureCms.h"
#include "HttpFixture.h"
#include "Sandbox.h"
#include "app/Collector.h"
#include "app/MainFrame.h"
#include "foundation/Text.h"
#include "platform/UiServer.h"
#include "store/PublishModule.h"
#include "store/Settings.h"

#include "CollectorHarness.h"

using pcutil::U16;
using pcutil::Utf16ToUtf8;
using rz::Json;

namespace {

// Converts a UTF-16 string to the UTF-8 that the JSON replies carry.
std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

// Builds a JSON array of UTF-8 strings in the list's order; an empty list gives an empty array
// rather than null.
Json List(const std::vector<std::u16string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(U8(s));
  return out;
}

}  // namespace

int main() {
  rztest::Sandbox box;
  // The host settings are saved before the CMS fixture and the harness are built, so everything
  // created afterwards reads them.
  rz::SaveSettings(rztest::HostSettings());
  rztest::FixtureCms cms;
  rztest::HttpFixture links;
  links.Serve("/Dir/Index.html",
              rztest::Page("<html><body><a href=\"Rel/A.html\">相对</a> <A HREF=\"/UP/B.HTML\">大写</A></body></html>",
                           "text/html; charset=utf-8"));

  // The harness owns the collector whose left view and rule store the commands below use.
  rztest::CollectorHarness ui;
  rz::CCollectorUi& collector = ui.collector;
  return ui.Serve(
      nullptr, [&](const std::string& op, const Json& cmd, Json& result) {
        // Reads element i of the command as UTF-16; cmd.at throws when the command has fewer
        // elements than the operation expects.
        auto s = [&](size_t i) { return U16(cmd.at(i).get<std::string>().c_str()); };
        if (op == "cms") {
          result = cms.Host();
        } else if (op == "links-site") {
          result = links.Url("/");
        } else if (op == "accepted") {
          // The posts the CMS took, their forms.
          result = Json::array();
          for (const auto& a : cms.Accepted()) result.push_back(a.Form);
        } else if (op == "logins") {
          result = cms.LoginCount();
        } else if (op == "module") {
          // Loads module s(2) from group s(1); when no such module exists the reply is JSON null
          // instead of an object.
          auto m = rz::LoadModule(s(1), s(2));
          if (!m) {
            result = nullptr;
            return;
          }
          Json rand = Json::array();
          // Each random value goes out as a four-element array in this order: name, url, code
          // begin, code end.
          for (const auto& r : m->RandValue)
            rand.push_back({U8(r.Name), U8(r.Url), U8(r.CodeBegin), U8(r.CodeEnd)});
          // Only these module fields are reported; the list-valued ones go through List, so an
          // empty error or ok list becomes [].
          result = {{"Type", U8(m->Type)},          {"LoginUrl", U8(m->LoginUrl)},
                    {"LoginPost", U8(m->LoginPost)}, {"LoginErrorStr", List(m->LoginErrorStr)},
                    {"ListUrl", U8(m->ListUrl)},     {"ListRex", U8(m->ListRex)},
                    {"ArticleUrl", U8(m->ArticleUrl)}, {"ArticlePost", U8(m->ArticlePost)},
                    {"ArticleOkStr", List(m->ArticleOkStr)}, {"RandValue", rand}};
        } else if (op == "modules") {
          result = List(rz::ListModules(s(1)));
        } else if (op == "store-web-job") {
          // A job that publishes to the CMS through the named module.
          rz::JobRule r;
          // Command layout is [op, jobId, jobName, siteId, siteName, moduleName].
          r.JobId = s(1);
          r.JobName = s(2);
          r.SiteId = s(3);
          r.SiteName = s(4);
          r.IsPublish = 1;
          r.EnableWebPublish = 1;
          rz::PublishTarget t;
          // The target's display name and its module name are both the module name, so the job
          // publishes through exactly that module.
          t.Name = s(5);
          t.ModuleName = s(5);
          t.ModuleType = u"POST";
          // Posts go to the fixture CMS's own host, logging in with the fixture's fixed user and
          // password.
          t.PostHost = U16(cms.Host().c_str());
          t.Charset = u"utf-8";
          t.IsWebLogin = 1;
          t.SqlUser = U16(rztest::FixtureCms::kUser);
          t.SqlPsw = U16(rztest::FixtureCms::kPassword);
          t.WebTestTitle = u"工具测试标题";
          t.WebTestContent = u"工具测试内容";
          r.WebPublish.push_back(t);
          // The reply is StoreJob's return value, so the test sees whether the store accepted the
          // job.
          result = collector.Left()->StoreJob(std::make_shared<rz::JobRule>(r));
        } else if (op == "rule") {
          auto rule = collector.Store.FindRule(s(1));
          // The reply is the stored rule serialised as XML, or an empty string when no rule has
          // that id.
          result = rule ? U8(rz::JobRuleXml(*rule)) : "";
        } else {
          throw std::runtime_error("unknown command " + op);
        }
      });
}
