// Certificate checks against local HTTPS sites with good and bad certificates: web publishing,
// the update check and the update download refuse a bad one (a failed attempt with the TLS
// error in the log) unless its host is listed in InsecureHosts; collection reads them all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "FixtureCms.h"
#include "PublishFixtures.h"
#include "Sandbox.h"
#include "TestCa.h"
#include "collect/ListPage.h"
#include "net/Http.h"
#include "net/Transfer.h"
#include "publish/Destinations.h"
#include "publish/PublishThread.h"
#include "store/Settings.h"
#include "update/UpdateManager.h"
#include "update/Zip.h"

namespace {

namespace fs = std::filesystem;
using namespace rz;
// Converts UTF-8 to UTF-16 for the program's calls.
std::u16string U16(const std::string& s) { return pcutil::Utf8ToUtf16(s); }

// Converts UTF-16 back to UTF-8 for comparisons and failure messages.
std::string U8(const std::u16string& s) { return pcutil::Utf16ToUtf8(s); }

// Points the program's certificate checks at the test CA while it lives.
class TrustedCa {
 public:
  // An empty file name leaves the variable unset, so the test CA stays untrusted for that case. A
  // non-empty name overwrites any earlier value.
  explicit TrustedCa(const std::string& file) {
    if (!file.empty()) setenv("RIZEDE_CA_FILE", file.c_str(), 1);
  }
  // The destructor always unsets the variable, even when it was never set. Copying is deleted so
  // that only one object does this.
  ~TrustedCa() { unsetenv("RIZEDE_CA_FILE"); }
  TrustedCa(const TrustedCa&) = delete;
  TrustedCa& operator=(const TrustedCa&) = delete;
};

// A manifest archive with one item (the check then reports an update).
std::string ManifestArchive() {
  // The manifest lists one item at version 2.0, which the update check reports as an update. The
  // bytes of the zip are read back before the temporary folder goes away.
  rztest::TempDir dir;
  rztest::WriteFile(dir.Path() / "Version.xml",
                    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Cfg><ServerDir>x</ServerDir><Item>"
                    "<Name>Rizede</Name><FilePath>Rizede</FilePath><Version>2.0</Version></Item></Cfg>");
  const auto zip = U16((dir.Path() / "Version.zip").string());
  EXPECT_TRUE(WriteZip(zip, {{"Version.xml", U16((dir.Path() / "Version.xml").string())}}));
  return rztest::ReadFile(dir.Path() / "Version.zip");
}

// The error_code overload keeps a missing log folder from throwing; the result is then an empty
// string.
std::string DiagnosticLog(const rztest::Sandbox& box) {
  std::string all;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(box / "log", ec)) all += rztest::ReadFile(f.path());
  return all;
}

// Records each signal in the order it arrives, so the test can compare the whole sequence.
struct UpdateListener : pcutil::SignalReceiver {
  std::vector<int> finished;
  std::vector<std::u16string> errors;
  void OnFinished(int r) { finished.push_back(r); }
  void OnError(std::u16string e) { errors.push_back(std::move(e)); }
};

TEST(Tls, PublishingAndUpdatesCheckCertificatesCollectionDoesNot) {
  rztest::QuietPauses quiet;
  rztest::TempDir certs;
  rztest::TestCa ca;
  const rztest::ServerCertificate good = ca.Issue({"localhost", "127.0.0.1"});
  const rztest::ServerCertificate self = rztest::SelfSignedCertificate(certs.Path(), {"127.0.0.1"});
  const rztest::ServerCertificate otherName = ca.Issue({"cms.example"});
  const rztest::ServerCertificate expired = ca.Issue({"127.0.0.1"}, true);
  const std::string zip = ManifestArchive();

  struct Case {
    const char* name;
    const rztest::ServerCertificate& cert;
    bool trustTestCa;
    std::u16string insecureHosts;
    bool accepted;  // by publishing and the updates
  };
  const Case cases[] = {
      {"signed by a trusted CA", good, true, u"", true},
      {"signed by a CA the system does not know", good, false, u"", false},
      {"self-signed", self, true, u"", false},
      {"self-signed, host listed", self, true, u"127.0.0.1", true},
      {"self-signed, other hosts listed", self, true, u"cms.example|intranet", false},
      {"for another host name", otherName, true, u"", false},
      {"for another host name, host listed among others", otherName, true, u"intranet| 127.0.0.1 ", true},
      {"for another host name, its own name listed", otherName, true, u"cms.example", false},
      {"expired", expired, true, u"", false},
      {"expired, host listed", expired, true, u"127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox per case keeps each case's log apart.
    rztest::Sandbox box;
    TrustedCa trust(c.trustTestCa ? ca.CaFile() : "");
    // Resets the global settings so the previous case's InsecureHosts cannot carry over.
    GlobalSettings() = AppSettings{};
    GlobalSettings().InsecureHosts = c.insecureHosts;
    rztest::FixtureCms cms(c.cert);
    cms.Http().Serve("/list.html", rztest::Page("<a href=\"/a/1.html\">one</a>", "text/html; charset=utf-8"));
    cms.Http().Serve("/a.jpg", rztest::Page("JPEGDATA", "image/jpeg"));
    cms.Http().Serve("/system/version.zip", rztest::Page(zip, "application/zip"));
    const std::u16string base = U16(cms.Host());
    ASSERT_EQ(base.rfind(u"https://127.0.0.1:", 0), 0u);

    // Collection first: its unchecked connections stay in the shared connection cache,
    // where a checked request must not pick them up.
    ListRule rule;
    std::u16string charset = u"自动识别";
    ToData listed;
    EXPECT_EQ(ParseListPage(rule, charset, base + u"list.html", listed), 1);
    std::u16string page;
    EXPECT_EQ(NetPageFetch()(base + u"list.html", u"utf-8", page, nullptr), 200);
    EXPECT_NE(page.find(u"one"), std::u16string::npos);
    EXPECT_TRUE(NetFileFetcher().Download(base + u"a.jpg", U16((box / "a.jpg").string())));
    EXPECT_EQ(rztest::ReadFile(box / "a.jpg"), "JPEGDATA");
    // Exactly three collection requests. This count is compared later to show that refused
    // requests never reached the server.
    const size_t collected = cms.Http().Requests().size();
    EXPECT_EQ(collected, 3u);

    // Web publishing: login, token and post, or nothing sent at all.
    ToData item;
    item.Fields = {{u"标题", u"标题"}, {u"内容", u"正文"}, {u"PageUrl", u"http://src.example/1"}};
    const int code = PublishToWeb(rztest::CmsModule(), item, rztest::CmsTarget(cms));
    if (c.accepted) {
      EXPECT_EQ(code, kPublishWebOk) << U8(item.Text);
      EXPECT_EQ(cms.Accepted().size(), 1u);
    } else {
      // A refused certificate stops publishing before the login: the result is the login-failed
      // code with the TLS error in the item text.
      EXPECT_EQ(code, kPublishLoginFailed);
      EXPECT_NE(U8(item.Text).find("SSL"), std::string::npos) << U8(item.Text);
      EXPECT_EQ(cms.LoginCount(), 0);
      EXPECT_TRUE(cms.Posts().empty());
    }

    // The update check.
    CUpdateManager manager(base + u"system/version.zip", u"Rizede", u"Update");
    manager.InsecureHosts = c.insecureHosts;
    UpdateListener heard;
    manager.CheckFinished.Connect(&heard, &UpdateListener::OnFinished);
    manager.UpdateError.Connect(&heard, &UpdateListener::OnError);
    manager.CheckForUpdates();
    if (c.accepted) {
      // One finish with value 1, meaning an update was found in the 2.0 manifest.
      EXPECT_EQ(heard.finished, std::vector<int>{1});
    } else {
      EXPECT_TRUE(heard.finished.empty());
      EXPECT_EQ(heard.errors, std::vector<std::u16string>{kServerManifestError});
    }

    // An update download.
    const fs::path file = box / "download.zip";
    std::string error;
    // The download follows the same host list. It returns 1 on success; on -1 the error holds the
    // TLS message and no file is left behind.
    const int got = pcutil::DownloadToFile(base + u"system/version.zip", U16(file.string()),
                                           pcutil::VerifiedTls(c.insecureHosts), &error);
    if (c.accepted) {
      EXPECT_EQ(got, 1) << error;
      EXPECT_EQ(rztest::ReadFile(file), zip);
    } else {
      EXPECT_EQ(got, -1);
      EXPECT_NE(error.find("SSL"), std::string::npos) << error;
      EXPECT_FALSE(fs::exists(file));
      // Neither the login nor the update requests reached the site.
      EXPECT_EQ(cms.Http().Requests().size(), collected);
      const std::string log = DiagnosticLog(box);
      // Each refused checked request leaves one log line naming its step, its address and the TLS
      // error.
      EXPECT_NE(log.find("web publish: " + cms.Host() + "login.php: SSL"), std::string::npos) << log;
      EXPECT_NE(log.find("update check: " + cms.Host() + "system/version.zip: SSL"), std::string::npos)
          << log;
    }
  }
  // Restores default settings for the tests that run after this one.
  GlobalSettings() = AppSettings{};
}

TEST(Tls, InsecureHostsMatchWholeNamesIgnoringCase) {
  // Listed hosts return false from Checks, which means they are not verified. Matching is on whole
  // names, ignoring case and surrounding spaces; empty entries match nothing, so "" is still
  // checked. A default-constructed policy checks no host at all.
  const pcutil::TlsPolicy policy = pcutil::VerifiedTls(u"Intranet.Local| cms |");
  EXPECT_FALSE(policy.Checks(u"intranet.local"));
  EXPECT_FALSE(policy.Checks(u"CMS"));
  EXPECT_TRUE(policy.Checks(u"cms.example"));
  EXPECT_TRUE(policy.Checks(u"local"));
  EXPECT_TRUE(policy.Checks(u""));
  EXPECT_FALSE(pcutil::TlsPolicy{}.Checks(u"anything"));
}

}  // namespace
