// Hosts the collector's pages for the tool tests (rule import and export, batch creation, the
// collected-data manager, article combination) in a sandbox program folder whose jobs keep
// their content in "ACCESS" (SQLite) files. Driven by tools.test.mjs over stdin/stdout.
#include <filesystem>
#include <iostream>
#include <string>

#include "Sandbox.h"
#include "app/Collector.h"
#include "app/MainFrame.h"
#include "foundation/Text.h"
#include "platform/Downloads.h"
#include "platform/UiServer.h"
#include "storage/ContentDatabase.h"
#include "store/Settings.h"
#include "xml/XmlFile.h"

#include "CollectorHarness.h"

namespace fs = std::filesystem;
using pcutil::U16;
using pcutil::Utf16ToUtf8;
using rz::Json;

namespace {

// Converts a UTF-16 string to the UTF-8 that the JSON replies carry.
std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

// Standard Base64 with '=' padding: each full three-byte group becomes four characters, for
// example "Man" gives "TWFu"; a tail of two bytes gives three characters and "=" ("Ma" gives
// "TWE="), and a tail of one byte gives two characters and "==" ("M" gives "TQ==").
std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The loop only takes complete triples (i + 2 < size), so a trailing one or two bytes are left
  // for the padded branch below.
  for (; i + 2 < bytes.size(); i += 3) {
    // Packs the three bytes into 24 bits; the unsigned char casts keep bytes at or above 0x80 from
    // sign-extending into the high bits.
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    // Reads four 6-bit indices, starting at bit 18 and moving down to bit 0.
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(n >> k) & 63];
  }
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // The third character exists only when two tail bytes remain; otherwise it is replaced by
    // padding.
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Builds a job rule with a fixed list address, two labels (标题 and 内容) and one POST publish target
// whose list id is "5", so that export, import and batch tests have known values to check.
rz::JobRulePtr MakeRule(const std::u16string& id, const std::u16string& name, const std::u16string& siteId,
                        const std::u16string& siteName) {
  auto rule = std::make_shared<rz::JobRule>();
  rule->JobId = id;
  rule->JobName = name;
  rule->SiteId = siteId;
  rule->SiteName = siteName;
  rule->ListUrlRex.Urls = {u"http://127.0.0.1:9/list_<1,10,0,1>.html"};
  rz::LabelRule title, body;
  title.Id = u"1";
  title.LabelName = u"标题";
  body.Id = u"2";
  body.LabelName = u"内容";
  rule->ContentRex.LabelRex = {title, body};
  rz::PublishTarget post;
  post.Name = u"站点";
  post.ModuleType = u"POST";
  post.ListId = u"5";
  rule->WebPublish = {post};
  return rule;
}

}  // namespace

int main() {
  rztest::Sandbox box;
  {
    rz::AppSettings settings = rztest::HostSettings();
    // The sandbox's shared database path is overridden here, before the harness loads the
    // settings.
    settings.SqlDb = u"DB/shared.mdb";  // imported jobs must not share it
    rz::SaveSettings(settings);
  }

  rztest::CollectorHarness ui;
  rz::CCollectorUi& collector = ui.collector;
  rz::CMainFrame& frame = ui.frame;
  return ui.Serve(
      nullptr, [&](const std::string& op, const Json& cmd, Json& result) {
        auto s = [&](size_t i) { return U16(cmd.at(i).get<std::string>().c_str()); };
        rz::CLeftView* left = collector.Left();
        if (op == "add-site") {
          // Creates a site with a new id and the name given in cmd[1].
          auto site = collector.Store.AddSite(collector.Store.NewId(), s(1));
          // The site type comes from cmd[2] when present and is 1 otherwise.
          site->Type = cmd.size() > 2 ? cmd.at(2).get<int>() : 1;
          // The index is saved first and the left tree is rebuilt after it, so both the file on
          // disk and the visible tree include the new site.
          collector.Store.SaveIndex();
          left->Rebuild();
          result = U8(site->SiteId);
        } else if (op == "store-job") {
          // ["store-job", id, name, siteId, siteName]
          result = left->StoreJob(MakeRule(s(1), s(2), s(3), s(4)));
        } else if (op == "sites") {
          result = Json::array();
          // Reports every site with its type and its jobs (id and name), in the store's own order.
          for (const auto& st : collector.Store.Sites) {
            Json jobs = Json::array();
            for (const auto& j : st->Jobs) jobs.push_back({{"id", U8(j->JobId)}, {"name", U8(j->JobName)}});
            result.push_back({{"id", U8(st->SiteId)}, {"name", U8(st->SiteName)}, {"type", st->Type}, {"jobs", jobs}});
          }
        } else if (op == "job-file") {
          // The stored rule file's bytes, in Base64.
          result = Base64(rztest::ReadFile(pcutil::ToFsPath(rz::JobFilePath(s(1)))));
        } else if (op == "job-rule") {
          // Reads the rule file straight from disk rather than from the store's memory, so the
          // test checks what was actually written.
          auto rule = rz::ReadJobRuleFile(rz::JobFilePath(s(1)));
          if (!rule) throw std::runtime_error("no rule file");
          Json urls = Json::array();
          for (const auto& u : rule->ListUrlRex.Urls) urls.push_back(U8(u));
          // listId is empty when the rule has no publish targets; otherwise it comes from the
          // first target.
          result = {{"name", U8(rule->JobName)}, {"siteId", U8(rule->SiteId)}, {"siteName", U8(rule->SiteName)},
                    {"urls", urls}, {"listId", rule->WebPublish.empty() ? "" : U8(rule->WebPublish[0].ListId)}};
        } else if (op == "exists") {
          // The path in cmd[1] is taken relative to the sandbox root.
          result = fs::exists(box.Root() / cmd.at(1).get<std::string>());
        } else if (op == "command") {
          // Runs a menu command id through the main frame, the same way the shell would.
          frame.OnCommand(cmd.at(1).get<int>());
        } else if (op == "selection") {
          Json jobs = Json::array();
          for (const auto& j : left->Selection().jobIds) jobs.push_back(U8(j));
          result = jobs;
        } else if (op == "cfg") {
          std::u16string text;
          // Reads the settings file with its encoding detected from its contents.
          pcutil::ReadTextFile(rz::SettingsFilePath(), text, pcutil::TextModeDetect);
          result = U8(text);
        } else if (op == "fill-rows") {
          // ["fill-rows", jobId, count, text]: rows whose 标题 is "标题 <n>" and 内容 the text
          // with "<n>" replaced by the row's number.
          rz::ContentDatabase db(rz::JobDatabase(), s(1));
          // The job must be in the store and its content database must open with both label
          // columns; either failure throws.
          auto rule = collector.Store.FindRule(s(1));
          if (!rule || !db.Open(true, {u"标题", u"内容"})) throw std::runtime_error("no content database");
          const int count = cmd.at(2).get<int>();
          db.BeginBatch();
          for (int n = 1; n <= count; ++n) {
            const std::u16string num = pcutil::Format(u"%d", n);
            rz::FieldMap record{{u"PageUrl", u"http://src.test/" + num + u".html"},
                                {u"标题", u"标题 " + num},
                                {u"内容", pcutil::ReplaceAll(s(3), u"<n>", num)},
                                {u"已采", u"1"}};
            if (!db.InsertItem(record)) throw std::runtime_error("insert failed");
          }
          db.CommitBatch();
        } else if (op == "db-col") {
          // ["db-col", jobId, column]: the column's values in id order.
          rz::ContentDatabase db(rz::JobDatabase(), s(1));
          // Rows are selected ordered by ID, so the column values come back in insertion order.
          if (!db.Open(false) || !db.SelectContent(u"order by ID")) throw std::runtime_error("no content database");
          result = Json::array();
          for (long i = 0; i < db.RecordCount(); ++i) {
            rz::FieldMap row;
            // Stops at the first row that cannot be read, so the reply may hold fewer values than
            // RecordCount.
            if (!db.ReadRow(row, i)) break;
            result.push_back(U8(row[s(2)]));
          }
        } else if (op == "tabs") {
          // Lists the open tabs in the child frame's order, giving each one's page id, key, kind
          // and title.
          result = Json::array();
          for (const auto& e : frame.Child().Entries())
            result.push_back({{"page", e.page->PageId()}, {"key", U8(e.key)}, {"kind", e.kind}, {"title", U8(e.title)}});
        } else if (op == "close-tab") {
          // A click on the close glyph of the job's page of that kind.
          auto* entry = frame.Child().FindPageByKey(s(1), cmd.at(2).get<int>());
          // Throws when the job has no open page of that kind; otherwise the page is closed
          // through the tab's "close" action.
          if (!entry) throw std::runtime_error("no such tab");
          frame.Child().OnTab(entry->page->PageId(), "close");
        } else if (op == "root") {
          result = box.Root().string();
        } else {
          throw std::runtime_error("unknown command " + op);
        }
      });
}
