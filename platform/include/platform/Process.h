// Processes: finding the processes of one program file, ending them, and starting a program
// detached from the caller.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace rz {

// The processes (this one left out) whose executable is the file `program`, as
// /proc/<pid>/exe names it: the same name in another folder is another program. A process
// whose file was replaced or deleted since it started still counts.
std::vector<pid_t> ProcessesOfProgram(const std::string& program);

struct StopResult {
  std::vector<pid_t> ended;     // ended after SIGTERM
  std::vector<pid_t> killed;    // still there after the grace time: SIGKILL
  std::vector<pid_t> survived;  // could not be ended (another user's, or not even by SIGKILL)
  std::string error;            // why, for the survivors
  bool Ok() const { return survived.empty(); }
};

// Ends every process of the program: SIGTERM, up to `grace` to exit (the collector stops
// its database server first), then SIGKILL. Processes are held by pidfd, so a number that is
// reused meanwhile is never signalled.
StopResult StopProgram(const std::string& program, std::chrono::milliseconds grace);

// Starts the program in a session of its own (setsid), in `folder`, with standard input from
// /dev/null, default signal handling, no inherited descriptors beyond the standard ones, and
// standard error inherited. With `output`, standard output goes into a pipe whose read end
// is stored there (the caller closes it); without, to /dev/null. The pid, or -1 with `error`.
pid_t StartDetached(const std::string& program, const std::vector<std::string>& args,
                    const std::string& folder, int* output, std::string& error);

// Reads lines from `fd` until one starts with `prefix` and returns the rest of it; empty at
// end of input or after `timeout`. Every line read is handed to `eachLine` first.
std::string WaitForLine(int fd, const std::string& prefix, std::chrono::milliseconds timeout,
                        const std::function<void(const std::string&)>& eachLine = {});

}  // namespace rz
