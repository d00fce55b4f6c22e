// Saving remote files to disk, and FTP transfers against a local FTP server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "FtpFixture.h"
#include "HttpFixture.h"
#include "NetTestUtil.h"
#include "Sandbox.h"
#include "net/Http.h"
#include "net/Transfer.h"

using namespace pcutil;
using namespace nettest;
using rztest::FtpFixture;
using rztest::HttpFixture;
using rztest::ReadFile;
using rztest::TempDir;
using rztest::WriteFile;
namespace fs = std::filesystem;

namespace {

// Builds repeat copies of every byte value from 0 to 255 in order, so AllBytes(200) is 51200
// bytes. The result includes NUL, CR and LF, which a text-mode or truncating transfer would
// change.
std::string AllBytes(size_t repeat) {
  std::string s;
  for (size_t r = 0; r < repeat; ++r)
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

// Converts a filesystem path to the UTF-16 text the transfer functions take, going through its
// narrow string form.
std::u16string P(const fs::path& p) { return U(p.string()); }

// Pairs a local FTP server with a helper that logs in to it at 127.0.0.1. Each test that builds
// one gets its own server and root folder.
struct Ftp {
  FtpFixture server;
  // Packs the server's port as UTF-16 text together with the passive setting. The round-trip test
  // runs with empty, "1" and "true".
  FtpOptions Options(const std::u16string& passive = u"") const {
    return {U(std::to_string(server.Port())), passive};
  }
  // Forwards to FtpTransfer with the fixture user and, unless a test passes another, the fixture
  // password. The tests expect 1 on success and 0 on failure, and step lines are appended to log
  // when it is not null.
  int Transfer(const std::u16string& folder, const std::u16string& name,
               const std::u16string& local, bool upload, std::u16string* log,
               const std::u16string& passive = u"", const char* password = FtpFixture::kPassword) {
    return FtpTransfer(u"127.0.0.1", U(FtpFixture::kUser), U(password), folder, name, local,
                       upload, log, Options(passive));
  }
};

// Builds the expected log text with each line followed by two CRLF pairs. For example, Lines({a,
// b}) is a + "\r\n\r\n" + b + "\r\n\r\n".
std::u16string Lines(std::initializer_list<std::u16string> lines) {
  std::u16string text;
  for (const auto& l : lines) text += l + u"\r\n\r\n";
  return text;
}

}  // namespace

TEST(DownloadToFile, ReplacesAnExistingFileWithTheRemoteBytes) {
  HttpFixture site;
  const std::string image = AllBytes(200);
  site.Serve("/img/a.jpg", rztest::Page(image, "image/jpeg"));
  // Downloading this route must still store the image bytes, so DownloadToFile has to follow the
  // redirect.
  site.Serve("/moved.jpg", rztest::Redirect("/img/a.jpg"));
  TempDir dir;
  const fs::path file = dir.Path() / "a.jpg";
  // The old text is not a prefix of the image, so the equality check below shows the file was
  // replaced, not overwritten in place.
  WriteFile(file, "old content that is longer than nothing");
  EXPECT_EQ(DownloadToFile(U(site.Url("/img/a.jpg")), P(file), {}), 1);
  EXPECT_EQ(ReadFile(file), image);
  EXPECT_EQ(DownloadToFile(U(site.Url("/moved.jpg")), P(dir.Path() / "b.jpg"), {}), 1);
  EXPECT_EQ(ReadFile(dir.Path() / "b.jpg"), image);
  // The built-in agent, not the setting; the designed request headers.
  SetGlobalUserAgent(u"Setting/1");
  // This request is made while "Setting/1" is set, yet the header checks below expect
  // kDefaultUserAgent.
  EXPECT_EQ(DownloadToFile(U(site.Url("/img/a.jpg")), P(file), {}), 1);
  // Cleared again so later tests start without a global agent.
  SetGlobalUserAgent(u"");
  const auto last = site.Last();
  EXPECT_EQ(last.Header("User-Agent"), N(kDefaultUserAgent));
  EXPECT_EQ(last.Header("Accept"), "*/*");
  EXPECT_EQ(last.Header("Pragma"), "no-cache");
}

TEST(DownloadToFile, FailingStatusLeavesAnEmptyFile) {
  HttpFixture site;
  auto forbidden = rztest::Page("no");
  forbidden.Status = 403;
  site.Serve("/403.png", forbidden);
  auto created = rztest::Page("made");
  created.Status = 201;  // anything above 200 counts as failure
  site.Serve("/201.png", created);
  TempDir dir;
  // Covers an unserved path, a 403 and a 201. Each run starts from a file holding "previous", so
  // the size check shows the file is emptied rather than kept or removed.
  for (const char* path : {"/missing.png", "/403.png", "/201.png"}) {
    SCOPED_TRACE(path);
    const fs::path file = dir.Path() / "x.png";
    WriteFile(file, "previous");
    EXPECT_EQ(DownloadToFile(U(site.Url(path)), P(file), {}), -1);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
  }
}

TEST(DownloadToFile, UnreachableServerLeavesNoFile) {
  int port;
  {
    rztest::RawHttpServer gone;
    port = gone.Port();
  }
  TempDir dir;
  const fs::path file = dir.Path() / "x.png";
  WriteFile(file, "previous");
  EXPECT_EQ(DownloadToFile(U("http://127.0.0.1:" + std::to_string(port) + "/x.png"), P(file), {}),
            -1);
  // Unlike a failing status, a failed connection removes the file that was already there.
  EXPECT_FALSE(fs::exists(file));
  // A folder that does not exist cannot take the file: a local failure, told apart (-2).
  HttpFixture site;
  site.Serve("/x.png", rztest::Page("png"));
  EXPECT_EQ(DownloadToFile(U(site.Url("/x.png")), P(dir.Path() / "no" / "x.png"), {}), -2);
  // Nothing is left beside the file either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 0);
}

TEST(DownloadToFile, StalledDownloadFails) {
  ShortTimeouts limits(1);
  HttpFixture site;
  rztest::HttpReply stall = rztest::Page(std::string(100000, 'x'), "image/png");
  // The reply sends one byte and then pauses for 60000 ms. The -1 below must therefore come from
  // the shortened timeouts, not from the end of the body.
  stall.StallAfterBytes = 1;
  stall.StallMs = 60000;
  site.Serve("/stall.png", stall);
  TempDir dir;
  EXPECT_EQ(DownloadToFile(U(site.Url("/stall.png")), P(dir.Path() / "s.png"), {}), -1);
  // The byte that came is in no file: a half download never shows under any name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 0);
}

// The root holds only "a", so the levels "b" and "c" must each be created and then entered, one
// after the other.
TEST(FtpTransfer, CreatesMissingFolderLevelsAndLogsEachStep) {
  Ftp ftp;
  fs::create_directories(ftp.server.Root() / "a");
  TempDir dir;
  // The space in the local name checks that names with spaces pass through unchanged.
  const fs::path local = dir.Path() / "pic 1.jpg";
  const std::string data = AllBytes(40);
  WriteFile(local, data);
  std::u16string log;
  ASSERT_EQ(ftp.Transfer(u"a/b/c", u"pic 1.jpg", P(local), true, &log), 1) << N(log);
  // Each create line shows the whole folder text followed by the new level, for example "a/b/c/b".
  // Each enter line shows the absolute path reached so far.
  EXPECT_EQ(log, Lines({u"连接FTP成功．", u"转到当前目录 /a 成功．", u"创建目录 a/b/c/b 成功．",
                        u"转到当前目录 /a/b 成功．", u"创建目录 a/b/c/c 成功．",
                        u"转到当前目录 /a/b/c 成功．", u"上传文件 " + P(local) + u" 中...",
                        u"上传文件 " + P(local) + u" 成功．", u"退出FTP．"}));
  EXPECT_EQ(ReadFile(ftp.server.Root() / "a/b/c/pic 1.jpg"), data);
}

TEST(FtpTransfer, ExistingFolderIsEnteredDirectly) {
  Ftp ftp;
  fs::create_directories(ftp.server.Root() / "up/2024");
  TempDir dir;
  WriteFile(dir.Path() / "f.txt", "text");
  std::u16string log;
  // Leading and trailing slashes are accepted. The log shows /up/2024 without the trailing slash
  // and has no create steps.
  ASSERT_EQ(ftp.Transfer(u"/up/2024/", u"f.txt", P(dir.Path() / "f.txt"), true, &log), 1);
  EXPECT_EQ(log, Lines({u"连接FTP成功．", u"转到当前目录 /up/2024 成功．",
                        u"上传文件 " + P(dir.Path() / "f.txt") + u" 中...",
                        u"上传文件 " + P(dir.Path() / "f.txt") + u" 成功．", u"退出FTP．"}));
  EXPECT_EQ(ReadFile(ftp.server.Root() / "up/2024/f.txt"), "text");
  // No folder: the file goes to the folder the login ends in.
  log.clear();
  // With an empty folder, no change-folder line is logged and the file lands in the server root.
  ASSERT_EQ(ftp.Transfer(u"", u"top.txt", P(dir.Path() / "f.txt"), true, &log), 1);
  EXPECT_EQ(ReadFile(ftp.server.Root() / "top.txt"), "text");
  EXPECT_EQ(log.find(u"转到"), std::u16string::npos);
}

TEST(FtpTransfer, BinaryRoundTripInActiveAndPassiveMode) {
  Ftp ftp;
  TempDir dir;
  // CR and LF sequences are appended so that any line-ending conversion would alter the bytes.
  const std::string data = AllBytes(300) + "\r\n\n\r";
  WriteFile(dir.Path() / "up.bin", data);
  for (const std::u16string passive : {u"", u"1", u"true"}) {
    SCOPED_TRACE(N(passive));
    // Each passive setting gets its own remote name and local copy, so one run cannot pass on
    // another's file.
    const std::u16string name = u"data" + passive + u".bin";
    std::u16string log;
    ASSERT_EQ(ftp.Transfer(u"bin", name, P(dir.Path() / "up.bin"), true, &log, passive), 1)
        << N(log);
    EXPECT_EQ(ReadFile(ftp.server.Root() / "bin" / N(name)), data);
    const fs::path back = dir.Path() / ("back" + N(passive) + ".bin");
    log.clear();
    ASSERT_EQ(ftp.Transfer(u"bin", name, P(back), false, &log, passive), 1) << N(log);
    EXPECT_EQ(ReadFile(back), data);
    // Download lines name the remote file, while upload lines name the local path.
    EXPECT_EQ(log, Lines({u"连接FTP成功．", u"转到当前目录 /bin 成功．", u"下载文件 " + name + u" 中...",
                          u"下载文件 " + name + u" 成功．", u"退出FTP．"}));
  }
}

// An upload under way is never seen under its final name: the file goes up as a hidden
// temporary one and is renamed when complete, replacing an older copy only then.
TEST(FtpTransfer, UploadShowsOnlyCompleteFilesUnderTheFinalName) {
  // AllBytes(1200) is 307200 bytes, which takes about three seconds at 100000 bytes per second.
  // That gives the watcher many 20 ms polls during the upload.
  FtpFixture server(100000);  // bytes per second: the upload takes three seconds
  TempDir dir;
  const std::string data = AllBytes(1200);
  WriteFile(dir.Path() / "big.bin", data);
  fs::create_directories(server.Root() / "up");
  WriteFile(server.Root() / "up" / "big.bin", "older copy");
  std::thread watcher;
  bool sawTemporary = false, sawPartialFinal = false;
  std::atomic<bool> done{false};
  watcher = std::thread([&] {
    while (!done) {
      std::error_code ec;
      // The error_code overload keeps the check from throwing when the temporary file appears or
      // vanishes between polls.
      sawTemporary |= fs::exists(server.Root() / "up" / ".big.bin.part", ec);
      const std::string now = ReadFile(server.Root() / "up" / "big.bin");
      // Any content other than the older copy or the complete data means a partial file was
      // visible under the final name.
      sawPartialFinal |= now != "older copy" && now != data;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const int rc = FtpTransfer(u"127.0.0.1", U(FtpFixture::kUser), U(FtpFixture::kPassword), u"/up",
                             u"big.bin", P(dir.Path() / "big.bin"), true, nullptr,
                             {U(std::to_string(server.Port())), u"1"});
  // done is set only after FtpTransfer returns. The join then comes before the plain bool flags
  // are read, so the thread's writes are visible.
  done = true;
  watcher.join();
  ASSERT_EQ(rc, 1);
  EXPECT_TRUE(sawTemporary);
  EXPECT_FALSE(sawPartialFinal);
  EXPECT_EQ(ReadFile(server.Root() / "up" / "big.bin"), data);
  EXPECT_FALSE(fs::exists(server.Root() / "up" / ".big.bin.part"));
}

TEST(FtpTransfer, RefusedLoginLogsTheConnectError) {
  Ftp ftp;
  TempDir dir;
  WriteFile(dir.Path() / "f.txt", "x");
  std::u16string log;
  // A wrong password gives 0 and a single connect-error line, and no folder is created for the
  // upload.
  EXPECT_EQ(ftp.Transfer(u"a", u"f.txt", P(dir.Path() / "f.txt"), true, &log, u"", "wrong"), 0);
  EXPECT_EQ(log, u"连接FTP出错．\r\n\r\n");
  EXPECT_FALSE(fs::exists(ftp.server.Root() / "a"));
  // Nothing listening there at all.
  log.clear();
  // Port 1 on loopback with empty folder, name and path ends at the connect step too.
  EXPECT_EQ(FtpTransfer(u"127.0.0.1", u"u", u"p", u"", u"", u"", true, &log, {u"1", u""}), 0);
  EXPECT_EQ(log, u"连接FTP出错．\r\n\r\n");
  // The log is optional.
  EXPECT_EQ(ftp.Transfer(u"", u"", u"", true, nullptr), 1);
}

TEST(FtpTransfer, FailuresEndTheTransferWithTheirLine) {
  Ftp ftp;
  TempDir dir;
  WriteFile(ftp.server.Root() / "remote.txt", "remote");
  // A file named "file" sits where the upload below needs a folder, so creating that level must
  // fail.
  WriteFile(ftp.server.Root() / "a" / "file", "a file where a folder should be");
  WriteFile(dir.Path() / "exists.txt", "local");

  // Download never replaces a local file.
  std::u16string log;
  // On failure the log stops at the failing step's line, with no closing line after it.
  EXPECT_EQ(ftp.Transfer(u"/", u"remote.txt", P(dir.Path() / "exists.txt"), false, &log), 0);
  EXPECT_EQ(log, Lines({u"连接FTP成功．", u"转到当前目录 / 成功．", u"下载文件 remote.txt 中...",
                        u"下载文件 remote.txt 失败．"}));
  EXPECT_EQ(ReadFile(dir.Path() / "exists.txt"), "local");

  // A remote file that is not there leaves no local file behind.
  log.clear();
  EXPECT_EQ(ftp.Transfer(u"/", u"none.txt", P(dir.Path() / "none.txt"), false, &log), 0);
  EXPECT_FALSE(fs::exists(dir.Path() / "none.txt"));

  // A missing local file cannot be uploaded.
  log.clear();
  const std::u16string missing = P(dir.Path() / "missing.txt");
  EXPECT_EQ(ftp.Transfer(u"/", u"m.txt", missing, true, &log), 0);
  EXPECT_EQ(log, Lines({u"连接FTP成功．", u"转到当前目录 / 成功．", u"上传文件 " + missing + u" 中...",
                        u"上传文件 " + missing + u" 失败．"}));

  // A folder level that cannot be made stops the transfer instead of uploading elsewhere.
  log.clear();
  // The failed create is followed by a failed enter of /a/file, and the transfer stops there.
  // Nothing is uploaded to /a instead.
  EXPECT_EQ(ftp.Transfer(u"a/file/c", u"x.txt", P(dir.Path() / "exists.txt"), true, &log), 0);
  EXPECT_EQ(log, Lines({u"连接FTP成功．", u"转到当前目录 /a 成功．", u"创建目录 a/file/c/file 失败．",
                        u"转到当前目录 /a/file 失败．"}));
  EXPECT_FALSE(fs::exists(ftp.server.Root() / "a" / "x.txt"));
}

TEST(FtpTransfer, TestFtpUploadsItsOwnFile) {
  rztest::Sandbox sandbox;
  Ftp ftp;
  std::u16string log;
  ASSERT_EQ(TestFtp(u"127.0.0.1", U(FtpFixture::kUser), U(FtpFixture::kPassword), u"/test/dir",
                    log, ftp.Options()),
            1)
      << N(log);
  // The expected content is the fixed three-byte prefix followed by the UTF-8 of the test text.
  // Both the local DB file and the uploaded copy must match it.
  const std::string expected = "\xEF\xBB\xBF" + N(u"测试FTP上传!");
  EXPECT_EQ(ReadFile(sandbox / "DB/TestFtp.txt"), expected);
  EXPECT_EQ(ReadFile(ftp.server.Root() / "test/dir/TestFtp.txt"), expected);
  const std::u16string last = u"退出FTP．\r\n\r\n";
  // Only the ending of the log is checked: it must finish with the quit line.
  EXPECT_EQ(log.substr(log.size() - last.size()), last);
  // An existing test file is used as it is.
  WriteFile(sandbox / "DB/TestFtp.txt", "mine");
  log.clear();
  ASSERT_EQ(TestFtp(u"127.0.0.1", U(FtpFixture::kUser), U(FtpFixture::kPassword), u"/test/dir",
                    log, ftp.Options()),
            1);
  EXPECT_EQ(ReadFile(ftp.server.Root() / "test/dir/TestFtp.txt"), "mine");
}
