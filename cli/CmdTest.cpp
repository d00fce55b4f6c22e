// test-list and test-content: the job editor's rule tests from the terminal. They run the same
// code as the editor, on the job as it is stored, and store nothing.
#include <atomic>
#include <iostream>

#include "CliOptions.h"
#include "Commands.h"
#include "collect/RuleTest.h"
#include "foundation/Text.h"
#include "net/Http.h"
#include "store/Settings.h"
#include "store/Sites.h"

namespace rzcli {

using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;

namespace {

std::string OneLine(const std::u16string& text) { return Utf16ToUtf8(rz::OneLineValue(text)); }

// The job of the command line, read with the program's settings in force; null after saying
// why (exit 2).
rz::JobRulePtr LoadForTest(const std::string& jobId) {
  rz::LoadGlobalSettings();
  pcutil::SetGlobalUserAgent(rz::GlobalSettings().EffectiveUserAgent());
  rz::SiteStore store;
  return LoadJobOrReport(store, jobId);
}

// Parses "--option value" pairs after the job id; false (message printed) on anything else.
bool TakeOption(const Args& args, const std::string& name, std::string& value, bool& given,
                int& exitCode) {
  for (size_t i = 1; i < args.size(); i += 2) {
    if (args[i] != name) {
      exitCode = BadInput("unknown option " + args[i]);
      return false;
    }
    if (i + 1 >= args.size()) {
      exitCode = BadInput(name + " needs a value");
      return false;
    }
    value = args[i + 1];
    given = true;
  }
  return true;
}

}  // namespace

// test-list JOBID [--limit N]: each list page, then each link found on it after a tab.
int CmdTestList(const Args& args) {
  if (args.empty() || args[0].rfind("--", 0) == 0) return BadInput("usage: test-list JOBID [--limit N]");
  std::string limitText;
  bool given = false;
  int exitCode = 0;
  if (!TakeOption(args, "--limit", limitText, given, exitCode)) return exitCode;
  size_t limit = 0;
  if (given) {
    const std::u16string l = Utf8ToUtf16(limitText);
    if (!pcutil::IsNumber(l) || l[0] == u'-' || l.size() > 9)
      return BadInput("--limit must be a whole number of 0 or more (0: every list page)");
    limit = static_cast<size_t>(std::stoul(limitText));
  }
  rz::JobRulePtr rule = LoadForTest(args[0]);
  if (!rule) return 2;
  const rz::ListRule list = rule->ListUrlRex;
  if (const std::u16string problem = rz::ListRulePatternProblem(list); !problem.empty())
    return BadInput(Utf16ToUtf8(problem));
  const auto addresses = rz::ListTestAddresses(list, limit);
  if (addresses.empty()) return BadInput("the job has no list page address");

  std::atomic<bool> stop{false};
  std::u16string problem;
  const size_t links = rz::RunListTest(list, rule->Charset, addresses, [&](const rz::ListTestPage& page) {
    std::cout << Utf16ToUtf8(page.Address) << "\n";
    for (const auto& link : page.Links) std::cout << "\t" << Utf16ToUtf8(link) << "\n";
    std::cout << std::flush;
    if (!page.Problem.Empty()) {
      // A pattern that fails on the page fails every page alike: no use reading on.
      problem = page.Problem.Plain();
      stop = true;
    } else if (page.ResultCode == 0) {
      std::cerr << "rizede-cli: the list page could not be read: " << Utf16ToUtf8(page.Address) << "\n";
    }
  }, &stop);
  if (!problem.empty()) return BadInput(Utf16ToUtf8(problem));
  return links > 0 ? 0 : 1;
}

// test-content JOBID [--url URL]: one line per label (name, tab, value on one line), then
// "result: N" per item.
int CmdTestContent(const Args& args) {
  if (args.empty() || args[0].rfind("--", 0) == 0) return BadInput("usage: test-content JOBID [--url URL]");
  std::string urlText;
  bool given = false;
  int exitCode = 0;
  if (!TakeOption(args, "--url", urlText, given, exitCode)) return exitCode;
  std::u16string url;
  if (given && (!DecodeArg(urlText, url) || url.empty())) return BadInput("--url needs an address");
  rz::JobRulePtr rule = LoadForTest(args[0]);
  if (!rule) return 2;
  const rz::ContentRule& content = rule->ContentRex;
  if (content.LabelRex.empty()) return BadInput("the job has no label");
  if (const std::u16string problem = rz::ContentRulePatternProblem(content); !problem.empty())
    return BadInput(Utf16ToUtf8(problem));

  if (url.empty()) {
    // The first link of the list test.
    const rz::ListRule& list = rule->ListUrlRex;
    if (const std::u16string problem = rz::ListRulePatternProblem(list); !problem.empty())
      return BadInput(Utf16ToUtf8(problem));
    std::atomic<bool> stop{false};
    rz::RunListTest(list, rule->Charset, rz::ListTestAddresses(list), [&](const rz::ListTestPage& page) {
      if (!page.Links.empty() && url.empty()) {
        url = page.Links.front();
        stop = true;
      }
    }, &stop);
    if (url.empty()) return BadInput("the list test found no article link (give one with --url)");
  }

  const rz::ContentTestResult result = rz::TestContent(content, rule->Charset, url, rz::LoadHelpTexts(), nullptr);
  if (result.Visited.size() >= 2)
    for (const auto& page : result.Visited) std::cerr << "page: " << Utf16ToUtf8(page) << "\n";
  for (const auto* rows : {&result.Images, &result.Flashes})
    for (const auto& row : *rows)
      std::cerr << (row.State == 1 ? "downloaded: " : "download failed: ") << Utf16ToUtf8(row.DownloadUrl)
                << (row.State == 1 ? " -> " + Utf16ToUtf8(row.SaveUrl) : "") << "\n";
  bool stored = !result.Items.empty();
  for (const auto& item : result.Items) {
    if (item.ResultCode == 1 || item.ResultCode == 12) {
      for (const auto& label : content.LabelRex) {
        auto it = item.Fields.find(label.LabelName);
        std::cout << Utf16ToUtf8(label.LabelName) << "\t" << OneLine(it != item.Fields.end() ? it->second : u"")
                  << "\n";
      }
    }
    std::cout << "result: " << item.ResultCode << "\n";
    if (item.ResultCode != 1) stored = false;
    // The reason a page or item failed, or a value that was dropped.
    if (!item.Line.Empty()) std::cerr << "rizede-cli: " << OneLine(item.Line.Plain()) << "\n";
  }
  std::cout << std::flush;
  return stored ? 0 : 1;
}

}  // namespace rzcli
