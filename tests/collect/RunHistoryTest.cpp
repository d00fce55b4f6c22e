// The kept run logs: what a recorder writes comes back as it was reported (lines as records,
// how the run ended), the history stays bounded in runs and in lines, and a file cut off or
// an id that is not a run's never reads as one.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Sandbox.h"
#include "collect/RunHistory.h"
#include "foundation/Text.h"

namespace fs = std::filesystem;
using pcutil::LogLine;

namespace {

rz::LogData Report(const LogLine& line, int ok = 0, int fail = 0) {
  rz::LogData r;
  r.Line = line;
  r.OkCount = ok;
  r.FailCount = fail;
  r.StatusText = u"运行中-采集内容";
  return r;
}

fs::path Folder(const std::u16string& job) { return pcutil::ToFsPath(rz::RunHistoryFolder(job)); }

size_t Files(const std::u16string& job) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(Folder(job), ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

TEST(RunHistory, ARunComesBackAsItWasReported) {
  rztest::Sandbox box;
  rz::CRunRecorder recorder;
  // A start that reports nothing leaves nothing behind.
  recorder.Begin(u"job-1", u"新闻任务");
  recorder.Finished();
  EXPECT_TRUE(rz::ListRuns(u"job-1").empty());

  LogLine red = pcutil::MarkupLine(u"<font color=\"red\">采网址--列表页下载失败，出错的网址：%s</font>",
                                    u"http://127.0.0.1/<script>alert(1)</script>");
  LogLine linked = pcutil::MarkupLine(u"采内容--成功：<a href=\"%s\">%s</a><br/><strong>完</strong>",
                                      u"http://127.0.0.1/a.html", u"标题 \"引号\" & 'x'");
  recorder.Begin(u"job-1", u"新闻任务");
  recorder.Log(Report(red, 0, 1));
  rz::LogData countsOnly = Report({}, 3, 1);
  countsOnly.RunFailCount = 2;
  countsOnly.RepeatCount = 4;
  recorder.Log(countsOnly);
  recorder.Note(pcutil::TextLine(u"当前任务被用户停止"));
  recorder.Log(Report(linked, 3, 1));
  rz::LogData last = Report({}, 3, 1);
  last.RunFailCount = 2;
  last.RepeatCount = 4;
  last.RunState = rz::kRunStateStopped;
  // A stopped run never reports its end: the stop ends it.
  recorder.Log(last);

  const auto runs = rz::ListRuns(u"job-1");
  ASSERT_EQ(runs.size(), 1u);
  const rz::RunSummary& run = runs[0];
  EXPECT_EQ(run.JobName, u"新闻任务");
  EXPECT_FALSE(run.Started.empty());
  EXPECT_FALSE(run.Ended.empty());
  EXPECT_EQ(run.State, u"已停止");
  EXPECT_EQ(run.Ok, 3);
  EXPECT_EQ(run.Failed, 2);  // the run's failures, not only the step's
  EXPECT_EQ(run.Repeated, 4);
  EXPECT_EQ(run.Lines, 3);

  rz::RunSummary read;
  std::vector<LogLine> lines;
  ASSERT_TRUE(rz::ReadRun(u"job-1", run.Id, read, lines));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], red);
  EXPECT_EQ(lines[1], pcutil::TextLine(u"当前任务被用户停止"));
  EXPECT_EQ(lines[2], linked);
  EXPECT_EQ(read.State, u"已停止");

  // A run the program did not see end (it was closed, or it crashed mid-line).
  recorder.Begin(u"job-1", u"新闻任务");
  recorder.Log(Report(pcutil::TextLine(u"第一行")));
  recorder.Begin(u"job-1", u"新闻任务");  // the next start
  const auto after = rz::ListRuns(u"job-1");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after[0].Ended.empty());
  EXPECT_EQ(after[1].Id, run.Id);  // newest first
  {
    std::ofstream cut(Folder(u"job-1") / (pcutil::Utf16ToUtf8(after[0].Id) + ".jsonl"), std::ios::app);
    cut << "{\"l\":{\"parts\":[{\"text\":\"cut o";
  }
  ASSERT_TRUE(rz::ReadRun(u"job-1", after[0].Id, read, lines));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Plain(), u"第一行");
  EXPECT_TRUE(read.Ended.empty());
}

TEST(RunHistory, KeptRunsAndLinesAreBounded) {
  rztest::Sandbox box;
  rz::CRunRecorder recorder(3, 4);
  std::vector<std::u16string> made;
  for (int run = 1; run <= 5; ++run) {
    recorder.Begin(u"job-2", u"任务");
    for (int i = 1; i <= 6; ++i) recorder.Log(Report(pcutil::TextLine(pcutil::Format(u"第%d次 第%d行", run, i))));
    recorder.Finished();
  }
  // Five runs in (mostly) one second: each has its own file, the three newest stay.
  const auto runs = rz::ListRuns(u"job-2");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(Files(u"job-2"), 3u);
  rz::RunSummary read;
  std::vector<LogLine> lines;
  const std::u16string expected[] = {u"第5次 第1行", u"第4次 第1行", u"第3次 第1行"};
  for (size_t i = 0; i < runs.size(); ++i) {
    ASSERT_TRUE(rz::ReadRun(u"job-2", runs[i].Id, read, lines));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].Plain(), expected[i]);
    EXPECT_EQ(read.Dropped, 2);
    EXPECT_EQ(runs[i].Lines, 4);
  }
}

TEST(RunHistory, OnlyRunsOfTheJobAreRead) {
  rztest::Sandbox box;
  rz::CRunRecorder recorder;
  recorder.Begin(u"job-3", u"任务");
  recorder.Log(Report(pcutil::TextLine(u"行")));
  recorder.Finished();
  const auto runs = rz::ListRuns(u"job-3");
  ASSERT_EQ(runs.size(), 1u);
  rztest::WriteFile(box / "DB/secret.jsonl", "{\"l\":{\"parts\":[{\"text\":\"secret\"}]}}\n");
  rztest::WriteFile(box / "DB/job-3/RunLog/notes.jsonl", "{\"l\":{\"parts\":[{\"text\":\"x\"}]}}\n");
  EXPECT_EQ(rz::ListRuns(u"job-3").size(), 1u);  // a file that is not a run's is not listed
  rz::RunSummary read;
  std::vector<LogLine> lines;
  for (const std::u16string id : {u"../../secret", u"notes", u"", u"20261213-054500/../../secret"})
    EXPECT_FALSE(rz::ReadRun(u"job-3", id, read, lines)) << pcutil::Utf16ToUtf8(id);
  for (const std::u16string job : {u"..", u"../DB", u"a/b", u""}) {
    EXPECT_TRUE(rz::RunHistoryFolder(job).empty()) << pcutil::Utf16ToUtf8(job);
    EXPECT_FALSE(rz::ReadRun(job, runs[0].Id, read, lines));
  }
}
