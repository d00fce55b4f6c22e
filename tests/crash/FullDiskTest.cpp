// A disk that fills up during a run: the CSV folder, or the folder of the content database
// and the downloaded images, on a small file system of its own (a tmpfs with a size limit,
// mounted in a private mount namespace for the run). The write that fails is reported, its
// item stays unpublished or uncollected, the run ends normally, and what was stored before
// is whole.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "../cli/CliRun.h"
#include "HttpFixture.h"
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

constexpr int kArticles = 40;

// Runs rizede-cli with `folder` on a tmpfs of `size` in a mount namespace of its own (so
// nothing stays mounted whatever happens); the folder's files are then copied to `copy`.
// `mounted` is false when this machine does not let the test mount one.
rztest::CliResult RunOnSmallDisk(const fs::path& folder, const std::string& size,
                                 const fs::path& copy, std::vector<std::string> args,
                                 bool& mounted) {
  fs::create_directories(folder);
  fs::create_directories(copy);
  const std::string script =
      "mount -t tmpfs -o size=\"$2\" tmpfs \"$1\" || exit 97; echo MOUNTED >&2; dir=$1; "
      "copy=$3; shift 3; \"$@\"; rc=$?; cp -a \"$dir\"/. \"$copy\"/; exit $rc";
  std::vector<std::string> full{"--mount", "--user", "--map-root-user", "--propagation",
                                "private", "sh", "-c", script, "sh", folder.string(), size,
                                copy.string(), RZ_CLI_PATH};
  full.insert(full.end(), args.begin(), args.end());
  rztest::CliResult r = rztest::RunProgram("/usr/bin/unshare", full);
  mounted = r.err.find("MOUNTED") != std::string::npos;
  return r;
}

struct Site {
  rztest::HttpFixture http;
  std::map<std::string, std::string> images;
  Site() {
    std::mt19937 random(5);
    std::string list = "<!--list-->";
    for (int n = 1; n <= kArticles; ++n) {
      const std::string name = "pic" + std::to_string(n) + ".jpg";
      std::string bytes(20000, '\0');
      for (auto& c : bytes) c = static_cast<char>(random());
      images[name] = bytes;
      http.Serve("/img/" + name, rztest::Page(bytes, "image/jpeg"));
      list += "<a href=\"/a/" + std::to_string(n) + ".html\">x</a>";
      // Bodies of 1,500 characters: a few dozen CSV rows fill the small disk.
      http.Serve("/a/" + std::to_string(n) + ".html",
                 rztest::Page("<h1>T" + std::to_string(n) + "</h1><div id=\"b\">" +
                                  std::string(1500, 'x') + "<img src=\"/img/" + name +
                                  "\"></div>",
                              "text/html; charset=utf-8"));
    }
    http.Serve("/list.html", rztest::Page(list + "<!--/list-->", "text/html; charset=utf-8"));
  }
};

rz::JobRule Job(const Site& site, const std::string& id) {
  rz::JobRule rule = rztest::RuleBuilder(id)
                         .ListPages({site.http.Url("/list.html")})
                         .Label(u"标题", u"<h1>", u"</h1>")
                         .Label(u"内容", u"<div id=\"b\">", u"</div>", true)
                         .Threads(2)
                         .Csv({}, u"[DB:PageUrl],[DB:内容]")
                         .Build();
  rule.ContentRex.LabelRex[1].SaveFileFormat = u"[原文件名]";
  return rule;
}

std::map<std::string, std::map<std::u16string, std::u16string>> Rows(const rz::DbSettings& s,
                                                                      const std::string& jobId) {
  std::map<std::string, std::map<std::u16string, std::u16string>> rows;
  rz::ContentDatabase db(s, U16(jobId.c_str()));
  EXPECT_TRUE(db.Open(false)) << U8(db.LastError);
  EXPECT_TRUE(db.SelectContent(u""));
  for (long i = 0; i < db.RecordCount(); ++i) {
    rz::FieldMap row;
    if (db.ReadRow(row, i)) rows[U8(row[u"PageUrl"])] = row;
  }
  db.Close();
  return rows;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    rz::AppSettings settings;
    settings.FixedPauseMs = 0;
    ASSERT_TRUE(rz::SaveSettings(settings));
  }
  rztest::Sandbox box_;
  Site site_;
};

TEST_F(FullDisk, CsvFolderFillsUp) {
  rz::JobRule rule = Job(site_, "full-csv");
  const fs::path csvFolder = box_.Root() / "small";
  rule.LocalFilePublish.LocalPath = U16(csvFolder.string().c_str());
  ASSERT_TRUE(rz::SaveJobRule(rule));
  bool mounted = false;
  const auto r = RunOnSmallDisk(csvFolder, "40k", box_.Root() / "copy",
                                {"--root", box_.Root().string(), "run", "full-csv", "--engine", "ACCESS"},
                                mounted);
  if (!mounted) GTEST_SKIP() << "cannot mount a small file system here: " << r.err;
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("状态：任务完成"), std::string::npos) << r.out;
  const int failed = Count(r.out, "! 发布内容--发布内容失败");
  EXPECT_GT(failed, 0) << r.out;  // the disk did fill up
  EXPECT_EQ(Count(r.out, "发布内容--成功保存为本地文件") + failed, kArticles) << r.out;

  // The rows on the full disk are whole and each item is in it once; the items whose row did
  // not fit stay unpublished.
  rz::DbSettings content;
  content.Type = u"ACCESS";
  content.SqlDb.clear();
  auto rows = Rows(content, "full-csv");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kArticles));
  const std::string text = rztest::ReadFile(box_.Root() / "copy" / "full-csv.csv");
  std::set<std::string> inFile;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "a torn row at the end";
    const std::string row = text.substr(at, end - at);
    EXPECT_TRUE(row.ends_with("\"") && row.find(std::string(1500, 'x')) != std::string::npos) << row;
    EXPECT_TRUE(inFile.insert(row.substr(1, row.find('"', 1) - 1)).second) << row;
    at = end + 2;
  }
  EXPECT_EQ(static_cast<int>(inFile.size()), kArticles - failed);
  for (const auto& [url, row] : rows)
    EXPECT_EQ(row.at(u"已发") == u"1", inFile.count(url) == 1) << url;
}

TEST_F(FullDisk, ContentFolderFillsUp) {
  // The content database and the images on the small disk.
  rz::JobRule rule = Job(site_, "full-content");
  rule.IsPublish = 0;
  const fs::path folder = box_.Root() / "small";
  rule.ContentRex.BaseDir = U16(folder.string().c_str());
  ASSERT_TRUE(rz::SaveJobRule(rule));
  bool mounted = false;
  const auto r = RunOnSmallDisk(
      folder, "400k", box_.Root() / "copy",
      {"--root", box_.Root().string(), "run", "full-content", "--engine", "ACCESS", "--database",
       (folder / "content.db").string()},
      mounted);
  if (!mounted) GTEST_SKIP() << "cannot mount a small file system here: " << r.err;
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("状态：任务完成"), std::string::npos) << r.out;
  const int stored = Count(r.out, "采内容--成功采集内容");
  EXPECT_LT(stored, kArticles) << r.out;  // the disk did fill up
  EXPECT_GT(stored, 0) << r.out;
  EXPECT_EQ(Count(r.out, "! 采内容--"), kArticles - stored) << r.out;

  // What was stored is whole: each collected item has its image, complete; the others are
  // left to be collected again.
  rz::DbSettings content;
  content.Type = u"ACCESS";
  content.SqlDb = U16((box_.Root() / "copy" / "content.db").string().c_str());
  const auto rows = Rows(content, "full-content");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kArticles));
  int collected = 0;
  for (const auto& [url, row] : rows) {
    if (row.at(u"已采") != u"1") continue;
    ++collected;
    const std::string n = url.substr(url.rfind('/') + 1, url.size() - url.rfind('/') - 6);
    const fs::path image = box_.Root() / "copy" / "Image" / ("pic" + n + ".jpg");
    EXPECT_EQ(rztest::ReadFile(image), site_.images.at("pic" + n + ".jpg")) << url;
  }
  EXPECT_EQ(collected, stored);
  // Nothing half written under a final name.
  for (const auto& e : fs::recursive_directory_iterator(box_.Root() / "copy" / "Image")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".")) continue;  // a temporary name nobody takes for an image
    ASSERT_TRUE(site_.images.count(name)) << name;
    EXPECT_EQ(rztest::ReadFile(e.path()), site_.images.at(name)) << name;
  }
}

}  // namespace
