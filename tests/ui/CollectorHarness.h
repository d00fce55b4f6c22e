// The collector's UI as the program puts it together (UI loop, page host, shell, tree and
// scheduler), for the browser tests' host programs. Serve() runs the UI server and the line
// protocol of HostProtocol.h until the input ends, then stops everything in the program's order.
#pragma once

#include <iostream>
#include <string>

#include "HttpFixture.h"
#include "app/Collector.h"
#include "app/MainFrame.h"
#include "platform/PageHost.h"
#include "platform/UiLoop.h"
#include "platform/UiServer.h"
#include "store/Settings.h"

#include "HostProtocol.h"

namespace rztest {

class CollectorHarness {
 public:
  CollectorHarness() : started_(loop), host(loop), frame(host, ShellWithoutBrowser()), collector(frame) {
    loop.SetIdleHandler([this] { frame.UpdateCommandUi(); });
    // A plan's shutdown after its tasks must not end the test machine.
    collector.Scheduler.shutdown = [](const std::u16string&) { return true; };
    loop.Send([this] {
      frame.Create();
      collector.Create();
    });
  }
  ~CollectorHarness() { Stop(); }
  CollectorHarness(const CollectorHarness&) = delete;
  CollectorHarness& operator=(const CollectorHarness&) = delete;

  // Returns 1 when the server did not start, otherwise 0 when the input ends.
  int Serve(const std::function<bool(const std::string& op, const rz::Json& cmd)>& onReader,
            const std::function<void(const std::string& op, const rz::Json& cmd, rz::Json& result)>& onUi) {
    rz::UiServerOptions options;
    options.port = 0;
    options.log = [](const std::string&) {};
    const int served = ServeHostCommands(server, options, loop, onReader, onUi);
    Stop();
    return served;
  }

 private:
  struct LoopStarted {
    explicit LoopStarted(rz::CUiLoop& l) {
      rz::CUiLoop::SetCurrent(&l);
      l.Start();
    }
  };
  static rz::ShellOptions ShellWithoutBrowser() {
    rz::ShellOptions options;
    options.shellOpen = [](const std::string&, bool) {};
    return options;
  }
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    collector.Stop();
    server.Stop();
    loop.Quit();
    loop.Join();
  }

 public:
  rz::CUiLoop loop;

 private:
  LoopStarted started_;
  bool stopped_ = false;

 public:
  rz::CPageHost host;
  rz::CMainFrame frame;
  rz::CCollectorUi collector;
  rz::CUiServer server{host};
};

// The settings the hosts start from: jobs on the "ACCESS" engine, each in a database of its
// own, no pauses between requests. A host changes what it needs before it saves them.
inline rz::AppSettings HostSettings() {
  rz::AppSettings settings;
  settings.DBTYPE = u"ACCESS";
  settings.SqlDb.clear();
  settings.FixedPauseMs = 0;
  return settings;
}

// The reading-thread commands every fixture-site host answers: "site" (its address) and
// "hits" (the requests that reached its "/hit/" path, which hostile markup aims at).
inline bool AnswerSiteCommands(const std::string& op, HttpFixture& site) {
  if (op == "site") {
    std::cout << "OK " << rz::Json({{"url", site.Url("")}, {"hostport", site.HostPort()}}).dump() << std::endl;
    return true;
  }
  if (op == "hits") {
    rz::Json hits = rz::Json::array();
    for (const auto& r : site.Requests())
      if (r.Path.rfind("/hit/", 0) == 0) hits.push_back(r.Target);
    std::cout << "OK " << hits.dump() << std::endl;
    return true;
  }
  return false;
}

}  // namespace rztest
