/*
 * Holds the application settings and the catalogues read from files beside the program: settings
 * in User/Cfg.xml, rewrite rules, help texts, keyword sources and synonym lists. SettingsXml and
 * ParseSettings map AppSettings to and from XML field by field, and parsing then resets
 * out-of-range counts and lease times to defaults. ApplyOptionTexts checks user-entered option
 * texts as a whole and changes settings only when all of them pass. GlobalSettings is the
 * process-wide instance that LoadGlobalSettings fills and then applies.
 */
#include "store/Settings.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "XmlFields.h"
#include "foundation/Pause.h"
#include "foundation/Text.h"
#include "xml/XmlFile.h"

namespace fs = std::filesystem;

namespace rz {

using namespace detail;
using pcutil::CXmlNode;
using pcutil::CXmlTextWriter;

// ---- settings ----

DbSettings AppSettings::Database() const {
  // Gathers the loose database fields into one DbSettings, with DBTYPE as Type. SetDatabase below
  // does the reverse.
  DbSettings db;
  db.Type = DBTYPE;
  db.SqlHost = SqlHost;
  db.SqlDb = SqlDb;
  db.SqlUser = SqlUser;
  db.SqlPsw = SqlPsw;
  db.Port = Port;
  return db;
}

void AppSettings::SetDatabase(const DbSettings& db) {
  DBTYPE = db.Type;
  SqlHost = db.SqlHost;
  SqlDb = db.SqlDb;
  SqlUser = db.SqlUser;
  SqlPsw = db.SqlPsw;
  Port = db.Port;
}

std::u16string AppSettings::EffectiveInstanceName() const {
  // An explicit name wins. Otherwise host "db1" gives u"db1:" followed by the program path.
  if (!InstanceName.empty()) return InstanceName;
  char host[256] = {};
  // The buffer is zeroed and gethostname gets one byte less than its size, so the text stays
  // terminated even if the name is cut. A failure leaves the host part empty.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return pcutil::Utf8ToUtf16(host) + u":" + pcutil::ProgramPath();
}

bool AppSettings::IsSharedJob(const std::u16string& jobId) const {
  // SharedJobs is a '|'-separated id list, so with "a|b" only "a" and "b" match. An empty id never
  // matches, even if the list has empty pieces.
  if (jobId.empty()) return false;
  std::vector<std::u16string> ids;
  pcutil::Split(SharedJobs, u"|", ids);
  return std::find(ids.begin(), ids.end(), jobId) != ids.end();
}

std::u16string AppSettings::EffectiveUserAgent() const {
  // An empty UserAgent falls back to kDefaultUserAgent.
  return UserAgent.empty() ? std::u16string(kDefaultUserAgent) : UserAgent;
}

std::u16string SettingsFilePath() { return pcutil::ProgramPath(u"User/Cfg.xml"); }

std::u16string SettingsXml(const AppSettings& s) {
  std::u16string out;
  CXmlTextWriter w(out);
  BeginCfg(w);
  CData(w, u"DBTYPE", s.DBTYPE);
  Text(w, u"SqlHost", s.SqlHost);
  Text(w, u"SqlDb", s.SqlDb);
  Text(w, u"SqlUser", s.SqlUser);
  Text(w, u"SqlPsw", s.SqlPsw);
  Text(w, u"Port", s.Port);
  CData(w, u"LocoyDir", s.LocoyDir);
  CData(w, u"ArticleNum", s.ArticleNum);
  CData(w, u"IsRanWeb", s.IsRanWeb);
  CData(w, u"LastTestHtml", s.LastTestHtml);
  CData(w, u"MaxRepeatCount", s.MaxRepeatCount);
  CData(w, u"MaxJobCount", s.MaxJobCount);
  CData(w, u"CloseLogView", s.CloseLogView);
  CData(w, u"IsFirstRun", s.IsFirstRun);
  CData(w, u"UserAgent", s.UserAgent);
  CData(w, u"OrigType", s.OrigType);
  CData(w, u"ArticleNumEx", s.ArticleNumEx);
  CData(w, u"ArticleSplit", s.ArticleSplit);
  CData(w, u"ArticleTag", s.ArticleTag);
  CData(w, u"FixedPauseMs", s.FixedPauseMs);
  CData(w, u"YouDaoServer", s.YouDaoServer);
  CData(w, u"GoogleServer", s.GoogleServer);
  CData(w, u"BingServer", s.BingServer);
  CData(w, u"BingAppId", s.BingAppId);
  CData(w, u"UiPort", s.UiPort);
  CData(w, u"SiteUrl", s.SiteUrl);
  CData(w, u"StartPageUrl", s.StartPageUrl);
  CData(w, u"UpdateServer", s.UpdateServer);
  CData(w, u"InsecureHosts", s.InsecureHosts);
  CData(w, u"InstanceName", s.InstanceName);
  CData(w, u"SharedJobs", s.SharedJobs);
  CData(w, u"LeaseSeconds", s.LeaseSeconds);
  w.CloseElement();
  return out;
}

bool ParseSettings(const std::u16string& xml, AppSettings& s) {
  CfgFile file;
  // If the text does not parse, s is left unchanged and false is returned.
  if (!ParseCfg(xml, file)) return false;
  const CXmlNode* e = file.Root;
  Read(e, u"DBTYPE", s.DBTYPE);
  Read(e, u"SqlHost", s.SqlHost);
  Read(e, u"SqlDb", s.SqlDb);
  Read(e, u"SqlUser", s.SqlUser);
  Read(e, u"SqlPsw", s.SqlPsw);
  Read(e, u"Port", s.Port);
  Read(e, u"LocoyDir", s.LocoyDir);
  Read(e, u"ArticleNum", s.ArticleNum);
  Read(e, u"IsRanWeb", s.IsRanWeb);
  Read(e, u"LastTestHtml", s.LastTestHtml);
  Read(e, u"MaxRepeatCount", s.MaxRepeatCount);
  Read(e, u"MaxJobCount", s.MaxJobCount);
  Read(e, u"CloseLogView", s.CloseLogView);
  Read(e, u"IsFirstRun", s.IsFirstRun);
  Read(e, u"UserAgent", s.UserAgent);
  Read(e, u"OrigType", s.OrigType);
  Read(e, u"ArticleNumEx", s.ArticleNumEx);
  Read(e, u"ArticleSplit", s.ArticleSplit);
  Read(e, u"ArticleTag", s.ArticleTag);
  Read(e, u"FixedPauseMs", s.FixedPauseMs);
  Read(e, u"YouDaoServer", s.YouDaoServer);
  Read(e, u"GoogleServer", s.GoogleServer);
  Read(e, u"BingServer", s.BingServer);
  Read(e, u"BingAppId", s.BingAppId);
  Read(e, u"UiPort", s.UiPort);
  Read(e, u"SiteUrl", s.SiteUrl);
  Read(e, u"StartPageUrl", s.StartPageUrl);
  Read(e, u"UpdateServer", s.UpdateServer);
  Read(e, u"InsecureHosts", s.InsecureHosts);
  Read(e, u"InstanceName", s.InstanceName);
  Read(e, u"SharedJobs", s.SharedJobs);
  Read(e, u"LeaseSeconds", s.LeaseSeconds);
  // Values written by hand or by an older version that no run could use fall back to the
  // defaults (a negative job limit let no queued job start).
  const AppSettings defaults;
  // 0 is kept, while -1 or any value above kMaxRepeatCountLimit becomes the default. The job count
  // below follows the same rule.
  if (s.MaxRepeatCount < 0 || s.MaxRepeatCount > kMaxRepeatCountLimit)
    s.MaxRepeatCount = defaults.MaxRepeatCount;
  if (s.MaxJobCount < 0 || s.MaxJobCount > kMaxJobCountLimit) s.MaxJobCount = defaults.MaxJobCount;
  // A lease shorter than its renewals' round trips would expire under a live owner.
  if (s.LeaseSeconds < 2 || s.LeaseSeconds > 86400) s.LeaseSeconds = defaults.LeaseSeconds;
  return true;
}

namespace {

// A whole decimal number within [0, limit]; blanks around it are allowed.
bool ParseCount(const std::u16string& text, int limit, int& value) {
  // Only spaces and tabs are trimmed. At most nine digits are read, so v stays below one billion
  // before the limit check. " 12\t" gives 12, while "", "-1", "1.5" and "1234567890" fail. On
  // failure value is not touched.
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == u' ' || text[b] == u'\t')) ++b;
  while (e > b && (text[e - 1] == u' ' || text[e - 1] == u'\t')) --e;
  if (b == e || e - b > 9) return false;
  long long v = 0;
  for (size_t i = b; i < e; ++i) {
    if (text[i] < u'0' || text[i] > u'9') return false;
    v = v * 10 + (text[i] - u'0');
  }
  if (v > limit) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

// All checks run before anything is stored, so every problem is reported at once. Settings change
// only when the returned list is empty.
std::vector<OptionProblem> ApplyOptionTexts(const OptionTexts& in, AppSettings& settings) {
  std::vector<OptionProblem> problems;
  int repeats = 0, jobs = 0;
  if (!ParseCount(in.MaxRepeatCount, kMaxRepeatCountLimit, repeats))
    problems.push_back({u"maxRepeatCount",
                        pcutil::Format(u"请输入0到%d之间的整数（0为不限制）", kMaxRepeatCountLimit)});
  if (!ParseCount(in.MaxJobCount, kMaxJobCountLimit, jobs))
    problems.push_back({u"maxJobCount",
                        pcutil::Format(u"请输入0到%d之间的整数（0为不限制）", kMaxJobCountLimit)});
  bool control = false;
  // Any code below 0x20, or DEL, counts, so a tab or line break is refused. The length check runs
  // only for text without them, giving at most one message per field.
  for (char16_t c : in.UserAgent)
    if (c < 0x20 || c == 0x7F) control = true;
  if (control)
    problems.push_back({u"userAgent", u"浏览器标识不能含有换行或其他控制字符"});
  else if (in.UserAgent.size() > kMaxUserAgentLength)
    problems.push_back({u"userAgent", pcutil::Format(u"浏览器标识最长%d个字符",
                                                     static_cast<int>(kMaxUserAgentLength))});
  // OrigType above 1 is refused. A negative value passes and leaves the stored OrigType unchanged.
  if (in.OrigType > 1) problems.push_back({u"origType", u"请选择伪原创时机"});
  if (!problems.empty()) return problems;
  settings.MaxRepeatCount = repeats;
  settings.MaxJobCount = jobs;
  settings.UserAgent = in.UserAgent;
  // Any non-zero CloseLogView is stored as 1.
  settings.CloseLogView = in.CloseLogView ? 1 : 0;
  if (in.OrigType >= 0) settings.OrigType = in.OrigType;
  return problems;
}

bool LoadSettings(AppSettings& settings) {
  return ParseSettings(pcutil::LoadXmlFile(SettingsFilePath(), u".xml"), settings);
}

bool SaveSettings(const AppSettings& settings) {
  return SaveCfg(SettingsFilePath(), SettingsXml(settings));
}

AppSettings& GlobalSettings() {
  // One instance for the whole process, created on first call.
  static AppSettings settings;
  return settings;
}

void ApplySettings(const AppSettings& settings) {
  // Only FixedPauseMs is pushed out here.
  pcutil::SetFixedPauseMs(settings.FixedPauseMs);
}

bool LoadGlobalSettings() {
  // Settings are applied even when reading fails, so the pause from the current values still takes
  // effect.
  bool read = LoadSettings(GlobalSettings());
  ApplySettings(GlobalSettings());
  return read;
}

// ---- rewrite rule catalogue ----

std::vector<RewriteRuleEntry> ReadRewriteRuleFile(const std::u16string& path) {
  std::vector<RewriteRuleEntry> rules;
  CfgFile file;
  // A missing or unparsable file gives an empty list, not an error.
  if (!LoadCfg(path, u".xml", file)) return rules;
  ForEachItem(FindElement(file.Root, u"Original"), [&](const CXmlNode* item) {
    // Items without child elements add no rule.
    if (!HasChildElements(item)) return;
    RewriteRuleEntry rule;
    ReadLabelOriginal(item, rule);
    rules.push_back(std::move(rule));
  });
  return rules;
}

std::u16string RewriteRulesXml(const std::vector<RewriteRuleEntry>& rules) {
  std::u16string out;
  CXmlTextWriter w(out);
  BeginCfg(w);
  w.OpenElement(u"Original");
  for (const auto& r : rules) {
    w.OpenElement(u"Item");
    CData(w, u"Id", r.Id);
    CData(w, u"Name", r.Name);
    CData(w, u"Param1", r.Param1);
    CData(w, u"Param2", r.Param2);
    CData(w, u"Param3", r.Param3);
    CData(w, u"Help", r.Help);
    Text(w, u"HelpUrl", r.HelpUrl);
    Text(w, u"ParamNum", r.ParamNum);
    w.CloseElement();
  }
  w.CloseElement();
  // This second close ends the root that BeginCfg opened, after the Original list.
  w.CloseElement();
  return out;
}

bool SaveRewriteRuleFile(const std::u16string& path, const std::vector<RewriteRuleEntry>& rules) {
  return SaveCfg(path, RewriteRulesXml(rules));
}

bool SaveRewriteRules(const std::vector<RewriteRuleEntry>& rules) {
  return SaveRewriteRuleFile(pcutil::ProgramPath(u"User/Original.xml"), rules);
}

// A rule whose Id is already listed replaces that entry in its place; otherwise it is appended.
// Empty ids also match each other, so of several rules without an id only the last survives.
static void MergeRule(std::vector<RewriteRuleEntry>& list, RewriteRuleEntry rule) {
  for (auto& existing : list)
    if (existing.Id == rule.Id) {
      existing = std::move(rule);
      return;
    }
  list.push_back(std::move(rule));
}

std::vector<RewriteRuleEntry> LoadRewriteRules() {
  std::vector<RewriteRuleEntry> list;
  // User entries come first, and System entries with the same Id then overwrite them in place. The
  // resulting order follows the user file, but the System content wins.
  for (const char16_t* file : {u"User/Original.xml", u"System/Original.xml"})
    for (auto& rule : ReadRewriteRuleFile(pcutil::ProgramPath(file))) MergeRule(list, std::move(rule));

  std::vector<std::u16string> scripts;
  std::error_code ec;
  for (fs::directory_iterator it(pcutil::ToFsPath(pcutil::ProgramPath(u"Plugin")), ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc) || it->path().extension() != ".php") continue;
    std::u16string title = pcutil::Utf8ToUtf16(it->path().stem().string());
    if (!title.empty()) scripts.push_back(title);
  }
  std::sort(scripts.begin(), scripts.end());
  // Scripts are taken in name order, so plugin entries are appended alphabetically. With no
  // scripts, Help.xml is not read.
  if (scripts.empty()) return list;

  const auto helps = ReadRewriteRuleFile(pcutil::ProgramPath(u"Plugin/Help.xml"));
  for (const auto& title : scripts) {
    // Help entries are matched by the bare title, so script "abc.php" finds the Help.xml item with
    // Id "abc".
    auto help = std::find_if(helps.begin(), helps.end(), [&](const auto& h) { return h.Id == title; });
    RewriteRuleEntry rule;
    if (help != helps.end()) {
      rule = *help;
      rule.Name += u"(PHP)";
    } else {
      // Without help, script "abc.php" gets the name "abc(PHP)" and the no-parameter help text.
      rule.Name = title + u"(PHP)";
      rule.Help = kNoParamHelp;
    }
    // The rewrite stage finds the script by taking "(PHP)" off the id, so the id is
    // always the script's title with that suffix.
    rule.Id = title + u"(PHP)";
    // A plugin id equal to one from the rule files replaces that entry.
    MergeRule(list, std::move(rule));
  }
  return list;
}

// ---- help texts ----

std::map<std::u16string, std::u16string> LoadHelpTexts() {
  std::map<std::u16string, std::u16string> texts;
  CfgFile file;
  if (!LoadCfg(pcutil::ProgramPath(u"System/Help.xml"), u".xml", file)) return texts;
  // Items are the root's direct children. An empty Id is skipped, and a repeated Id keeps the last
  // Help.
  ForEachItem(file.Root, [&](const CXmlNode* item) {
    std::u16string id, help;
    Read(item, u"Id", id);
    Read(item, u"Help", help);
    if (!id.empty()) texts[id] = help;
  });
  return texts;
}

// ---- keyword sources ----

KeywordSources LoadKeywordSources(int language, std::vector<std::u16string>* errors) {
  KeywordSources sources;
  // English selects the _en variants, such as System/KeyWord/KeyWords_en.xml. Any other language
  // uses the plain names.
  const std::u16string suffix = language == LanguageEnglish ? u"_en" : u"";
  auto load = [&](const std::u16string& title, auto each) {
    const std::u16string path = pcutil::ProgramPath(u"System/KeyWord/" + title + suffix + u".xml");
    CfgFile file;
    // A file that fails to load is reported when errors is given, and only that source is skipped;
    // the other file is still read.
    if (!LoadCfg(path, u".xml", file)) {
      if (errors) errors->push_back(u"读取相关关键字规则出错:" + path);
      return;
    }
    ForEachItem(file.Root, each);
  };
  load(u"KeyWords", [&](const CXmlNode* item) {
    const CXmlNode* list = FindElement(item, u"ListUrlRex");
    // Items without a ListUrlRex element are ignored.
    if (!list) return;
    ListRule rule;
    ReadListRule(list, rule);
    sources.Related.push_back(std::move(rule));
  });
  load(u"KeyContent", [&](const CXmlNode* item) {
    const CXmlNode* list = FindElement(item, u"ListUrlRex");
    if (!list) return;
    KeywordContentSource source;
    ReadListRule(list, source.List);
    ReadContentRule(FindElement(item, u"ContentRex"), source.Content);
    sources.Content.push_back(std::move(source));
  });
  return sources;
}

// ---- synonyms ----

std::vector<SynonymGroup> ParseSynonyms(const std::u16string& text) {
  std::vector<SynonymGroup> groups;
  size_t start = 0;
  // Using <= makes text ending in a newline still visit its empty last piece, and empty text is
  // read as one empty line. Empty lines yield no group.
  while (start <= text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line = text.substr(start, end - start);
    // A trailing carriage return is removed, so CRLF line ends give the same groups.
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    SynonymGroup group;
    size_t p = 0;
    while (p <= line.size()) {
      size_t bar = line.find(u'|', p);
      if (bar == std::u16string::npos) bar = line.size();
      // Empty pieces are dropped, so "a||b|" gives the group {a, b}.
      if (bar > p) group.push_back(line.substr(p, bar - p));
      p = bar + 1;
    }
    if (!group.empty()) groups.push_back(std::move(group));
    start = end + 1;
  }
  return groups;
}

std::vector<SynonymGroup> LoadSynonyms(int language, std::vector<std::u16string>* errors) {
  // English selects the first file name; any other language selects the second.
  const std::u16string name = language == LanguageEnglish ? u"英文同义词库.txt" : u"中文同义词库.txt";
  std::vector<SynonymGroup> groups;
  for (const char16_t* folder : {u"System/", u"User/"}) {
    std::u16string text;
    // System is read first, then User. A file whose read returns nonzero is skipped, and User
    // groups are appended after System ones without merging duplicates.
    if (pcutil::ReadTextFile(pcutil::ProgramPath(folder + name), text, pcutil::TextModeAnsi) != 0)
      continue;
    for (auto& g : ParseSynonyms(text)) groups.push_back(std::move(g));
  }
  // The error is added only when neither file gave a group, which includes files that read but
  // held only blank lines.
  if (groups.empty() && errors) errors->push_back(u"读取同义词库失败！");
  return groups;
}

}  // namespace rz
