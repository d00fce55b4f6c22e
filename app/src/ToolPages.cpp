#include "app/ToolPages.h"

#include <optional>

#include "app/LeftView.h"
#include "foundation/Text.h"
#include "rewrite/Combine.h"
#include "storage/ContentDatabase.h"
#include "store/Settings.h"
#include "tools/BatchCreate.h"
#include "tools/DataGrid.h"
#include "tools/RuleTransfer.h"
#include "tools/ZipBytes.h"

namespace rz {

using pcutil::Format;
using pcutil::Utf16ToUtf8;

namespace {

// Dialog 137 "导入向导": where the rules come from (only the first choice acts), the rule files
// picked in the browser, 确定 and 退出.
class CImportDlg : public CRizedeHtmlCtrl {
 public:
  CImportDlg(CLeftView& left) : CRizedeHtmlCtrl(left.Host()), left_(left) {}
  void OnInitialUpdate() override { NavigatePage(u"Import.html"); }
  void OnDocumentComplete(const std::u16string&) override {
    Invoke(u"SetLimit", Json::array({kMaxRuleUploadBytes}));
  }
  std::vector<EventEntry> EventTable() override {
    return {{kEventById, kEvClick, u"btnOk", [this](const CElement&) { return Ok(); }},
            {kEventById, kEvClick, u"btnCancel", [this](const CElement&) {
               Host().EndDialog(PageId(), 2);
               return 1;
             }}};
  }

 private:
  int Ok() {
    if (GetRadioIndex(u"importFrom") != 0) return 1;
    CMainFrame& frame = left_.Frame();
    SiteStore& store = left_.Store();
    // The site of the first selected row, or the first site of the tree's view.
    const TreeSelection& sel = left_.Selection();
    std::u16string siteId;
    if (!sel.siteIds.empty()) siteId = sel.siteIds[0];
    else if (!sel.jobIds.empty()) {
      std::shared_ptr<SiteEntry> site;
      if (store.FindJob(sel.jobIds[0], &site) && site) siteId = site->SiteId;
    }
    ImportTarget target;
    std::u16string error;
    if (!ChooseImportSite(store, siteId, left_.ViewMode(), target, error)) {
      frame.MessageBox(error);
      return 1;  // the dialog stays open
    }
    std::vector<UploadedFile> picked;
    if (!ReadFiles(u"ruleFiles", kMaxRuleUploadBytes, picked, error)) {
      frame.MessageBox(error);
      return 1;
    }
    if (picked.empty()) {
      frame.MessageBox(u"请先选择要导入的规则文件（.xml 文件或它们的 .zip 压缩包）。");
      return 1;
    }
    std::vector<RuleFile> files;
    for (auto& f : picked) files.push_back({f.name, std::move(f.bytes)});
    std::vector<std::u16string> problems;
    files = ExpandArchives(files, problems);
    const ImportResult result = ImportRules(store, target, files, JobDatabase());
    if (result.changed) left_.Rebuild();
    problems.insert(problems.end(), result.problems.begin(), result.problems.end());
    std::u16string text = ImportSummary(result);
    for (const auto& p : problems) text += u"\r\n" + p;
    frame.MessageBox(text);
    Host().EndDialog(PageId(), 1);
    return 1;
  }

  CLeftView& left_;
};

// Dialog 149 "批量创建采集规则": the model's line and one line per new job.
class CDatCreateJobView : public CRizedeHtmlCtrl {
 public:
  CDatCreateJobView(CLeftView& left, JobRule model)
      : CRizedeHtmlCtrl(left.Host()), left_(left), model_(std::move(model)) {}
  void OnInitialUpdate() override { NavigatePage(u"DatCreateJob.html"); }
  void OnDocumentComplete(const std::u16string&) override {
    if (model_.ListUrlRex.Urls.empty()) return;
    SetValue(u"modelUrl", BatchModelLine(model_));
    SetValue(u"listurls", BatchSampleLines(model_));
  }
  std::vector<EventEntry> EventTable() override {
    return {{kEventById, kEvClick, u"Save", [this](const CElement&) { return Save(); }},
            {kEventById, kEvClick, u"Cancel", [this](const CElement&) {
               Host().EndDialog(PageId(), 0);
               return 1;
             }}};
  }
  int CloseCode() const override { return 0; }

 private:
  int Save() {
    const std::u16string lines = GetValue(u"listurls");
    SiteStore& store = left_.Store();
    std::optional<PlanJob> plan;
    if (auto entry = store.FindJob(model_.JobId); entry && entry->PlanJob) plan = *entry->PlanJob;
    // Each line works on its own copy: the model (the store's rule) stays as it is.
    const BatchResult result = CreateBatchJobs(
        model_, lines, [&] { return UnusedJobId(store); },
        [&](const JobRule& job) -> std::u16string {
          const JobSaveResult saved = left_.SaveJob({job, plan, JobDatabase()});
          return saved.ok ? std::u16string() : saved.message;
        });
    if (!result.ok) {
      left_.Frame().MessageBox(result.message);
      return 1;  // the dialog stays open; the jobs of the lines before stay made
    }
    Host().EndDialog(PageId(), 1);
    return 1;
  }

  CLeftView& left_;
  JobRule model_;
};

}  // namespace

void ImportRulesCommand(CLeftView& left) {
  {
    CImportDlg dialog(left);
    left.Host().RunModal(dialog, {{"title", "导入向导"}, {"width", 420}, {"height", 250}});
  }
  // However it was closed, the first-run hint is not shown again.
  GlobalSettings().IsFirstRun = 0;
  SaveSettings(GlobalSettings());
}

void ExportRulesCommand(CLeftView& left) {
  const std::vector<std::u16string> jobIds = left.Selection().jobIds;
  if (jobIds.empty()) return;
  const ExportResult result = CollectExport(left.Store(), jobIds);
  int handed = 0;
  if (result.files.size() == 1) {
    left.OfferDownload(result.files[0].name, result.files[0].bytes, "application/xml");
    handed = 1;
  } else if (!result.files.empty()) {
    std::vector<ZipEntry> entries;
    for (const auto& f : result.files) entries.push_back({Utf16ToUtf8(f.name), f.bytes});
    std::string archive;
    if (WriteZipBytes(entries, archive)) {
      left.OfferDownload(kExportArchiveName, std::move(archive), "application/zip");
      handed = static_cast<int>(result.files.size());
    }
  }
  const int failed = static_cast<int>(jobIds.size()) - handed;
  left.Frame().MessageBox(ExportSummary(handed, failed));
}

void BatchCreateCommand(CLeftView& left) {
  const TreeSelection& sel = left.Selection();
  if (sel.jobIds.size() != 1 || sel.siteRow) return;
  JobRulePtr model = left.Store().FindRule(sel.jobIds[0]);
  if (!model) model = LoadJobRule(left.Store(), sel.jobIds[0]);
  if (!model) return;
  CDatCreateJobView view(left, *model);
  left.Host().RunModal(view, {{"title", "批量创建采集规则"}, {"width", 880}, {"height", 420}});
}

}  // namespace rz

namespace rz {

namespace {

// The collected-data manager (page kind 4): a job's items a page of rows at a time, one cell
// current; its value is edited in place or in the text box "CellText" and written when
// another cell is chosen, the editor commits, or the tab closes.
class CDBMangerView : public CRizedeHtmlCtrl {
 public:
  CDBMangerView(CLeftView& left, JobRule job) : CRizedeHtmlCtrl(left.Host()), left_(left), job_(std::move(job)) {}

  void OnInitialUpdate() override {
    // A database that cannot be opened leaves an empty page.
    grid_.Open(JobDatabase(), job_);
    NavigatePage(u"DataManager.html");
  }
  void OnDocumentComplete(const std::u16string&) override { Show(0, false); }

  std::vector<EventEntry> EventTable() override {
    return {
        {kEventByTag, kEvClick, u"td", [this](const CElement& e) { return OnCell(e); }},
        {kEventById, kEvClick, u"commitCell", [this](const CElement&) { return Commit(); }},
        {kEventById, kEvClick, u"btnFirst", [this](const CElement&) { return Page(0); }},
        {kEventById, kEvClick, u"btnPrev", [this](const CElement&) { return Page(-1); }},
        {kEventById, kEvClick, u"btnNext", [this](const CElement&) { return Page(1); }},
        {kEventById, kEvClick, u"btnLast", [this](const CElement&) { return Page(2); }},
        {kEventById, kEvClick, u"btnDelete", [this](const CElement&) { return Delete(); }},
        {kEventById, kEvClick, u"btnOpenSource", [this](const CElement&) { return OpenSource(); }},
    };
  }

  void OnCloseRequest() override {
    SavePending();  // an edit still pending is not lost with the tab
    grid_.Close();
    left_.Frame().Child().ClosePage(this);
  }
  bool Selectable() const override { return true; }

 private:
  // The page value of an element, or nothing when the page does not answer.
  std::optional<std::u16string> ReadValue(const std::u16string& element) {
    const Json v = Host().Read(PageId(), "getValue", {{"el", Utf16ToUtf8(element)}});
    if (!v.is_string()) return std::nullopt;
    return pcutil::Utf8ToUtf16Lenient(v.get<std::string>());
  }

  // Shows the page of rows after `anchor` (or, with `before`, the page before it).
  void Show(long long anchor, bool before, bool last = false) {
    std::vector<CDataGrid::Row> rows;
    bool ok = false;
    if (last) ok = grid_.LastPage(rows);
    else ok = before ? grid_.PageBefore(anchor, rows) : grid_.PageAfter(anchor, rows);
    if (ok && rows.empty() && before) ok = grid_.PageAfter(0, rows);
    if (!ok) rows.clear();
    rows_ = rows;
    anchor_ = rows_.empty() ? 0 : std::atoll(Utf16ToUtf8(rows_.front().id).c_str()) - 1;
    Json columns = Json::array(), readOnly = Json::array(), list = Json::array();
    for (const auto& c : grid_.Columns()) {
      columns.push_back(Utf16ToUtf8(c));
      readOnly.push_back(CDataGrid::IsReadOnlyColumn(c));
    }
    for (const auto& r : rows_) {
      Json cells = Json::array(), cut = Json::array();
      for (size_t i = 0; i < r.cells.size(); ++i) {
        cells.push_back(Utf16ToUtf8(r.cells[i]));
        cut.push_back(static_cast<bool>(r.cut[i]));
      }
      list.push_back({{"cells", cells}, {"cut", cut}});
    }
    const long long total = grid_.CountRows();
    std::u16string info = grid_.IsOpen() ? pcutil::Format(u"共 %s 条", pcutil::Utf8ToUtf16(std::to_string(total < 0 ? 0 : total)))
                                         : std::u16string(u"数据库无法打开");
    if (!rows_.empty()) info += pcutil::Format(u"，本页 ID %s – %s", rows_.front().id, rows_.back().id);
    Invoke(u"ShowRows", Json::array({columns, readOnly, list, Utf16ToUtf8(info)}));
    // The current cell stays current when its row is still shown.
    currentRow_ = -1;
    for (size_t i = 0; i < rows_.size(); ++i)
      if (rows_[i].id == currentId_) currentRow_ = static_cast<int>(i);
    if (currentRow_ >= 0) Invoke(u"SelectCell", Json::array({currentRow_, currentColumn_}));
  }

  int OnCell(const CElement& e) {
    // Cells are "c<row>_<column>".
    if (e.id.size() < 4 || e.id[0] != u'c') return 0;
    const std::string id = Utf16ToUtf8(e.id.substr(1));
    const size_t bar = id.find('_');
    if (bar == std::string::npos) return 0;
    const int row = std::atoi(id.substr(0, bar).c_str()), column = std::atoi(id.substr(bar + 1).c_str());
    if (row < 0 || row >= static_cast<int>(rows_.size()) || column < 0 ||
        column >= static_cast<int>(grid_.Columns().size()))
      return 0;
    if (!SavePending()) return 1;
    currentId_ = rows_[row].id;
    currentRow_ = row;
    currentColumn_ = column;
    grid_.ReadCell(currentId_, grid_.Columns()[column], stored_);
    SetValue(u"CellText", stored_);
    Invoke(u"SelectCell", Json::array({row, column}));
    return 1;
  }

  // The in-place editor committed: its cell is in "editCell", its text in "editText". Not
  // read from the text box: the stored value the click that opened the editor wrote there
  // may reach the page after the editor's own text did.
  int Commit() {
    const auto cell = ReadValue(u"editCell");
    if (!cell || currentRow_ < 0 || *cell != pcutil::Format(u"%d_%d", currentRow_, currentColumn_)) return 1;
    const auto text = ReadValue(u"editText");
    if (text && Save(*text)) SetValue(u"CellText", stored_);
    return 1;
  }

  // Writes the text box's value to the current cell when it differs from what is stored.
  // False when the write failed (the message was shown).
  bool SavePending() {
    if (currentId_.empty() || currentColumn_ < 0) return true;
    if (CDataGrid::IsReadOnlyColumn(grid_.Columns()[currentColumn_])) return true;
    const auto read = ReadValue(u"CellText");
    if (!read) return true;  // no answer: nothing is written rather than an empty value
    return Save(*read);
  }

  bool Save(std::u16string text) {
    if (currentId_.empty() || currentColumn_ < 0) return true;
    const std::u16string column = grid_.Columns()[currentColumn_];
    if (CDataGrid::IsReadOnlyColumn(column)) return true;
    // The text box gives its line breaks as LF; a value stored with CR LF keeps them.
    const std::u16string storedLf = pcutil::ReplaceAll(stored_, u"\r\n", u"\n");
    if (text == storedLf) return true;
    if (stored_.find(u"\r\n") != std::u16string::npos) text = pcutil::ReplaceAll(text, u"\n", u"\r\n");
    std::u16string error;
    if (!grid_.SaveCell(currentId_, column, text, error)) {
      // The refused value is dropped: the box shows what is stored, and the next choice of
      // a cell is not refused again.
      SetValue(u"CellText", stored_);
      left_.Frame().MessageBox(u"保存失败：" + error);
      return false;
    }
    stored_ = text;
    Show(anchor_, false);  // the grid shows the stored value
    return true;
  }

  int Page(int where) {
    if (!SavePending()) return 1;
    if (where == 0) Show(0, false);
    else if (where == 2) Show(0, false, true);
    else if (where < 0) Show(rows_.empty() ? 0 : std::atoll(Utf16ToUtf8(rows_.front().id).c_str()), true);
    else if (rows_.size() == static_cast<size_t>(CDataGrid::kPageRows))
      Show(std::atoll(Utf16ToUtf8(rows_.back().id).c_str()), false);
    return 1;
  }

  int Delete() {
    if (currentRow_ < 0 || rows_.empty()) return 1;
    std::u16string error;
    if (!grid_.DeleteRow(currentId_, error)) {
      left_.Frame().MessageBox(u"删除失败：" + error);
      return 1;
    }
    currentId_.clear();
    currentRow_ = currentColumn_ = -1;
    stored_.clear();
    SetValue(u"CellText", u"");
    Show(anchor_, false);
    return 1;
  }

  int OpenSource() {
    if (currentRow_ < 0 || rows_.empty()) return 1;
    std::u16string url;
    grid_.ReadCell(currentId_, u"PageUrl", url);
    Host().OpenInBrowser(Utf16ToUtf8(url));
    return 1;
  }

  CLeftView& left_;
  JobRule job_;
  CDataGrid grid_;
  std::vector<CDataGrid::Row> rows_;
  long long anchor_ = 0;
  std::u16string currentId_;
  int currentRow_ = -1, currentColumn_ = -1;
  std::u16string stored_;  // the stored value of the current cell
};

}  // namespace

void DataManagerCommand(CLeftView& left) {
  const TreeSelection& sel = left.Selection();
  if (sel.jobIds.empty()) return;
  const std::u16string jobId = sel.jobIds[0];
  CChidFrame& child = left.Frame().Child();
  if (TabEntry* entry = child.FindPageByKey(jobId, PageDataManager)) {
    child.ActivatePage(*entry);
    return;
  }
  JobRulePtr job = left.Store().FindRule(jobId);
  if (!job) job = LoadJobRule(left.Store(), jobId);
  if (!job) return;
  auto page = std::make_unique<CDBMangerView>(left, *job);
  CRizedeHtmlCtrl* raw = page.get();
  child.AddPage(std::move(page), Format(u"编辑数据库---%s", job->JobName), jobId, PageDataManager, true, false);
  if (TabEntry* entry = child.FindPageByWindow(raw)) child.ActivatePage(*entry);
}

}  // namespace rz

namespace rz {

namespace {

// The article combination dialog: the three settings, the start/pause button and the
// worker's progress. The worker reports from its thread; each report is posted to the UI
// loop as a copy and dropped when the dialog is gone.
class CArticleGroupDlg : public CRizedeHtmlCtrl {
 public:
  CArticleGroupDlg(CLeftView& left, JobRule job) : CRizedeHtmlCtrl(left.Host()), left_(left), job_(std::move(job)) {}
  ~CArticleGroupDlg() override {
    *alive_ = false;
    combiner_.reset();  // a running worker ends after its group
  }

  void OnInitialUpdate() override { NavigatePage(u"ArticleGroup.html"); }
  void OnDocumentComplete(const std::u16string&) override {
    const AppSettings& s = GlobalSettings();
    SetValue(u"ArticleNumEx", pcutil::Format(u"%d", s.ArticleNumEx));
    SetValue(u"ArticleSplit", s.ArticleSplit);
    SetValue(u"ArticleTag", s.ArticleTag);
    SetText(u"btnStart", combiner_->CaptionText());
  }
  std::vector<EventEntry> EventTable() override {
    return {{kEventById, kEvClick, u"btnStart", [this](const CElement&) { return Start(); }},
            {kEventById, kEvClick, u"btnClose", [this](const CElement&) {
               Host().EndDialog(PageId(), 0);
               return 1;
             }}};
  }
  int CloseCode() const override { return 0; }

 private:
  int Start() {
    CombineOptions options;
    const std::u16string count = GetValue(u"ArticleNumEx");
    options.ArticleNumEx = std::atoi(Utf16ToUtf8(count).c_str());
    options.ArticleSplit = GetValue(u"ArticleSplit");
    options.ArticleTag = GetValue(u"ArticleTag");
    const DbSettings db = JobDatabase();
    if (!combiner_->Running()) {
      total_ = 0;
      ContentDatabase content(db, job_.JobId);
      if (content.Open(false) && content.QuerySql(Format(u"select count(*) as n from %sContent", content.Prefix()))) {
        FieldMap row;
        if (content.ReadRow(row, 0) && !row.empty()) total_ = std::atoi(Utf16ToUtf8(row.begin()->second).c_str());
      }
      SetText(u"progressText", u"");
      SetAttribute(u"progress", u"max", pcutil::Format(u"%d", total_ > 0 ? total_ : 1));
      SetAttribute(u"progress", u"value", u"0");
    }
    auto alive = alive_;
    CUiLoop* loop = &Host().Loop();
    CombineReport report;
    report.Message = [this, alive, loop](const std::u16string& text) {
      loop->Post([this, alive, text] {
        if (*alive) left_.Frame().MessageBox(text);
      });
    };
    report.Caption = [this, alive, loop](const std::u16string& caption) {
      loop->Post([this, alive, caption] {
        if (*alive) SetText(u"btnStart", caption);
      });
    };
    report.Progress = [this, alive, loop](int done, int) {
      loop->Post([this, alive, done] {
        if (!*alive) return;
        SetAttribute(u"progress", u"value", pcutil::Format(u"%d", done));
        SetText(u"progressText", pcutil::Format(u"已处理 %d / %d 篇", done, total_));
      });
    };
    combiner_->Press(db, job_, options, report);
    return 1;
  }

  CLeftView& left_;
  JobRule job_;
  std::unique_ptr<CArticleCombiner> combiner_ = std::make_unique<CArticleCombiner>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int total_ = 0;
};

}  // namespace

void CombineCommand(CLeftView& left) {
  const TreeSelection& sel = left.Selection();
  if (sel.jobIds.empty()) return;
  JobRulePtr job = left.Store().FindRule(sel.jobIds[0]);
  if (!job) job = LoadJobRule(left.Store(), sel.jobIds[0]);
  if (!job) return;
  CArticleGroupDlg dialog(left, *job);
  left.Host().RunModal(dialog, {{"title", "文章组合（伪原创）"}, {"width", 460}, {"height", 260}});
}

}  // namespace rz
