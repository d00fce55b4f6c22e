/*
 * Collects keywords related to a job's keywords and turns keywords into content work.
 * `CKeyWordThread` sends each keyword to the selected search sources on one worker thread, filters
 * the link texts it finds, and emits one result per source. `CKeywordStep` merges those results
 * into the job's keyword list under a lock, keeps the counters, and reports a line per candidate.
 * When the worker ends, it writes the grown list back into the rule. `FeedKeywordContent` then
 * crosses every keyword with the content sources and hands each list page's unknown links on as a
 * work unit.
 */
#include "collect/KeyWordThread.h"

#include <algorithm>

#include "collect/Links.h"
#include "collect/ListPage.h"
#include "collect/ListUrl.h"
#include "foundation/Pause.h"
#include "foundation/Text.h"
#include "net/Http.h"
#include "patterns/Regex.h"

namespace rz {

using pcutil::Format;
using pcutil::ReplaceAll;

namespace {

std::u16string Trimmed(const std::u16string& text) {
  // Besides ASCII whitespace, this also strips the full-width space U+3000 and the no-break space
  // U+00A0, both of which surround link texts on web pages.
  auto space = [](char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\x3000' || c == u'\xa0';
  };
  size_t a = 0, b = text.size();
  while (a < b && space(text[a])) ++a;
  while (b > a && space(text[b - 1])) --b;
  return text.substr(a, b - a);
}

// The rule is a wildcard list: `|` separates alternatives and `(*)` matches anything lazily.
// Matching ignores case.
bool Matches(const std::u16string& rule, const std::u16string& candidate) {
  const std::u16string pattern =
      ReplaceAll(WildcardToPattern(rule, {u"|", u"(*)"}), u"(*)", u".*?");
  std::vector<std::u16string> found;
  return pcutil::RegexCaptureOdd(pattern, candidate, pcutil::CaseInsensitive, found);
}

std::u16string HostOf(const std::u16string& address) {
  pcutil::HttpAddress parsed;
  // An address that cannot be parsed yields an empty host, which matches no host compared against
  // it.
  return pcutil::ParseHttpAddress(address, parsed) ? parsed.Host : std::u16string();
}

}  // namespace

std::vector<ListRule> SelectedRelatedSources(bool chinese, bool english) {
  std::vector<ListRule> out;
  // Chinese sources come first, then English ones. The sources are loaded afresh on each call.
  if (chinese)
    for (auto& s : LoadKeywordSources(LanguageChinese).Related) out.push_back(std::move(s));
  if (english)
    for (auto& s : LoadKeywordSources(LanguageEnglish).Related) out.push_back(std::move(s));
  return out;
}

std::vector<KeywordContentSource> SelectedContentSources(bool chinese, bool english) {
  std::vector<KeywordContentSource> out;
  if (chinese)
    for (auto& s : LoadKeywordSources(LanguageChinese).Content) out.push_back(std::move(s));
  if (english)
    for (auto& s : LoadKeywordSources(LanguageEnglish).Content) out.push_back(std::move(s));
  return out;
}

bool KeywordAllowed(const std::u16string& candidate, const std::u16string& mustKeyword,
                    const std::u16string& notKeyword) {
  // The must filter is applied first, then the forbid filter. An empty filter does not apply.
  try {
    if (!mustKeyword.empty() && !Matches(mustKeyword, candidate)) return false;
    if (!notKeyword.empty() && Matches(notKeyword, candidate)) return false;
  } catch (const pcutil::RegexError&) {
    return false;  // a filter the engine refuses lets nothing through
  }
  return true;
}

std::vector<std::u16string> SplitKeywords(const std::u16string& keywords) {
  std::vector<std::u16string> list;
  // One keyword per CRLF-separated line.
  pcutil::Split(keywords, u"\r\n", list);
  return list;
}

std::u16string JoinKeywords(const std::vector<std::u16string>& keywords) {
  std::u16string out;
  // This is the inverse of `SplitKeywords`: {"a","b"} becomes "a\r\nb". An unchanged list
  // therefore joins to the rule's original text.
  for (size_t i = 0; i < keywords.size(); ++i) {
    if (i) out += u"\r\n";
    out += keywords[i];
  }
  return out;
}

CKeyWordThread::~CKeyWordThread() { StopAndWait(); }

int CKeyWordThread::StartKeywords(bool chineseSources, bool englishSources, const KeywordRex& settings,
                                  const std::u16string& userAgent) {
  settings_ = settings;
  userAgent_ = userAgent;
  sources_ = SelectedRelatedSources(chineseSources, englishSources);
  queue_.Clear();
  const auto keywords = SplitKeywords(settings.Keywords);
  for (const auto& k : keywords) queue_.Push(k);
  // The new serial makes a worker left over from an earlier start fail its check and quit.
  const uint64_t serial = ++serial_;
  StartPool(1, [this, serial](uint32_t) { Work(serial); });
  // The number of keywords queued, which becomes the step's total.
  return static_cast<int>(keywords.size());
}

void CKeyWordThread::Work(uint64_t serial) {
  while (IsRunning.load() && serial_.load() == serial) {
    std::u16string keyword;
    // The worker ends once no keyword is left to pop.
    if (!queue_.Pop(keyword)) break;
    RelatedKeywords(keyword);
    pcutil::UnitPause();
  }
}

int CKeyWordThread::RelatedKeywords(const std::u16string& keyword) {
  for (const auto& source : sources_) {
    if (source.Urls.empty()) continue;
    // Only the source's first address is used. The keyword is URL-encoded in the source's encoding
    // and put in place of the placeholder.
    const std::u16string address =
        ReplaceAll(source.Urls.front(), u"[澜岳参数]", pcutil::UrlEncode(keyword, source.RealUrl));
    pcutil::CHttpClientSession http;
    http.UseUserAgent(userAgent_);
    // A failed request emits one failure and ends this keyword, so the remaining sources are not
    // asked for it.
    if (http.Request(address, pcutil::kMethodGet, true) != 1) {
      ToData failed;
      failed.ResultCode = 0;
      failed.Text = kKeywordLookupFailed;
      OnKeywords.Emit(failed);
      return 0;
    }
    const std::u16string page = http.DecodeBody(source.RealUrl);
    http.Close();
    // Each source that answered emits one result, and the receiving step counts one done per
    // result.
    ToData found;
    found.ResultCode = 1;
    found.Text = address;
    std::vector<Link> links;
    try {
      ExtractLinks(CodeArea(source, page), address, links);
    } catch (const pcutil::RegexError&) {
      links.clear();  // a source whose area pattern is broken finds nothing
    }
    for (const auto& link : links) {
      const std::u16string candidate = Trimmed(link.Text);
      if (KeywordAllowed(candidate, settings_.MustKeyword, settings_.NotKeyword))
        found.Links.push_back(candidate);
    }
    OnKeywords.Emit(found);
  }
  return 1;
}

KeywordMerge MergeFoundKeywords(std::vector<std::u16string>& list, const ToData& found,
                                int maxKeyword, bool chineseSources) {
  KeywordMerge merge;
  for (const auto& candidate : found.Links) {
    // The duplicate check runs against the list as it grows, so a candidate repeated within one
    // result is counted as a failure the second time.
    if (std::find(list.begin(), list.end(), candidate) != list.end()) {
      merge.LogLines.push_back(Format(u"关键词“%s”重复出现！已被排除！", candidate));
      merge.Outcomes.push_back(0);
      merge.FailCount += 1;
    } else if (maxKeyword != 0 && static_cast<long long>(list.size()) >= maxKeyword) {
      merge.LogLines.push_back(Format(u"关键词采集达到每次采集相关关键词数量上限%d条！", maxKeyword));
      merge.Outcomes.push_back(2);
      merge.LimitReached = true;
      break;
    } else if (chineseSources) {
      list.push_back(candidate);
      merge.LogLines.push_back(Format(u"关键词“%s”添加成功！\r\n", candidate));
      merge.Outcomes.push_back(1);
      merge.OkCount += 1;
    } else {
      merge.LogLines.push_back(
          Format(u"关键词“%s”添加失败（您未选择采集中文源，过滤此关键词）！\r\n", candidate));
      merge.Outcomes.push_back(0);
      merge.FailCount += 1;
    }
  }
  return merge;
}

CKeywordStep::~CKeywordStep() {
  // No more reports, then let a running look-up end while the members are still here.
  DisconnectAll();
  Worker.StopAll();
}

int CKeywordStep::Start(const JobRulePtr& rule, bool saveRule, const std::u16string& userAgent) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    rule_ = rule;
    saveRule_ = saveRule;
    list_ = SplitKeywords(rule->KeywordRex.Keywords);
    // The lock is released before the worker starts, because its results take the same lock from
    // the worker thread. A report can therefore arrive before `TotalCount` is set below.
    counts_ = Counts();
  }
  DisconnectAll();
  Worker.OnKeywords.Connect(this, &CKeywordStep::OnKeywords);
  Worker.OnAllDone.Connect(this, &CKeywordStep::OnWorkerDone);
  if (Report) Report(kKeywordStepStart, Snapshot());
  const int total = Worker.StartKeywords(rule->EnableChinaSrc != 0, rule->EnableEnglishSrc != 0,
                                         rule->KeywordRex, userAgent);
  std::lock_guard<std::mutex> hold(lock_);
  counts_.TotalCount = total;
  return total;
}

CKeywordStep::Counts CKeywordStep::Snapshot() {
  std::lock_guard<std::mutex> hold(lock_);
  return counts_;
}

void CKeywordStep::OnKeywords(ToData& found) {
  std::vector<std::pair<std::u16string, Counts>> lines;
  bool limit = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    counts_.DoneCount += 1;
    int maxKeyword = 0;
    // Reads the leading digits only: "50x" gives 50, and an empty text gives 0, which means no
    // limit. The guard stops before a tenth digit, so `maxKeyword` cannot overflow an int.
    for (char16_t c : rule_->KeywordRex.MaxKeyWord) {
      if (c < u'0' || c > u'9' || maxKeyword > 100000000) break;
      maxKeyword = maxKeyword * 10 + (c - u'0');
    }
    KeywordMerge merge = MergeFoundKeywords(list_, found, maxKeyword, rule_->EnableChinaSrc != 0);
    // The counters move with each line, as the runner's report shows them.
    Counts running = counts_;
    // The per-line counters are rebuilt from the outcomes. An outcome of 2 (the limit line)
    // changes no counter.
    for (size_t i = 0; i < merge.LogLines.size(); ++i) {
      if (merge.Outcomes[i] == 1) running.OkCount += 1;
      if (merge.Outcomes[i] == 0) running.FailCount += 1;
      lines.emplace_back(merge.LogLines[i], running);
    }
    counts_ = running;
    limit = merge.LimitReached;
  }
  // Reporting happens outside the lock, so a report handler may call `Snapshot`.
  if (Report)
    for (const auto& [line, counts] : lines) Report(line, counts);
  // Reaching the limit stops the worker, but the current keyword's remaining sources may still
  // report.
  if (limit) Worker.Stop();
}

void CKeywordStep::OnWorkerDone() {
  Counts counts;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const std::u16string joined = JoinKeywords(list_);
    // The rule is changed, and saved only when `Start` was asked to save it, just when the list
    // grew.
    if (rule_ && joined != rule_->KeywordRex.Keywords) {
      rule_->KeywordRex.Keywords = joined;
      if (saveRule_) SaveJobRule(*rule_);
    }
    counts = counts_;
  }
  if (Report) Report(Format(kKeywordStepDone, counts.OkCount), counts);
  if (Finished) Finished();
}

int FeedKeywordContent(const JobRule& job, const std::function<bool(const std::u16string& urlKey)>& known,
                       const std::function<void(ListUrlData&)>& emit, const std::atomic<int32_t>* running,
                       const std::u16string& userAgent) {
  // A null `running` means the feed is never stopped from outside.
  auto goOn = [&] { return !running || running->load() != 0; };
  const auto sources = SelectedContentSources(job.EnableChinaSrc != 0, job.EnableEnglishSrc != 0);
  int units = 0;
  for (const auto& keyword : SplitKeywords(job.KeywordRex.Keywords)) {
    for (const auto& source : sources) {
      std::vector<std::u16string> addresses;
      for (const auto& item : source.List.Urls) ExpandListUrl(item, addresses, 0);
      for (const auto& pattern : addresses) {
        if (!goOn()) return units;
        const std::u16string address =
            ReplaceAll(pattern, u"[澜岳参数]", pcutil::UrlEncode(keyword, source.List.RealUrl));
        std::u16string charset = source.List.RealUrl.empty() ? u"自动识别" : source.List.RealUrl;
        ToData page;
        // A list page that fails is skipped without a unit.
        if (ParseListPage(source.List, charset, address, page, nullptr, userAgent) != 1) continue;  // skipped
        ListUrlData unit;
        unit.Content = source.Content;
        unit.Charset = job.Charset;
        for (auto link : page.Links) {
          // For this host, the address is cut at "&ad1=", so that the same article with different
          // trailing parameters gives one link key.
          if (HostOf(link) == kBlogSearchHost) {
            const size_t cut = link.find(u"&ad1=");
            if (cut != std::u16string::npos) link.resize(cut);
          }
          if (known && known(pcutil::UrlKey(link))) continue;
          // An empty ID marks a page with no stored row yet.
          unit.Pages.push_back({link, u""});
        }
        // A unit is emitted even when every link was already known. The return value counts units,
        // not pages.
        emit(unit);
        ++units;
      }
    }
  }
  return units;
}

}  // namespace rz
