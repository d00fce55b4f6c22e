/*
 * Wires the collector's parts together once the main frame exists. Create loads the settings and
 * the site index, installs the factory that builds each job runner, registers the options page,
 * and builds the tree view. The frame's commands and the scheduler's callbacks all call into that
 * view. The scheduler's callbacks are set only in Create, so the timers started by StartTimers
 * rely on Create having run first.
 */
#include "app/Collector.h"

#include "app/LogView.h"
#include "net/Http.h"
#include "publish/RunnerStep.h"
#include "rewrite/Rewrite.h"
#include "store/Settings.h"

namespace rz {

CCollectorUi::CCollectorUi(CMainFrame& frame) : frame_(frame) {}

CCollectorUi::~CCollectorUi() { Stop(); }

void CCollectorUi::Create() {
  LoadGlobalSettings();
  // Reads the user agent from the settings just loaded, so this has to follow LoadGlobalSettings.
  pcutil::SetGlobalUserAgent(GlobalSettings().EffectiveUserAgent());
  Store.LoadIndex();

  // Each call builds a fresh runner with label rewriting and a publish step of its own.
  RunnerMaker() = [] {
    auto kite = std::make_shared<CKite>();
    kite->SetRewrite([](ToData& item, const std::vector<LabelRule>& labels) {
      return RewriteItemLabels(item, labels);
    });
    kite->SetPublishWorker(std::make_unique<CPublishRunnerStep>());
    return kite;
  };

  CChidFrame& child = frame_.Child();
  child.SetPageFactory(PageOptions, [&child](CPageHost& host, const std::u16string&) {
    return std::make_unique<COptionView>(host, child);
  });

  auto left = std::make_unique<CLeftView>(frame_.Host(), frame_, Store, Scheduler);
  // The raw pointer stays valid after the unique_ptr is handed to the frame below, because moving
  // the owner does not move the view; the lambdas capture this and read left_.
  left_ = left.get();
  frame_.leftCommand = [this](int command) { left_->OnCommand(command); };
  frame_.leftCommandEnabled = [this](int command) { return left_->IsCommandEnabled(command); };

  frame_.runningJobCount = [this] { return left_->RunningJobCount(); };
  Scheduler.maxJobCount = [] { return GlobalSettings().MaxJobCount; };
  Scheduler.runningJobCount = [this] { return left_->RunningJobCount(); };
  Scheduler.shutdownAfterTasks = [this] { return frame_.ShutdownAfterTasks(); };
  Scheduler.openJobPage = [this](const std::u16string& id) { left_->OpenJobPage(id); };
  Scheduler.onQueued = [this](const std::u16string& id) { left_->ShowRunState(id); };

  frame_.SetLeftView(std::move(left));
}

void CCollectorUi::StartTimers(int queueMs, int planMs) {
  Scheduler.Start(frame_.Host().Loop(), Store, queueMs, planMs);
}

void CCollectorUi::Stop() {
  Scheduler.Stop();
  if (!frame_.Host().Loop().IsRunning()) DisconnectRunPages();
}

}  // namespace rz
