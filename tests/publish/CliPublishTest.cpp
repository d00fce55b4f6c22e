// Publishing through rizede-cli run, the way a user runs a job: collected articles with their
// images uploaded by FTP (a real server on loopback) before they are published.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <random>

#include "../cli/CliRun.h"
#include "HttpFixture.h"
#include "LoopbackFtp.h"
#include "Occurrences.h"
#include "RuleBuilder.h"
#include "Sandbox.h"
#include "foundation/Text.h"
#include "storage/ContentDatabase.h"
#include "store/JobRule.h"
#include "store/Settings.h"

namespace fs = std::filesystem;

namespace {

using rztest::Count;
using pcutil::U16;
std::string U8(const std::u16string& s) { return pcutil::Utf16ToUtf8(s); }

// Four articles with two images each, one of them large enough to take many packets.
std::map<std::string, std::string> ServeArticles(rztest::HttpFixture& site) {
  std::map<std::string, std::string> images;  // file name on the site -> bytes
  std::mt19937 random(7);
  for (int n = 1; n <= 4; ++n) {
    std::string body = "<p>Body " + std::to_string(n) + "</p>";
    for (int k = 1; k <= 2; ++k) {
      const std::string name = "p" + std::to_string(n) + "_" + std::to_string(k) + ".jpg";
      std::string bytes(k == 1 ? 300000 : 900, '\0');
      for (auto& c : bytes) c = static_cast<char>(random());
      images[name] = bytes;
      site.Serve("/img/" + name, rztest::Page(bytes, "image/jpeg"));
      body += "<img src=\"/img/" + name + "\">";
    }
    site.Serve("/a/" + std::to_string(n) + ".html",
               rztest::Page("<html><body><h1>Title " + std::to_string(n) +
                                "</h1><div id=\"body\">" + body + "</div></body></html>",
                            "text/html; charset=utf-8"));
  }
  return images;
}

TEST(CliPublish, ImagesGoUpByFtpBeforeTheItemIsPublished) {
  rztest::HttpFixture site;
  const auto images = ServeArticles(site);
  rztest::LoopbackFtp ftp;
  std::cout << "FTP server: " << ftp.Kind() << "\n";
  RecordProperty("ftp_server", ftp.Kind());
  for (const std::string passive : {"1", ""}) {
    SCOPED_TRACE(passive.empty() ? "active mode" : "passive mode");
    rztest::Sandbox box;
    rz::AppSettings settings;
    settings.FixedPauseMs = 0;
    ASSERT_TRUE(rz::SaveSettings(settings));
    const std::string jobId = passive.empty() ? "ftp-active" : "ftp-passive";
    rz::JobRule job = rztest::RuleBuilder(jobId)
                          .Articles({site.Url("/a/<1,4,0,1>.html")})
                          .Label(u"标题", u"<h1>", u"</h1>")
                          .Label(u"内容", u"<div id=\"body\">", u"</div>", true)
                          .Csv(box.Root() / "out", u"[DB:标题],[DB:内容]")
                          .Build();
    job.EnableFtp = 1;
    job.FtpServer = U16(ftp.Host().c_str());
    job.FtpPort = U16(std::to_string(ftp.Port()).c_str());
    job.UsePassive = U16(passive.c_str());
    job.FtpUserName = U16(ftp.User().c_str());
    job.FtpPassword = U16(ftp.Password().c_str());
    job.FtpDir = U16((ftp.UploadDir() + "/" + jobId).c_str());
    job.FileWebDir = u"http://img.example/up/";
    ASSERT_TRUE(rz::SaveJobRule(job));

    const auto r = rztest::RunCli({"--root", box.Root().string(), "run", jobId, "--engine", "ACCESS"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Count(r.out, "上传文件--成功上传文件："), 8) << r.out;
    EXPECT_EQ(Count(r.out, "上传文件失败"), 0) << r.out;
    EXPECT_NE(r.out.find("内容发布完成,总共采集到内容条数为4个,失败内容0个"), std::string::npos) << r.out;

    // The server holds every image complete, below FtpDir + the image folder, and no
    // temporary file is left.
    std::map<std::string, std::string> uploaded;
    for (const auto& e : fs::recursive_directory_iterator(ftp.Folder() / jobId))
      if (e.is_regular_file()) uploaded[e.path().filename().string()] = rztest::ReadFile(e.path());
    ASSERT_EQ(uploaded.size(), images.size());
    for (const auto& [remote, bytes] : uploaded) {
      std::string original;  // the site's file name ends the saved one
      for (const auto& [name, unused] : images)
        if (remote.size() > name.size() && remote.ends_with(name)) original = name;
      ASSERT_FALSE(original.empty()) << remote;
      EXPECT_EQ(bytes, images.at(original)) << remote;
    }

    // The published bodies point at the web folder; the records say uploaded.
    const std::string csv = U8(pcutil::LocalToUtf16(
        rztest::ReadFile(box.Root() / "out" / (jobId + ".csv"))));
    EXPECT_EQ(Count(csv, "\"\"http://img.example/up/Image/"), 8) << csv;
    EXPECT_EQ(Count(csv, "\"\"/Image/"), 0) << csv;
    rz::ContentDatabase db(job.DbSettings, job.JobId);
    db.Settings.Type = u"ACCESS";
    db.Settings.SqlDb.clear();
    ASSERT_TRUE(db.Open(false)) << U8(db.LastError);
    ASSERT_TRUE(db.SelectDownloads(u"where Upload=1"));
    EXPECT_EQ(db.RecordCount(), 8);
    db.Close();
  }
}

}  // namespace
