// The job run page (one per running job), the program-wide runner list, and the options page.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/MainFrame.h"
#include "collect/Kite.h"
#include "platform/Form.h"
#include "platform/HtmlCtrl.h"
#include "store/JobRule.h"
#include "store/Settings.h"

namespace rz {

constexpr int kMsgSelectJob = 1491;
constexpr int kMsgLogReport = 2025;

// Every runner made by a job run page; entries are never removed, so runners live until
// the process ends. UI thread only.
std::vector<std::shared_ptr<CKite>>& RunnerList();
// How a new runner is made (the program plugs in rewriting and the publish step).
std::function<std::shared_ptr<CKite>()>& RunnerMaker();

class CRunLink;

// A log line as the run page's add() takes it: {"parts":[{"text","color","strong","link"} |
// {"br":true}]}; `link` may replace each part's address (empty: no link).
Json LogLineRecord(const pcutil::LogLine& line,
                   const std::function<std::u16string(const std::u16string&)>& link = nullptr);

// Cuts every runner off from the pages (at exit, after the UI loop ended): runs still going
// report to nobody.
void DisconnectRunPages();

class CLogView : public CRizedeHtmlCtrl {
 public:
  // selectInTree: notification 1491 to the tree page with the job.
  CLogView(CPageHost& host, CChidFrame& frame, JobRulePtr job,
           std::function<void(const JobRulePtr&)> selectInTree);
  ~CLogView() override;

  JobRulePtr Job;
  std::shared_ptr<CKite> Runner;
  int32_t LineCounter = 1;
  // Asks "您是否要关闭正在运行的任务？"; true for OK. Unset: the close is refused.
  std::function<bool()> confirmClose;
  // Told when the run starts, pauses, resumes or ends (the tree shows it on the job's row).
  std::function<void(const JobRulePtr&)> onRunState;

  void OnInitialUpdate() override;
  bool Selectable() const override { return true; }
  void OnBeforeNavigate(const std::u16string& url) override;
  void OnDocumentComplete(const std::u16string& url) override;
  long OnWindowMessage(int message, long long param) override;
  std::vector<EventEntry> EventTable() override;

  void RestartRun(const JobRulePtr& job);
  void PauseRun();
  void ResumeRun();
  void StopRun();
  void AppendLogLine(const pcutil::LogLine& line);
  // Called on the UI thread when the runner reports that the run finished.
  void OnRunFinished();

  bool IsActive() const { return Runner && Runner->IsRunning.load() != 0; }
  // Opened or restarted to run, and the run waits for its page to load in the connected
  // browser: it counts against the number of jobs that may run at once.
  bool IsStarting() const;
  bool IsPaused() const { return Runner && Runner->IsPaused.load() != 0; }

 private:
  std::u16string LinkAddress(const std::u16string& address);

  void SetTitle(const char16_t* format);
  // A line of the user's own action: on the page and in the run's kept log.
  void UserLine(const std::u16string& text);
  // The job's kept runs listed on the page, and one of them shown.
  void ShowHistory();
  void ShowPastRun(const std::u16string& runId);

  void UpdateProgress(const LogData& record);

  CChidFrame& frame_;
  std::function<void(const JobRulePtr&)> selectInTree_;
  std::shared_ptr<CRunLink> link_;
  bool document_ = false;  // the page's document is loaded (shell or not)
  // The current step's progress: when it began and how far it was then.
  std::chrono::steady_clock::time_point stepStart_{};
  int stepTotal_ = -1;
  int stepDoneAtStart_ = 0;
  int lastDone_ = 0;
};

// The text beside the run page's progress bar: the share done and, once the step has made
// progress, an estimate of the time left from its pace so far.
std::u16string ProgressText(int done, int total, double stepSeconds, int doneInStep, bool running);

// The options page's form: the five values as the page holds them (numbers as typed text,
// checked and not checked radio positions), checked and applied by ApplyOptionTexts.
FormTable<OptionTexts> OptionForm();
// The values the page opens with: the settings, the built-in user agent for an empty one.
OptionTexts OptionTextsOf(const AppSettings& settings);

// The options page: five settings, loaded in one message and read back in one; refused
// values are shown at their fields and nothing is saved.
class COptionView : public CRizedeHtmlCtrl {
 public:
  COptionView(CPageHost& host, CChidFrame& frame) : CRizedeHtmlCtrl(host), frame_(frame) {}
  void OnInitialUpdate() override;
  void OnDocumentComplete(const std::u16string& url) override;
  std::vector<EventEntry> EventTable() override;
  void OnCloseRequest() override;

  // Reads the page and saves; false (and nothing changed) when the page did not answer whole,
  // a value was refused or the file could not be written.
  bool Save();

 private:
  bool Read(OptionTexts& texts);
  void Note(const std::u16string& text);
  CChidFrame& frame_;
};

}  // namespace rz
