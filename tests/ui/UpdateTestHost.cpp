// Hosts the update dialog's surroundings for update.test.mjs: an HTTPS update server with a
// test CA, a program folder (a copy of the built Update, the stand-in collector running as
// its Rizede, an installed manifest) and a newer version to install, one of whose files
// pauses half-way so the page shows progress. Prints "READY <json>" with the folder, the
// argument for Update and the CA file; then answers ["state"] with what the folder holds
// now, until ["quit"] or the end of input.
#include <sys/stat.h>

#include <iostream>
#include <string>

#include "UpdateFixture.h"
#include "foundation/Text.h"
#include "platform/PageHost.h"

namespace fs = std::filesystem;
using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;
using rz::Json;

namespace {

rz::UpdateData Item(const std::string& name, const std::string& path, const std::string& version,
                    const std::string& bytes) {
  rz::UpdateData d;
  d.Name = Utf8ToUtf16(name);
  d.FilePath = Utf8ToUtf16(path);
  d.Version = Utf8ToUtf16(version);
  d.DownloadUrl = Utf8ToUtf16("{ServerDir}/files/" + std::to_string(std::hash<std::string>{}(name)));
  d.md5 = Utf8ToUtf16(rztest::Md5Hex(bytes));
  return d;
}

unsigned ModeOf(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

int main() {
  const std::string fake = RZ_FAKE_RIZEDE;
  rztest::UpdateServer server;
  rz::Manifest installed;
  installed.Items = {Item("Rizede", "Rizede", "1.0", ""), Item("Help", "System\\Help.txt", "1.0", "")};
  const std::string rizede = rztest::FakeRizedeVersion(fake, "2.0");
  const std::string help = "help 2.0\n";
  const std::string big(2 * 1024 * 1024, 'b');
  const std::string bold = "bold\n";
  rz::Manifest published;
  published.ServerDir = Utf8ToUtf16(server.Base("/s1"));
  published.UpdateTip = u"修复若干问题 <script>alert(1)</script>";
  published.Items = {Item("Rizede", "Rizede", "2.0", rizede), Item("Help", "System\\Help.txt", "2.0", help),
                     Item("Big", "Data\\Big.bin", "1.0", big),
                     Item("<b>粗体</b><img src=x>", "Data\\bold.txt", "1.0", bold)};
  const std::vector<std::string> bodies = {rizede, help, big, bold};
  for (size_t i = 0; i < published.Items.size(); ++i) {
    rztest::HttpReply reply = rztest::Page(bodies[i], "application/octet-stream");
    if (bodies[i].size() == big.size()) {
      reply.StallAfterBytes = static_cast<long>(big.size() / 2);
      reply.StallMs = 4000;
    }
    server.Serve("/s1" + pcutil::ToFsPath(published.Items[i].DownloadUrl.substr(11)), reply);
  }
  server.Publish(published);

  rztest::ProgramFolder folder(fake, installed);
  folder.Write("System/Help.txt", "help 1.0\n", 0640);
  const pid_t collector = folder.StartCollector();

  std::cout << "READY "
            << Json{{"folder", folder.Path().string()},
                    {"update", (folder / "Update").string()},
                    {"argument", "-" + server.ManifestUrl() + "-Rizede-1"},
                    {"ca", server.CaFile()},
                    {"collector", collector}}
                   .dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    const Json cmd = Json::parse(line, nullptr, false);
    const std::string op = cmd.is_array() && !cmd.empty() && cmd[0].is_string() ? cmd[0].get<std::string>() : "";
    if (op == "quit") break;
    if (op != "state") {
      std::cout << "ERR unknown command" << std::endl;
      continue;
    }
    Json versions = Json::object();
    for (const auto& d : folder.InstalledManifest().Items) versions[Utf16ToUtf8(d.Name)] = Utf16ToUtf8(d.Version);
    Json running = Json::array();
    for (pid_t pid : folder.RunningCollectors()) running.push_back(pid);
    std::cout << "OK "
              << Json{{"rizedeIsNew", rztest::ReadFile(folder / "Rizede") == rizede},
                      {"rizedeMode", ModeOf(folder / "Rizede")},
                      {"help", rztest::ReadFile(folder / "System/Help.txt")},
                      {"helpMode", ModeOf(folder / "System/Help.txt")},
                      {"bigIsRight", rztest::ReadFile(folder / "Data/Big.bin") == big},
                      {"versions", versions},
                      {"running", running},
                      {"log", folder.CollectorLog()},
                      {"cacheLeft", fs::exists(folder / "User/UpdateCache")}}
                     .dump()
              << std::endl;
  }
  return 0;
}
