/*
 * Describes the job rule file as nested field tables and reads, writes, loads and saves it. Each
 * ...Fields function builds its table once, on first call, and returns a reference to it. Tables
 * nest through RecordField and RecordsField, so JobRuleFields reaches every section. ParseJobRule
 * fills a fresh JobRule from the parsed root, and JobRuleXml writes the same tables back.
 * LoadJobRule and SaveJobRule fall back to the job's standard file under Data/Job when no path is
 * given, and a loaded rule is handed to the site store.
 */
#include "store/JobRule.h"

#include "XmlFields.h"
#include "foundation/Text.h"
#include "store/Sites.h"
#include "xml/XmlFile.h"

namespace rz {

using namespace detail;
using pcutil::CXmlNode;
using pcutil::CXmlTextWriter;

std::u16string JobFilePath(const std::u16string& jobId) {
  // The id goes into the path as given, so job "42" maps to Data/Job/42.xml under the program
  // folder.
  return pcutil::ProgramPath(u"Data/Job/" + jobId + u".xml");
}

// ---- field tables ----
// One table per record, in file order. Reading takes every key found; writing writes every
// key in this order with its form.

namespace {
constexpr FieldKind kText = FieldKind::Text;
constexpr FieldKind kCData = FieldKind::CData;
}  // namespace

const FieldTable<rz::KeywordRex>& KeywordRexFields() {
  // A function-local static is initialised once, even with concurrent first calls, and the
  // returned reference stays valid for the program's life. Every table below follows the same
  // pattern.
  static const FieldTable<rz::KeywordRex> table = {
      TextField(u"Keywords", &KeywordRex::Keywords, kCData),
      TextField(u"MustKeyword", &KeywordRex::MustKeyword, kCData),
      TextField(u"NotKeyword", &KeywordRex::NotKeyword, kCData),
      TextField(u"MaxKeyWord", &KeywordRex::MaxKeyWord),
  };
  return table;
}

const FieldTable<ListRule>& ListRuleFields() {
  // Urls is a list of separate items. The URL filters, the code markers and the script text are
  // CDATA, so markup in them is kept verbatim.
  static const FieldTable<ListRule> table = {
      IntField(u"Deep", &ListRule::Deep),
      IntField(u"ThreadCount", &ListRule::ThreadCount),
      ListField(u"Urls", &ListRule::Urls),
      TextField(u"MustUrls", &ListRule::MustUrls, kCData),
      TextField(u"NotUrls", &ListRule::NotUrls, kCData),
      TextField(u"CodeBegin", &ListRule::CodeBegin, kCData),
      TextField(u"CodeEnd", &ListRule::CodeEnd, kCData),
      IntField(u"IsByHand", &ListRule::IsByHand),
      TextField(u"UrlJs", &ListRule::UrlJs, kCData),
      TextField(u"RealUrl", &ListRule::RealUrl, kCData),
  };
  return table;
}

const FieldTable<MultiPageRule>& MultiPageFields() {
  // StartId and Step are stored as text, not parsed as numbers. Only the page markers and
  // MustContent are CDATA.
  static const FieldTable<MultiPageRule> table = {
      IntField(u"MultiPageType", &MultiPageRule::MultiPageType),
      TextField(u"Start", &MultiPageRule::Start, kCData),
      TextField(u"End", &MultiPageRule::End, kCData),
      TextField(u"MustUrl", &MultiPageRule::MustUrl),
      TextField(u"GatherFormat", &MultiPageRule::GatherFormat),
      TextField(u"UrlFormat", &MultiPageRule::UrlFormat),
      TextField(u"StartId", &MultiPageRule::StartId),
      TextField(u"Step", &MultiPageRule::Step),
      TextField(u"MustContent", &MultiPageRule::MustContent, kCData),
  };
  return table;
}

const FieldTable<LabelOriginal>& LabelOriginalFields() {
  // ReadLabelOriginal reads rule catalogue items with this same table, so a catalogue Item and a
  // label's Original item share one layout.
  static const FieldTable<LabelOriginal> table = {
      TextField(u"Id", &LabelOriginal::Id),
      TextField(u"Name", &LabelOriginal::Name),
      TextField(u"Param1", &LabelOriginal::Param1, kCData),
      TextField(u"Param2", &LabelOriginal::Param2, kCData),
      TextField(u"Param3", &LabelOriginal::Param3, kCData),
      TextField(u"Help", &LabelOriginal::Help),
      TextField(u"HelpUrl", &LabelOriginal::HelpUrl),
      IntField(u"ParamNum", &LabelOriginal::ParamNum),
  };
  return table;
}

const FieldTable<LabelRule>& LabelRuleFields() {
  // RegexReplace is the only CDATA list here. Original nests LabelOriginal records with no merge
  // key in its options, unlike LabelRex's u"Id", so every Original item is kept.
  static const FieldTable<LabelRule> table = {
      TextField(u"Id", &LabelRule::Id),
      TextField(u"LabelName", &LabelRule::LabelName),
      TextField(u"StartStr", &LabelRule::StartStr, kCData),
      TextField(u"EndStr", &LabelRule::EndStr, kCData),
      ListField(u"HtmlTags", &LabelRule::HtmlTags),
      ListField(u"RegexReplace", &LabelRule::RegexReplace, FieldKind::CDataList),
      IntField(u"DownImg", &LabelRule::DownImg),
      IntField(u"DownSwf", &LabelRule::DownSwf),
      TextField(u"SaveFileFormat", &LabelRule::SaveFileFormat),
      IntField(u"ToAbsolute", &LabelRule::ToAbsolute),
      IntField(u"LabelLoop", &LabelRule::LabelLoop),
      IntField(u"ContentRizedeType", &LabelRule::ContentRizedeType),
      TextField(u"ContentByRex", &LabelRule::ContentByRex),
      TextField(u"ContentRexText", &LabelRule::ContentRexText),
      TextField(u"ContentRexRet", &LabelRule::ContentRexRet),
      IntField(u"EnableMultiPage", &LabelRule::EnableMultiPage),
      TextField(u"MultiPageSplit", &LabelRule::MultiPageSplit, kCData),
      TextField(u"LabelContentMust", &LabelRule::LabelContentMust, kCData),
      TextField(u"LabelContentForbid", &LabelRule::LabelContentForbid, kCData),
      IntField(u"LabelNotNull", &LabelRule::LabelNotNull),
      IntField(u"LabelNotRepeat", &LabelRule::LabelNotRepeat),
      RecordsField(u"Original", &LabelRule::Original, LabelOriginalFields(), {true, nullptr}),
  };
  return table;
}

const FieldTable<ContentRule>& ContentRuleFields() {
  // A repeated label id takes over the earlier label's place. Labels without an id
  // (hand-made files) are all kept: merging them would silently drop every label but the last.
  static const FieldTable<ContentRule> table = {
      IntField(u"ThreadCount", &ContentRule::ThreadCount),
      TextField(u"TestPageUrl", &ContentRule::TestPageUrl),
      IntField(u"MaxConentCount", &ContentRule::MaxConentCount),
      TextField(u"BaseDir", &ContentRule::BaseDir),
      TextField(u"ImageDir", &ContentRule::ImageDir),
      TextField(u"FlashDir", &ContentRule::FlashDir),
      RecordField(u"MultiPage", &ContentRule::MultiPage, MultiPageFields()),
      RecordsField(u"LabelRex", &ContentRule::LabelRex, LabelRuleFields(), {true, u"Id"}),
  };
  return table;
}

const FieldTable<ListIdEntry>& ListIdFields() {
  // Read and written inside each publish target as the ListIds element, one record per item.
  static const FieldTable<ListIdEntry> table = {
      TextField(u"ListId", &ListIdEntry::ListId),
      TextField(u"ListName", &ListIdEntry::ListName),
  };
  return table;
}

const FieldTable<PublishTarget>& PublishTargetFields() {
  // WebPublish, LocalFilePublish and DBPublish all use this one table, so each kind of target is
  // read and written with the same set of fields.
  static const FieldTable<PublishTarget> table = {
      TextField(u"Name", &PublishTarget::Name),
      TextField(u"ModuleName", &PublishTarget::ModuleName),
      TextField(u"ModuleType", &PublishTarget::ModuleType),
      TextField(u"SqlHost", &PublishTarget::SqlHost),
      TextField(u"SqlDb", &PublishTarget::SqlDb),
      TextField(u"SqlUser", &PublishTarget::SqlUser),
      TextField(u"SqlPsw", &PublishTarget::SqlPsw),
      TextField(u"Port", &PublishTarget::Port),
      TextField(u"TablePre", &PublishTarget::TablePre),
      TextField(u"Charset", &PublishTarget::Charset),
      TextField(u"PostHost", &PublishTarget::PostHost),
      TextField(u"ListId", &PublishTarget::ListId),
      TextField(u"ListName", &PublishTarget::ListName),
      RecordsField(u"ListIds", &PublishTarget::ListIds, ListIdFields()),
      TextField(u"Param1", &PublishTarget::Param1, kCData),
      TextField(u"Param2", &PublishTarget::Param2, kCData),
      TextField(u"Cookies", &PublishTarget::Cookies),
      IntField(u"IsUserCookies", &PublishTarget::IsUserCookies),
      TextField(u"WebTestTitle", &PublishTarget::WebTestTitle),
      TextField(u"WebTestContent", &PublishTarget::WebTestContent),
      IntField(u"IsWebLogin", &PublishTarget::IsWebLogin, kCData),
      TextField(u"LocalPath", &PublishTarget::LocalPath),
      TextField(u"FileNameTmpl", &PublishTarget::FileNameTmpl),
      TextField(u"ContentTmpl", &PublishTarget::ContentTmpl),
  };
  return table;
}

namespace {
// The job's database settings and statements, written as From and never read: a loaded job
// always starts from the defaults.
const FieldTable<JobRule>& FromFields() {
  // Each of the first six entries reaches through JobRule::DbSettings to one of its members. This
  // flattens the nested settings into From's children, next to the two statements.
  static const FieldTable<JobRule> table = {
      TextField(u"SqlUser", &JobRule::DbSettings, &DbSettings::SqlUser),
      TextField(u"SqlDb", &JobRule::DbSettings, &DbSettings::SqlDb),
      TextField(u"Port", &JobRule::DbSettings, &DbSettings::Port),
      TextField(u"SqlPsw", &JobRule::DbSettings, &DbSettings::SqlPsw),
      TextField(u"Type", &JobRule::DbSettings, &DbSettings::Type),
      TextField(u"SqlHost", &JobRule::DbSettings, &DbSettings::SqlHost),
      TextField(u"Sql", &JobRule::Sql),
      TextField(u"AfterSql", &JobRule::AfterSql),
  };
  return table;
}
}  // namespace

const FieldTable<JobRule>& JobRuleFields() {
  // WebPublish and DBPublish hold lists of targets, while LocalFilePublish is a single target.
  static const FieldTable<JobRule> table = {
      IntField(u"Type", &JobRule::Type),
      TextField(u"SiteId", &JobRule::SiteId),
      TextField(u"SiteName", &JobRule::SiteName),
      TextField(u"JobId", &JobRule::JobId),
      TextField(u"JobName", &JobRule::JobName),
      TextField(u"Charset", &JobRule::Charset),
      IntField(u"IsGather", &JobRule::IsGather),
      IntField(u"IsOriginal", &JobRule::IsOriginal),
      IntField(u"IsPublish", &JobRule::IsPublish),
      RecordField(u"KeywordRex", &JobRule::KeywordRex, KeywordRexFields()),
      RecordField(u"ListUrlRex", &JobRule::ListUrlRex, ListRuleFields()),
      RecordField(u"ContentRex", &JobRule::ContentRex, ContentRuleFields()),
      IntField(u"TransThreadCount", &JobRule::TransThreadCount),
      IntField(u"PublishThreadCount", &JobRule::PublishThreadCount),
      WriteOnlyGroup(u"From", FromFields()),
      RecordsField(u"WebPublish", &JobRule::WebPublish, PublishTargetFields()),
      RecordField(u"LocalFilePublish", &JobRule::LocalFilePublish, PublishTargetFields()),
      RecordsField(u"DBPublish", &JobRule::DBPublish, PublishTargetFields()),
      IntField(u"EnableWebPublish", &JobRule::EnableWebPublish),
      IntField(u"EnableLocalFile", &JobRule::EnableLocalFile),
      IntField(u"EnableDB", &JobRule::EnableDB),
      TextField(u"PublishMaxCount", &JobRule::PublishMaxCount),
      IntField(u"PublishOrder", &JobRule::PublishOrder),
      TextField(u"Report", &JobRule::Report),
      IntField(u"EnableFtp", &JobRule::EnableFtp),
      TextField(u"FtpServer", &JobRule::FtpServer),
      TextField(u"FtpPort", &JobRule::FtpPort),
      TextField(u"FtpUserName", &JobRule::FtpUserName),
      TextField(u"FtpPassword", &JobRule::FtpPassword),
      TextField(u"UsePassive", &JobRule::UsePassive),
      TextField(u"UseAnonymous", &JobRule::UseAnonymous),
      TextField(u"FtpDir", &JobRule::FtpDir),
      TextField(u"FileWebDir", &JobRule::FileWebDir),
      IntField(u"GatherInterval", &JobRule::GatherInterval),
      IntField(u"TransInterval", &JobRule::TransInterval),
      IntField(u"PublishInterval", &JobRule::PublishInterval),
      IntField(u"EnableEnglishSrc", &JobRule::EnableEnglishSrc),
      IntField(u"EnableChinaSrc", &JobRule::EnableChinaSrc),
  };
  return table;
}

// ---- readers and writers of the sections ----

void ReadListRule(const CXmlNode* e, ListRule& r) { ListRuleFields().Read(e, r); }

// The writer wraps the fields in a ListUrlRex element, but the reader takes that element itself.
// Callers therefore locate ListUrlRex before calling ReadListRule, as LoadKeywordSources does.
void WriteListRule(CXmlTextWriter& w, const ListRule& r) {
  w.OpenElement(u"ListUrlRex");
  ListRuleFields().Write(w, r);
  w.CloseElement();
}

void ReadLabelOriginal(const CXmlNode* e, LabelOriginal& o) { LabelOriginalFields().Read(e, o); }

void ReadContentRule(const CXmlNode* e, ContentRule& c) { ContentRuleFields().Read(e, c); }

// Same pairing as the list rule: the writer opens ContentRex, and ReadContentRule expects the
// ContentRex element already found.
void WriteContentRule(CXmlTextWriter& w, const ContentRule& c) {
  w.OpenElement(u"ContentRex");
  ContentRuleFields().Write(w, c);
  w.CloseElement();
}

// BeginCfg leaves the root open for the fields, and the closing call after them ends it. The text
// collects in out through the writer.
std::u16string JobRuleXml(const JobRule& r) {
  std::u16string out;
  CXmlTextWriter w(out);
  BeginCfg(w);
  JobRuleFields().Write(w, r);
  w.CloseElement();
  return out;
}

// ---- files ----

JobRulePtr ParseJobRule(const std::u16string& xml, std::u16string* error) {
  CfgFile file;
  // On a parse failure, error receives the parser's message when it is non-null, and no rule is
  // made. On success, error is left untouched.
  if (!ParseCfg(xml, file)) {
    if (error) *error = file.Error;
    return nullptr;
  }
  auto rule = std::make_shared<JobRule>();
  JobRuleFields().Read(file.Root, *rule);
  return rule;
}

JobRulePtr ReadJobRuleFile(const std::u16string& path, std::u16string* error) {
  // An empty extension is contained in every path, so the file is read as named.
  return ParseJobRule(pcutil::LoadXmlFile(path, u""), error);
}

JobRulePtr LoadJobRule(SiteStore& store, const std::u16string& jobId, const std::u16string& path) {
  // An empty path means the job's standard file. No error text is requested here, so a failed read
  // shows only as a null result.
  JobRulePtr rule = ReadJobRuleFile(path.empty() ? JobFilePath(jobId) : path);
  // Only a rule that parsed reaches the store.
  if (rule) store.PutRule(rule);
  return rule;
}

bool SaveJobRule(const JobRule& rule, const std::u16string& path) {
  // With neither a path nor a job id there is no file to name, so nothing is written and false is
  // returned. An explicit path wins over the id.
  if (path.empty() && rule.JobId.empty()) return false;
  return SaveCfg(path.empty() ? JobFilePath(rule.JobId) : path, JobRuleXml(rule));
}

}  // namespace rz
