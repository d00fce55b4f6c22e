/*
 * Keeps timed job plans and a queue of job ids that are waiting to start, and drives both from one
 * timer thread. PlanTick checks every site's plans against the current time, moves each due plan
 * on, saves the index and queues the due ids. QueueTick opens queued jobs within the running-job
 * limit and, when asked to, shuts the system down once the queue is empty and no job runs. The
 * timer thread only posts these ticks to the UI loop, so both ticks and the hooks they call run on
 * that loop.
 */
#include "app/Scheduler.h"

#include <algorithm>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "foundation/Text.h"
#include "platform/UiLoop.h"

// The process environment, handed unchanged to the spawned shutdown command.
extern char** environ;

namespace rz {

using pcutil::Format;

const char16_t* const kShutdownMessage =
    u"澜岳采集器提示您，你选择了完成任务后关机，请保存好资料,将在30秒后关机！";

namespace {

// Integer value of a plan parameter; text that is not a number reads as 0.
int ParamValue(const std::u16string& text) {
  // atoi also reads a leading number and ignores the rest, so "3x" gives 3.
  return std::atoi(pcutil::Utf16ToUtf8(text).c_str());
}

}  // namespace

int64_t PlanNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Returns the next start time in seconds, or 0 for a closed plan, an unknown type or an interval
// below 1.
int64_t NextPlanTime(const PlanJob& plan, int64_t now) {
  if (plan.IsClose == 1) return 0;
  switch (plan.Type) {
    case PlanEveryDays: {
      int n = ParamValue(plan.IntervalCount);
      return n < 1 ? 0 : plan.LastTime + int64_t(n) * 86400;
    }
    case PlanOnce:
      return plan.LastTime;
    case PlanWeekly: {
      int w = ParamValue(plan.IntervalCount);
      time_t t = static_cast<time_t>(now);
      tm local{};
      localtime_r(&t, &local);
      // Days until weekday w, from 1 to 7: with w = 1 and today's weekday 3, ((1 - 3) % 7 + 7) % 7
      // = 5; on weekday w itself the result is 0 and becomes 7.
      int k = ((w - local.tm_wday) % 7 + 7) % 7;
      if (k == 0) k = 7;
      int64_t hour = now - now % 3600;
      // The time is the start of the current epoch hour plus k days, plus the last run's offset
      // within its hour.
      return hour + int64_t(k) * 86400 + plan.LastTime % 3600;
    }
    case PlanEveryMinutes: {
      int n = ParamValue(plan.IntervalCount);
      return n < 1 ? 0 : plan.LastTime + int64_t(n) * 60;
    }
    default:
      return 0;
  }
}

// Changes the plan when it is due: a one-time plan is closed, and any other plan records now as
// its last run and gets its next time from that.
bool IsPlanDue(PlanJob& plan, int64_t now) {
  if (plan.IsClose == 1 || plan.NextTime == 0) return false;
  if (now < plan.NextTime) return false;
  if (plan.Type == PlanOnce) {
    plan.NextTime = 0;
    plan.IsClose = 1;
  } else {
    plan.LastTime = now;
    plan.NextTime = NextPlanTime(plan, now);
  }
  return true;
}

std::u16string FormatPlanTime(int64_t value) {
  time_t t = static_cast<time_t>(value);
  tm local{};
  localtime_r(&t, &local);
  return Format(u"%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// Reads "year-month-day hour:minute[:second]" with "-" or "/" and an optional "+hh[:mm]" or
// "-hh[:mm]" offset. It returns 0 for text that does not match or has out-of-range parts.
int64_t ParsePlanTime(const std::u16string& text) {
  static const std::regex pattern(
      R"(^\s*(\d{4})[-/](\d{1,2})[-/](\d{1,2})[ T]+(\d{1,2}):(\d{1,2})(?::(\d{1,2}))?\s*(?:([+-])(\d{2})(?::?(\d{2}))?)?\s*$)");
  std::smatch m;
  const std::string s = pcutil::Utf16ToUtf8(text);
  if (!std::regex_match(s, m, pattern)) return 0;
  tm parts{};
  parts.tm_year = std::stoi(m[1]) - 1900;
  parts.tm_mon = std::stoi(m[2]) - 1;
  parts.tm_mday = std::stoi(m[3]);
  parts.tm_hour = std::stoi(m[4]);
  parts.tm_min = std::stoi(m[5]);
  parts.tm_sec = m[6].matched ? std::stoi(m[6]) : 0;
  if (parts.tm_mon < 0 || parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 ||
      parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60)
    return 0;
  if (m[7].matched) {
    // An explicit offset: the wall time is in that zone.
    int64_t offset = std::stoi(m[8]) * 3600 + (m[9].matched ? std::stoi(m[9]) * 60 : 0);
    if (m[7] == "-") offset = -offset;
    // timegm reads the parts as UTC, and the offset is then taken off: "+05:30" gives 19800
    // seconds less.
    return static_cast<int64_t>(timegm(&parts)) - offset;
  }
  // With no offset, the parts are local time and mktime decides whether daylight saving applies; a
  // failure (-1) and times before the epoch give 0.
  parts.tm_isdst = -1;
  time_t t = mktime(&parts);
  return t < 0 ? 0 : static_cast<int64_t>(t);
}

// A missing job, a job without a plan and a closed plan all show the closed label; a plan that
// never ran says it has no run record.
std::u16string PlanStatusHtml(const JobEntry* job) {
  if (!job || !job->PlanJob || job->PlanJob->IsClose == 1)
    return u"<strong><font color=\"red\">关闭</font></strong>";
  const PlanJob& plan = *job->PlanJob;
  if (plan.LastTime == 0)
    return Format(u"<strong><font color=\"red\">下次启动时间：%s<br/>上次运行时间：无运行记录</font></strong>",
                  FormatPlanTime(plan.NextTime));
  return Format(u"<strong><font color=\"red\">下次启动时间：%s<br/>上次运行时间：%s</font></strong>",
                FormatPlanTime(plan.NextTime), FormatPlanTime(plan.LastTime));
}

// A job without an open plan gets no marker; the element id is the job id with "_HandUp", escaped
// for HTML.
std::u16string PlanMarkerHtml(const JobEntry& job) {
  if (!job.PlanJob || job.PlanJob->IsClose == 1) return u"";
  return Format(u"<span title=\"[挂机中]下次运行时间:%s\" id=\"%s\"><font color=\"gray\">[挂机中]</font></span>",
                FormatPlanTime(job.PlanJob->NextTime), pcutil::HtmlEscape(job.JobId + u"_HandUp"));
}

std::u16string PlanTooltip(const JobEntry& job) {
  if (!job.PlanJob || job.PlanJob->IsClose == 1)
    return Format(u"%s对应编号:%s", job.JobName, job.JobId);
  return Format(u"[挂机中]下次运行时间:%s", FormatPlanTime(job.PlanJob->NextTime));
}

// ---------------------------------------------------------------- queue

void CJobQueue::Push(const std::vector<std::u16string>& ids) {
  std::lock_guard<std::mutex> lock(lock_);
  // Empty ids are never queued.
  for (const auto& id : ids)
    if (!id.empty()) ids_.push_back(id);
}

bool CJobQueue::Pop(std::u16string& id) {
  std::lock_guard<std::mutex> lock(lock_);
  if (ids_.empty()) return false;
  id = std::move(ids_.front());
  ids_.pop_front();
  return true;
}

bool CJobQueue::Contains(const std::u16string& id) const {
  std::lock_guard lock(lock_);
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

std::vector<std::u16string> CJobQueue::Ids() const {
  std::lock_guard lock(lock_);
  return {ids_.begin(), ids_.end()};
}

size_t CJobQueue::Size() const {
  std::lock_guard<std::mutex> lock(lock_);
  return ids_.size();
}

// ---------------------------------------------------------------- scheduler

CScheduler::CScheduler() : shutdown(SystemShutdown) {}

CScheduler::~CScheduler() { Stop(); }

void CScheduler::QueueJobs(const std::vector<std::u16string>& ids) {
  queue_.Push(ids);
  if (onQueued)
    for (const auto& id : ids) onQueued(id);
}

// Called on the UI loop. The shutdown is armed while the option is on and jobs wait in the queue,
// and disarmed whenever the option is off. It fires on a tick that finds the queue empty, no job
// running and the option still on.
void CScheduler::QueueTick() {
  const size_t length = queue_.Size();
  const bool afterTasks = shutdownAfterTasks && shutdownAfterTasks();
  if (length > 0 && afterTasks) shutdownArmed_ = true;
  if (!afterTasks) shutdownArmed_ = false;
  const auto running = [this] { return runningJobCount ? runningJobCount() : 0; };
  if (length == 0) {
    if (shutdownArmed_ && afterTasks && running() == 0 && shutdown) shutdown(kShutdownMessage);
    return;
  }
  // A limit of 0 means no limit. Otherwise a tick stops starting jobs when the running count
  // reaches the limit or it has started that many itself.
  const int limit = maxJobCount ? maxJobCount() : 0;
  int started = 0;
  while (queue_.Size() > 0) {
    if (limit != 0 && (running() >= limit || started >= limit)) break;
    std::u16string id;
    if (!queue_.Pop(id)) break;
    if (id.empty()) continue;
    if (openJobPage) openJobPage(id);
    ++started;
  }
}

void CScheduler::PlanTick(SiteStore& store) {
  std::vector<std::u16string> due;
  const int64_t t = now ? now() : PlanNow();
  for (const auto& site : store.Sites)
    for (const auto& job : site->Jobs) {
      if (!job->PlanJob || !IsPlanDue(*job->PlanJob, t)) continue;
      store.SaveIndex();  // each due run moves the plan on at once
      if (!job->JobId.empty()) due.push_back(job->JobId);
    }
  QueueJobs(due);
}

void CScheduler::Start(CUiLoop& loop, SiteStore& store, int queueMs, int planMs) {
  Stop();
  stopping_ = false;
  // Stop runs first, so only one timer thread exists. The thread sleeps until the earlier of the
  // two deadlines or until Stop wakes it.
  timer_ = std::thread([this, &loop, &store, queueMs, planMs] {
    using Clock = std::chrono::steady_clock;
    auto nextQueue = Clock::now() + std::chrono::milliseconds(queueMs);
    auto nextPlan = Clock::now() + std::chrono::milliseconds(planMs);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(timerLock_);
        timerWake_.wait_until(lock, std::min(nextQueue, nextPlan), [this] { return stopping_; });
        if (stopping_) break;
      }
      // The ticks are posted with no lock held; they run on the UI loop.
      const auto t = Clock::now();
      if (t >= nextPlan) {
        nextPlan = t + std::chrono::milliseconds(planMs);
        loop.Post([this, &store] { PlanTick(store); });
      }
      if (t >= nextQueue) {
        nextQueue = t + std::chrono::milliseconds(queueMs);
        loop.Post([this] { QueueTick(); });
      }
    }
  });
}

void CScheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(timerLock_);
    // The flag is set under the lock the waiting thread checks, so the notify cannot be missed
    // between its check and its wait.
    stopping_ = true;
  }
  timerWake_.notify_all();
  if (timer_.joinable()) timer_.join();
}

bool SystemShutdown(const std::u16string& message) {
  // The system's own delayed power-off, with the message to logged-in users. Its delay is
  // counted in minutes, so the notice comes a minute ahead rather than thirty seconds.
  const std::string text = pcutil::Utf16ToUtf8(message);
  const char* argv[] = {"shutdown", "-P", "+1", text.c_str(), nullptr};
  pid_t pid = 0;
  // Succeeds only when the command starts, is waited for, and exits with status 0.
  if (posix_spawnp(&pid, "shutdown", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return false;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace rz
