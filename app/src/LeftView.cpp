/*
 * Turns the site store into an HTML tree page and reads the user's selection back out of the live
 * document, so the store and the embedded browser page stay in step. BuildTreePage fills the page,
 * site and job templates, and CLeftView writes the result to Cache/LeftView.html and navigates to
 * it. Rows scans the document's tr tags for their id and selectstate attributes. Row ids are
 * "jobtable_<siteId>_<siteName>" for sites, with "_<jobId>" added for jobs. ResolveSelection turns
 * the selected ids into a TreeSelection that gates the commands. Rebuild is the usual step after a
 * store change; OnDocumentComplete then restores fold state (first load only), scroll, selection
 * and run-state labels.
 */
#include "app/LeftView.h"
#include "app/ToolPages.h"

#include <algorithm>
#include <filesystem>
#include <regex>

#include "app/EditJobView.h"
#include "app/EditorDialogs.h"
#include "foundation/DiagLog.h"
#include "foundation/Text.h"
#include "platform/Theme.h"
#include "storage/ContentDatabase.h"
#include "store/Settings.h"
#include "xml/XmlFile.h"

namespace rz {

using pcutil::Format;
using pcutil::HtmlEscape;
using pcutil::ReplaceAll;

namespace {

// Markup put in for {jobs.tab} in view mode 1; kTabs2 is the mode 2 counterpart. The ids type1 and
// type2 are the ones EventTable binds to the mode switches.
const char16_t kTabs1[] =
    u"<td width=\"70\" align=\"center\" class=\"sec2\" height=\"26\">常规采集</td><td width=\"120\" "
    u"align=\"center\" class=\"sec1\"  id=\"type2\"  id=\"type1\">关键字采集(站群)</td>";
// Header cells put in for {jobs.head} in mode 1. Every cell carries the id clearselId, which
// EventTable binds to clearing the selection.
const char16_t kHead1[] =
    u"<th width=\"100%\" id=\"clearselId\">站点规则</th><th width=\"5\" id=\"clearselId\">网&nbsp;址</th>"
    u"<th width=\"5\" id=\"clearselId\">内&nbsp;容</th><th width=\"5\" id=\"clearselId\">发&nbsp;布</th>";
// Tab markup for view mode 2, in which the other tab is styled sec2.
const char16_t kTabs2[] =
    u"<td width=\"70\" align=\"center\" class=\"sec1\" height=\"26\"  id=\"type1\"  id=\"type1\">常规采集</td><td "
    u"width=\"120\" align=\"center\" class=\"sec2\"  id=\"type2\">关键字采集(站群)</td>";
// Header cells for view mode 2, also bound to clearing the selection through clearselId.
const char16_t kHead2[] =
    u"<th width=\"100%\" id=\"clearselId\">站群规则</th><th width=\"5\" id=\"clearselId\">关&nbsp;键&nbsp;字</th>"
    u"<th width=\"5\" id=\"clearselId\">内&nbsp;容</th><th width=\"5\" id=\"clearselId\">发&nbsp;布</th>";

// Splits at every underscore and keeps empty pieces: "a__b" gives "a", "" and "b", and a string
// with no underscore gives one part. Callers tell site rows from job rows by the part count (3 or
// 4), which holds only while the ids and names have no underscore of their own.
std::vector<std::u16string> SplitId(const std::u16string& id) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = id.find(u'_', start);
    // When no underscore is left, pos is npos, so substr takes the rest of the string.
    parts.push_back(id.substr(start, pos == std::u16string::npos ? pos : pos - start));
    if (pos == std::u16string::npos) break;
    start = pos + 1;
  }
  return parts;
}

// Reads a page template from PageFolder with the text encoding detected.
std::u16string ReadTemplate(const std::u16string& file) {
  std::u16string text;
  // Any nonzero status gives an empty string, so a missing template yields an empty piece of page
  // rather than an error.
  if (pcutil::ReadTextFile(PageFolder() + file, text, pcutil::TextModeDetect) != 0) return u"";
  return text;
}

// Gives the attribute text for a {IscheckN} placeholder: any nonzero flag becomes "checked", and
// zero becomes nothing.
const char16_t* Checked(int flag) { return flag ? u"checked" : u""; }

// The tr tags of the document with their attribute text and what follows up to the next tr.
struct RowChunk {
  // id is the unescaped id attribute, selectState is the raw selectstate value, and body is the
  // text after the tag's '>' up to the next "<tr".
  std::u16string id, selectState, body;
};
// Matching runs on a lowercased copy so that "<TR" is found too. Lowering changes only A–Z one
// unit for one, so offsets found in low index the original html unchanged. Closing "</tr" never
// matches "<tr".
std::vector<RowChunk> Rows(const std::u16string& html) {
  // The regexes are compiled once and ignore case. regex_search takes the first matching attribute
  // in the tag.
  static const std::wregex idPattern(LR"(\bid\s*=\s*"([^"]*)\")", std::regex::icase);
  static const std::wregex statePattern(LR"(\bselectstate\s*=\s*"([^"]*)\")", std::regex::icase);
  std::vector<RowChunk> rows;
  size_t pos = 0;
  auto lower = [](std::u16string s) {
    for (auto& c : s)
      if (c >= u'A' && c <= u'Z') c = c - u'A' + u'a';
    return s;
  };
  const std::u16string low = lower(html);
  while ((pos = low.find(u"<tr", pos)) != std::u16string::npos) {
    size_t end = low.find(u'>', pos);
    // A tag with no closing '>' ends the scan, and the rows found so far are returned.
    if (end == std::u16string::npos) break;
    size_t next = low.find(u"<tr", end);
    // std::regex has no char16_t form, so the tag is copied unit by unit into a wstring for the
    // wregex search.
    std::wstring tag(html.begin() + pos, html.begin() + end + 1);
    RowChunk row;
    std::wsmatch m;
    if (std::regex_search(tag, m, idPattern)) {
      // &nbsp; becomes U+00A0 first, then the other entities are unescaped, so the id holds the
      // raw characters of the names.
      const std::wstring v = m[1].str();
      // The browser writes attribute values escaped.
      row.id = pcutil::HtmlUnescape(
          ReplaceAll(std::u16string(v.begin(), v.end()), u"&nbsp;", u"\u00a0"));
    }
    if (std::regex_search(tag, m, statePattern)) {
      const std::wstring v = m[1].str();
      row.selectState.assign(v.begin(), v.end());
    }
    // The body runs to the next "<tr", or to the end of the document for the last row.
    row.body = html.substr(end + 1, next == std::u16string::npos ? std::u16string::npos : next - end - 1);
    rows.push_back(std::move(row));
    // Scanning goes on from the tag's '>', so the next find starts past this tag.
    pos = end;
  }
  return rows;
}

}  // namespace

// Example: SiteId "7" and name "News" give "jobtable_7_News", three parts under SplitId.
std::u16string SiteRowId(const SiteEntry& site) {
  return Format(u"%s_%s_%s", u"jobtable", site.SiteId, site.SiteName);
}

// Example: "jobtable_7_News_42". It has four parts, and ResolveSelection reads the job id from the
// fourth.
std::u16string JobRowId(const SiteEntry& site, const JobEntry& job) {
  return Format(u"%s_%s_%s_%s", u"jobtable", site.SiteId, site.SiteName, job.JobId);
}

// Keeps, in document order, the rows whose selectstate is exactly "yes" (the value is compared
// case-sensitively) and whose id is not empty.
std::vector<std::u16string> SelectedRowIds(const std::u16string& documentHtml) {
  std::vector<std::u16string> ids;
  for (const auto& row : Rows(documentHtml))
    if (row.selectState == u"yes" && !row.id.empty()) ids.push_back(row.id);
  return ids;
}

// A three-part id marks a site row: it adds the site id and each of the site's jobs. A four-part
// id adds just that job. Ids with other part counts are ignored. jobIds has no duplicates, but
// siteIds is not deduplicated. Example: site 7 with jobs 42 and 43, plus the job row 42, gives
// siteIds {7}, jobIds {42, 43} and siteRow true.
TreeSelection ResolveSelection(const std::vector<std::u16string>& rowIds, const SiteStore& store) {
  TreeSelection s;
  for (const auto& id : rowIds) {
    auto parts = SplitId(id);
    if (parts.size() == 3) {
      s.any = true;
      s.siteRow = true;
      s.siteIds.push_back(parts[1]);
      // A site missing from the store still counts as a selected site row, just with no jobs.
      if (auto site = store.FindSite(parts[1]))
        for (const auto& job : site->Jobs)
          if (std::find(s.jobIds.begin(), s.jobIds.end(), job->JobId) == s.jobIds.end())
            s.jobIds.push_back(job->JobId);
    } else if (parts.size() == 4) {
      s.any = true;
      if (std::find(s.jobIds.begin(), s.jobIds.end(), parts[3]) == s.jobIds.end())
        s.jobIds.push_back(parts[3]);
    }
  }
  return s;
}

// The command must exist in the command table and be flagged for the tree before its selection
// rule is checked.
bool TreeCommandEnabled(int command, const TreeSelection& s) {
  const CommandInfo* c = FindCommand(command);
  return c && c->tree && CommandEnabled(command, s);
}

// Each site's block is the site template followed by one filled job template per job. Blocks go to
// blocks[0] for Type 1 and to blocks[1] for Type 2, and sites of any other type are left out. Only
// the block list for the current mode reaches the page.
std::u16string BuildTreePage(const SiteStore& store, int viewMode, const std::u16string& page,
                             const std::u16string& siteTemplate, const std::u16string& jobTemplate) {
  std::u16string blocks[2];
  for (const auto& site : store.Sites) {
    std::u16string block = siteTemplate;
    for (const auto& job : site->Jobs) {
      std::u16string row = jobTemplate;
      // Every value is escaped for where it lands (text or a quoted attribute).
      row = ReplaceAll(row, u"{jobid}", HtmlEscape(job->JobId));
      // The plan marker HTML is appended after escaping, so its markup reaches the page as is.
      row = ReplaceAll(row, u"{jobname}", HtmlEscape(job->JobName) + PlanMarkerHtml(*job));
      row = ReplaceAll(row, u"{Ischeck1}", Checked(job->IsGather));
      row = ReplaceAll(row, u"{Ischeck2}", Checked(job->IsOriginal));
      row = ReplaceAll(row, u"{Ischeck3}", Checked(job->IsPublish));
      block += row;
    }
    // A site's box is ticked when every one of its jobs has the step ticked.
    auto all = [&](int JobEntry::*flag) -> const char16_t* {
      if (site->Jobs.empty()) return u"";
      for (const auto& j : site->Jobs)
        if (!((*j).*flag)) return u"";
      return u"checked";
    };
    // Site placeholders are replaced after the job rows are appended, so a {siteid} or {sitename}
    // left in the job template also gets this site's values.
    block = ReplaceAll(block, u"{siteid}", HtmlEscape(site->SiteId));
    block = ReplaceAll(block, u"{sitename}", HtmlEscape(site->SiteName));
    block = ReplaceAll(block, u"{Ischeck1}", all(&JobEntry::IsGather));
    block = ReplaceAll(block, u"{Ischeck2}", all(&JobEntry::IsOriginal));
    block = ReplaceAll(block, u"{Ischeck3}", all(&JobEntry::IsPublish));
    if (site->Type == 1 || site->Type == 2) blocks[site->Type - 1] += block;
  }
  // Any view mode other than 2 is shown as mode 1.
  const int mode = viewMode == 2 ? 2 : 1;
  std::u16string result = ReplaceAll(page, u"{site.repeat}", blocks[mode - 1]);
  result = ReplaceAll(result, u"{jobs.tab}", mode == 1 ? kTabs1 : kTabs2);
  result = ReplaceAll(result, u"{jobs.head}", mode == 1 ? kHead1 : kHead2);
  return result;
}

// ---------------------------------------------------------------- CLeftView

CLeftView::CLeftView(CPageHost& host, CMainFrame& frame, SiteStore& store, CScheduler& scheduler)
    : CRizedeHtmlCtrl(host), frame_(frame), store_(store), scheduler_(scheduler) {}

// The first display builds and loads the tree.
void CLeftView::OnInitialUpdate() { Rebuild(); }

// The page file as the store stands; a browser that reloads the tree loads this file.
void CLeftView::WriteTreePage() {
  // The page is written to Cache/LeftView.html under PageFolder and holds only the current mode's
  // sites.
  std::u16string html = BuildTreePage(store_, viewMode_, ReadTemplate(u"LeftView.html"),
                                      ReadTemplate(u"LeftView.Site.html"),
                                      ReadTemplate(u"LeftView.Job.html"));
  std::error_code ec;
  // A directory that can't be created is ignored through ec. The status of the following write
  // isn't checked either.
  std::filesystem::create_directories(pcutil::ToFsPath(PageFolder() + u"Cache"), ec);
  pcutil::ReplaceTextFile(PageFolder() + u"Cache/LeftView.html", html, pcutil::TextModeUtf8);
}

// The scroll offset is read from the old document before navigating away, since the old document
// is the only place it is kept.
void CLeftView::Rebuild() {
  if (IsDocumentReady()) {
    std::u16string value = GetValue(u"pageScroll");
    // atoi gives 0 for text that isn't a number, which puts the tree back at the top.
    if (!value.empty()) scroll_ = std::atoi(pcutil::Utf16ToUtf8(value).c_str());
  }
  WriteTreePage();
  NavigatePage(u"Cache/LeftView.html");
}

// Fold state is restored only on the first completed load; later loads only reapply scroll,
// selection and run labels.
void CLeftView::OnDocumentComplete(const std::u16string&) {
  if (!restored_) {
    restored_ = true;
    RestoreTreeState();
  }
  // Gives back the offset that Rebuild saved, or 0 if none was read.
  Invoke(u"SetPageScroll", Json::array({scroll_}));
  RecomputeSelection();
  // A rebuilt tree shows the runs' states again, the queued jobs' too.
  for (const auto& entry : frame_.Child().Entries())
    if (entry.kind == PageJob) ShowRunState(entry.key);
  // Jobs that wait in the queue without a page get their waiting label here; jobs with a page were
  // already covered by the loop above.
  for (const auto& id : scheduler_.Queue().Ids())
    if (!FindJobPage(id)) ShowRunState(id);
}

// Any std::exception from reading the page or the stored state is written to the diagnostic log,
// and the tree stays as loaded.
void CLeftView::RestoreTreeState() {
  try {
    RestoreTreeStateRows();
  } catch (const std::exception&) {
    pcutil::WriteDiagnosticLog(u"设置展开状态！");
  }
}

// A site row is toggled (folded) when its record says closed. Sites that have no record stay as
// loaded.
void CLeftView::RestoreTreeStateRows() {
  std::vector<TreeItemState> items = store_.LoadTreeState();
  bool first = true;
  for (const auto& row : Rows(GetDocumentHtml())) {
    // Only site rows fold; their job rows follow them.
    if (row.id.empty() || SplitId(row.id).size() != 3) continue;
    // The second part of a site row id is the site id, the key used in the stored state.
    const std::u16string siteId = SplitId(row.id)[1];
    bool toggle;
    if (!items.empty()) {
      auto it = std::find_if(items.begin(), items.end(), [&](const TreeItemState& t) { return t.Id == siteId; });
      toggle = it != items.end() && it->IsOpen == 0;
    } else {
      toggle = !first;  // nothing recorded: only the first site stays open
    }
    first = false;
    // The row id, -1 and 1 are passed to the page's treetable_toggleRow.
    if (toggle) Invoke(u"treetable_toggleRow", Json::array({pcutil::Utf16ToUtf8(row.id), -1, 1}));
  }
}

void CLeftView::SaveTreeState() {
  try {
    SaveTreeStateRows();
  } catch (const std::exception&) {
    pcutil::WriteDiagnosticLog(u"设置展开状态！");
  }
}

// Returns at once while the document isn't ready.
void CLeftView::SaveTreeStateRows() {
  if (!IsDocumentReady()) return;
  std::vector<TreeItemState> items;
  for (const auto& row : Rows(GetDocumentHtml())) {
    auto parts = SplitId(row.id);
    if (parts.size() != 3) continue;
    TreeItemState item;
    item.Id = parts[1];
    // A site counts as open when the markup up to the next row holds the folder_green.png image.
    item.IsOpen = row.body.find(u"folder_green.png") != std::u16string::npos ? 1 : 0;
    items.push_back(item);
  }
  // An empty list is not saved, so a page with no site rows leaves the stored state as it was.
  if (!items.empty()) store_.SaveTreeState(items);
}

// Page errors leave the selection empty rather than stale.
void CLeftView::RecomputeSelection() {
  std::vector<std::u16string> ids;
  try {
    if (IsDocumentReady()) ids = SelectedRowIds(GetDocumentHtml());
  } catch (const std::exception&) {
    pcutil::WriteDiagnosticLog(u"得到选中规则列表出错！");
    ids.clear();
  }
  selection_ = ResolveSelection(ids, store_);
  // active and paused are filled in only for a one-job selection; otherwise they keep
  // TreeSelection's defaults.
  if (selection_.jobIds.size() == 1) {
    selection_.active = IsJobActive(selection_.jobIds[0]);
    selection_.paused = IsJobPaused(selection_.jobIds[0]);
  }
  frame_.UpdateCommandUi();
}

// Maps element ids and tags to handlers. Every handler returns 1.
std::vector<EventEntry> CLeftView::EventTable() {
  auto clear = [this](const CElement&) {
    Invoke(u"ClearSelect");
    RecomputeSelection();
    return 1;
  };
  // Returns a handler bound to one mode; switching mode rebuilds the page with the other type's
  // sites.
  auto mode = [this](int m) {
    return [this, m](const CElement&) {
      viewMode_ = m;
      Rebuild();
      return 1;
    };
  };
  auto recompute = [this](const CElement&) {
    RecomputeSelection();
    return 1;
  };
  auto over = [this](const CElement& e) {
    OnMouseOver(e);
    return 1;
  };
  auto out = [this](const CElement&) {
    frame_.SetStatusText(u"");
    return 1;
  };
  return {
      {kEventById, kEvClick, u"ctxMenu", [this](const CElement&) { ShowContextMenu(); return 1; }},
      {kEventByTag, kEvClick, u"li", [this](const CElement& e) { OnMenuItem(e); return 1; }},
      {kEventById, kEvClick, u"clearselId", clear},
      {kEventById, kEvClick, u"type1", mode(1)},
      {kEventById, kEvClick, u"type2", mode(2)},
      {kEventByTag, kEvClick, u"input", [this](const CElement& e) { OnCheckBox(e); return 1; }},
      {kEventByTag, kEvClick, u"td", recompute},
      // The plan marker's text is a font element inside the name cell: a click on it
      // selects the row in the page too.
      {kEventByTag, kEvClick, u"font", recompute},
      {kEventByTag, kEvMouseOver, u"font", over},
      {kEventByTag, kEvMouseOver, u"td", over},
      {kEventByTag, kEvMouseOut, u"font", out},
      {kEventByTag, kEvMouseOut, u"td", out},
      // A double click on a job row edits it (a site row among the selection does nothing).
      {kEventByTag, kEvDblClick, u"td", [this](const CElement&) { EditFromRow(); return 1; }},
      {kEventByTag, kEvDblClick, u"font", [this](const CElement&) { EditFromRow(); return 1; }},
      {kEventByTag, kEvClick, u"html", clear},
      {kEventByTag, kEvClick, u"body", clear},
  };
}

// An id of 0 in the layout, or an id missing from the command table, leaves the item at its
// defaults with id 0, which ShowContextMenu draws as a separator.
std::vector<TreeMenuItem> TreeContextMenu(const TreeSelection& s) {
  std::vector<TreeMenuItem> items;
  for (int id : TreeContextLayout()) {
    TreeMenuItem i;
    if (const CommandInfo* c = id ? FindCommand(id) : nullptr) {
      i.id = id;
      i.enabled = CommandEnabled(id, s);
      // A disabled item shows the ampersand once, as the menu draws it.
      i.text = c->contextText;
      // Enabled items keep the doubled "&&" from contextText.
      if (!i.enabled) i.text = pcutil::ReplaceAll(i.text, u"&&", u"&");
    }
    items.push_back(i);
  }
  return items;
}

// The selection is recomputed first, so each item's enabled flag matches the page as it is now.
void CLeftView::ShowContextMenu() {
  RecomputeSelection();
  Json items = Json::array();
  for (const auto& i : TreeContextMenu(selection_)) {
    if (i.id == 0) items.push_back({{"sep", true}});
    else items.push_back({{"id", i.id}, {"text", pcutil::Utf16ToUtf8(i.text)}, {"enabled", i.enabled}});
  }
  Invoke(u"ShowMenu", Json::array({items}));
}

void CLeftView::OnMenuItem(const CElement& e) {
  // Only elements whose id starts with "cmd" are menu items.
  if (e.id.rfind(u"cmd", 0) != 0) return;
  // The number after "cmd" is the command, so "cmd10003" gives 10003.
  const int command = std::atoi(pcutil::Utf16ToUtf8(e.id.substr(3)).c_str());
  RecomputeSelection();
  // The selection may have changed since the menu was drawn, so the command is checked again
  // against the current one.
  if (!TreeCommandEnabled(command, selection_)) return;  // a disabled item does nothing
  Invoke(u"HideMenu");
  OnCommand(command);
}

// A job box id has four parts, "<siteId>_j_<jobId>_<box>" (see the SetChecked call below); a site
// box id has three, the site id first and the box name last. Example: "7_j_42_ck2" sets IsOriginal
// of job 42.
void CLeftView::OnCheckBox(const CElement& e) {
  auto parts = SplitId(e.id);
  // Only the lowest bit of the checked value is kept, so state is 0 or 1.
  const int state = GetChecked(e.id) & 1;
  auto apply = [&](JobEntry& job, const std::u16string& box) {
    if (box == u"ck1") job.IsGather = state;
    else if (box == u"ck2") job.IsOriginal = state;
    else if (box == u"ck3") job.IsPublish = state;
  };
  if (parts.size() == 3) {
    auto site = store_.FindSite(parts[0]);
    if (!site) return;
    // The site's box sets the box of each of its jobs: the page shows what the index holds.
    for (auto& job : site->Jobs) {
      apply(*job, parts[2]);
      // The job boxes in the live page are set directly, so they match the stored flags without a
      // reload.
      SetChecked(site->SiteId + u"_j_" + job->JobId + u"_" + parts[2], state);
    }
  } else if (parts.size() == 4) {
    auto job = store_.FindJob(parts[2]);
    if (!job) return;
    apply(*job, parts[3]);
  } else {
    return;
  }
  // The index is saved and the cached page rewritten, but nothing is navigated, so the open page,
  // its scroll and its selection stay as they are.
  store_.SaveIndex();
  // A reloaded tree shows the boxes as stored.
  WriteTreePage();
}

// A site row under the mouse clears the status text. A job row sets the "<jobId>_HandUp" element's
// title and the status text to the job's plan tooltip. Other ids do nothing.
void CLeftView::OnMouseOver(const CElement&) {
  // The page keeps the id of the row under the mouse in "hoverRow".
  auto parts = SplitId(GetValue(u"hoverRow"));
  if (parts.size() == 3) {
    frame_.SetStatusText(u"");
  } else if (parts.size() == 4) {
    auto job = store_.FindJob(parts[3]);
    if (!job) return;
    std::u16string tip = PlanTooltip(*job);
    SetTitle(parts[3] + u"_HandUp", tip);
    frame_.SetStatusText(tip);
  }
}

long CLeftView::OnWindowMessage(int message, long long param) {
  if (message == kMsgSelectJob) {
    // param carries the address of the job id string, which must stay alive for the whole call. A
    // null pointer is accepted and does nothing.
    const auto* jobId = reinterpret_cast<const std::u16string*>(param);
    if (jobId) SelectJob(*jobId);
    return 1;
  }
  return 0;
}

// A job or site that isn't in the store leaves the selection as it is.
void CLeftView::SelectJob(const std::u16string& jobId) {
  std::shared_ptr<SiteEntry> site;
  auto job = store_.FindJob(jobId, &site);
  if (!job || !site) return;
  // The row is found in the "jobtable" table by the same id BuildTreePage's rows carry.
  int index = FindRowIndex(u"jobtable", JobRowId(*site, *job));
  Invoke(u"ClearSelect");
  Invoke(u"SelectOne", Json::array({index}));
  RecomputeSelection();
}

// The label shows, in this order of precedence: paused, running, waiting in the queue, a summary
// of the last run, or nothing.
void CLeftView::ShowRunState(const std::u16string& jobId) {
  std::shared_ptr<SiteEntry> site;
  auto job = store_.FindJob(jobId, &site);
  if (!job || !site) return;
  std::u16string text;
  CLogView* page = FindJobPage(jobId);
  if (page && page->IsPaused()) {
    text = u"已暂停";
  } else if (page && page->IsActive()) {
    text = u"运行中";
  } else if (scheduler_.Queue().Contains(jobId)) {
    text = u"等待中";
  } else if (page && page->Runner) {
    // The last run: how it ended (unless it simply finished), what it stored and what failed.
    const LogData last = page->Runner->Snapshot();
    // RunState wins over StatusText. Either of the two plain end texts is dropped, and the rest is
    // cut at the first full-width comma.
    std::u16string ended = last.RunState.empty() ? last.StatusText : last.RunState;
    if (ended == u"任务完成" || ended == u"任务结束") ended.clear();
    if (const size_t comma = ended.find(u'，'); comma != std::u16string::npos) ended.resize(comma);
    // Example: an empty end text with OkCount 5, FailCount 1 and RunFailCount 3 gives "上次 成功5
    // 失败3". The larger of the two fail counters is shown.
    text = Format(u"上次%s 成功%d 失败%d", ended.empty() ? u"" : u"(" + ended + u")", last.OkCount,
                  std::max(last.FailCount, last.RunFailCount));
  }
  // With no page and no queue entry, text is empty and the label is cleared.
  SetText(site->SiteId + u"_j_" + jobId + u"_state", text);
  // The commands that depend on the run (start, pause, stop) follow its state.
  if (std::find(selection_.jobIds.begin(), selection_.jobIds.end(), jobId) != selection_.jobIds.end())
    RecomputeSelection();
}

// ---------------------------------------------------------------- job pages

CLogView* CLeftView::FindJobPage(const std::u16string& jobId) const {
  // Returns the first job tab whose key is this job id. dynamic_cast yields null if that tab's
  // page isn't a CLogView.
  for (const auto& entry : frame_.Child().Entries())
    if (entry.kind == PageJob && entry.key == jobId)
      return dynamic_cast<CLogView*>(entry.page.get());
  return nullptr;
}

bool CLeftView::IsJobActive(const std::u16string& jobId) const {
  CLogView* page = FindJobPage(jobId);
  return page && page->IsActive();
}

bool CLeftView::IsJobPaused(const std::u16string& jobId) const {
  CLogView* page = FindJobPage(jobId);
  return page && page->IsPaused();
}

// Pages that are still starting count as running too.
int CLeftView::RunningJobCount() const {
  int count = 0;
  for (const auto& entry : frame_.Child().Entries())
    if (entry.kind == PageJob)
      if (auto* page = dynamic_cast<CLogView*>(entry.page.get()); page && (page->IsActive() || page->IsStarting())) ++count;
  return count;
}

// Reuses an existing tab for the job: it activates the tab and restarts the run unless one is
// active. Otherwise it opens a new CLogView page with callbacks wired back into the tree.
void CLeftView::OpenJobPage(const std::u16string& jobId) {
  JobRulePtr job = LoadJobRule(store_, jobId);
  if (!job) return;  // dropped without a message
  // Loaded rules carry no database of their own: the job uses the settings' database.
  job->DbSettings = JobDatabase();
  CChidFrame& child = frame_.Child();
  if (TabEntry* entry = child.FindPageByKey(jobId, PageJob)) {
    child.ActivatePage(*entry);
    auto* page = dynamic_cast<CLogView*>(entry->page.get());
    if (page && !page->IsActive()) page->RestartRun(job);
    return;
  }
  // When the page reports its job, the job's row is selected in the tree.
  auto page = std::make_unique<CLogView>(Host(), child, job, [this](const JobRulePtr& j) {
    if (j) SelectJob(j->JobId);
  });
  page->onRunState = [this](const JobRulePtr& j) {
    if (j) ShowRunState(j->JobId);
  };
  page->confirmClose = [this] {
    return frame_.MessageBox(u"您是否要关闭正在运行的任务？", u"提示", true) == 1;
  };
  // The pointer is taken before the move, because page is empty afterwards; it is the key to
  // finding the new tab.
  CRizedeHtmlCtrl* raw = page.get();
  child.AddPage(std::move(page), Format(u"[运行中]%s", job->JobName), jobId, PageJob, true, true);
  if (TabEntry* entry = child.FindPageByWindow(raw)) child.ActivatePage(*entry);
}

// ---------------------------------------------------------------- commands

void CLeftView::OnCommand(int command) {
  // Some commands check TreeCommandEnabled again here. Start, pause, stop, new site, new job,
  // import and the data resets rely on their own checks. Every path ends with a recompute so that
  // the command states follow.
  switch (command) {
    case 9500:
      Start();
      break;
    case 9503:
      // Pause and stop act only when exactly one job is selected and it is running.
      if (selection_.jobIds.size() == 1 && IsJobActive(selection_.jobIds[0]))
        if (CLogView* page = FindJobPage(selection_.jobIds[0])) page->PauseRun();
      break;
    case 9502:
      if (selection_.jobIds.size() == 1 && IsJobActive(selection_.jobIds[0]))
        if (CLogView* page = FindJobPage(selection_.jobIds[0])) page->StopRun();
      break;
    case 10007:
      NewSite();
      break;
    case 10002:
      OpenNewJobPage();
      break;
    case 10001:
      if (TreeCommandEnabled(command, selection_)) EditSelected(1);
      break;
    case 9501:
      if (TreeCommandEnabled(command, selection_)) EditSelected(5);
      break;
    case 10009:
      if (TreeCommandEnabled(command, selection_)) CopySelected();
      break;
    case 10008:
      if (TreeCommandEnabled(command, selection_)) RenameSite();
      break;
    case 10003:
      if (TreeCommandEnabled(command, selection_)) DeleteSelected();
      break;
    case 10012: ImportRulesCommand(*this); break;
    case 10013:
      if (TreeCommandEnabled(command, selection_)) ExportRulesCommand(*this);
      break;
    case 10019:
      if (TreeCommandEnabled(command, selection_)) BatchCreateCommand(*this);
      break;
    case 10018:
      if (TreeCommandEnabled(command, selection_)) DataManagerCommand(*this);
      break;
    case 10011:
      if (TreeCommandEnabled(command, selection_)) CombineCommand(*this);
      break;
    // These map to ResetData operations 2 to 7. Only operations 4 and up ask for confirmation.
    case 10005: ResetData(2); break;
    case 10004: ResetData(3); break;
    case 10006: ResetData(4); break;
    case 10014: ResetData(5); break;
    case 10010: ResetData(6); break;
    case 10017: ResetData(7); break;
    default:
      break;
  }
  RecomputeSelection();
}

// A snapshot of the selection is taken, so the question below can't change the target.
void CLeftView::Start() {
  const TreeSelection target = selection_;
  if (!target.any) return;
  // A single running job is resumed instead of being queued again.
  if (target.jobIds.size() == 1 && IsJobActive(target.jobIds[0])) {
    if (CLogView* page = FindJobPage(target.jobIds[0])) page->ResumeRun();
    return;
  }
  // A site row puts all of the site's jobs in the queue, so the user is asked first and shown the
  // site names.
  if (target.siteRow &&
      frame_.MessageBox(u"您选择了站点节点，是否同时开始站点下所有任务？\r\n" + TargetNames(target),
                        u"提示", true) != 1)
    return;
  scheduler_.QueueJobs(target.jobIds);
}

namespace {
// Dialog 131: one text field "siteName" with OK and Cancel.
class CSiteNameDialog : public CRizedeHtmlCtrl {
 public:
  // name_ refers to the caller's string. OK copies the field into it and ends the dialog with 1;
  // Cancel ends it with 2 and leaves the string alone.
  CSiteNameDialog(CPageHost& host, std::u16string& name) : CRizedeHtmlCtrl(host), name_(name) {}
  void OnInitialUpdate() override { NavigatePage(u"SiteName.html"); }
  void OnDocumentComplete(const std::u16string&) override {
    SetValue(u"siteName", name_);
    Invoke(u"FocusField", Json::array({"siteName"}));
  }
  std::vector<EventEntry> EventTable() override {
    return {{kEventById, kEvClick, u"btnOk",
             [this](const CElement&) {
               name_ = GetValue(u"siteName");
               Host().EndDialog(PageId(), 1);
               return 1;
             }},
            {kEventById, kEvClick, u"btnCancel", [this](const CElement&) {
               Host().EndDialog(PageId(), 2);
               return 1;
             }}};
  }

 private:
  // A reference, so the dialog must not outlive the string passed in; SiteNameDialog keeps both on
  // its own stack.
  std::u16string& name_;
};
}  // namespace

// When askSiteName is set it replaces the dialog.
bool CLeftView::SiteNameDialog(std::u16string& name) {
  if (askSiteName) return askSiteName(name);
  CSiteNameDialog dialog(Host(), name);
  return Host().RunModal(dialog, {{"title", "站点名"}, {"width", 320}, {"height", 150}}) == 1;
}

// Keeps asking until the name is not empty and no other site has it (compared exactly), or until
// the dialog is cancelled. The last input is kept, so the dialog reopens with it.
void CLeftView::NewSite() {
  std::u16string name;
  while (true) {
    if (!SiteNameDialog(name)) return;
    if (name.empty()) {
      frame_.MessageBox(u"站点名不能为空，请重新填写！");
      continue;
    }
    bool exists = std::any_of(store_.Sites.begin(), store_.Sites.end(),
                              [&](const auto& s) { return s->SiteName == name; });
    if (exists) {
      frame_.MessageBox(u"已经存在重复的站点名，请重新填写！");
      continue;
    }
    break;
  }
  auto site = store_.AddSite(store_.NewId(), name);
  // The new site takes the current view mode as its Type, so it appears in the tab being shown.
  site->Type = viewMode_;
  store_.SaveIndex();
  Rebuild();
}

// Acts on the first selected site only.
void CLeftView::RenameSite() {
  if (selection_.siteIds.empty()) return;
  auto site = store_.FindSite(selection_.siteIds[0]);
  if (!site) return;
  std::u16string name = site->SiteName;
  while (true) {
    if (!SiteNameDialog(name)) return;
    if (name.empty()) {
      frame_.MessageBox(u"站点名不能为空，请重新填写！");
      continue;
    }
    // The site itself is left out of the check, so keeping the same name is accepted.
    bool exists = std::any_of(store_.Sites.begin(), store_.Sites.end(), [&](const auto& s) {
      return s != site && s->SiteName == name;
    });
    if (exists) {
      frame_.MessageBox(u"已经存在重复的站点名，请重新填写！");
      continue;
    }
    break;
  }
  site->SiteName = name;
  store_.SaveIndex();
  Rebuild();
}

// The names of what a command acts on, for its question: "“a”、“b”".
std::u16string CLeftView::TargetNames(const TreeSelection& target) const {
  std::u16string names;
  auto add = [&](const std::u16string& name) {
    if (!names.empty()) names += u"、";
    names += u"“" + name + u"”";
  };
  if (target.siteRow) {
    for (const auto& id : target.siteIds)
      if (auto site = store_.FindSite(id)) add(u"站点" + site->SiteName);
  } else {
    for (const auto& id : target.jobIds)
      if (auto job = store_.FindJob(id)) add(job->JobName);
  }
  return names;
}

// Since a selected site brings all its jobs into jobIds, a site can be deleted only when it has no
// jobs, and sites and jobs are never deleted together.
void CLeftView::DeleteSelected() {
  // The command acts on what was selected when it was given, whatever happens while the
  // question is open.
  const TreeSelection target = selection_;
  std::vector<std::u16string> rows;
  if (IsDocumentReady()) rows = SelectedRowIds(GetDocumentHtml());
  if (target.siteRow && !target.jobIds.empty()) {
    // The message depends on how many rows the page shows as selected right now.
    if (rows.size() <= 1) frame_.MessageBox(u"请先删除站点下的规则再删除站点");
    else frame_.MessageBox(u"禁止同时删除站点和规则");
    return;
  }
  if (frame_.MessageBox(u"您真的要删除所选择的吗？\r\n" + TargetNames(target), u"提示", true) != 1)
    return;
  for (const auto& jobId : target.jobIds) {
    if (IsJobActive(jobId)) continue;  // a run that started meanwhile keeps its job
    std::shared_ptr<SiteEntry> site;
    if (!store_.FindJob(jobId, &site) || !site) continue;
    site->RemoveJob(jobId);
    store_.RemoveRule(jobId);
    std::error_code ec;
    // Deleting the rule file ignores errors through ec.
    std::filesystem::remove(pcutil::ToFsPath(JobFilePath(jobId)), ec);
  }
  // The site is checked again, since jobs may have been added while the question was open.
  for (const auto& siteId : target.siteIds)
    if (auto site = store_.FindSite(siteId); site && site->Jobs.empty()) store_.RemoveSite(siteId);
  store_.SaveIndex();
  Rebuild();
}

void CLeftView::ResetData(int operation) {
  // Acts only on one selected job that is not running and not selected through its site.
  if (selection_.jobIds.size() != 1 || selection_.active || selection_.siteRow) return;
  const std::u16string jobId = selection_.jobIds[0];
  JobRulePtr job = store_.FindRule(jobId);
  if (!job) job = LoadJobRule(store_, jobId);
  if (!job) return;
  // Deleting data asks first, naming the job.
  if (operation >= 4) {
    std::u16string question;
    switch (operation) {
      case 4: question = u"确定要删除任务“%s”中已发布的数据吗？此操作不能撤销。"; break;
      case 5: question = u"确定要删除任务“%s”中未发布的数据吗？此操作不能撤销。"; break;
      case 6: question = u"确定要清空任务“%s”的所有采集数据吗？此操作不能撤销。"; break;
      default:
        question =
            u"确定要清空任务“%s”的网址库吗？此操作不能撤销。\r\n"
            u"网址库清空后，下次运行会把已经采集过的文章再采集一次。";
        break;
    }
    if (frame_.MessageBox(Format(question, job->JobName), u"提示", true) != 1) return;
    if (IsJobActive(jobId)) return;  // started while the question was open
  }
  {
    // The block ends the database object's lifetime before the message box is shown. A failed open
    // is logged, yet the result text is still shown.
    ContentDatabase content(JobDatabase(), jobId);
    if (content.Open(false)) content.ResetData(operation);
    else pcutil::WriteDiagnosticLog(content.LastError);
  }
  frame_.MessageBox(ContentDatabase::ResetDataText(operation));
}

// ---------------------------------------------------------------- job editor pages

CRizedeHtmlCtrl* CLeftView::OpenJobEditor(const JobRule& rule, bool isNew, int section) {
  CChidFrame& child = frame_.Child();
  if (TabEntry* entry = child.FindPageByKey(rule.JobId, PageJobEditor)) {
    child.ActivatePage(*entry);
    if (section != 1) CallFunction(*entry->page, "ShowConfig", Json::array({section, 5}));
    return entry->page.get();
  }
  auto page = std::make_unique<CEditJobView>(Host(), frame_, *this, store_, rule, isNew, section);
  page->isJobActive = [this](const std::u16string& id) { return IsJobActive(id); };
  // The title tells a new rule from one being edited and shows its name when it has one.
  const std::u16string title = isNew ? (rule.JobName.empty() ? std::u16string(u"新建规则")
                                                             : Format(u"新建规则---%s", rule.JobName))
                                     : Format(u"编辑规则---%s", rule.JobName);
  // The pointer is taken before the page is moved into the tab; it is used to find the tab.
  CRizedeHtmlCtrl* raw = page.get();
  child.AddPage(std::move(page), title, rule.JobId, PageJobEditor, true, false);
  if (TabEntry* entry = child.FindPageByWindow(raw)) child.ActivatePage(*entry);
  return raw;
}

// The new rule gets a fresh id, the current view mode, default database settings and no name.
CRizedeHtmlCtrl* CLeftView::OpenNewJobPage() {
  // New jobs are made from the template job; without it, from the defaults.
  JobRulePtr model = ReadJobRuleFile(JobFilePath(kTemplateJobId));
  // A missing or unreadable template job gives a default JobRule.
  JobRule rule = model ? *model : JobRule{};
  rule.JobId = store_.NewId();
  rule.JobName.clear();
  rule.Type = viewMode_;
  rule.DbSettings = DbSettings{};
  rule.SiteId.clear();
  rule.SiteName.clear();
  std::u16string siteId;
  // The site comes from the first selected site, else from the site of the first selected job. An
  // id not in the store leaves the rule with no site.
  if (!selection_.siteIds.empty()) siteId = selection_.siteIds[0];
  else if (!selection_.jobIds.empty()) {
    std::shared_ptr<SiteEntry> site;
    if (store_.FindJob(selection_.jobIds[0], &site) && site) siteId = site->SiteId;
  }
  if (auto site = store_.FindSite(siteId)) {
    rule.SiteId = site->SiteId;
    rule.SiteName = site->SiteName;
  }
  return OpenJobEditor(rule, true, 1);
}

// Opens one editor tab per selected job. Jobs whose rule can't be found or loaded are skipped.
void CLeftView::EditSelected(int section) {
  for (const auto& jobId : selection_.jobIds) {
    JobRulePtr rule = store_.FindRule(jobId);
    if (!rule) rule = LoadJobRule(store_, jobId);
    if (rule) OpenJobEditor(*rule, false, section);
  }
}

// Does nothing when a site row is among the selection.
void CLeftView::EditFromRow() {
  RecomputeSelection();
  if (!selection_.siteRow && TreeCommandEnabled(10001, selection_)) EditSelected(1);
}

// Each copy opens as a new rule under a fresh id, with its database connection fields cleared.
void CLeftView::CopySelected() {
  for (const auto& jobId : selection_.jobIds) {
    JobRulePtr rule = store_.FindRule(jobId);
    if (!rule) rule = LoadJobRule(store_, jobId);
    if (!rule) continue;
    // A copy of the rule in memory; the original stays as it is. The copy gets its own
    // content database when it is saved.
    JobRule copy = *rule;
    copy.JobId = store_.NewId();
    copy.DbSettings.Type.clear();
    copy.DbSettings.SqlHost.clear();
    copy.DbSettings.SqlUser.clear();
    copy.DbSettings.SqlPsw.clear();
    copy.DbSettings.SqlDb.clear();
    copy.DbSettings.Port.clear();
    OpenJobEditor(copy, true, 1);
  }
}

// A null job gives false; otherwise the job is saved with the settings' database.
bool CLeftView::StoreJob(const JobRulePtr& job) {
  if (!job) return false;
  return SaveJob({*job, std::nullopt, JobDatabase()}).ok;
}

// The tree is rebuilt only after a successful save.
JobSaveResult CLeftView::SaveJob(const JobSaveRequest& request) {
  JobSaveResult result = SaveJobAllOrNothing(store_, request);
  if (result.ok) Rebuild();
  return result;
}

DbSettings JobDatabase() {
  DbSettings db = GlobalSettings().Database();
  // For the ACCESS type the database name is cleared.
  if (db.Type == u"ACCESS") db.SqlDb.clear();  // each job has its own file
  return db;
}

}  // namespace rz
