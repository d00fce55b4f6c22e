/*
 * Stores each job run's log as a JSON Lines file under the job's `RunLog` folder, named by its
 * start time. A file holds a head record ("run"), one "l" record per log line and an end record.
 * `CRunRecorder`, attached to a `CKite`, writes these under a mutex. `Begin` sets the run up, the
 * file is opened at the first logged record, and older files are pruned down to `keep_`.
 * `ListRuns` reads each file's head and tail for summaries, newest first, while `ReadRun` reads
 * every line back into `LogLine`s.
 */
#include "collect/RunHistory.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "collect/Kite.h"
#include "foundation/Text.h"

namespace rz {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;

namespace {

// Invalid UTF-8 is replaced instead of making the dump throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string LocalTime(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[32];
  // Gives empty text if the formatted time does not fit 32 bytes.
  return std::strftime(text, sizeof text, format, &tm) ? text : "";
}

const std::regex& RunIdPattern() {
  // Eight digits, a dash, six digits and an optional dash with 1–4 digits. This is the shape
  // produced by the file naming in `OpenLocked`.
  static const std::regex pattern("^[0-9]{8}-[0-9]{6}(-[0-9]{1,4})?$");
  return pattern;
}

bool IsRunId(const std::string& id) { return std::regex_match(id, RunIdPattern()); }

// Runs in the order they started: by the time, then by the number a second run of the same
// second got.
bool StartedBefore(const std::string& a, const std::string& b) {
  // The first 15 characters are fixed-width digits, so comparing them as text orders them by time.
  const std::string ta = a.substr(0, 15), tb = b.substr(0, 15);
  if (ta != tb) return ta < tb;
  // No suffix counts as run 1. Suffixes compare as numbers, so `-10` sorts after `-9`.
  const int na = a.size() > 16 ? std::atoi(a.c_str() + 16) : 1;
  const int nb = b.size() > 16 ? std::atoi(b.c_str() + 16) : 1;
  return na < nb;
}

// The ids of the job's run files, oldest first.
std::vector<std::string> RunIds(const fs::path& folder) {
  std::vector<std::string> ids;
  std::error_code ec;
  // Any error while listing ends the loop, and the ids gathered so far are returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".jsonl" || !it->is_regular_file(ec)) continue;
    const std::string id = p.stem().string();
    if (IsRunId(id)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end(), StartedBefore);
  return ids;
}

pcutil::LogLine LineOf(const Json& record) {
  pcutil::LogLine line;
  // Malformed records give an empty line, and malformed parts are skipped rather than failing.
  if (!record.is_object() || !record.contains("parts") || !record["parts"].is_array()) return line;
  for (const auto& p : record["parts"]) {
    if (!p.is_object()) continue;
    pcutil::LinePart part;
    // A break part ignores any other fields it carries.
    if (p.value("br", false)) {
      part.Break = true;
    } else {
      auto text = [&](const char* key) {
        const auto it = p.find(key);
        return it != p.end() && it->is_string() ? Utf8ToUtf16(it->get<std::string>()) : std::u16string();
      };
      part.Text = text("text");
      part.Color = text("color");
      part.Link = text("link");
      const auto strong = p.find("strong");
      part.Strong = strong != p.end() && strong->is_boolean() && strong->get<bool>();
    }
    line.Parts.push_back(std::move(part));
  }
  return line;
}

// A missing key or a value of the wrong type gives 0 or empty text.
int Int(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
}
std::u16string Text(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? Utf8ToUtf16(it->get<std::string>()) : std::u16string();
}

// The head or end record a line holds, when it holds one.
void TakeRecord(const Json& j, RunSummary& s, bool& ended) {
  if (!j.is_object()) return;
  if (j.contains("run")) {
    s.JobName = Text(j, "name");
    s.Started = Text(j, "start");
  } else if (j.contains("end")) {
    ended = true;
    s.Ended = Text(j, "end");
    s.State = Text(j, "state");
    s.Ok = Int(j, "ok");
    s.Failed = Int(j, "fail");
    s.Repeated = Int(j, "repeat");
    s.Lines = Int(j, "lines");
    s.Dropped = Int(j, "dropped");
  }
}

}  // namespace

// Returns empty text for ids that could name something outside the job's folder: empty, ".", "..",
// any slash, or control characters. Callers treat empty text as invalid.
std::u16string RunHistoryFolder(const std::u16string& jobId) {
  if (jobId.empty() || jobId == u"." || jobId == u".." ||
      jobId.find_first_of(u"/\\") != std::u16string::npos)
    return {};
  for (char16_t c : jobId)
    if (c < 0x20) return {};
  return pcutil::ProgramPath(u"DB/" + jobId + u"/RunLog/");
}

std::vector<RunSummary> ListRuns(const std::u16string& jobId) {
  std::vector<RunSummary> runs;
  const std::u16string folder = RunHistoryFolder(jobId);
  if (folder.empty()) return runs;
  const fs::path dir = pcutil::ToFsPath(folder);
  std::vector<std::string> ids = RunIds(dir);
  std::reverse(ids.begin(), ids.end());
  for (const auto& id : ids) {
    std::ifstream in(dir / (id + ".jsonl"), std::ios::binary);
    if (!in) continue;
    RunSummary s;
    s.Id = Utf8ToUtf16(id);
    bool ended = false;
    std::string line;
    // A line that fails to parse comes back discarded, not as an object, so `TakeRecord` ignores
    // it.
    if (std::getline(in, line)) TakeRecord(Json::parse(line, nullptr, false), s, ended);
    // The end record is near the end: only the file's tail is read.
    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // Reads at most the last 64 KiB. The first piece may be a cut line, which fails to parse and
    // changes nothing.
    const std::streamoff from = std::max<std::streamoff>(0, size - 65536);
    in.seekg(from);
    std::string tail(static_cast<size_t>(size - from), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    size_t start = 0;
    while (start < tail.size()) {
      size_t end = tail.find('\n', start);
      if (end == std::string::npos) end = tail.size();
      const std::string_view piece(tail.data() + start, end - start);
      // The substring test avoids parsing every line. Parsing into a copy that is kept only when
      // an end record was found means a head or log line merely containing that text changes
      // nothing. The last end record wins.
      if (piece.find("\"end\"") != std::string_view::npos) {
        bool found = false;
        RunSummary e = s;
        TakeRecord(Json::parse(std::string(piece), nullptr, false), e, found);
        if (found) s = e;
      }
      start = end + 1;
    }
    runs.push_back(std::move(s));
  }
  return runs;
}

// Returns false for an invalid job or run id, or a file that cannot be opened. `Lines` is set to
// the lines actually read, overriding the end record's count.
bool ReadRun(const std::u16string& jobId, const std::u16string& runId, RunSummary& summary,
             std::vector<pcutil::LogLine>& lines) {
  summary = RunSummary{};
  lines.clear();
  const std::u16string folder = RunHistoryFolder(jobId);
  const std::string id = Utf16ToUtf8(runId);
  if (folder.empty() || !IsRunId(id)) return false;
  std::ifstream in(fs::path(pcutil::ToFsPath(folder)) / (id + ".jsonl"), std::ios::binary);
  if (!in) return false;
  summary.Id = runId;
  bool ended = false;
  std::string text;
  while (std::getline(in, text)) {
    const Json j = Json::parse(text, nullptr, false);  // a line cut off by a crash is skipped
    if (j.is_object() && j.contains("l")) lines.push_back(LineOf(j["l"]));
    else TakeRecord(j, summary, ended);
  }
  summary.Lines = static_cast<int>(lines.size());
  return true;
}

// Writes the form `LineOf` reads back. `text` is always written, and empty or default fields are
// left out.
std::string LogLineJson(const pcutil::LogLine& line) {
  Json parts = Json::array();
  for (const auto& p : line.Parts) {
    if (p.Break) {
      parts.push_back({{"br", true}});
      continue;
    }
    Json part = {{"text", Utf16ToUtf8(p.Text)}};
    if (!p.Color.empty()) part["color"] = Utf16ToUtf8(p.Color);
    if (p.Strong) part["strong"] = true;
    if (!p.Link.empty()) part["link"] = Utf16ToUtf8(p.Link);
    parts.push_back(std::move(part));
  }
  return Dump({{"parts", std::move(parts)}});
}

// ---------------------------------------------------------------- recorder

CRunRecorder::CRunRecorder(size_t keep, size_t lineLimit)
    : keep_(std::max<size_t>(1, keep)), lineLimit_(lineLimit) {}

CRunRecorder::~CRunRecorder() { DisconnectAll(); }

// `Log` then receives each log record and `Finished` the end of the run.
void CRunRecorder::Attach(CKite& kite) {
  kite.OnLog.Connect(this, &CRunRecorder::Log);
  kite.OnFinished.Connect(this, &CRunRecorder::Finished);
}

// No file is made here: it opens at the first logged record, so a run that logs nothing leaves no
// history.
void CRunRecorder::Begin(const std::u16string& jobId, const std::u16string& jobName) {
  std::lock_guard lock(mutex_);
  file_.reset();  // a run before that never reported its end
  jobId_ = jobId;
  jobName_ = jobName;
  started_ = Utf8ToUtf16(LocalTime("%Y-%m-%d %H:%M:%S"));
  active_ = true;
  ended_ = false;
  last_ = LogData{};
  lines_ = dropped_ = 0;
}

// Must be called with `mutex_` held. Returns false for an invalid job id, or when no new name
// could be created.
bool CRunRecorder::OpenLocked() {
  if (file_) return true;
  const std::u16string folder = RunHistoryFolder(jobId_);
  if (folder.empty()) return false;
  const fs::path dir = pcutil::ToFsPath(folder);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string base = LocalTime("%Y%m%d-%H%M%S");
  // A second run of the same second numbers on from the last one of that second (a name
  // freed by dropping an old run is not taken again: it would sort before the newer ones).
  int first = 1;
  // For example, with `base` and `base-3` already present, the new run tries `base-4` first.
  for (const auto& existing : RunIds(dir))
    if (existing.compare(0, 15, base) == 0)
      first = std::max(first, (existing.size() > 16 ? std::atoi(existing.c_str() + 16) : 1) + 1);
  std::string id;
  for (int n = first; n < first + 1000 && !file_; ++n) {
    id = n == 1 ? base : base + "-" + std::to_string(n);
    // "x": made here or not at all, so two runs never share a file.
    file_.reset(std::fopen((dir / (id + ".jsonl")).c_str(), "wx"));
    // Only a name already taken moves on to the next number. Any other error ends the attempt.
    if (!file_ && errno != EEXIST) break;
  }
  if (!file_) return false;
  WriteLocked(Dump({{"run", 1}, {"job", Utf16ToUtf8(jobId_)}, {"name", Utf16ToUtf8(jobName_)},
                    {"start", Utf16ToUtf8(started_)}}));
  // The oldest runs go; the one just made stays whatever the clock did.
  std::vector<std::string> ids = RunIds(dir);
  std::erase(ids, id);
  // `keep_` counts the new run. With `keep_` 10 and 12 older runs, the 3 oldest files are removed.
  if (ids.size() + 1 > keep_)
    for (size_t i = 0; i < ids.size() + 1 - keep_; ++i) fs::remove(dir / (ids[i] + ".jsonl"), ec);
  return true;
}

void CRunRecorder::WriteLocked(const std::string& record) {
  if (!file_) return;
  std::fputs(record.c_str(), file_.get());
  std::fputc('\n', file_.get());
  // Each line reaches the file at once: a page reading the history or a run cut off by a
  // crash finds every line written so far.
  std::fflush(file_.get());
}

// Empty lines are skipped. Lines past `lineLimit_` are only counted, and the count goes into the
// end record.
void CRunRecorder::LineLocked(const pcutil::LogLine& line) {
  if (line.Empty()) return;
  if (!file_ && !OpenLocked()) return;
  if (lines_ >= lineLimit_) {
    ++dropped_;
    return;
  }
  WriteLocked(Dump({{"l", Json::parse(LogLineJson(line))}}));
  ++lines_;
}

void CRunRecorder::Log(const LogData& record) {
  std::lock_guard lock(mutex_);
  if (!active_) return;
  // The latest record, without its line, supplies the figures of the end record.
  last_ = record;
  last_.Line = {};
  // Any record of an active run opens the file, even one with an empty line.
  if (!file_ && !OpenLocked()) return;
  LineLocked(record.Line);
  // A stopped run never reports its end (its workers only let go): the stop ends it here.
  if (record.RunState == kRunStateStopped) {
    active_ = false;
    EndLocked();
    file_.reset();
  }
}

// Adds a line only to a file that is already open; it never opens one.
void CRunRecorder::Note(const pcutil::LogLine& line) {
  std::lock_guard lock(mutex_);
  if (active_ && file_) LineLocked(line);
}

void CRunRecorder::Finished() {
  std::lock_guard lock(mutex_);
  // A run already ended by a stop in `Log` is inactive here, so its end record is not written
  // twice.
  if (!active_) return;
  active_ = false;
  if (file_) EndLocked();
  file_.reset();
}

void CRunRecorder::EndLocked() {
  const LogData& r = last_;
  // The state falls back to the status text. Failures and repeats take the larger of the two
  // counters.
  WriteLocked(Dump({{"end", LocalTime("%Y-%m-%d %H:%M:%S")},
                    {"state", Utf16ToUtf8(r.RunState.empty() ? r.StatusText : r.RunState)},
                    {"ok", r.OkCount},
                    {"fail", std::max(r.FailCount, r.RunFailCount)},
                    {"repeat", std::max(r.RepeatCount, r.RunRepeatCount)},
                    {"lines", lines_},
                    {"dropped", dropped_}}));
  ended_ = true;
}

}  // namespace rz
