// The publish destinations: web modules (form posts), database modules (statement lists),
// local CSV/TXT/HTML files, and the FTP upload of an item's downloaded files.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "collect/WorkData.h"
#include "net/Http.h"
#include "publish/Journal.h"
#include "store/JobRule.h"
#include "store/PublishModule.h"
#include "store/Settings.h"

namespace rz {

class CPublishThread;
class CAdo;

// ---- web ----

// The cookies one publish attempt carries: the target's cookie text plus every cookie the
// site set during the attempt (login answer, random-value pages, redirects); a cookie the
// site set again replaces the earlier value.
class PublishCookies {
 public:
  void SetBase(const std::u16string& cookieText);
  // Takes the Set-Cookie lines of the last request.
  void Take(const pcutil::Bytes& setCookieLines);
  // The text of the Cookie header ("" when there is none).
  std::u16string Text() const;

 private:
  std::vector<std::pair<std::u16string, std::u16string>> cookies_;  // name, value (in order)
  std::vector<std::u16string> loose_;  // pieces of the base text without a name
};

// The target's Cookies without a leading "cookie:" word (so the header has one prefix).
std::u16string TargetCookieText(const PublishTarget& target);

// PostHost and a path joined with one "/" where neither side has one.
std::u16string JoinPostHost(const std::u16string& postHost, const std::u16string& path);

// One request of web publishing (method 1 GET, 2 POST). The answer is the body decoded with
// the target's charset. Returns whether the request succeeded. `settings`: the run's copy
// (user agent, InsecureHosts); none reads the program's settings (on the UI thread).
bool SendPublishRequest(const PublishTarget& target, pcutil::CHttpClientSession& client,
                        const std::u16string& path, const std::u16string& body,
                        const std::u16string& refererPath, const std::u16string& cookieText,
                        int method, std::u16string& answer, const AppSettings* settings = nullptr);

// Posts one item with a web module; writes the result code and message into the item. The
// message is an HTML document (our report around the target's answer): it is shown only where
// outside HTML may be seen, never inside a page of ours. `beforePost` runs right before the
// article is sent. kPublishAnswerLost: the article went out and no whole answer came back.
int PublishToWeb(const PublishModule& module, ToData& item, const PublishTarget& target,
                 const AppSettings* settings = nullptr,
                 const std::function<void()>& beforePost = {});

// Fetches the category list of a web target into its ListIds; message says why it failed.
bool FetchCategoryList(PublishTarget& target, std::u16string& message);

inline constexpr char16_t kModuleMissingMessage[] =
    u"您的发布模块已经不存在或者出错,请重新设置发布模块!";

// Test publishing for one web target of a job: a hand-made item (标题, 内容 and the test
// marker) through PublishToTarget. Returns the result code; message is the result message
// (or the module-missing text, code -1).
int TestPublish(const JobRule& job, const PublishTarget& target, const std::u16string& title,
                const std::u16string& content, const DbSettings& contentDb,
                std::u16string& message);

// ---- database ----

// Runs the module's statements for one item in one transaction on the target's connection.
// kPublishDbDone when every statement ran, kPublishDbFailed (rolled back) otherwise. With a
// journal step the commit can be told after a crash: on MySql an XA transaction (prepared,
// journalled, committed), on SQLite a row of the target file's table rizede_delivered
// committed with the statements.
int PublishToDatabase(CPublishThread& runner, ToData& item, const PublishTarget& target,
                      const PublishModule& module, const DeliveryStep* step = nullptr);

// Makes the table of delivery marks (rizede_delivered) in an SQLite target; false where
// there is none (not SQLite, or the table cannot be made).
bool PrepareDeliveryMarks(CAdo& db, const std::u16string& jobId);
// The database settings of a database target (SAMEDB: the job's content database).
DbSettings TargetDbSettings(const PublishTarget& target, const DbSettings& contentDb,
                            const std::u16string& jobId);
// Test connection of the job editor: opens and closes; message is the box text.
bool TestDatabaseConnection(const DbSettings& settings, std::u16string& message);

// ---- local files and FTP ----

// The user's desktop folder (XDG desktop folder, else ~/Desktop), created when missing;
// with a trailing "/".
std::u16string DesktopFolder();
// The content template the job editor offers for a format: "csv" "[DB:标题],[DB:内容]",
// "txt" "[DB:内容]", "html" the text of html_tpl.html in the program folder.
std::u16string DefaultContentTemplate(const std::u16string& format);
// The job's CSV file of local publishing.
std::u16string CsvFilePath(const JobRule& job);
// Moves an existing CSV file aside so that a publish run starts a new one and earlier rows are
// kept: "<name>-YYYYMMDD-HHMMSS.csv" from the time it was last written, "-1", "-2"... added
// when that name is taken. Returns the new path; empty when there was no file (or it could
// not be moved, which the diagnostic log says: the run then appends to it).
std::u16string SetAsideCsvFile(const std::u16string& path);
// Expands the date, time, counter and random-name parts of a file-name template.
std::u16string ExpandFileNamePattern(const std::u16string& pattern);

// A CSV row is appended in one write (taken back when the write fails); a TXT or HTML file is
// written under a temporary name and renamed into place.
int PublishToLocalFile(CPublishThread& runner, ToData& item, const PublishTarget& target,
                       const JobRule& job, const DeliveryStep* step = nullptr);

// Uploads the item's downloaded files by FTP and points its labels at their web addresses.
struct UploadOutcome {
  bool RecordsRead = true;  // false: the records could not be read (Error says why)
  std::u16string Error;
  // One log line per file it tried to upload (also left in the item, whose destination's own
  // message then replaces it).
  std::vector<pcutil::LogLine> Lines;
};
UploadOutcome UploadItemFiles(CPublishThread& runner, const JobRule& job, ToData& item);

}  // namespace rz
