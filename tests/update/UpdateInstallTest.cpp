// The updater's pieces in-process: the command-line argument, the paths a manifest may name,
// the install transaction, progress figures and the verified downloads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "Sandbox.h"
#include "UpdateFixture.h"
#include "foundation/Text.h"
#include "update/Install.h"
#include "update/UpdateManager.h"

namespace fs = std::filesystem;
using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;

namespace {

// Gives the permission bits of p, including setuid, setgid and sticky, following links. It gives 0
// when stat fails, so a missing file never matches any mode a test expects.
unsigned ModeOf(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Writing first and then replacing every permission bit gives the file exactly this mode, whatever
// the umask applied when the file was created.
void WriteWithMode(const fs::path& p, const std::string& bytes, unsigned mode) {
  rztest::WriteFile(p, bytes);
  fs::permissions(p, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// Points the certificate checks at the test CA while it lives.
class TrustedCa {
 public:
  // The third argument 1 overwrites any RIZEDE_CA_FILE already set. The destructor unsets the
  // variable instead of restoring an earlier value.
  explicit TrustedCa(const std::string& file) { setenv("RIZEDE_CA_FILE", file.c_str(), 1); }
  ~TrustedCa() { unsetenv("RIZEDE_CA_FILE"); }
};

}  // namespace

TEST(UpdateArgument, ReadFromTheRight) {
  struct Case {
    const char* argument;
    bool ok;
    const char* address;
    const char* program;
  } cases[] = {
      {"-https://up.example/system/version.zip-Rizede-1", true, "https://up.example/system/version.zip", "Rizede"},
      // Dashes in the host, the path and the port's neighbourhood stay in the address.
      {"-https://my-update-server.example:8443/a-b/system/version.zip-Rizede-1", true,
       "https://my-update-server.example:8443/a-b/system/version.zip", "Rizede"},
      {"-http://127.0.0.1:7/x--y-Rizede-0", true, "http://127.0.0.1:7/x--y", "Rizede"},
      {"", false, "", ""},
      {"https://x/v.zip-Rizede-1", false, "", ""},  // no leading dash
      {"-https://x/v.zip-Rizede", false, "", ""},   // no number
      {"-https://x/v.zip-Rizede-x", false, "", ""},
      {"-https://x/v.zip-Rizede-", false, "", ""},
      {"--Rizede-1", false, "", ""},                 // no address
      {"-https://x/v.zip--1", false, "", ""},        // no program
      {"-https://x/v.zip-../../bin/sh-1", false, "", ""},  // a path, not a file of the folder
      {"-https://x/v.zip-..-1", false, "", ""},
  };
  for (const auto& c : cases) {
    // Both outputs start as "stale", so the expectations also prove that a refused argument
    // empties them rather than leaving them untouched.
    std::u16string address = u"stale", program = u"stale";
    EXPECT_EQ(rz::ParseUpdateArgument(c.argument, address, program), c.ok) << c.argument;
    EXPECT_EQ(Utf16ToUtf8(address), c.address) << c.argument;
    EXPECT_EQ(Utf16ToUtf8(program), c.program) << c.argument;
  }
}

// ResolveUpdatePath must accept only relative paths that name a file ending inside the folder.
// Backslashes become slashes, and "." segments and doubled separators are dropped. Any "..",
// absolute or drive path, control character, folder, escaping link or updater working name is
// refused.
TEST(UpdatePaths, OnlyFilesInsideTheProgramFolder) {
  rztest::TempDir outside;
  rztest::TempDir dir;
  const fs::path folder = dir.Path() / "prog-folder";
  fs::create_directories(folder / "sub");
  fs::create_directories(folder / "User/UpdateCache");
  fs::create_directory_symlink(outside.Path(), folder / "out");
  // The relative target "sub" keeps this link inside the folder; it is the only link case expected
  // to pass.
  fs::create_directory_symlink("sub", folder / "in");
  fs::create_symlink(outside.Path() / "file.txt", folder / "outfile.txt");
  // Expected results start from the canonical folder, but for "in/x.txt" they keep the link name
  // "in" rather than its target "sub". So only the folder itself is resolved in the output.
  const fs::path base = fs::canonical(folder);

  struct Case {
    std::u16string path;
    const char* expected;  // relative to the folder; nullptr: refused
  } cases[] = {
      {u"Rizede", "Rizede"},
      {u"System\\Help.xml", "System/Help.xml"},
      {u"./new/deep//file.txt", "new/deep/file.txt"},
      {u"in/x.txt", "in/x.txt"},  // a link that stays inside
      {u"", nullptr},
      {u".", nullptr},
      {u"/etc/passwd", nullptr},
      {u"\\etc\\passwd", nullptr},
      {u"C:\\Windows\\x.dll", nullptr},
      {u"..\\x.txt", nullptr},
      {u"sub/../../x.txt", nullptr},
      {u"sub/../x.txt", nullptr},  // any "..", even one that would stay inside
      {u"out/x.txt", nullptr},     // through a link to another folder
      {u"outfile.txt", nullptr},   // a link to a file elsewhere
      {u"sub", nullptr},           // a folder
      {u"User/UpdateCache/x", nullptr},
      {u"User\\UpdateBackup\\0", nullptr},
      {u"User/UpdateJournal", nullptr},
      {u"a\nb", nullptr},
  };
  for (const auto& c : cases) {
    fs::path out;
    // An empty reason means accepted; any other text is the refusal. out is checked only for
    // accepted paths.
    const std::string reason = rz::ResolveUpdatePath(folder, c.path, out);
    if (c.expected) {
      EXPECT_EQ(reason, "") << Utf16ToUtf8(c.path);
      EXPECT_EQ(out, base / c.expected) << Utf16ToUtf8(c.path);
    } else {
      EXPECT_NE(reason, "") << Utf16ToUtf8(c.path);
    }
  }
}

// A step that fails after others changed the folder: every file is back, modes included,
// and what the install added (files and folders) is gone.
TEST(UpdateInstall, AFailedStepPutsEveryFileBack) {
  rztest::TempDir dir;
  const fs::path f = dir.Path();
  WriteWithMode(f / "a.bin", "old a", 0750);
  WriteWithMode(f / "b.txt", "old b", 0600);
  WriteWithMode(f / "gone.txt", "old gone", 0644);
  WriteWithMode(f / "src/a.bin", "new a", 0644);
  WriteWithMode(f / "src/new.txt", "new file", 0644);
  using Step = rz::InstallStep;
  // The steps run in order, and the fourth names a source that does not exist. Run must fail after
  // three steps and undo them all. It puts back a.bin with mode 0750 and gone.txt, and removes
  // new.txt together with the deep and deep/er folders it created. b.txt was never touched but
  // must still hold its old bytes and 0600.
  const std::vector<Step> steps = {
      {Step::Put, f / "a.bin", f / "src/a.bin"},
      {Step::Put, f / "deep/er/new.txt", f / "src/new.txt"},
      {Step::Remove, f / "gone.txt", {}},
      {Step::Put, f / "b.txt", f / "src/missing.bin"},  // fails
  };
  size_t stepsDone = 0;
  // The callback gets a step index after each step that completed. Three calls show that the
  // failing step is not reported.
  const rz::InstallOutcome r = rz::CInstaller(f).Run(steps, [&](size_t) { ++stepsDone; });
  EXPECT_FALSE(r.ok);
  // restored tells a rollback that put everything back from one that could not; error is printed
  // to explain either.
  EXPECT_TRUE(r.restored) << r.error;
  EXPECT_EQ(stepsDone, 3u);
  EXPECT_EQ(rztest::ReadFile(f / "a.bin"), "old a");
  EXPECT_EQ(ModeOf(f / "a.bin"), 0750u);
  EXPECT_EQ(rztest::ReadFile(f / "b.txt"), "old b");
  EXPECT_EQ(ModeOf(f / "b.txt"), 0600u);
  EXPECT_EQ(rztest::ReadFile(f / "gone.txt"), "old gone");
  EXPECT_FALSE(fs::exists(f / "deep"));
  // Even a rolled-back run leaves neither the journal nor the backup folder behind.
  EXPECT_FALSE(fs::exists(f / rz::kUpdateJournal));
  EXPECT_FALSE(fs::exists(f / rz::kUpdateBackupFolder));
}

TEST(UpdateInstall, ReplacedFilesKeepTheirModeNewProgramsAreExecutable) {
  rztest::TempDir dir;
  const fs::path f = dir.Path();
  WriteWithMode(f / "tool", "old tool", 0750);
  WriteWithMode(f / "conf.txt", "old conf", 0600);
  // Source modes are chosen to differ from the expected results. A replaced file keeps its
  // target's mode: tool stays 0750 and conf.txt stays 0600. A new file gets 0755 when its bytes
  // begin with an ELF header or "#!", otherwise 0644, so run.sh goes from 0600 to 0755 and
  // readme.txt from 0700 to 0644.
  WriteWithMode(f / "src/tool", "\x7f" "ELFnew tool", 0644);
  WriteWithMode(f / "src/conf.txt", "new conf", 0777);
  WriteWithMode(f / "src/run.sh", "#!/bin/sh\necho\n", 0600);
  WriteWithMode(f / "src/readme.txt", "text", 0700);
  using Step = rz::InstallStep;
  const rz::InstallOutcome r = rz::CInstaller(f).Run({
      {Step::Put, f / "tool", f / "src/tool"},
      {Step::Put, f / "conf.txt", f / "src/conf.txt"},
      {Step::Put, f / "bin/run.sh", f / "src/run.sh"},
      {Step::Put, f / "readme.txt", f / "src/readme.txt"},
      {Step::Remove, f / "never-there.txt", {}},
  });
  // The Remove of never-there.txt does not fail the run, so removing an absent file counts as
  // done.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(rztest::ReadFile(f / "tool"), "\x7f" "ELFnew tool");
  EXPECT_EQ(ModeOf(f / "tool"), 0750u);
  EXPECT_EQ(ModeOf(f / "conf.txt"), 0600u);
  EXPECT_EQ(ModeOf(f / "bin/run.sh"), 0755u);
  EXPECT_EQ(ModeOf(f / "readme.txt"), 0644u);
  EXPECT_FALSE(fs::exists(f / rz::kUpdateJournal));
  EXPECT_FALSE(fs::exists(f / rz::kUpdateBackupFolder));
  // Two items for one file cannot both be right: refused before anything changes.
  const rz::InstallOutcome twice = rz::CInstaller(f).Run({
      {Step::Put, f / "tool", f / "src/conf.txt"},
      {Step::Remove, f / "./tool", {}},
  });
  // "./tool" and "tool" name one file, so duplicates are found after normalising the path. The
  // unchanged bytes of tool show that the first Put was never applied.
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(rztest::ReadFile(f / "tool"), "\x7f" "ELFnew tool");
}

// The percentage is computed from 64-bit byte counts. 1.5e9 of 3e9 gives 50, where a 32-bit
// product done*100 would overflow. An unknown total (0) shows 0 until finished and then 100, and
// more bytes than announced are capped at 100.
TEST(UpdateProgress, PercentIn64Bits) {
  struct Case {
    std::int64_t done, total;
    bool finished;
    int percent;
  } cases[] = {
      {0, 0, false, 0},
      {12345, 0, false, 0},      // no length announced
      {12345, 0, true, 100},
      {1, 3, false, 33},
      {1500000000, 3000000000, false, 50},   // past 2 GB: no overflow
      {6000000000, 8000000000, false, 75},
      {9000000000, 8000000000, false, 100},  // more than announced
  };
  for (const auto& c : cases) {
    rz::UpdateData d;
    d.DoneBytes = c.done;
    d.TotalBytes = c.total;
    EXPECT_EQ(d.Percent(c.finished), c.percent) << c.done << "/" << c.total;
  }
}

// These are the well-known MD5 digests of "abc" and of empty input. A missing file gives an empty
// string, so an unreadable file is never mistaken for an empty one.
TEST(UpdateMd5, KnownValues) {
  rztest::TempDir dir;
  rztest::WriteFile(dir.Path() / "abc", "abc");
  rztest::WriteFile(dir.Path() / "empty", "");
  EXPECT_EQ(rz::FileMd5(Utf8ToUtf16((dir.Path() / "abc").string())), u"900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(rz::FileMd5(Utf8ToUtf16((dir.Path() / "empty").string())), u"d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(rz::FileMd5(Utf8ToUtf16((dir.Path() / "missing").string())), u"");
}

namespace {

// Keeps every signal the manager emits. The checks run after DownloadUpdates returns, so they rely
// on all signals having been delivered by then.
struct DownloadListener : pcutil::SignalReceiver {
  // finished is 1 on a file's last report and 0 on the reports made while bytes arrive.
  std::vector<std::tuple<int, std::int64_t, std::int64_t, int>> progress;  // index, done, total, finished
  std::vector<std::u16string> errors;
  int downloadsFinished = 0;
  void OnProgress(int i, rz::UpdateData d, int finished) {
    progress.emplace_back(i, d.DoneBytes, d.TotalBytes, finished);
  }
  void OnError(std::u16string e) { errors.push_back(e); }
  void OnFinished() { ++downloadsFinished; }
  // Attached before CheckForUpdates, so no signal from the check or the downloads is missed.
  void Attach(rz::CUpdateManager& m) {
    m.DownloadProgress.Connect(this, &DownloadListener::OnProgress);
    m.UpdateError.Connect(this, &DownloadListener::OnError);
    m.DownloadsFinished.Connect(this, &DownloadListener::OnFinished);
  }
};

// The URL is a full address, with no ServerDir placeholder. The MD5 comes from bytes, so passing
// bytes other than those served makes verification fail.
rz::UpdateData Item(const std::string& name, const std::string& path, const std::string& url,
                    const std::string& bytes, const std::string& op = "") {
  rz::UpdateData d;
  d.Name = Utf8ToUtf16(name);
  d.FilePath = Utf8ToUtf16(path);
  d.Version = u"2.0";
  d.DownloadUrl = Utf8ToUtf16(url);
  d.md5 = Utf8ToUtf16(rztest::Md5Hex(bytes));
  d.Operator = Utf8ToUtf16(op);
  return d;
}

}  // namespace

// Downloads in-process: progress in bytes against the announced length, the MD5 check, and
// what a failure leaves.
TEST(UpdateDownload, ProgressVerificationAndFailures) {
  rztest::UpdateServer server;
  TrustedCa trust(server.CaFile());
  const std::string big(300 * 1024, 'x');
  server.Serve("/files/big.bin", big);
  server.Serve("/files/small.txt", "small");
  struct Case {
    const char* name;
    std::vector<rz::UpdateData> items;
    bool ok;
    std::u16string error;
  };
  const std::vector<Case> cases = {
      {"two files without server bases",
       {Item("Big", "big.bin", server.Base("/files/big.bin"), big),
        Item("Small", "System\\small.txt", server.Base("/files/small.txt"), "small")},
       true, u""},
      {"MD5 differs without server bases",
       {Item("Small", "small.txt", server.Base("/files/small.txt"), "other bytes")}, false,
       rz::kDownloadFailed},
      {"only a deletion: nothing fetched",
       {Item("Gone", "gone.txt", server.Base("/files/none"), "", "del")}, true, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh sandbox. The cache is checked both through box paths and through
    // ProgramPath, which must name the same User/UpdateCache.
    rztest::Sandbox box;
    rz::Manifest m;
    m.Items = c.items;
    server.Publish(m);
    // Clearing the log lets the deletion case prove that nothing under /files/ was requested.
    server.Http().ClearRequests();
    rz::CUpdateManager manager(Utf8ToUtf16(server.ManifestUrl()), u"Rizede", u"Update");
    DownloadListener heard;
    heard.Attach(manager);
    // The check runs first so DownloadUpdates has the published items to fetch.
    manager.CheckForUpdates();
    EXPECT_EQ(manager.DownloadUpdates(), c.ok);
    EXPECT_EQ(heard.errors, c.error.empty() ? std::vector<std::u16string>{}
                                            : std::vector<std::u16string>{c.error});
    EXPECT_EQ(heard.downloadsFinished, c.ok ? 1 : 0);
    if (!c.ok) {
      // A failed download removes the whole cache folder, not only the file that failed
      // verification.
      EXPECT_FALSE(fs::exists(box / "User/UpdateCache"));
      continue;
    }
    // A successful download leaves NeedVersion.xml in the cache, with each fetched file under its
    // FilePath and matching its MD5. Deletions are skipped because nothing is fetched for them.
    EXPECT_TRUE(fs::exists(box / "User/UpdateCache/NeedVersion.xml"));
    for (const auto& item : c.items) {
      if (item.Operator == u"del") continue;
      EXPECT_EQ(rz::FileMd5(pcutil::ProgramPath(u"User/UpdateCache/" + item.FilePath)), item.md5);
    }
    if (c.items.size() == 2) {
      // The big file reports its bytes as they come, against the announced length, and
      // ends with one finished report per file.
      std::int64_t last = 0;
      int chunks = 0;
      for (const auto& [index, done, total, finished] : heard.progress) {
        if (index != 0) continue;
        EXPECT_EQ(total, static_cast<std::int64_t>(big.size()));
        EXPECT_GE(done, last);
        last = done;
        if (!finished) ++chunks;
      }
      EXPECT_GE(chunks, 2);
      EXPECT_EQ(last, static_cast<std::int64_t>(big.size()));
      ASSERT_FALSE(heard.progress.empty());
      // The very last report is file 1's finished report, so files are reported in order, each
      // ending with finished set to 1.
      EXPECT_EQ(std::get<0>(heard.progress.back()), 1);
      EXPECT_EQ(std::get<3>(heard.progress.back()), 1);
    } else {
      // A manifest holding only a deletion emits no progress and requests nothing.
      EXPECT_TRUE(heard.progress.empty());
      EXPECT_TRUE(server.RequestedPaths("/files/").empty());
    }
  }
}
