// The Update program end to end, headless (--yes): a temporary program folder with a running
// stand-in collector, an HTTPS update server with a test CA, and the real Update binary
// copied into the folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "Sandbox.h"
#include "UpdateFixture.h"
#include "foundation/Text.h"
#include "update/UpdateManager.h"

namespace fs = std::filesystem;
using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;
using rztest::FolderSnapshot;
using rztest::ProgramFolder;

namespace {

// Path of the built test collector program, which every ProgramFolder copies in as Rizede.
const std::string kFake = RZ_FAKE_RIZEDE;
// A dash in the address: the argument is read from the right.
const std::string kManifestPath = "/up-date/system/version.zip";

unsigned ModeOf(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// "{ServerDir}/files/<name>" lets Update fetch each item from any base listed in ServerDir.
// Installed items pass no bytes, and their MD5 is never checked because they are not downloaded.
rz::UpdateData Item(const std::string& name, const std::string& path, const std::string& version,
                    const std::string& bytes = "", const std::string& op = "") {
  rz::UpdateData d;
  d.Name = Utf8ToUtf16(name);
  d.FilePath = Utf8ToUtf16(path);
  d.Version = Utf8ToUtf16(version);
  d.DownloadUrl = Utf8ToUtf16("{ServerDir}/files/" + name);
  d.md5 = Utf8ToUtf16(rztest::Md5Hex(bytes));
  d.Operator = Utf8ToUtf16(op);
  return d;
}

// Appending Operator makes a deleted item read "2.0del", so the map tells an update from a
// deletion.
std::map<std::string, std::string> Versions(const rz::Manifest& m) {
  std::map<std::string, std::string> out;
  for (const auto& d : m.Items) out[Utf16ToUtf8(d.Name)] = Utf16ToUtf8(d.Version) + Utf16ToUtf8(d.Operator);
  return out;
}

// One update from 1.0 to 2.0: the collector, Update itself, a help file (mode 0640), a file
// deleted, a new plug-in in a new folder, and a file the update leaves alone.
struct Scenario {
  rztest::UpdateServer server;
  rz::Manifest installed;
  rz::Manifest published;
  std::map<std::string, std::string> files;  // name -> new bytes

  Scenario() {
    installed.ServerDir = Utf8ToUtf16(server.Base("/old"));
    installed.Items = {Item("Rizede", "Rizede", "1.0"), Item("Update", "Update", "1.0"),
                       Item("Help", "System\\Help.txt", "1.0"), Item("Old", "Data\\Old.txt", "1.0"),
                       Item("Keep", "Keep.txt", "1.0")};
    files["Rizede"] = rztest::FakeRizedeVersion(kFake, "2.0");
    // The new Update is the built binary plus a trailing line. It still runs but has different
    // bytes and MD5, so the replaced copy can be told from the old one.
    files["Update"] = rztest::ReadFile(fs::path(RZ_PROGRAM_DIR) / "Update") + "\n#update 2.0\n";
    files["Help"] = "help 2.0\n";
    files["New"] = "<?php return 'new'; ?>\n";
    // The two bases joined by "|" are tried in order: /s1 first, then /s2. The installed manifest
    // names /old, which serves nothing.
    published.ServerDir = Utf8ToUtf16(server.Base("/s1") + "|" + server.Base("/s2"));
    published.UpdateTip = u"2.0 版";
    published.Items = {Item("Rizede", "Rizede", "2.0", files["Rizede"]),
                       Item("Update", "Update", "2.0", files["Update"]),
                       Item("Help", "System\\Help.txt", "2.0", files["Help"]),
                       Item("Old", "Data\\Old.txt", "2.0", "", "del"),
                       Item("New", "Plugin\\Extra\\New.php", "1.0", files["New"]),
                       Item("Keep", "Keep.txt", "1.0")};  // same version: not listed
    // Every file is served under both bases, so either base alone can supply the update. Tests
    // replace single paths afterwards to make one base fail.
    for (const char* base : {"/s1", "/s2"})
      for (const auto& [name, bytes] : files) server.Serve(std::string(base) + "/files/" + name, bytes);
    server.Publish(published, kManifestPath);
  }

  // Each call makes an independent folder holding the old help, old data and kept file with their
  // modes. Two calls give two installations that share a collector name.
  std::unique_ptr<ProgramFolder> Folder() const {
    auto f = std::make_unique<ProgramFolder>(kFake, installed);
    f->Write("System/Help.txt", "help 1.0\n", 0640);
    f->Write("Data/Old.txt", "old\n");
    f->Write("Keep.txt", "keep\n", 0600);
    return f;
  }

  // The CA file and a 5000 ms stop timeout are appended after the caller's entries. "--yes" runs
  // Update without asking, and the argument names the program Rizede.
  rztest::ProgramRun Run(const ProgramFolder& f, std::vector<std::string> env = {},
                         const std::string& address = "") const {
    env.push_back("RIZEDE_CA_FILE=" + server.CaFile());
    env.push_back("RIZEDE_UPDATE_STOP_MS=5000");
    const std::string url = address.empty() ? server.ManifestUrl(kManifestPath) : address;
    return rztest::RunProgram((f / "Update").string(), {"--yes", "-" + url + "-Rizede-1"}, env);
  }
};

}  // namespace

TEST(UpdateProgram, InstallsKeepsModesRewritesTheManifestAndRestartsTheCollector) {
  Scenario s;
  auto folder = s.Folder();
  // Another installation's collector, with the same name, is none of this update's business.
  auto other = s.Folder();
  // The collector of the second folder has the same name, so its surviving untouched checks that
  // Update stops only its own folder's collector.
  const pid_t running = folder->StartCollector();
  const pid_t otherRunning = other->StartCollector();

  const rztest::ProgramRun run = s.Run(*folder);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // One line per step.
  for (const char* line :
       {"check: ", "check: 5 to update: Rizede 2.0, Update 2.0, Help 2.0, Old 2.0 (del), New 1.0",
        "download: Rizede 2.0: ", "download: Help 2.0: 9 bytes, MD5 verified",
        "stop: Rizede pid " , "install: 5 files and the manifest in place", "restart: Rizede pid ",
        "open: http://127.0.0.1:9/?token=fake-", "done: "})
    EXPECT_TRUE(Contains(run.output, line)) << line << "\n" << run.output;
  // The stop line must name the pid started above and say that it ended within the timeout.
  EXPECT_TRUE(Contains(run.output, "stop: Rizede pid " + std::to_string(running) + " ended"));

  const ProgramFolder& f = *folder;
  EXPECT_EQ(rztest::ReadFile(f / "Rizede"), s.files["Rizede"]);
  // Replaced programs keep 0755, and the help file keeps 0640. The new plug-in gets 0644 because
  // it is plain text, and Keep.txt is untouched because its version did not change.
  EXPECT_EQ(ModeOf(f / "Rizede"), 0755u);
  EXPECT_EQ(rztest::ReadFile(f / "Update"), s.files["Update"]);
  EXPECT_EQ(ModeOf(f / "Update"), 0755u);
  EXPECT_EQ(rztest::ReadFile(f / "System/Help.txt"), "help 2.0\n");
  EXPECT_EQ(ModeOf(f / "System/Help.txt"), 0640u);
  EXPECT_FALSE(fs::exists(f / "Data/Old.txt"));
  EXPECT_EQ(rztest::ReadFile(f / "Plugin/Extra/New.php"), s.files["New"]);
  EXPECT_EQ(ModeOf(f / "Plugin/Extra/New.php"), 0644u);
  EXPECT_EQ(rztest::ReadFile(f / "Keep.txt"), "keep\n");
  for (const char* gone : {"User/UpdateCache", "User/UpdateBackup", "User/UpdateJournal"})
    EXPECT_FALSE(fs::exists(f / gone)) << gone;

  const rz::Manifest manifest = f.InstalledManifest();
  EXPECT_EQ(Versions(manifest), (std::map<std::string, std::string>{
                                    {"Rizede", "2.0"}, {"Update", "2.0"}, {"Help", "2.0"},
                                    {"Old", "2.0del"}, {"Keep", "1.0"}, {"New", "1.0"}}));
  // The rewritten manifest lists the deleted item with its "del" operator and new versions for the
  // rest. It keeps the installed ServerDir rather than the two published bases.
  EXPECT_EQ(manifest.ServerDir, s.installed.ServerDir);

  // The old collector was asked to stop; the new version runs, detached from Update.
  const auto log = f.CollectorLog();
  // The log holds the first start, the stop of that pid, and one start whose version is read from
  // the new binary, giving exactly three lines.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "stop " + std::to_string(running));
  EXPECT_EQ(log[2].rfind("start ", 0), 0u);
  EXPECT_EQ(log[2].substr(log[2].rfind(' ') + 1), "2.0");
  // substr(6) skips "start ", and stoi stops at the space before the version.
  const pid_t restarted = std::stoi(log[2].substr(6));
  EXPECT_EQ(f.RunningCollectors(), std::vector<pid_t>{restarted});
  EXPECT_TRUE(Contains(run.output, "restart: Rizede pid " + std::to_string(restarted) +
                                       ", open: http://127.0.0.1:9/?token=fake-" + std::to_string(restarted)));
  EXPECT_EQ(other->RunningCollectors(), std::vector<pid_t>{otherRunning});
  EXPECT_EQ(other->CollectorLog().size(), 1u);

  // The Update that replaced itself runs, and finds nothing more to do.
  const rztest::ProgramRun again = s.Run(f);
  EXPECT_EQ(again.exitCode, 1) << again.output;
  EXPECT_TRUE(Contains(again.output, "check: 您的软件已经是最新版本！"));
  EXPECT_EQ(f.RunningCollectors(), std::vector<pid_t>{restarted});
}

TEST(UpdateProgram, ServersAreTriedInOrderAndAFileNoServerGivesRightChangesNothing) {
  struct Case {
    const char* name;
    rztest::HttpReply first, second;  // for the help file
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"bad MD5 on the first server, good on the second", rztest::Page("tampered"), rztest::Page("help 2.0\n"), 0},
      {"first server answers 404", rztest::HttpReply{404, {}, "no"}, rztest::Page("help 2.0\n"), 0},
      {"bad MD5 on the first, 404 on the second", rztest::Page("tampered"), rztest::HttpReply{404, {}, "no"}, 2},
      {"bad MD5 everywhere", rztest::Page("tampered"), rztest::Page("tampered too"), 2},
  };
  // In every case the first base fails for the help file, so the second base must also be asked,
  // and after the first. Exit 0 means the second base supplied correct bytes; exit 2 means no base
  // did.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.server.Serve("/s1/files/Help", c.first);
    s.server.Serve("/s2/files/Help", c.second);
    auto folder = s.Folder();
    const pid_t running = folder->StartCollector();
    const FolderSnapshot before = folder->Snapshot();
    s.server.Http().ClearRequests();

    const rztest::ProgramRun run = s.Run(*folder);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    const auto asked = s.server.RequestedPaths("/s");
    const auto first = std::find(asked.begin(), asked.end(), "/s1/files/Help");
    const auto second = std::find(asked.begin(), asked.end(), "/s2/files/Help");
    ASSERT_NE(first, asked.end());
    ASSERT_NE(second, asked.end());
    // Iterators into one request list compare by position, so this proves /s1 was asked before
    // /s2.
    EXPECT_LT(first, second);
    if (c.exitCode == 0) {
      EXPECT_EQ(rztest::ReadFile(*folder / "System/Help.txt"), "help 2.0\n");
      continue;
    }
    // Nothing installed, nothing stopped, the downloads gone.
    EXPECT_TRUE(Contains(run.output, "error: 下载失败，请重新尝试或者联系我们！")) << run.output;
    // A download failure must leave the folder byte for byte as before. The collector keeps
    // running with only its start logged, and the cache is removed.
    EXPECT_EQ(folder->Snapshot(), before);
    EXPECT_EQ(folder->RunningCollectors(), std::vector<pid_t>{running});
    EXPECT_EQ(folder->CollectorLog().size(), 1u);
    EXPECT_FALSE(fs::exists(*folder / "User/UpdateCache"));
  }
}

TEST(UpdateProgram, PathsLeavingTheFolderAreRefusedBeforeAnythingIsFetched) {
  rztest::TempDir outside;
  const std::string escape = "rz-escaped-" + outside.Path().filename().string() + ".txt";
  // Each path escapes the folder in a different way: parent segments with either separator, an
  // absolute path, a drive path, a link leading outside, or the link itself, which is a folder.
  const std::vector<std::string> paths = {
      "..\\" + escape, "../" + escape, "Data/../../" + escape, (outside.Path() / escape).string(),
      "C:\\Windows\\" + escape, "Data\\link\\" + escape, "Data\\link",
  };
  for (const auto& bad : paths) {
    SCOPED_TRACE(bad);
    Scenario s;
    s.published.Items.push_back(Item("Evil", bad, "1.0", "evil"));
    s.server.Serve("/s1/files/Evil", "evil");
    s.server.Publish(s.published, kManifestPath);
    auto folder = s.Folder();
    // Data exists because Folder wrote Data/Old.txt, so the link can be created inside it.
    fs::create_directory_symlink(outside.Path(), *folder / "Data/link");
    const pid_t running = folder->StartCollector();
    const FolderSnapshot before = folder->Snapshot();
    s.server.Http().ClearRequests();

    const rztest::ProgramRun run = s.Run(*folder);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_TRUE(Contains(run.output, "error: 升级信息中的文件路径不安全，已拒绝升级：")) << run.output;
    // The refusal comes before any download: no request under the bases, an unchanged folder,
    // nothing written outside or beside the folder, and the collector still running.
    EXPECT_TRUE(s.server.RequestedPaths("/s").empty());
    EXPECT_EQ(folder->Snapshot(), before);
    EXPECT_TRUE(fs::is_empty(outside.Path()));
    EXPECT_FALSE(fs::exists(folder->Path().parent_path() / escape));
    EXPECT_EQ(folder->RunningCollectors(), std::vector<pid_t>{running});
  }
}

TEST(UpdateProgram, ACollectorThatIgnoresSigtermIsKilled) {
  Scenario s;
  auto folder = s.Folder();
  // The marker file makes the collector ignore SIGTERM. With a 300 ms stop timeout, Update must
  // kill it and still install.
  folder->Write("fake-rizede.stubborn", "");
  const pid_t running = folder->StartCollector();
  const rztest::ProgramRun run = s.Run(*folder, {"RIZEDE_UPDATE_STOP_MS=300"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(Contains(run.output, "stop: Rizede pid " + std::to_string(running) +
                                       " did not end in time and was killed"))
      << run.output;
  EXPECT_EQ(rztest::ReadFile(*folder / "Rizede"), s.files["Rizede"]);
}

// Update killed at every change it makes to the folder: the next Update (here one whose
// server is unreachable, so it only settles what it finds) leaves the folder wholly old or
// wholly new, and a full run afterwards installs.
TEST(UpdateProgram, AnInstallKilledAnywhereEndsWhollyOldOrWhollyNew) {
  Scenario s;
  FolderSnapshot oldState, newState;
  {
    // A reference folder run to completion gives the exact old and new snapshots that every
    // interrupted run must end in.
    auto reference = s.Folder();
    oldState = reference->Snapshot();
    ASSERT_EQ(s.Run(*reference).exitCode, 0);
    newState = reference->Snapshot();
  }
  ASSERT_NE(oldState, newState);
  const std::string unreachable = "https://127.0.0.1:1/system/version.zip";
  int kills = 0;
  // RIZEDE_UPDATE_KILL_AT makes Update die by SIGKILL at its at-th change. The loop raises at
  // until a run completes unkilled, which must then match the new snapshot. 40 bounds the search.
  for (int at = 1; at < 40; ++at) {
    SCOPED_TRACE("killed at change " + std::to_string(at));
    auto folder = s.Folder();
    folder->StartCollector();
    const rztest::ProgramRun killed = s.Run(*folder, {"RIZEDE_UPDATE_KILL_AT=" + std::to_string(at)});
    if (killed.signal != SIGKILL) {
      EXPECT_EQ(killed.exitCode, 0) << killed.output;
      EXPECT_EQ(folder->Snapshot(), newState);
      break;
    }
    ++kills;
    // With an unreachable server the run can only recover from the journal and then fail with exit
    // 2. The recovery either completes the install, giving the new snapshot, or undoes it, giving
    // the old one.
    const rztest::ProgramRun settle = s.Run(*folder, {}, unreachable);
    EXPECT_EQ(settle.exitCode, 2) << settle.output;
    const FolderSnapshot after = folder->Snapshot();
    if (Contains(settle.output, "recover: an interrupted install had completed")) {
      EXPECT_EQ(after, newState);
    } else {
      EXPECT_TRUE(Contains(settle.output, "recover: an interrupted install was undone")) << settle.output;
      EXPECT_EQ(after, oldState);
    }
    EXPECT_FALSE(fs::exists(*folder / "User/UpdateJournal"));
    const rztest::ProgramRun finish = s.Run(*folder);
    // Exit 1 follows a completed recovery, since nothing is left to update; exit 0 follows an
    // undone one, which installs again.
    EXPECT_TRUE(finish.exitCode == 0 || finish.exitCode == 1) << finish.output;
    EXPECT_EQ(folder->Snapshot(), newState);
  }
  // The journal, every move and copy of the six files and the manifest, the commit.
  EXPECT_GE(kills, 12);
}

// No argument, an argument without program and number, an unreachable server, and a manifest
// address that serves nothing all give the same connection error and exit 2. None of them changes
// the folder.
TEST(UpdateProgram, ArgumentsAndServersThatGiveNothing) {
  Scenario s;
  auto folder = s.Folder();
  const FolderSnapshot before = folder->Snapshot();
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  } cases[] = {
      {{"--yes"}, 2, "error: 连接不上服务器,请稍后重试！"},
      {{"--yes", "-https://127.0.0.1:1/system/version.zip"}, 2, "error: 连接不上服务器,请稍后重试！"},
      {{"--yes", "-https://127.0.0.1:1/system/version.zip-Rizede-1"}, 2, "error: 连接不上服务器,请稍后重试！"},
      {{"--yes", "-" + s.server.ManifestUrl("/nothing-here.zip") + "-Rizede-1"}, 2,
       "error: 连接不上服务器,请稍后重试！"},
  };
  for (const auto& c : cases) {
    const rztest::ProgramRun run = rztest::RunProgram((*folder / "Update").string(), c.args,
                                                      {"RIZEDE_CA_FILE=" + s.server.CaFile()});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_TRUE(Contains(run.output, c.says)) << run.output;
  }
  EXPECT_EQ(folder->Snapshot(), before);
}
