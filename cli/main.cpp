/*
 * Dispatches the rizede-cli command line. main consumes leading global options (--help, --root),
 * takes the next word as the command name, looks it up in the AllCommands table and passes the
 * remaining arguments to that entry's handler, whose return value becomes the process exit code.
 * The same table drives PrintHelp, so an entry added there is both runnable and listed. BadInput
 * is the shared path for malformed arguments, printing one stderr line and giving exit code 2.
 */
#include <cstring>
#include <iostream>

#include "Commands.h"
#include "foundation/Allocator.h"
#include "foundation/Text.h"

namespace rzcli {

const std::vector<Command>& AllCommands() {
  // Built once, on the first call, and shared by help and dispatch. The order here is the --help
  // order. Names should be unique, because main runs the first entry whose name matches.
  static const std::vector<Command> commands = {
      {"url-key", "ADDRESS", "print the 32-digit link key of an address", CmdUrlKey},
      {"url-encode", "TEXT CHARSET", "URL-encode text (\"utf-8\" exactly, else the GBK code page)",
       CmdUrlEncode},
      {"to-absolute", "LINK BASE", "resolve a link against a base address", CmdToAbsolute},
      {"regex", "capture|odd|replace|split FLAGS PATTERN SUBJECT [TEMPLATE]",
       "run a rule pattern (FLAGS in hex, e.g. 0x83); one entry per line", CmdRegex},
      {"expand-list-url", "ITEM [LIMIT]",
       "print the list-page addresses of a stored list item, one a line", CmdExpandListUrl},
      {"run", "JOBID [--steps url,content,publish] [--shared] [--instance NAME] [--engine ACCESS|MySql] "
              "[--host H] [--port P] [--user U] [--password P] [--database NAME_OR_FILE]",
       "run a job through its steps, printing the log; Ctrl-C stops (exit 0 finished, 1 could "
       "not start or another collector runs it, 130 stopped); --shared shares the job with the "
       "other collectors running it on the same database, --instance names this collector",
       CmdRun},
      {"runs", "JOBID [RUNID]",
       "the job's kept runs, newest first (id, start, how it ended, counts), or the log of one "
       "(exit 1 none)",
       CmdRuns},
      {"jobs", "", "list the sites and jobs of the job index (rebuilt when missing)", CmdJobs},
      {"rule", "resave IN OUT | import FILE... [--site SITEID] | export JOBID... --to PATH",
       "resave: write a rule file as Rizede saves it; import: rule files (or zips of them) as new "
       "jobs, printing each new id, a tab and its name; export: the jobs' rule files, named after "
       "the jobs, into a folder or a .zip",
       CmdRule},
      {"batch", "MODELJOBID FILE",
       "make one job per line of FILE (name|list address|start|end|category id) from the model "
       "job; prints each new id, a tab and its name (a bad line stops; earlier jobs stay)",
       CmdBatch},
      {"db", "JOBID [--reset N] [--engine ACCESS|MySql] [--host H] [--port P] [--user U] "
             "[--password P] [--database NAME]",
       "row counts of a job's content database; --reset N runs data operation N (0-7)", CmdDb},
      {"publish-test", "JOBID TARGET_INDEX [--title T] [--content C] [--html]",
       "test-publish one item to a web target of a job (index from 0) and print the answer "
       "analysis (exit 0 when the site took it)",
       CmdPublishTest},
      {"combine", "JOBID [--count N] [--marks \"。|！|？\"] [--label 内容] [--seed N] [--engine ACCESS|MySql] "
                  "[--host H] [--port P] [--user U] [--password P] [--database NAME_OR_FILE]",
       "article combination: shuffle the sentences of one label across groups of N stored items "
       "(defaults: the settings ArticleNumEx, ArticleSplit, ArticleTag)",
       CmdCombine},
      {"fetch", "[--headers] URL [CHARSET]",
       "fetch a page as the collector does and print it as UTF-8 (--headers: status and headers "
       "first)",
       CmdFetch},
      {"test-list", "JOBID [--limit N]",
       "the job's list test: each list page address, then each link found on it after a tab "
       "(exit 0 links found, 1 none, 2 bad input)",
       CmdTestList},
      {"test-content", "JOBID [--url URL]",
       "the job's content test on URL or the list test's first link: per label its name, a tab "
       "and the value (\\ \\r \\n \\t escaped), then \"result: N\" (exit 0 stored, 1 not, 2 bad input)",
       CmdTestContent},
      {"links", "URL [TEMPLATE]",
       "every link of the page, one line each through TEMPLATE ([链接地址] the address, [链接文本] "
       "the text; default \"[链接地址]\"); exit 1 when there is none",
       CmdLinks},
      {"request", "[FILE]",
       "read a request copied from a browser (\"Copy as cURL (bash)\" or the raw request) from "
       "FILE or standard input and print method, url, cookie, post and its fields",
       CmdRequest},
  };
  return commands;
}

// Exit code 2 marks bad input, which keeps it apart from the 1 that commands return for failure or
// no match.
int BadInput(const std::string& message) {
  std::cerr << "rizede-cli: " << message << "\n";
  return 2;
}

static void PrintHelp() {
  std::cout << "usage: rizede-cli [--root DIR] COMMAND [ARGS...]\n\n"
               "  --root DIR   use DIR as the program folder (default: the executable's folder)\n\n"
               "commands:\n";
  // Name and usage go on one line with the summary indented below it. An entry with an empty
  // usage, such as jobs, still prints the space after its name.
  for (const auto& c : AllCommands())
    std::cout << "  " << c.name << " " << c.usage << "\n      " << c.summary << "\n";
}

}  // namespace rzcli

int main(int argc, char** argv) {
  using namespace rzcli;
  pcutil::LimitAllocatorForWorkers();
  Args args(argv + 1, argv + argc);
  // Global options are read only before the command word, one at a time. For example, "--root
  // /opt/rz jobs" erases two words and leaves "jobs". A "--" word after the command word goes to
  // the command untouched.
  while (!args.empty() && args[0].rfind("--", 0) == 0) {
    if (args[0] == "--help" || args[0] == "-h") {
      PrintHelp();
      return 0;
    }
    if (args[0] == "--root") {
      // A trailing "--root" with no folder is bad input (exit 2).
      if (args.size() < 2) return BadInput("--root needs a folder");
      // The folder is set before any command runs, so the chosen handler already sees it.
      pcutil::SetProgramFolder(pcutil::Utf8ToUtf16(args[1]));
      args.erase(args.begin(), args.begin() + 2);
      continue;
    }
    return BadInput("unknown option " + args[0] + " (see --help)");
  }
  // With no command word, help is shown but the exit code is still 2, because nothing was asked
  // for.
  if (args.empty()) {
    PrintHelp();
    return 2;
  }
  // The name is copied before the erase, so args then holds only the command's own arguments, as
  // Commands.h describes.
  const std::string name = args[0];
  args.erase(args.begin());
  for (const auto& c : AllCommands())
    if (name == c.name) return c.run(args);
  // Reached only when no entry's name matches the command word.
  return BadInput("unknown command " + name + " (see --help)");
}
