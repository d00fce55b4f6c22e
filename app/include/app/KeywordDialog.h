// The related keyword dialog of keyword jobs: the keyword worker looks up the keywords typed in
// the editor, the dialog lists the new related keywords it finds and hands them back on OK.
// Nothing is stored by the dialog. Stopping or closing never waits for the worker: a paused
// worker is let go first (a suspended pool cannot end), and a watchdog ends the wait when the
// worker does not report its end in time; a worker still busy then is let go off the UI thread.
// Nothing the dialog started reaches it once it is gone: the watchdog's thread is joined by the
// dialog, and what the worker and the watchdog post finds the dialog through a token it owns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "collect/WorkData.h"
#include "platform/HtmlCtrl.h"
#include "store/JobRule.h"

namespace rz {

// What the dialog makes of the worker's results: the keywords found so far and the log lines
// of each result (without their time stamps).
class KeywordTally {
 public:
  KeywordTally(std::vector<std::u16string> given, int limit) : given_(std::move(given)), limit_(limit) {}
  // One result: its candidates are refused as repeated, listed, or stopped at the limit.
  // Returns the log lines; `added` gets the new keywords.
  std::vector<std::u16string> Take(const ToData& result, std::vector<std::u16string>& added);
  const std::vector<std::u16string>& Found() const { return found_; }

 private:
  std::vector<std::u16string> given_, found_;
  int limit_;
};

struct KeywordRun;
class WatchdogTimer;

class CKeyWordsDlg : public CRizedeHtmlCtrl {
 public:
  CKeyWordsDlg(CPageHost& host, const KeywordRex& settings, int chineseSources, int englishSources);
  ~CKeyWordsDlg() override;

  void OnInitialUpdate() override;
  void OnDocumentComplete(const std::u16string& url) override;
  std::vector<EventEntry> EventTable() override;
  void OnCloseRequest() override { Close(); }

  // The buttons ("停止采集", "暂停采集", "确定", "退出"), also for tests.
  void Stop();
  void TogglePause();
  void Ok();
  void Close();
  // Starts the worker (done once the page is loaded).
  void Start();

  // On the UI thread: one result and the worker's end; the watchdog's check.
  void Found(const ToData& result);
  void Finished();
  void WatchdogFired(unsigned generation);

  bool Running() const { return running_; }
  bool Paused() const { return paused_; }
  const std::vector<std::u16string>& FoundKeywords() const { return tally_.Found(); }
  // The text handed back on OK; set when the dialog ended.
  std::u16string Result;
  int EndCode = 0;  // 1 OK, 2 cancelled; 0 while open
  // How long a stop or close waits for the worker's end before the watchdog ends the wait.
  int WatchdogMs = 15000;
  // Ends the dialog; the modal loop returns (replaceable for tests).
  std::function<void(int code)> onEnd;

 private:
  void Log(const std::u16string& line);
  void ArmWatchdog();
  void LetWorkerGo();
  void End(int code);

  KeywordRex settings_;
  int chinese_, english_;
  KeywordTally tally_;
  std::shared_ptr<KeywordRun> run_;
  std::unique_ptr<WatchdogTimer> watchdog_;
  // Alive as long as the dialog; calls posted to the UI loop hold it weakly.
  std::shared_ptr<CKeyWordsDlg*> self_;
  bool started_ = false, running_ = false, paused_ = false, closePending_ = false;
  unsigned generation_ = 0;
};

// Runs the dialog modally; true with `result` (the keywords found, one a line) on OK.
bool RelatedKeywordDialog(CPageHost& host, const KeywordRex& settings, int chineseSources,
                          int englishSources, std::u16string& result);

}  // namespace rz
