/*
 * Implements the editor page for one collection job rule. The page is an HTML form, and C++ keeps
 * an EditorDraft that is filled from the rule and its stored plan. JobForm and LabelForm are
 * tables of getter/setter bindings between page elements and parts of the draft. LoadPage writes
 * the draft into the page. Nearly every handler first calls ReadPage, which copies page values
 * into a copy of the draft and commits it only if both forms read cleanly, then changes the draft
 * and loads it back. Save turns the draft into a JobRule with RuleOf and a PlanJob with
 * ApplyPlanEdit and hands both to the tree's SaveJob. FTP, database, publish and content tests run
 * on detached threads through RunTask; their results come back on the UI thread by page id.
 */
#include "app/EditJobView.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <thread>

#include "app/EditorDialogs.h"
#include "app/KeywordDialog.h"
#include "app/LeftView.h"
#include "app/LogView.h"
#include "app/MainFrame.h"
#include "app/ModuleManager.h"
#include "app/ToolDialogs.h"
#include "app/Scheduler.h"
#include "app/TestListDialog.h"
#include "collect/Content.h"
#include "collect/Links.h"
#include "collect/ListUrl.h"
#include "collect/PostProcess.h"
#include "collect/RuleTest.h"
#include "foundation/Text.h"
#include "patterns/Regex.h"
#include "net/Http.h"
#include "net/Transfer.h"
#include "platform/Theme.h"
#include "publish/Destinations.h"
#include "rewrite/Rewrite.h"
#include "store/PublishModule.h"
#include "store/Settings.h"
#include "xml/XmlFile.h"

namespace rz {

using pcutil::Format;
using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;

namespace {

// Charsets offered for the pages being collected. The list is a function-local static, built once
// on first use and returned by reference; Pick copies it into its getter.
const std::vector<std::u16string>& PageCharsets() {
  static const std::vector<std::u16string> list = {u"gbk", u"gb2312", u"utf-8", u"big5", u"iso-8859-1",
                                                   u"自动识别"};
  return list;
}
// Charsets offered for the web publish target's Charset field.
const std::vector<std::u16string>& TargetCharsets() {
  static const std::vector<std::u16string> list = {u"utf-8", u"gbk", u"gb2312", u"big5"};
  return list;
}
// The localformats select carries an index into this list, so its order decides which format each
// position means: 0 is txt, 1 is html, 2 is csv.
const std::vector<std::u16string>& LocalFormats() {
  static const std::vector<std::u16string> list = {u"txt", u"html", u"csv"};
  return list;
}
// The dbtype radio index is a position in this list, and HideDbPublish receives the same index.
// Index 0, ACCESS, is the one type for which dbpath rather than dbname edits SqlDb.
const std::vector<std::u16string>& DbTypes() {
  static const std::vector<std::u16string> list = {u"ACCESS", u"MySql", u"SQL Server"};
  return list;
}

// Each text becomes both the shown text and the value of its option, e.g. {u"txt"} gives the
// single pair ("txt", "txt").
OptionList Options(const std::vector<std::u16string>& texts) {
  OptionList out;
  for (const auto& t : texts) out.emplace_back(t, t);
  return out;
}

// Gives the position of the first equal entry, or -1 when there is none. IndexOf(DbTypes(),
// u"MySql") is 1; a type outside the list gives -1, which leaves no dbtype radio checked.
int IndexOf(const std::vector<std::u16string>& list, const std::u16string& text) {
  auto it = std::find(list.begin(), list.end(), text);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

using Get = std::function<FormValue(EditorDraft&)>;
using Set = std::function<void(EditorDraft&, const FormValue&)>;

// Assembles a field from an element id, a kind and a getter/setter pair over the draft. Every
// other helper here builds on it, and key stays empty unless one is given.
FormField<EditorDraft> Custom(const std::u16string& element, FormKind kind, Get get, Set set,
                              std::u16string key = {}) {
  FormField<EditorDraft> f;
  f.element = element;
  f.kind = kind;
  f.get = std::move(get);
  f.set = std::move(set);
  f.key = std::move(key);
  return f;
}

// A text of the draft shown in a value field.
FormField<EditorDraft> Text(const std::u16string& element, std::function<std::u16string&(EditorDraft&)> ref) {
  // ref is called again on each get and set, so it always addresses the draft passed in. This
  // matters because ReadPage works on a copy, not on draft_.
  return Custom(
      element, FormKind::Value,
      [ref](EditorDraft& d) {
        FormValue v;
        v.text = ref(d);
        return v;
      },
      [ref](EditorDraft& d, const FormValue& v) { ref(d) = v.text; });
}

// A select offering fixed texts; the selected text is the value (a value the list lacks is
// added to it by the page).
FormField<EditorDraft> Pick(const std::u16string& element, const std::vector<std::u16string>& options,
                            std::function<std::u16string&(EditorDraft&)> ref, std::u16string key = {}) {
  // The options vector is captured by value, so the getter keeps its own list after the caller's
  // vector is gone. The setter stores only the chosen text.
  return Custom(
      element, FormKind::Pick,
      [ref, options](EditorDraft& d) {
        FormValue v;
        v.text = ref(d);
        v.options = Options(options);
        return v;
      },
      [ref](EditorDraft& d, const FormValue& v) { ref(d) = v.text; }, std::move(key));
}

// A select of installed publish modules with an empty first entry; a module the rule names
// that is no longer installed is still offered, so saving keeps it.
FormField<EditorDraft> ModuleChoice(const std::u16string& element, const std::vector<std::u16string>* modules,
                                    std::function<std::u16string&(EditorDraft&)> ref, std::u16string key = {}) {
  // modules is a pointer to the view's list, so each get sees its current contents, including
  // after the module manager has refreshed it. Example: modules {A, B} and rule name C give the
  // options "", A, B, C with number 3.
  return Custom(
      element, FormKind::List,
      [modules, ref](EditorDraft& d) {
        const std::u16string& name = ref(d);
        FormValue v;
        v.options.emplace_back(u"", u"");
        for (const auto& m : *modules) v.options.emplace_back(m, m);
        if (!name.empty() && IndexOf(*modules, name) < 0) v.options.emplace_back(name, name);
        // Starting at 0 makes an empty name select the blank first entry. If several options
        // match, the last one wins.
        v.number = 0;
        for (size_t i = 0; i < v.options.size(); ++i)
          if (v.options[i].second == name) v.number = static_cast<int>(i);
        return v;
      },
      [ref](EditorDraft& d, const FormValue& v) {
        // A number outside the options, such as -1 when nothing is selected, keeps the current
        // module name.
        if (v.number >= 0 && v.number < static_cast<int>(v.options.size()))
          ref(d) = v.options[static_cast<size_t>(v.number)].second;
      },
      std::move(key));
}

// A radio group or check box of the draft itself.
FormField<EditorDraft> Number(const std::u16string& element, FormKind kind, std::function<int&(EditorDraft&)> ref) {
  // Radio fields ignore a negative number, meaning no radio is checked, so the draft keeps its
  // value. Check boxes and other kinds store whatever number is read, 0 included.
  return Custom(
      element, kind,
      [ref](EditorDraft& d) {
        FormValue v;
        v.number = ref(d);
        return v;
      },
      [ref, kind](EditorDraft& d, const FormValue& v) {
        if (kind == FormKind::Radio && v.number < 0) return;
        ref(d) = v.number;
      });
}

// Returns nullptr when d.label is -1 or past the end of the labels. Every label field goes through
// this, so with no current label those getters show empty values and the setters do nothing.
LabelRule* CurrentLabel(EditorDraft& d) {
  auto& labels = d.rule.ContentRex.LabelRex;
  if (d.label < 0 || d.label >= static_cast<int>(labels.size())) return nullptr;
  return &labels[static_cast<size_t>(d.label)];
}

// Needs both a current label and d.origin inside that label's Original list; otherwise it returns
// nullptr and the transparam fields stay empty.
LabelOriginal* CurrentOrigin(EditorDraft& d) {
  LabelRule* label = CurrentLabel(d);
  if (!label || d.origin < 0 || d.origin >= static_cast<int>(label->Original.size())) return nullptr;
  return &label->Original[static_cast<size_t>(d.origin)];
}

// Where a problem of the save is shown.
std::u16string ElementOf(const std::u16string& key) {
  // Turns the key of a save problem into the element where it is shown. A JobId problem is marked
  // on the JobName box, HtmlTags on the infotableckall element, and any key not in the map is used
  // as the element id itself.
  static const std::vector<std::pair<std::u16string, std::u16string>> map = {
      {u"SiteName", u"SiteName"},       {u"JobName", u"JobName"},           {u"JobId", u"JobName"},
      {u"LabelName", u"labelname"},     {u"ContentByRex", u"contentByRex"}, {u"HtmlTags", u"infotableckall"},
  };
  for (const auto& [k, element] : map)
    if (k == key) return element;
  return key;
}

// Script arguments go out as JSON in UTF-8, so every UTF-16 text passed to Call is converted here.
std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

}  // namespace

// ---------------------------------------------------------------- plan

PlanJob ApplyPlanEdit(const PlanJob& plan, const PlanEditValues& v) {
  // Starts from a copy, so fields the edit does not cover keep their values. A negative isClose or
  // type means unset and keeps the plan's own value. IntervalCount comes from the field that
  // matches the type; weekly stores the day as text, with -1 becoming "0".
  PlanJob p = plan;
  if (v.isClose >= 0) p.IsClose = v.isClose;
  if (v.type >= 0) p.Type = v.type;
  if (p.Type == PlanEveryDays) p.IntervalCount = v.day;
  else if (p.Type == PlanWeekly) p.IntervalCount = Format(u"%d", v.week < 0 ? 0 : v.week);
  else if (p.Type == PlanEveryMinutes) p.IntervalCount = v.minute;
  // A closed plan clears both times. An open plan moves the plan's old NextTime into LastTime and
  // parses the typed first time as the new NextTime.
  if (p.IsClose == 1) {
    p.LastTime = 0;
    p.NextTime = 0;
  } else {
    p.LastTime = plan.NextTime;
    p.NextTime = ParsePlanTime(v.firstTime);
  }
  return p;
}

// The reverse of ApplyPlanEdit, for showing on the page. Any nonzero IsClose shows as 1, a type
// outside 0..3 shows as 0, and a weekly IntervalCount is clamped to 0..6, so "9" shows as 6.
PlanEditValues PlanEditOf(const PlanJob& plan) {
  PlanEditValues v;
  v.isClose = plan.IsClose == 0 ? 0 : 1;
  v.type = plan.Type >= 0 && plan.Type <= 3 ? plan.Type : 0;
  if (plan.Type == PlanEveryDays && !plan.IntervalCount.empty()) v.day = plan.IntervalCount;
  if (plan.Type == PlanWeekly) v.week = std::clamp(FormNumber(plan.IntervalCount), 0, 6);
  if (plan.Type == PlanEveryMinutes && !plan.IntervalCount.empty()) v.minute = plan.IntervalCount;
  // With no next time the current time is shown. Hour and minute are cut at offsets 11 and 14 of
  // the formatted text, so FormatPlanTime must put them there; substr throws std::out_of_range on
  // text shorter than 11 characters.
  v.firstTime = plan.NextTime ? FormatPlanTime(plan.NextTime) : FormatPlanTime(PlanNow());
  v.hour = v.firstTime.substr(11, 2);
  v.minuteOfHour = v.firstTime.substr(14, 2);
  return v;
}

// ---------------------------------------------------------------- draft

EditorDraft DraftOf(const JobRule& rule, const PlanJob& plan) {
  // The page edits only the first web target and the first database target. They are copied into
  // d.web and d.db, and defaults are filled in when the rule has none.
  EditorDraft d;
  d.rule = rule;
  if (!rule.WebPublish.empty()) d.web = rule.WebPublish.front();
  else d.web.ModuleType = u"POST";
  if (!rule.DBPublish.empty()) {
    d.db = rule.DBPublish.front();
  } else {
    d.db.ModuleType = u"MySql";
    d.db.SqlHost = u"localhost";
    d.db.SqlUser = u"root";
    d.db.Port = u"3306";
  }
  // A target's kind stays as it is, even one the page does not offer (no radio is checked).
  d.dbType = rule.DBPublish.empty() || d.db.ModuleType.empty() ? u"MySql" : d.db.ModuleType;
  d.plan = PlanEditOf(plan);
  // The first label is selected when there is one; -1 means no label, and every label field then
  // goes idle.
  d.label = rule.ContentRex.LabelRex.empty() ? -1 : 0;
  return d;
}

// The reverse of DraftOf. dbType is written into the database target's ModuleType because the
// radio edits dbType apart from d.db. Example: a rule with no database target keeps none, even
// though d.db holds the localhost/root defaults, as long as no module was picked.
JobRule RuleOf(const EditorDraft& d) {
  JobRule r = d.rule;
  PublishTarget db = d.db;
  db.ModuleType = d.dbType;
  // The first targets are the page's; a target that was never set up is not made.
  if (!r.WebPublish.empty()) r.WebPublish.front() = d.web;
  else if (!d.web.ModuleName.empty()) r.WebPublish.push_back(d.web);
  if (!r.DBPublish.empty()) r.DBPublish.front() = db;
  else if (!d.db.ModuleName.empty()) r.DBPublish.push_back(db);
  return r;
}

// ---------------------------------------------------------------- the view

CEditJobView::CEditJobView(CPageHost& host, CMainFrame& frame, CLeftView& tree, SiteStore& store,
                           const JobRule& rule, bool isNew, int section)
    : CRizedeHtmlCtrl(host), frame_(frame), tree_(tree), store_(store), isNew_(isNew), section_(section) {
  // The plan comes from the store's entry for this job; a job the store does not know gets a
  // default PlanJob.
  PlanJob plan;
  if (auto entry = store.FindJob(rule.JobId)) plan = *entry->PlanJob;
  draft_ = DraftOf(rule, plan);
  // saved_ is the baseline HasChanges compares against. It is taken before a title label is added
  // below, so a rule that had no labels counts as changed at once.
  saved_ = RuleOf(draft_);
  // origins_ backs the transorigs list and AddOrigin; webModules_ and dbModules_ are the lists the
  // two ModuleChoice fields point to.
  origins_ = LoadRewriteRules();
  webModules_ = ListModules(kModuleFolderPost);
  dbModules_ = ListModules(kModuleFolderDb);
  if (draft_.rule.ContentRex.LabelRex.empty()) {
    // A job starts with a title label.
    LabelRule title;
    title.Id = store_.NewId();
    title.LabelName = u"标题";
    title.StartStr = u"<title>";
    title.EndStr = u"</title>";
    draft_.rule.ContentRex.LabelRex.push_back(title);
    draft_.label = 0;
  }
}

CEditJobView::~CEditJobView() = default;  // the list test dialog closes with the editor

// Every script call goes through CallFunction with its arguments as one JSON array.
void CEditJobView::Call(const char* function, Json args) { CallFunction(*this, function, args); }

void CEditJobView::ShowText(const std::u16string& element, const std::u16string& text) {
  Call("ShowText", Json::array({U8(element), U8(text)}));
}

void CEditJobView::Message(const std::u16string& text) { frame_.MessageBox(text); }

// Builds one check box per tag filter. Example with 6 filters: boxes 0 to 3 make the first row;
// the second row opens at i = 4 and closes at i = 5, because i + 1 equals the size.
void CEditJobView::OnInitialUpdate() {
  // The page is the template with the tag filter table put in (four boxes a row).
  std::u16string page;
  pcutil::ReadTextFile(PageFolder() + u"EditJob.html", page, pcutil::TextModeDetect);
  std::u16string rows;
  const auto& filters = HtmlTagFilterTable();
  for (size_t i = 0; i < filters.size(); ++i) {
    if (i % 4 == 0) rows += u"<tr>";
    rows += u"<td width=\"150\"><label><input name=\"infotableck\" id=\"" +
            pcutil::HtmlEscape(HtmlTagFilterElementId(filters[i])) + u"\" type=\"checkbox\">" +
            pcutil::HtmlEscape(filters[i].Name) + u"</label></td>";
    if (i % 4 == 3 || i + 1 == filters.size()) rows += u"</tr>";
  }
  page = pcutil::ReplaceAll(page, u"{taglist}", rows);
  std::error_code ec;
  // The error_code overload reports a failure in ec instead of throwing; ec is not looked at
  // afterwards.
  std::filesystem::create_directories(pcutil::ToFsPath(PageFolder() + u"Cache"), ec);
  pcutil::ReplaceTextFile(PageFolder() + u"Cache/EditJobView.html", page, pcutil::TextModeUtf8);
  NavigatePage(u"Cache/EditJobView.html");
}

// Runs after the cached page has loaded, so the form elements exist before LoadPage fills them.
// Rules of Type 2 also show the keyword section and rename tab1. ShowConfig then opens section
// section_ of 5.
void CEditJobView::OnDocumentComplete(const std::u16string&) {
  LoadPage();
  if (draft_.rule.Type == 2) {
    Call("ShowKeyWords");
    ShowText(u"tab1", u"关键字设置");
  }
  Call("ShowConfig", Json::array({section_, 5}));
}

// The table is rebuilt on each call and holds only lambdas that take the draft as an argument. The
// same table therefore reads into a copy or loads from draft_. Each key(...) pairs an element with
// field k of a field table, and record gives the part of the draft that table describes.
FormTable<EditorDraft> CEditJobView::JobForm() {
  const auto& R = JobRuleFields();
  const auto& K = KeywordRexFields();
  const auto& L = ListRuleFields();
  const auto& C = ContentRuleFields();
  const auto& T = PublishTargetFields();
  auto rule = [](EditorDraft& d) -> void* { return &d.rule; };
  auto kw = [](EditorDraft& d) -> void* { return &d.rule.KeywordRex; };
  auto list = [](EditorDraft& d) -> void* { return &d.rule.ListUrlRex; };
  auto content = [](EditorDraft& d) -> void* { return &d.rule.ContentRex; };
  auto web = [](EditorDraft& d) -> void* { return &d.web; };
  auto local = [](EditorDraft& d) -> void* { return &d.rule.LocalFilePublish; };
  auto db = [](EditorDraft& d) -> void* { return &d.db; };
  using K_ = FormKind;
  auto key = [](const std::u16string& element, FormKind kind, const FieldTableBase& table,
                std::function<void*(EditorDraft&)> record, const std::u16string& k) {
    return KeyField<EditorDraft>(element, kind, table, std::move(record), k);
  };
  // The getter reads store->Sites on each load, so a site that NewSite has just added is offered
  // at once.
  SiteStore* store = &store_;
  FormTable<EditorDraft> t = {
      // The sites of the job's kind; the selected one is the job's site.
      Custom(
          u"SiteName", K_::List,
          [store](EditorDraft& d) {
            FormValue v;
            v.number = -1;
            for (const auto& site : store->Sites) {
              // A site is offered when it has the job's type or is the job's own site, so the
              // current site stays listed even if its type differs. If the job's site is not
              // found, number stays -1 and nothing is selected.
              if (site->Type != d.rule.Type && site->SiteId != d.rule.SiteId) continue;
              if (site->SiteId == d.rule.SiteId) v.number = static_cast<int>(v.options.size());
              v.options.emplace_back(site->SiteName, site->SiteId);
            }
            return v;
          },
          [](EditorDraft& d, const FormValue& v) {
            if (v.number >= 0 && v.number < static_cast<int>(v.options.size())) {
              d.rule.SiteName = v.options[static_cast<size_t>(v.number)].first;
              d.rule.SiteId = v.options[static_cast<size_t>(v.number)].second;
            } else {
              // With no site selected, both the id and the name are cleared, so they never
              // disagree.
              d.rule.SiteId.clear();
              d.rule.SiteName.clear();
            }
          },
          u"SiteId"),
      Pick(u"Charset", PageCharsets(), [](EditorDraft& d) -> std::u16string& { return d.rule.Charset; }, u"Charset"),
      key(u"JobName", K_::Value, R, rule, u"JobName"),
      key(u"isGather", K_::Box, R, rule, u"IsGather"),
      key(u"isOriginal", K_::Box, R, rule, u"IsOriginal"),
      key(u"isPublish", K_::Box, R, rule, u"IsPublish"),
      Text(u"hideDiv", [](EditorDraft& d) -> std::u16string& { return d.hideDiv; }),
      key(u"keywordlist", K_::Value, K, kw, u"Keywords"),
      key(u"mustKeyword", K_::Value, K, kw, u"MustKeyword"),
      key(u"notKeyword", K_::Value, K, kw, u"NotKeyword"),
      key(u"maxKeyword", K_::Value, K, kw, u"MaxKeyWord"),
      // Levels "0级", "1级", ...; the selected one is Deep.
      Custom(
          u"urlDeep", K_::List,
          [](EditorDraft& d) {
            FormValue v;
            // Offers levels 0 to max(3, Deep), each valued by its number: Deep 1 offers 0级 to 3级,
            // and Deep 5 offers 0级 to 5级. The setter ignores -1.
            const int top = std::max(3, d.rule.ListUrlRex.Deep);
            for (int i = 0; i <= top; ++i) v.options.emplace_back(Format(u"%d级", i), Format(u"%d", i));
            v.number = d.rule.ListUrlRex.Deep;
            return v;
          },
          [](EditorDraft& d, const FormValue& v) {
            if (v.number >= 0) d.rule.ListUrlRex.Deep = v.number;
          },
          u"Deep"),
      Custom(
          u"urllist", K_::List,
          [](EditorDraft& d) {
            FormValue v;
            // The options are the URLs themselves. The setter rebuilds Urls from every option in
            // page order, not just the selected one, so additions or removals made in the page
            // list carry over.
            v.options = Options(d.rule.ListUrlRex.Urls);
            v.number = d.rule.ListUrlRex.Urls.empty() ? -1 : 0;
            return v;
          },
          [](EditorDraft& d, const FormValue& v) {
            d.rule.ListUrlRex.Urls.clear();
            for (const auto& [text, value] : v.options) d.rule.ListUrlRex.Urls.push_back(value);
          },
          u"Urls"),
      key(u"mustUrls", K_::Value, L, list, u"MustUrls"),
      key(u"notUrls", K_::Value, L, list, u"NotUrls"),
      key(u"codeBegin", K_::Value, L, list, u"CodeBegin"),
      key(u"codeEnd", K_::Value, L, list, u"CodeEnd"),
      key(u"isByHand", K_::Box, L, list, u"IsByHand"),
      key(u"urljs", K_::Value, L, list, u"UrlJs"),
      key(u"realUrl", K_::Value, L, list, u"RealUrl"),
      key(u"testPageUrl", K_::Value, C, content, u"TestPageUrl"),
      Text(u"testContent", [](EditorDraft& d) -> std::u16string& { return d.testContent; }),
      Number(u"handTest", K_::Box, [](EditorDraft& d) -> int& { return d.handTest; }),
      key(u"contentthreadcount", K_::Value, C, content, u"ThreadCount"),
      // Every rewrite rule offered; nothing to read back.
      Custom(
          u"transorigs", K_::Pairs,
          [this](EditorDraft&) {
            FormValue v;
            // The option index matches the position in origins_, which AddOrigin relies on when it
            // maps the page's selection back to a rule.
            for (const auto& o : origins_) v.options.emplace_back(o.Name, o.Id);
            v.number = -1;
            return v;
          },
          [](EditorDraft&, const FormValue&) {}),
      key(u"transthreadcount", K_::Value, R, rule, u"TransThreadCount"),
      key(u"enableweb", K_::Box, R, rule, u"EnableWebPublish"),
      key(u"publishOrderType", K_::Radio, R, rule, u"PublishOrder"),
      key(u"publishMaxCount", K_::Value, R, rule, u"PublishMaxCount"),
      ModuleChoice(u"webmodules", &webModules_, [](EditorDraft& d) -> std::u16string& { return d.web.ModuleName; },
                   u"ModuleName"),
      Pick(u"webpublishcharset", TargetCharsets(), [](EditorDraft& d) -> std::u16string& { return d.web.Charset; },
           u"Charset"),
      key(u"webpublishhost", K_::Value, T, web, u"PostHost"),
      key(u"webcookies", K_::Value, T, web, u"Cookies"),
      key(u"webpostname", K_::Value, T, web, u"SqlUser"),
      key(u"webpostpsw", K_::Value, T, web, u"SqlPsw"),
      key(u"isweblogin", K_::Box, T, web, u"IsWebLogin"),
      key(u"isusercookies", K_::Box, T, web, u"IsUserCookies"),
      // The categories fetched from the site; the selected one names the category.
      Custom(
          u"weblistids", K_::Pairs,
          [](EditorDraft& d) {
            FormValue v;
            v.number = -1;
            for (const auto& e : d.web.ListIds) {
              // The first entry whose id equals ListId is selected. The setter rebuilds ListIds
              // from all options and takes ListName from the selection; ListId itself comes from
              // the weblistid text box.
              if (e.ListId == d.web.ListId && v.number < 0) v.number = static_cast<int>(v.options.size());
              v.options.emplace_back(e.ListName, e.ListId);
            }
            return v;
          },
          [](EditorDraft& d, const FormValue& v) {
            d.web.ListIds.clear();
            for (const auto& [name, id] : v.options) d.web.ListIds.push_back({id, name});
            if (v.number >= 0 && v.number < static_cast<int>(v.options.size()))
              d.web.ListName = v.options[static_cast<size_t>(v.number)].first;
          },
          u"ListIds"),
      key(u"weblistid", K_::Value, T, web, u"ListId"),
      key(u"webparam1", K_::Value, T, web, u"Param1"),
      key(u"webparam2", K_::Value, T, web, u"Param2"),
      key(u"testarticletitle", K_::Value, T, web, u"WebTestTitle"),
      key(u"testarticlesubject", K_::Value, T, web, u"WebTestContent"),
      key(u"enablelocal", K_::Box, R, rule, u"EnableLocalFile"),
      Custom(
          u"localformats", K_::List,
          [](EditorDraft& d) {
            FormValue v;
            v.options = Options(LocalFormats());
            // No format chosen yet: nothing selected (the rule stays as it is).
            v.number = IndexOf(LocalFormats(), d.rule.LocalFilePublish.ModuleName);
            return v;
          },
          [](EditorDraft& d, const FormValue& v) {
            // A number outside the list, such as -1, keeps the current format name.
            if (v.number >= 0 && v.number < static_cast<int>(LocalFormats().size()))
              d.rule.LocalFilePublish.ModuleName = LocalFormats()[static_cast<size_t>(v.number)];
          },
          u"ModuleName"),
      key(u"LocalPath", K_::Value, T, local, u"LocalPath"),
      key(u"FileNameTmpl", K_::Value, T, local, u"FileNameTmpl"),
      key(u"ContentTmpl", K_::Value, T, local, u"ContentTmpl"),
      key(u"publishthreadcount", K_::Value, R, rule, u"PublishThreadCount"),
      key(u"enableDB", K_::Box, R, rule, u"EnableDB"),
      Custom(
          u"dbtype", K_::Radio,
          [](EditorDraft& d) {
            FormValue v;
            v.number = IndexOf(DbTypes(), d.dbType);
            return v;
          },
          [](EditorDraft& d, const FormValue& v) {
            // No checked radio, shown as -1, keeps the current type.
            if (v.number >= 0 && v.number < static_cast<int>(DbTypes().size()))
              d.dbType = DbTypes()[static_cast<size_t>(v.number)];
          }),
      ModuleChoice(u"dbmodules", &dbModules_, [](EditorDraft& d) -> std::u16string& { return d.db.ModuleName; }),
      // SqlDb is the database file for ACCESS and the database name otherwise.
      Custom(
          u"dbpath", K_::Value,
          [](EditorDraft& d) {
            FormValue v;
            if (d.dbType == u"ACCESS") v.text = d.db.SqlDb;
            return v;
          },
          [](EditorDraft& d, const FormValue& v) {
            if (d.dbType == u"ACCESS") d.db.SqlDb = v.text;
          }),
      Custom(
          u"dbname", K_::Value,
          [](EditorDraft& d) {
            FormValue v;
            if (d.dbType != u"ACCESS") v.text = d.db.SqlDb;
            return v;
          },
          [](EditorDraft& d, const FormValue& v) {
            if (d.dbType != u"ACCESS") d.db.SqlDb = v.text;
          }),
      key(u"dbhost", K_::Value, T, db, u"SqlHost"),
      key(u"dbport", K_::Value, T, db, u"Port"),
      key(u"dbuser", K_::Value, T, db, u"SqlUser"),
      key(u"dbpwd", K_::Value, T, db, u"SqlPsw"),
      key(u"tablepre", K_::Value, T, db, u"TablePre"),
      key(u"enableFtp", K_::Box, R, rule, u"EnableFtp"),
      key(u"ftpServer", K_::Value, R, rule, u"FtpServer"),
      key(u"ftpPort", K_::Value, R, rule, u"FtpPort"),
      key(u"ftpUser", K_::Value, R, rule, u"FtpUserName"),
      key(u"ftpPassword", K_::Value, R, rule, u"FtpPassword"),
      key(u"ftpDir", K_::Value, R, rule, u"FtpDir"),
      key(u"FileWebDir", K_::Value, R, rule, u"FileWebDir"),
      key(u"BaseDir", K_::Value, C, content, u"BaseDir"),
      key(u"imageDir", K_::Value, C, content, u"ImageDir"),
      key(u"flashDir", K_::Value, C, content, u"FlashDir"),
      key(u"maxContentNum", K_::Value, C, content, u"MaxConentCount"),
      key(u"GatherInterval", K_::Value, R, rule, u"GatherInterval"),
      key(u"TransInterval", K_::Value, R, rule, u"TransInterval"),
      key(u"PublishInterval", K_::Value, R, rule, u"PublishInterval"),
      key(u"enableChinaSrc", K_::Box, R, rule, u"EnableChinaSrc"),
      key(u"enableEnglishSrc", K_::Box, R, rule, u"EnableEnglishSrc"),
  };
  // The plan.
  std::vector<std::u16string> hours, minutes;
  // The first loop puts 00 to 23 into hours and 24 to 59 into minutes. The second inserts 00 to 23
  // at the front of minutes, giving 00 to 59 in order.
  for (int i = 0; i < 60; ++i) (i < 24 ? hours : minutes).push_back(Format(u"%02d", i));
  for (int i = 0; i < 24; ++i) minutes.insert(minutes.begin() + i, Format(u"%02d", i));
  t.push_back(Pick(u"_hour", hours, [](EditorDraft& d) -> std::u16string& { return d.plan.hour; }));
  t.push_back(Pick(u"_minute", minutes, [](EditorDraft& d) -> std::u16string& { return d.plan.minuteOfHour; }));
  t.push_back(Number(u"planIsClose", K_::Radio, [](EditorDraft& d) -> int& { return d.plan.isClose; }));
  t.push_back(Number(u"planType", K_::Radio, [](EditorDraft& d) -> int& { return d.plan.type; }));
  t.push_back(Number(u"planWeek", K_::Radio, [](EditorDraft& d) -> int& { return d.plan.week; }));
  t.push_back(Text(u"planDay", [](EditorDraft& d) -> std::u16string& { return d.plan.day; }));
  t.push_back(Text(u"planMinute", [](EditorDraft& d) -> std::u16string& { return d.plan.minute; }));
  t.push_back(Text(u"firstTime", [](EditorDraft& d) -> std::u16string& { return d.plan.firstTime; }));
  return t;
}

// Every field here works through CurrentLabel, so the form shows and edits the label at d.label.
// Changing d.label and loading again switches the whole form to another label.
FormTable<EditorDraft> CEditJobView::LabelForm() {
  const auto& B = LabelRuleFields();
  auto label = [](EditorDraft& d) -> void* { return CurrentLabel(d); };
  using K_ = FormKind;
  // The reference captures are used only while the table is built inside this function; label is
  // handed to KeyField as a std::function.
  auto key = [&](const std::u16string& element, FormKind kind, const std::u16string& k) {
    return KeyField<EditorDraft>(element, kind, B, label, k);
  };
  FormTable<EditorDraft> t = {
      // The labels; C++ keeps the list, the page only shows it.
      Custom(
          u"labellist", K_::List,
          [](EditorDraft& d) {
            FormValue v;
            for (const auto& l : d.rule.ContentRex.LabelRex) v.options.emplace_back(l.LabelName, l.Id);
            v.number = d.label;
            return v;
          },
          [](EditorDraft&, const FormValue&) {}),
      key(u"labelname", K_::Value, u"LabelName"),
      key(u"ContentBegin", K_::Value, u"StartStr"),
      key(u"ContentEnd", K_::Value, u"EndStr"),
      key(u"labelContentMust", K_::Value, u"LabelContentMust"),
      key(u"labelContentForbid", K_::Value, u"LabelContentForbid"),
      Custom(
          u"regexReplace", K_::List,
          [](EditorDraft& d) {
            FormValue v;
            v.number = -1;
            // Nothing is selected. The setter rebuilds RegexReplace from every option in page
            // order.
            if (LabelRule* l = CurrentLabel(d)) v.options = Options(l->RegexReplace);
            return v;
          },
          [](EditorDraft& d, const FormValue& v) {
            LabelRule* l = CurrentLabel(d);
            if (!l) return;
            l->RegexReplace.clear();
            for (const auto& [text, value] : v.options) l->RegexReplace.push_back(value);
          },
          u"RegexReplace"),
      key(u"downImg", K_::Box, u"DownImg"),
      key(u"downSwf", K_::Box, u"DownSwf"),
      key(u"saveFileFormat", K_::Value, u"SaveFileFormat"),
      key(u"labelNotNull", K_::Value, u"LabelNotNull"),
      key(u"toAbsolute", K_::Box, u"ToAbsolute"),
      key(u"enableMultiPage", K_::Box, u"EnableMultiPage"),
      key(u"labelLoop", K_::Radio, u"LabelLoop"),
      key(u"ContentRizedeType", K_::Radio, u"ContentRizedeType"),
      key(u"contentByRex", K_::Value, u"ContentByRex"),
      key(u"ContentRexText", K_::Value, u"ContentRexText"),
      key(u"ContentRexRet", K_::Value, u"ContentRexRet"),
      key(u"multiPageSplit", K_::Value, u"MultiPageSplit"),
  };
  // One box per filter of the tag table: ticked when the label holds its pattern. Patterns
  // that are not in the table stay as they are.
  for (const auto& filter : HtmlTagFilterTable()) {
    const std::u16string pattern = filter.Pattern;
    t.push_back(Custom(
        HtmlTagFilterElementId(filter), K_::Box,
        [pattern](EditorDraft& d) {
          FormValue v;
          if (LabelRule* l = CurrentLabel(d))
            v.number = std::find(l->HtmlTags.begin(), l->HtmlTags.end(), pattern) != l->HtmlTags.end();
          return v;
        },
        [pattern](EditorDraft& d, const FormValue& v) {
          LabelRule* l = CurrentLabel(d);
          if (!l) return;
          auto it = std::find(l->HtmlTags.begin(), l->HtmlTags.end(), pattern);
          // A ticked filter whose pattern is absent is appended; an unticked one loses the first
          // matching pattern. Example: HtmlTags {p, img} with the img box unticked becomes {p}.
          if (v.number && it == l->HtmlTags.end()) l->HtmlTags.push_back(pattern);
          if (!v.number && it != l->HtmlTags.end()) l->HtmlTags.erase(it);
        },
        u"HtmlTags"));
  }
  // The chosen rule's parameters belong to the rule shown before the selection changes: they
  // are read before the selection.
  for (int n = 1; n <= 3; ++n)
    t.push_back(Custom(
        Format(u"transparam%d", n), K_::Value,
        [n](EditorDraft& d) {
          FormValue v;
          // n picks Param1, Param2 or Param3 of the selected rule in the chain; with no selection
          // the box shows empty and reading it changes nothing.
          if (LabelOriginal* o = CurrentOrigin(d)) v.text = n == 1 ? o->Param1 : n == 2 ? o->Param2 : o->Param3;
          return v;
        },
        [n](EditorDraft& d, const FormValue& v) {
          if (LabelOriginal* o = CurrentOrigin(d)) (n == 1 ? o->Param1 : n == 2 ? o->Param2 : o->Param3) = v.text;
        },
        Format(u"Param%d", n)));
  t.push_back(Custom(
      u"transselorigs", K_::Pairs,
      [](EditorDraft& d) {
        FormValue v;
        // Shows d.origin as the selection; LoadLabel resets an out-of-range origin to -1 before
        // this is loaded. The setter stores the page's selection as the new d.origin.
        v.number = d.origin;
        if (LabelRule* l = CurrentLabel(d))
          for (const auto& o : l->Original) v.options.emplace_back(o.Name, o.Id);
        return v;
      },
      [](EditorDraft& d, const FormValue& v) { d.origin = v.number; }, u"Original"));
  return t;
}

// ---------------------------------------------------------------- page exchange

void CEditJobView::LoadPage() {
  // The job form goes first, then the current label, then the rows that depend on check boxes,
  // then the plan rows and status.
  rz::LoadForm(*this, u"job", JobForm(), draft_);
  LoadLabel();
  ShowDependentRows();
  ShowPlan();
}

void CEditJobView::LoadLabel() {
  LabelRule* label = CurrentLabel(draft_);
  // A selection that does not fit the current label's chain is dropped before the label form is
  // loaded.
  if (!label || draft_.origin >= static_cast<int>(label->Original.size())) draft_.origin = -1;
  rz::LoadForm(*this, u"label", LabelForm(), draft_);
  if (label) {
    // The label's LabelLoop and ContentRizedeType values are passed on so the page shows the rows
    // that match them.
    Call("HideMultiPageSplit", Json::array({label->LabelLoop}));
    Call("HideContent", Json::array({label->ContentRizedeType}));
  }
}

void CEditJobView::ShowDependentRows() {
  const JobRule& r = draft_.rule;
  Call("HideByHand", Json::array({r.ListUrlRex.IsByHand ? 1 : 0}));
  Call("HideTestContent", Json::array({draft_.handTest}));
  // 0 means no web login, 1 means login, and 2 means login with user cookies; for example
  // IsWebLogin 1 with IsUserCookies 1 sends 2.
  Call("HideLoginUI", Json::array({!draft_.web.IsWebLogin ? 0 : draft_.web.IsUserCookies ? 2 : 1}));
  Call("HideParamUI", Json::array({1}));
  Call("HideLocalPublish", Json::array({r.EnableLocalFile ? 1 : 0}));
  // The second argument is the dbType index, -1 for a type outside DbTypes.
  Call("HideDbPublish", Json::array({r.EnableDB ? 1 : 0, IndexOf(DbTypes(), draft_.dbType)}));
  Call("HideAutoFtp", Json::array({r.EnableFtp ? 1 : 0}));
}

void CEditJobView::ShowPlan() {
  const PlanJob plan = ApplyPlanEdit(PlanJob{}, draft_.plan);
  // Row hide_planTypeN is flagged 1 only for N equal to the selected type, out of the four types 0
  // to 3.
  for (int i = 0; i < 4; ++i)
    Call("HideRow", Json::array({i == draft_.plan.type ? 1 : 0, "hide_planType" + std::to_string(i)}));
  PlanJob shown;
  // The status comes from the stored plan, not the draft, so it reports what was last saved. A
  // closed plan or one without a next time shows the first form; otherwise the next time is shown,
  // with the last time empty when it is 0.
  if (auto entry = store_.FindJob(JobId())) shown = *entry->PlanJob;
  if (shown.IsClose == 1 || shown.NextTime == 0)
    Call("ShowPlanStatus", Json::array({true, "", ""}));
  else
    Call("ShowPlanStatus", Json::array({false, U8(FormatPlanTime(shown.NextTime)),
                                        shown.LastTime ? U8(FormatPlanTime(shown.LastTime)) : ""}));
  (void)plan;
}

// Reads both forms into a copy and commits it only when both succeed, so a failed read leaves
// draft_ untouched. The || stops at a failing JobForm, so LabelForm is then not read, and the
// error shown is from the form that failed.
bool CEditJobView::ReadPage() {
  FormReadError error;
  EditorDraft draft = draft_;
  if (!rz::ReadForm(*this, JobForm(), draft, error) || !rz::ReadForm(*this, LabelForm(), draft, error)) {
    ShowFieldErrors({error.fields.begin(), error.fields.end()});
    Message(error.message);
    return false;
  }
  draft_ = std::move(draft);
  return true;
}

void CEditJobView::UpdateTitle() {
  frame_.Child().SetPageTitle(this, Format(isNew_ ? u"新建规则---%s" : u"编辑规则---%s", draft_.rule.JobName));
}

// A problem inside a label first switches the editor to that label, so the element marked in red
// shows that label's values. Section 1 is then opened.
void CEditJobView::ShowProblem(const FieldProblem& problem) {
  if (problem.label >= 0 && problem.label != draft_.label) {
    draft_.label = problem.label;
    LoadLabel();
  }
  if (problem.label >= 0) Call("ShowConfig", Json::array({1, 4}));
  ShowFieldErrors({{ElementOf(problem.key), problem.message}});
}

// The order is: clear old marks, read the page, refuse while the optional isJobActive hook reports
// this job running, then build and save. Only a successful SaveJob moves the baseline, so
// HasChanges stays true after a failure.
bool CEditJobView::Save() {
  ShowFieldErrors({});
  if (!ReadPage()) return false;
  if (isJobActive && isJobActive(JobId())) {
    Message(u"此规则正在采集中，请停止此规则的采集再进行保存操作！");
    return false;
  }
  const JobRule rule = RuleOf(draft_);
  PlanJob plan;
  // The stored plan is the base, so ApplyPlanEdit moves its old NextTime into LastTime.
  if (auto entry = store_.FindJob(JobId())) plan = *entry->PlanJob;
  JobSaveResult result = tree_.SaveJob({rule, ApplyPlanEdit(plan, draft_.plan), JobDatabase()});
  if (!result.ok) {
    if (result.problem) ShowProblem(*result.problem);
    Message(result.message);
    return false;
  }
  saved_ = rule;
  stored_ = true;
  UpdateTitle();
  ShowPlan();
  Call("ShowSaveTip");
  return true;
}

bool CEditJobView::HasChanges() {
  // Pulls the page's current values in quietly. A failed read is ignored, and the last good draft
  // is compared instead.
  if (IsDocumentReady()) {
    FormReadError error;
    EditorDraft draft = draft_;
    if (rz::ReadForm(*this, JobForm(), draft, error) && rz::ReadForm(*this, LabelForm(), draft, error)) draft_ = draft;
  }
  // A new job that was never saved is a change of its own.
  return RuleOf(draft_) != saved_ || (isNew_ && !stored_);
}

void CEditJobView::RequestClose() {
  if (HasChanges()) {
    // The optional askSaveChanges hook replaces the frame's dialog. Answer 0 cancels, 1 saves and
    // closes only if the save worked, and any other answer closes without saving.
    const int answer = askSaveChanges ? askSaveChanges(u"规则已经修改，是否保存修改？")
                                      : frame_.AskYesNoCancel(u"规则已经修改，是否保存修改？");
    if (answer == 0) return;
    if (answer == 1 && !Save()) return;
  }
  frame_.Child().ClosePage(this);
}

void CEditJobView::OnCloseRequest() {
  // Asked once the current event is done: the question is a nested dialog.
  const int id = PageId();
  CPageHost& host = Host();
  host.Loop().Post([&host, id] {
    if (auto* page = dynamic_cast<CEditJobView*>(host.FindPage(id))) page->RequestClose();
  });
}

long CEditJobView::OnWindowMessage(int message, long long param) {
  // The save hot key saves without leaving the page. FTP done restores the test button, and list
  // test done switches sections and puts focus on the test page URL.
  if (message == kMsgHotKey && param == kHotKeySave) {
    Save();
    return 1;
  }
  if (message == kMsgFtpTestDone) {
    Call("SetBtnEnable", Json::array({"TestFtp", 1}));
    Call("SetBtnText", Json::array({"TestFtp", "测试上传文件"}));
    return 1;
  }
  if (message == kMsgListTestDone) {
    Call("ShowConfig", Json::array({3, 5}));
    Call("ShowConfig", Json::array({2, 4}));
    Call("SetFocus", Json::array({"testPageUrl"}));
    return 1;
  }
  return CRizedeHtmlCtrl::OnWindowMessage(message, param);
}

// ---------------------------------------------------------------- events

std::vector<EventEntry> CEditJobView::EventTable() {
  // Every click entry is bound by element id and returns 1.
  auto click = [this](const char16_t* id, std::function<void()> f) {
    return EventEntry{kEventById, kEvClick, id, [f](const CElement&) {
                        f();
                        return 1;
                      }};
  };
  // A handler that works on the page's current values and shows them again afterwards.
  auto edit = [this](std::function<void()> f) {
    return [this, f] {
      if (!ReadPage()) return;
      f();
      LoadPage();
    };
  };
  auto save = [this] { Save(); };
  auto cancel = [this] { OnCloseRequest(); };
  return {
      click(u"Save", save),
      click(u"Save1", save),
      click(u"SaveJob", save),
      click(u"Cancel", cancel),
      click(u"Cancel1", cancel),
      click(u"CancelJob", cancel),
      click(u"newsite", [this] { NewSite(); }),
      click(u"tab21", edit([] {})),
      click(u"startKeyword", [this] { CollectKeywords(); }),
      click(u"AddUrlList", [this] { EditListUrl(false); }),
      click(u"ModifyUrlList", [this] { EditListUrl(true); }),
      {kEventById, kEvDblClick, u"urllist", [this](const CElement&) {
         EditListUrl(true);
         return 1;
       }},
      click(u"DelUrlList", edit([this] {
              OptionList options;
              // ReadPage has just rebuilt Urls from the page list in order, so the selected option
              // index is also the index into Urls.
              const int at = GetSelectOptions(u"urllist", options);
              auto& urls = draft_.rule.ListUrlRex.Urls;
              if (at >= 0 && at < static_cast<int>(urls.size())) urls.erase(urls.begin() + at);
            })),
      click(u"ClearUrlList", edit([this] { draft_.rule.ListUrlRex.Urls.clear(); })),
      click(u"TestUrlList", [this] { RunListTest(); }),
      click(u"isByHand", [this] { Call("HideByHand", Json::array({GetChecked(u"isByHand") & 1})); }),
      click(u"AddLabel", [this] { AddLabel(); }),
      click(u"SaveAsLabel", [this] { SaveAsLabel(); }),
      click(u"DelLabel", [this] { DeleteLabel(); }),
      {kEventSink, kEvChange, u"labellist", [this](const CElement&) {
         OnLabelChanged();
         return 1;
       }},
      click(u"addReplaceStr", [this] { EditReplacement(0); }),
      click(u"ModifyReplaceStr", [this] { EditReplacement(1); }),
      {kEventById, kEvDblClick, u"regexReplace", [this](const CElement&) {
         EditReplacement(1);
         return 1;
       }},
      click(u"DelReplaceStr", [this] { EditReplacement(2); }),
      click(u"testBtn", [this] { RunContentTest(); }),
      click(u"SetMultiPage", [this] { EditMultiPage(); }),
      click(u"enableMultiPage", [this] {
        // Asks only when the box is now ticked and MultiPageType is still 0; answer 1 opens the
        // multi-page dialog.
        if (!(GetChecked(u"enableMultiPage") & 1) || draft_.rule.ContentRex.MultiPage.MultiPageType != 0) return;
        if (frame_.MessageBox(u"您未对内容分页设置，是否现在设置？", u"提示", true) == 1) EditMultiPage();
      }),
      click(u"labelLoop", [this] { Call("HideMultiPageSplit", Json::array({GetRadioIndex(u"labelLoop")})); }),
      click(u"ContentRizedeType", [this] { Call("HideContent", Json::array({GetRadioIndex(u"ContentRizedeType")})); }),
      click(u"handTest", [this] { Call("HideTestContent", Json::array({GetChecked(u"handTest") & 1})); }),
      click(u"transaddorig", [this] { AddOrigin(); }),
      {kEventById, kEvDblClick, u"transorigs", [this](const CElement&) {
         AddOrigin();
         return 1;
       }},
      click(u"transdelorig", [this] { RemoveOrigin(); }),
      {kEventById, kEvDblClick, u"transselorigs", [this](const CElement&) {
         RemoveOrigin();
         return 1;
       }},
      {kEventSink, kEvChange, u"transselorigs", [this](const CElement&) {
         OnOriginSelected();
         return 1;
       }},
      click(u"editorigparam", [this] { EditOriginParams(); }),
      click(u"exportorigs", [this] { ExportOrigins(); }),
      click(u"importorigs", [this] { ImportOrigins(); }),
      click(u"synccookies", [this] { SyncSiteCookies(); }),
      click(u"transselup", [this] { MoveOrigin(-1); }),
      click(u"transseldown", [this] { MoveOrigin(1); }),
      {kEventSink, kEvChange, u"webmodules", [this](const CElement&) {
         ChooseWebModule();
         return 1;
       }},
      click(u"webmodulesmanager", edit([this] {
              // The manager may add or remove modules, so the list is read again before the page
              // is loaded back.
              ModuleManagerDialog(Host(), frame_, true, draft_.web.ModuleName);
              webModules_ = ListModules(kModuleFolderPost);
            })),
      click(u"isweblogin", edit([] {})),
      click(u"isusercookies", edit([] {})),
      click(u"autogetcookies", [this] { TakeCookies(); }),
      click(u"autogetlistids", [this] { RunCategoryFetch(); }),
      {kEventSink, kEvChange, u"weblistids", [this](const CElement&) {
         if (!ReadPage()) return 1;
         OptionList options;
         // The selected category's value becomes ListId and its text becomes ListName, so the
         // weblistid box follows the selection when the page reloads.
         const int at = GetSelectOptions(u"weblistids", options);
         if (at >= 0 && at < static_cast<int>(options.size())) {
           draft_.web.ListId = options[static_cast<size_t>(at)].second;
           draft_.web.ListName = options[static_cast<size_t>(at)].first;
         }
         LoadPage();
         return 1;
       }},
      click(u"testarticle", [this] { RunTestPublish(); }),
      {kEventSink, kEvChange, u"localformats", [this](const CElement&) {
         if (!ReadPage()) return 1;
         // A new format brings its file name and content template.
         PublishTarget& local = draft_.rule.LocalFilePublish;
         local.ModuleType = u"LocalFile";
         const std::u16string format = local.ModuleName;
         // The file name is the title label placeholder plus the format, e.g. html gives that
         // placeholder with .html. A csv file is named after the job, e.g. job "news" gives
         // news.csv.
         local.FileNameTmpl = u"[标签:标题]." + format;
         if (format == u"csv") local.FileNameTmpl = draft_.rule.JobName + u".csv";
         local.ContentTmpl = DefaultContentTemplate(format);
         LoadPage();
         return 1;
       }},
      click(u"viewFormatDir", [this] { ChooseFolder(u"LocalPath", u"浏览文件保存目录"); }),
      click(u"enablelocal", [this] { Call("HideLocalPublish", Json::array({GetChecked(u"enablelocal") & 1})); }),
      {kEventSink, kEvChange, u"dbmodules", [this](const CElement&) {
         ChooseDbModule();
         return 1;
       }},
      click(u"dbmodulesmanager", edit([this] {
              ModuleManagerDialog(Host(), frame_, false, draft_.db.ModuleName);
              dbModules_ = ListModules(kModuleFolderDb);
            })),
      click(u"testDB", [this] { RunDbTest(); }),
      click(u"enableDB", edit([] {})),
      click(u"dbtype", edit([] {})),
      click(u"viewDBDir", [this] { ChooseFolder(u"dbpath", u"选择数据库文件"); }),
      click(u"DB_TEST_PUBLISH_RESULT", [] {}),
      click(u"TestFtp", [this] { RunFtpTest(); }),
      click(u"enableFtp", [this] { Call("HideAutoFtp", Json::array({GetChecked(u"enableFtp") & 1})); }),
      click(u"viewBaseDir", [this] { ChooseFolder(u"BaseDir", u"浏览文件下载目录"); }),
      click(u"firstTime", [this] {
        // The current time is taken first; only hour and minute are then set, and only the job
        // form is loaded back.
        const std::u16string now = FormatPlanTime(PlanNow());
        if (!ReadPage()) return;
        draft_.plan.hour = now.substr(11, 2);
        draft_.plan.minuteOfHour = now.substr(14, 2);
        rz::LoadForm(*this, u"job", JobForm(), draft_);
      }),
      click(u"planType", [this] { RefreshRows(); }),
      click(u"planIsClose", [this] { RefreshRows(); }),
      click(u"planWeek", [this] { RefreshRows(); }),
      {kEventById, kEvMouseOut, u"birthdate", [this](const CElement&) { RefreshRows(); return 1; }},
      {kEventById, kEvMouseOut, u"firstTime", [this](const CElement&) { RefreshRows(); return 1; }},
      {kEventById, kEvMouseOut, u"planMinute", [this](const CElement&) { RefreshRows(); return 1; }},
      {kEventById, kEvMouseOut, u"planDay", [this](const CElement&) { RefreshRows(); return 1; }},
  };
}

void CEditJobView::RefreshRows() {
  // A failed read leaves the rows as they were.
  if (!ReadPage()) return;
  ShowDependentRows();
  ShowPlan();
}

void CEditJobView::NewSite() {
  if (!ReadPage()) return;
  const size_t before = store_.Sites.size();
  // If the tree's command leaves more sites than before, the last site in the store is taken as
  // the job's site; otherwise the site stays.
  tree_.OnCommand(10007);
  if (store_.Sites.size() > before) {
    draft_.rule.SiteId = store_.Sites.back()->SiteId;
    draft_.rule.SiteName = store_.Sites.back()->SiteName;
  }
  rz::LoadForm(*this, u"job", JobForm(), draft_);
}

// ---- labels ----

void CEditJobView::OnLabelChanged() {
  // The fields shown belong to the label that was current.
  FormReadError error;
  // Only the label form is read, into the label that is still current. If that fails, the old
  // label is loaded again so its values and selection come back.
  EditorDraft draft = draft_;
  if (!rz::ReadForm(*this, LabelForm(), draft, error)) {
    ShowFieldErrors({error.fields.begin(), error.fields.end()});
    Message(error.message);
    LoadLabel();
    return;
  }
  draft_ = draft;
  OptionList options;
  const int at = GetSelectOptions(u"labellist", options);
  // The page index is the label index because the labellist options follow LabelRex order. The
  // chain selection is reset since it belonged to the old label.
  if (at >= 0 && at < static_cast<int>(draft_.rule.ContentRex.LabelRex.size())) draft_.label = at;
  draft_.origin = -1;
  LoadLabel();
}

void CEditJobView::AddLabel() {
  if (!ReadPage()) return;
  auto& labels = draft_.rule.ContentRex.LabelRex;
  LabelRule label;
  label.Id = store_.NewId();
  // Takes the first free number: with labels 新建1 and 新建3, the new label is 新建2.
  for (int n = 1;; ++n) {
    label.LabelName = Format(u"新建%d", n);
    if (std::none_of(labels.begin(), labels.end(), [&](const LabelRule& l) { return l.LabelName == label.LabelName; }))
      break;
  }
  labels.push_back(label);
  draft_.label = static_cast<int>(labels.size()) - 1;
  draft_.origin = -1;
  LoadLabel();
}

// Copies the current label under the name typed on the page. That name must differ from every
// other label and from the name this position has in saved_. If so, the current label goes back to
// its saved name and the copy is added with a new Id; otherwise the duplicate-name message is
// shown.
void CEditJobView::SaveAsLabel() {
  if (!ReadPage()) return;
  LabelRule* current = CurrentLabel(draft_);
  if (!current) return;
  LabelRule copy = *current;
  auto& labels = draft_.rule.ContentRex.LabelRex;
  if (copy.LabelName.empty()) {
    Message(u"禁止标签名称为空！");
    return;
  }
  // The copy takes the name typed; the label it came from keeps its saved name.
  const std::u16string kept = saved_.ContentRex.LabelRex.size() > static_cast<size_t>(draft_.label)
                                  ? saved_.ContentRex.LabelRex[static_cast<size_t>(draft_.label)].LabelName
                                  : u"";
  for (size_t i = 0; i < labels.size(); ++i)
    if (static_cast<int>(i) != draft_.label && labels[i].LabelName == copy.LabelName) {
      Message(u"禁止标签重名！");
      return;
    }
  if (!kept.empty() && kept != copy.LabelName) current->LabelName = kept;
  else {
    Message(u"禁止标签重名！");
    return;
  }
  copy.Id = store_.NewId();
  labels.push_back(copy);
  draft_.label = static_cast<int>(labels.size()) - 1;
  LoadLabel();
}

void CEditJobView::DeleteLabel() {
  if (!ReadPage()) return;
  auto& labels = draft_.rule.ContentRex.LabelRex;
  // At least one label always remains, so a rule saved from this page keeps one or more labels.
  if (labels.size() <= 1) {
    Message(u"至少要保留一个标签（可以为空）！");
    return;
  }
  if (CurrentLabel(draft_)) labels.erase(labels.begin() + draft_.label);
  // The selection stays at the same index or moves to the new last label: deleting index 2 of 3
  // selects index 1.
  draft_.label = std::min(draft_.label, static_cast<int>(labels.size()) - 1);
  draft_.origin = -1;
  LoadLabel();
}

// mode 0 adds an entry, 1 edits the selected one, and any other value deletes the selected one. A
// cancelled dialog changes nothing, and modes 1 and 2 do nothing without a selection.
void CEditJobView::EditReplacement(int mode) {
  if (!ReadPage()) return;
  LabelRule* label = CurrentLabel(draft_);
  if (!label) return;
  OptionList options;
  const int at = GetSelectOptions(u"regexReplace", options);
  const bool selected = at >= 0 && at < static_cast<int>(label->RegexReplace.size());
  if (mode == 0) {
    std::u16string item;
    if (EditReplacementDialog(Host(), item)) label->RegexReplace.push_back(item);
  } else if (mode == 1) {
    if (!selected) return;
    std::u16string item = label->RegexReplace[static_cast<size_t>(at)];
    if (EditReplacementDialog(Host(), item)) label->RegexReplace[static_cast<size_t>(at)] = item;
  } else if (selected) {
    label->RegexReplace.erase(label->RegexReplace.begin() + at);
  }
  LoadLabel();
}

void CEditJobView::EditMultiPage() {
  if (!ReadPage()) return;
  EditMultiPageDialog(Host(), frame_, draft_.rule.ContentRex.MultiPage);
  LoadPage();
}

void CEditJobView::EditListUrl(bool modify) {
  if (!ReadPage()) return;
  auto& urls = draft_.rule.ListUrlRex.Urls;
  OptionList options;
  const int at = GetSelectOptions(u"urllist", options);
  const bool selected = at >= 0 && at < static_cast<int>(urls.size());
  if (modify && !selected) return;
  std::vector<std::u16string> items;
  // When modifying, the selected URL is replaced in place by every item the dialog returns: Urls
  // [a, b, c] with b edited into [x, y] becomes [a, x, y, c].
  if (!ListUrlDialog(Host(), frame_, modify ? urls[static_cast<size_t>(at)] : u"", items)) return;
  if (modify) {
    urls.erase(urls.begin() + at);
    urls.insert(urls.begin() + at, items.begin(), items.end());
  } else {
    urls.insert(urls.end(), items.begin(), items.end());
  }
  LoadPage();
}

// ---- rewrite chain of the label ----

void CEditJobView::AddOrigin() {
  if (!ReadPage()) return;
  OptionList options;
  const int at = GetSelectOptions(u"transorigs", options);
  LabelRule* label = CurrentLabel(draft_);
  // The selected index in transorigs indexes origins_. A copy of that rule is appended, so the
  // same rule can appear more than once, and the new entry is selected.
  if (!label || at < 0 || at >= static_cast<int>(origins_.size())) return;
  label->Original.push_back(origins_[static_cast<size_t>(at)]);
  draft_.origin = static_cast<int>(label->Original.size()) - 1;
  LoadLabel();
}

void CEditJobView::RemoveOrigin() {
  if (!ReadPage()) return;
  LabelRule* label = CurrentLabel(draft_);
  if (!label || !CurrentOrigin(draft_)) {
    Message(u"您没有选中任何\"已选择的伪原创规则\"");
    return;
  }
  // ReadPage has just stored the page's selection as d.origin, which CurrentOrigin checked to be
  // in range.
  label->Original.erase(label->Original.begin() + draft_.origin);
  draft_.origin = -1;
  LoadLabel();
}

void CEditJobView::MoveOrigin(int by) {
  if (!ReadPage()) return;
  LabelRule* label = CurrentLabel(draft_);
  if (!label || !CurrentOrigin(draft_)) return;
  // Swaps with the neighbour and keeps the moved rule selected: origin 0 moved by +1 swaps entries
  // 0 and 1 and selects 1.
  const int to = draft_.origin + by;
  if (to < 0 || to >= static_cast<int>(label->Original.size())) return;
  std::swap(label->Original[static_cast<size_t>(draft_.origin)], label->Original[static_cast<size_t>(to)]);
  draft_.origin = to;
  LoadLabel();
}

void CEditJobView::OnOriginSelected() {
  // ReadPage stores the old rule's parameters and then the new selection, because the
  // transselorigs field is read last; LoadLabel then shows the new rule's parameters.
  if (!ReadPage()) return;
  LoadLabel();
}

void CEditJobView::EditOriginParams() {
  if (!ReadPage()) return;
  LabelOriginal* origin = CurrentOrigin(draft_);
  if (!origin) {
    Message(u"您没有选中任何\"已选择的伪原创规则\"");
    return;
  }
  OriginParamDialog(Host(), frame_, *origin);
  LoadLabel();
}

void CEditJobView::ExportOrigins() {
  if (!ReadPage()) return;
  LabelRule* label = CurrentLabel(draft_);
  if (!label) return;
  // The default path is the User folder under the program, named after the label; the chosen path
  // replaces it.
  std::u16string path = pcutil::ProgramPath(u"User/") + label->LabelName + u"伪原创规则.xml";
  if (!ChooseSaveFileDialog(Host(), u"导出伪原创规则", u".xml", path)) return;
  Message(SaveRewriteRuleFile(path, label->Original) ? u"导出成功!" : u"导出失败!");
}

void CEditJobView::ImportOrigins() {
  if (!ReadPage()) return;
  LabelRule* label = CurrentLabel(draft_);
  if (!label) return;
  std::u16string path = pcutil::ProgramPath(u"User/");
  if (!ChoosePathDialog(Host(), u"导入伪原创规则", true, u".xml", path)) return;
  // A file without rules (or not a rule file) changes nothing.
  std::vector<LabelOriginal> rules = ReadRewriteRuleFile(path);
  if (rules.empty()) {
    Message(u"导入失败!");
    return;
  }
  // The imported chain replaces the whole existing chain of the label.
  label->Original = std::move(rules);
  draft_.origin = -1;
  LoadLabel();
  Message(u"导入成功!");
}

void CEditJobView::SyncSiteCookies() {
  if (!ReadPage()) return;
  // The other jobs of this job's site that publish to the web take this job's cookie line;
  // each is saved whole or not at all. This job's own line is saved with the job.
  std::shared_ptr<SiteEntry> site = store_.FindSite(draft_.rule.SiteId);
  int failed = 0;
  if (site) {
    std::vector<std::u16string> ids;
    // Job ids are collected first; each rule comes from the store, or from LoadJobRule if the
    // store does not hold it.
    for (const auto& job : site->Jobs) ids.push_back(job->JobId);
    for (const auto& id : ids) {
      if (id == JobId()) continue;
      JobRulePtr rule = store_.FindRule(id);
      if (!rule) rule = LoadJobRule(store_, id);
      if (!rule || rule->WebPublish.empty()) continue;
      JobRule copy = *rule;
      for (auto& target : copy.WebPublish) target.Cookies = draft_.web.Cookies;
      // Jobs whose cookies already match are skipped and do not count as failures.
      if (copy == *rule) continue;
      // No plan is passed, so only the rule is saved. failed counts the saves that did not
      // succeed; with no site found, success is reported with nothing changed.
      if (!tree_.SaveJob({copy, std::nullopt, JobDatabase()}).ok) ++failed;
    }
  }
  Message(failed ? Format(u"同步COOKIES失败：%d条规则未能保存", failed) : u"同步COOKIES成功!");
}

// ---- publishing ----

void CEditJobView::ChooseWebModule() {
  if (!ReadPage()) return;
  // Choosing the blank entry leaves the target's Name and ModuleType as they were.
  if (!draft_.web.ModuleName.empty()) {
    draft_.web.Name = draft_.web.ModuleName;
    draft_.web.ModuleType = u"POST";
  }
  LoadPage();
}

void CEditJobView::TakeCookies() {
  if (!ReadPage()) return;
  HttpCapture capture;
  // Closing the tool without taking anything leaves the cookie line as it was.
  if (!HttpToolDialog(Host(), frame_, 1, draft_.web.PostHost, capture)) return;
  std::u16string text = u"您获取的Cookies为以下：\r\n\r\n";
  // An empty cookie line is not listed, but a yes still writes it, clearing the target's cookies.
  if (!capture.CookieLine.empty()) text += capture.CookieLine + u"\r\n";
  text += u"\r\n是否要自动填写当前数据？";
  // Only answer 1 fills the cookies in.
  if (frame_.MessageBox(text, u"提示", true) != 1) return;
  // The tool ran a nested loop: the page may have changed meanwhile.
  if (!ReadPage()) return;
  draft_.web.Cookies = capture.CookieLine;
  rz::LoadForm(*this, u"job", JobForm(), draft_);
}

void CEditJobView::ChooseDbModule() {
  if (!ReadPage()) return;
  if (!draft_.db.ModuleName.empty()) draft_.db.Name = draft_.db.ModuleName;
  LoadPage();
}

void CEditJobView::ChooseFolder(const std::u16string& element, const std::u16string& title) {
  if (!ReadPage()) return;
  std::u16string path = GetValue(element);
  // Only dbpath picks a file, filtered to .mdb; the other elements pick a folder. The path goes
  // straight into the page and reaches the draft at the next ReadPage.
  const bool file = element == u"dbpath";
  if (!ChoosePathDialog(Host(), title, file, file ? u".mdb" : u"", path)) return;
  SetValue(element, path);
}

// ---- worker tasks: the network and databases are reached off the UI thread ----

namespace {
// Runs `work` on a thread of its own and hands its result to the page (if it is still open)
// on the UI thread.
template <class R>
void RunTask(CPageHost& host, int pageId, std::function<R()> work,
             std::function<void(CEditJobView&, const R&)> done) {
  // work and done are moved into the thread, and the result is copied into the posted task. done
  // runs on the UI thread only if a CEditJobView with pageId is still found there. The thread is
  // detached, so nothing waits for it.
  std::thread([&host, pageId, work = std::move(work), done = std::move(done)] {
    R result = work();
    host.Loop().Post([&host, pageId, result, done] {
      if (auto* page = dynamic_cast<CEditJobView*>(host.FindPage(pageId))) done(*page, result);
    });
  }).detach();
}
}  // namespace

void CEditJobView::TaskDone(const std::u16string& element, const std::u16string& text) {
  ShowText(element, text);
}

void CEditJobView::RunFtpTest() {
  if (!ReadPage()) return;
  Call("SetBtnEnable", Json::array({"TestFtp", 0}));
  Call("SetBtnText", Json::array({"TestFtp", "正在测试中"}));
  ShowText(u"ftpTestResult", u"");
  // The worker gets its own copy of the rule and never touches draft_, which the UI thread keeps
  // changing.
  const JobRule r = draft_.rule;
  RunTask<std::u16string>(
      Host(), PageId(),
      [r] {
        std::u16string log;
        const int ok = pcutil::TestFtp(r.FtpServer, r.FtpUserName, r.FtpPassword, r.FtpDir, log);
        return std::u16string(ok ? u"测试上传成功！" : u"测试上传失败！") + u" " + log;
      },
      [](CEditJobView& page, const std::u16string& text) {
        // Sending the FTP-done message through OnWindowMessage enables the button again and
        // restores its text.
        page.OnWindowMessage(kMsgFtpTestDone, 0);
        page.TaskDone(u"ftpTestResult", text);
      });
}

void CEditJobView::RunDbTest() {
  if (!ReadPage()) return;
  ShowText(u"DB_TEST_PUBLISH_RESULT", u"正在连接数据库...");
  PublishTarget target = draft_.db;
  // The type is applied the same way RuleOf does, so the test connects with what would be saved.
  target.ModuleType = draft_.dbType;
  const DbSettings settings = TargetDbSettings(target, JobDatabase(), JobId());
  RunTask<std::u16string>(
      Host(), PageId(),
      [settings] {
        std::u16string message;
        TestDatabaseConnection(settings, message);
        return message;
      },
      [](CEditJobView& page, const std::u16string& text) { page.TaskDone(u"DB_TEST_PUBLISH_RESULT", text); });
}

void CEditJobView::RunCategoryFetch() {
  if (!ReadPage()) return;
  ShowText(u"testarticleResult", u"正在获取分类列表...");
  const PublishTarget target = draft_.web;
  struct Fetched {
    bool ok = false;
    std::vector<ListIdEntry> list;
    std::u16string message;
  };
  RunTask<Fetched>(
      Host(), PageId(),
      [target] {
        Fetched f;
        // FetchCategoryList fills t.ListIds; only that list and the message travel back.
        PublishTarget t = target;
        f.ok = FetchCategoryList(t, f.message);
        f.list = t.ListIds;
        return f;
      },
      [](CEditJobView& page, const Fetched& f) { page.CategoriesFetched(f.ok, f.list, f.message); });
}

void CEditJobView::CategoriesFetched(bool ok, const std::vector<ListIdEntry>& list, const std::u16string& message) {
  // The list is stored only on success and after a clean read, so a failed fetch keeps the old
  // categories. The count or the error is shown either way.
  if (ok && ReadPage()) {
    draft_.web.ListIds = list;
    LoadPage();
  }
  ShowText(u"testarticleResult",
           ok ? Format(u"获取到%d个分类", static_cast<int>(list.size())) : u"获取分类失败：" + message);
}

void CEditJobView::RunTestPublish() {
  if (!ReadPage()) return;
  ShowText(u"testarticleResult", u"正在测试发布中...");
  const JobRule job = RuleOf(draft_);
  const PublishTarget target = draft_.web;
  const DbSettings db = JobDatabase();
  struct Answer {
    int code = 0;
    std::u16string text;
  };
  RunTask<Answer>(
      Host(), PageId(),
      [job, target, db] {
        Answer a;
        // The whole rule, the target and the job database are copies, so later edits on the page
        // do not change a running test.
        a.code = TestPublish(job, target, target.WebTestTitle, target.WebTestContent, db, a.text);
        return a;
      },
      [](CEditJobView& page, const Answer& a) {
        // The target's answer is outside HTML: shown only in the sandboxed preview. A module
        // that is missing gets our own text.
        if (a.code < 0) page.TaskDone(u"testarticleResult", a.text);
        else page.ShowOutsideHtml(u"testarticleResult", a.text);
      });
}

void CEditJobView::RunContentTest() {
  // contentTestRunning_ allows one content test at a time and is cleared only by ContentTested or
  // RewriteTested. The early returns below leave it unset.
  if (contentTestRunning_ || !ReadPage()) return;
  // The test works on a copy of what the page shows; nothing of it is written back.
  const JobRule job = RuleOf(draft_);
  Invoke(u"ShowTestPage", Json::array({false}));
  SetText(u"testPage", u"");
  // With hand test on, the rewrite chain of the current label runs on the typed text; otherwise
  // TestPageUrl is fetched and parsed.
  if (draft_.handTest == 1) {
    if (draft_.testContent.empty()) {
      Invoke(u"ShowTestResult", Json::array({LogLineRecord(pcutil::MarkupLine(
                                    u"<strong><font color=\"red\">测试文本不能为空！</font></strong>"))}));
      return;
    }
    LabelRule* label = CurrentLabel(draft_);
    if (!label) return;
    contentTestRunning_ = true;
    Invoke(u"ShowTestResult", Json::array({LogLineRecord(pcutil::TextLine(u"正在测试伪原创..."))}));
    struct Rewritten {
      bool ok = false;
      ToData item;
    };
    RunTask<Rewritten>(
        Host(), PageId(),
        [label = *label, text = draft_.testContent] {
          Rewritten r;
          r.ok = TestRewriteText(label, text, [](ToData& item, const std::vector<LabelRule>& labels) {
            return RewriteItemLabels(item, labels);
          }, r.item);
          return r;
        },
        [](CEditJobView& page, const Rewritten& r) { page.RewriteTested(r.ok, r.item); });
    return;
  }
  if (job.ContentRex.TestPageUrl.empty()) {
    Invoke(u"ShowTestResult", Json::array({LogLineRecord(pcutil::MarkupLine(
                                  u"<strong><font color=\"red\">测试地址不能为空！</font></strong>"))}));
    return;
  }
  contentTestRunning_ = true;
  Invoke(u"ShowTestResult", Json::array({LogLineRecord(pcutil::TextLine(u"正在采集内容..."))}));
  RunTask<ContentTestResult>(
      Host(), PageId(),
      [content = job.ContentRex, charset = job.Charset] {
        return TestContent(content, charset, content.TestPageUrl, LoadHelpTexts(),
                           [](ToData& item, const std::vector<LabelRule>& labels) {
                             return RewriteItemLabels(item, labels);
                           });
      },
      [](CEditJobView& page, const ContentTestResult& result) { page.ContentTested(result); });
}

void CEditJobView::ContentTested(const ContentTestResult& result) {
  contentTestRunning_ = false;
  // kMsgContentTestDone is not handled in this class, so the base class handles it.
  OnWindowMessage(kMsgContentTestDone, 0);
  Invoke(u"ShowTestResult", Json::array({LogLineRecord(ContentTestLine(result))}));
  // The page itself is outside HTML: only in the sandboxed preview.
  if (!result.PageHtml.empty()) {
    ShowOutsideHtml(u"testPage", result.PageHtml);
    Invoke(u"ShowTestPage", Json::array({true}));
  }
}

void CEditJobView::RewriteTested(bool ok, const ToData& item) {
  contentTestRunning_ = false;
  OnWindowMessage(kMsgContentTestDone, 0);
  Invoke(u"ShowTestResult", Json::array({LogLineRecord(RewriteTestLine(ok, item))}));
}

void CEditJobView::RunListTest() {
  if (!ReadPage()) return;
  if (draft_.rule.ListUrlRex.Urls.empty()) {
    Message(u"请先添加列表网址！");
    return;
  }
  // A dialog that is still open is closed and dropped before a new one opens.
  if (listTest_) {
    listTest_->Close();
    listTest_.reset();
  }
  CPageHost& host = Host();
  const int id = PageId();
  auto dialog = std::make_unique<CTestListUrlDlg>(
      host, draft_.rule.ListUrlRex, draft_.rule.Charset,
      [&host, id](const std::u16string& address) {
        // After the double click's handler has returned: the dialog closes on it.
        host.Loop().Post([&host, id, address] {
          if (auto* page = dynamic_cast<CEditJobView*>(host.FindPage(id))) page->TestAddressPicked(address);
        });
      },
      [&host, id] {
        // Deleted later: the dialog is closed from inside one of its own handlers.
        host.Loop().Post([&host, id] {
          auto* page = dynamic_cast<CEditJobView*>(host.FindPage(id));
          if (page && page->listTest_ && page->listTest_->IsClosed()) page->listTest_.reset();
        });
      });
  listTest_ = std::move(dialog);
  listTest_->Open();
}

void CEditJobView::TestAddressPicked(const std::u16string& address) {
  // The dialog is closed, the address becomes the test page URL, and the list-done message
  // switches to the content section and focuses that box.
  if (listTest_) listTest_->Close();
  if (!ReadPage()) return;
  draft_.rule.ContentRex.TestPageUrl = address;
  rz::LoadForm(*this, u"job", JobForm(), draft_);
  OnWindowMessage(kMsgListTestDone, 0);
}

void CEditJobView::CollectKeywords() {
  if (!ReadPage()) return;
  const JobRule& r = draft_.rule;
  std::u16string found;
  if (!RelatedKeywordDialog(Host(), r.KeywordRex, r.EnableChinaSrc, r.EnableEnglishSrc, found)) return;
  // The dialog ran a nested loop: the page may have changed meanwhile.
  if (!ReadPage()) return;
  // Found keywords follow a line break: "a" plus found "b" gives "a\r\nb"; empty Keywords gives
  // text that starts with a line break.
  draft_.rule.KeywordRex.Keywords += u"\r\n" + found;
  rz::LoadForm(*this, u"job", JobForm(), draft_);
}

}  // namespace rz
