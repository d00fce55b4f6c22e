// The job editor page (CEditJobView): every part of a job rule edited on one page — site and
// name, keywords, list pages and links, labels with their extraction, clean-up, downloads and
// rewrite chain, the three kinds of publishing, FTP, intervals and the plan. It edits a copy
// of the rule; saving goes through the all-or-nothing save of the tree.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/JobSave.h"
#include "platform/Form.h"
#include "platform/HtmlCtrl.h"
#include "store/JobRule.h"
#include "store/Sites.h"

namespace rz {

class CMainFrame;
class CLeftView;
class CTestListUrlDlg;
struct ContentTestResult;

// Window notifications of the editor: the results of the tests that run on worker threads.
constexpr int kMsgContentTestDone = 1134;
constexpr int kMsgFtpTestDone = 1135;
constexpr int kMsgListTestDone = 1140;

// The plan values of the page.
struct PlanEditValues {
  int isClose = 1;  // position in "planIsClose": 0 on, 1 off
  int type = 0;     // position in "planType"
  int week = 0;     // position in "planWeek"
  std::u16string day = u"1";
  std::u16string minute = u"60";
  std::u16string firstTime;
  std::u16string hour, minuteOfHour;  // "_hour", "_minute": shown, not used by the plan

  bool operator==(const PlanEditValues&) const = default;
};
// The plan after the editor saved it: switch, type and parameter from the page; an open plan
// starts at "firstTime" (the old next time becomes the last one).
PlanJob ApplyPlanEdit(const PlanJob& plan, const PlanEditValues& values);
// The page values of a plan.
PlanEditValues PlanEditOf(const PlanJob& plan);

// What the editor holds besides the rule: the label shown, the edited publish targets and
// page state.
struct EditorDraft {
  JobRule rule;
  int label = 0;              // the label shown in the label fields
  PublishTarget web;          // the first web target (the one the page edits)
  PublishTarget db;           // the first database target
  std::u16string dbType = u"MySql";
  PlanEditValues plan;
  int origin = -1;            // the chosen rewrite rule shown in the parameter fields
  std::u16string hideDiv = u"1", testContent;  // page state only
  int handTest = 0;

  bool operator==(const EditorDraft&) const = default;
};

// The draft of a rule as the editor opens it (the first targets taken out of their lists).
EditorDraft DraftOf(const JobRule& rule, const PlanJob& plan);
// The rule the draft stands for (the edited targets put back).
JobRule RuleOf(const EditorDraft& draft);

class CEditJobView : public CRizedeHtmlCtrl {
 public:
  // section: the section shown first (1, or 5 for the plan).
  CEditJobView(CPageHost& host, CMainFrame& frame, CLeftView& tree, SiteStore& store,
               const JobRule& rule, bool isNew, int section = 1);
  ~CEditJobView() override;

  void OnInitialUpdate() override;
  void OnDocumentComplete(const std::u16string& url) override;
  std::vector<EventEntry> EventTable() override;
  long OnWindowMessage(int message, long long param) override;
  void OnCloseRequest() override;

  // Reads the page and saves; false (with the message shown) when nothing was saved.
  bool Save();
  // Reads the page: whether it differs from what was last saved or loaded.
  bool HasChanges();
  // Asks about unsaved changes and closes (close request 1026).
  void RequestClose();

  const EditorDraft& Draft() const { return draft_; }
  const std::u16string& JobId() const { return draft_.rule.JobId; }
  bool IsNew() const { return isNew_; }

  // The form tables of the page: the job's fields and the fields of the label shown. Public
  // for tests, which walk them.
  FormTable<EditorDraft> JobForm();
  FormTable<EditorDraft> LabelForm();

  // Asks a question with Yes/No/Cancel; replaceable for tests. 1 yes, 2 no, 0 cancel.
  std::function<int(const std::u16string&)> askSaveChanges;
  // Whether the job runs now (its run page has an active runner).
  std::function<bool(const std::u16string& jobId)> isJobActive;

  // Results of the worker tasks, on the UI thread.
  void TaskDone(const std::u16string& element, const std::u16string& text);
  void CategoriesFetched(bool ok, const std::vector<ListIdEntry>& list, const std::u16string& message);
  // The content test's result; the hand test's result (no result: the test did not run).
  void ContentTested(const ContentTestResult& result);
  void RewriteTested(bool ok, const struct ToData& item);
  // The address the list test dialog handed over: put into the content test's address.
  void TestAddressPicked(const std::u16string& address);
  CTestListUrlDlg* ListTestDialog() const { return listTest_.get(); }

 private:
  void Call(const char* function, Json args = Json::array());
  void ShowText(const std::u16string& element, const std::u16string& text);
  void Message(const std::u16string& text);
  bool ReadPage();  // both forms into the draft; false with the message shown
  void LoadPage();  // both forms from the draft, and the dependent rows
  void LoadLabel();
  void ShowDependentRows();
  void ShowPlan();
  void UpdateTitle();
  void ShowProblem(const FieldProblem& problem);

  // Events.
  void OnLabelChanged();
  void AddLabel();
  void SaveAsLabel();
  void DeleteLabel();
  void EditReplacement(int mode);  // 0 add, 1 modify, 2 delete
  void EditMultiPage();
  void EditListUrl(bool modify);
  void AddOrigin();
  void RemoveOrigin();
  void MoveOrigin(int by);
  void EditOriginParams();
  void ExportOrigins();
  void ImportOrigins();
  void SyncSiteCookies();
  void OnOriginSelected();
  void ChooseWebModule();
  void ChooseDbModule();
  void TakeCookies();  // the cookie line from the HTTP request tool
  void ChooseFolder(const std::u16string& element, const std::u16string& title);
  void NewSite();
  void RunContentTest();
  void RunListTest();
  void RunFtpTest();
  void RunDbTest();
  void RunCategoryFetch();
  void RunTestPublish();
  void CollectKeywords();
  void RefreshRows();

  CMainFrame& frame_;
  CLeftView& tree_;
  SiteStore& store_;
  EditorDraft draft_;
  JobRule saved_;  // the rule as last saved or opened, for the changes question
  bool isNew_;
  bool stored_ = false;  // saved at least once
  int section_;
  std::vector<LabelOriginal> origins_;   // every rewrite rule offered
  std::vector<std::u16string> webModules_, dbModules_;
  std::unique_ptr<CTestListUrlDlg> listTest_;
  bool contentTestRunning_ = false;
};

}  // namespace rz
