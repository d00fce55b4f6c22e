// The rule file loader: a job rule (or, with bit 0 of the first byte, a publish module) read
// from file bytes; a file that reads must save as text that reads back to the same rule.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "FuzzInput.h"
#include "store/JobRule.h"
#include "store/PublishModule.h"
#include "xml/XmlFile.h"

namespace {

struct ScratchFile {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("rz-fuzz-rule-" + std::to_string(getpid()) + ".xml");
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rzfuzz::FuzzInput in(data, size);
  const bool module = in.Byte() & 1;
  static ScratchFile file;
  std::ofstream(file.path, std::ios::binary | std::ios::trunc) << in.Rest();
  const std::u16string path = pcutil::Utf8ToUtf16(file.path.string());
  if (module) {
    const std::u16string text = pcutil::LoadXmlFile(path, u".xml");
    rz::PublishModulePtr read = rz::ParseModule(text);
    if (!read) return 0;
    const std::u16string saved = rz::ModuleXml(*read);
    rz::PublishModulePtr back = rz::ParseModule(saved);
    if (!back) rzfuzz::Fail("a saved module does not read back", saved);
    if (!(*back == *read)) rzfuzz::Fail("a saved module reads back different", saved);
    return 0;
  }
  std::u16string error;
  rz::JobRulePtr read = rz::ReadJobRuleFile(path, &error);
  if (!read) return 0;
  const std::u16string saved = rz::JobRuleXml(*read);
  rz::JobRulePtr back = rz::ParseJobRule(saved, &error);
  if (!back) rzfuzz::Fail("a saved rule does not read back", saved);
  if (!(*back == *read)) rzfuzz::Fail("a saved rule reads back different", saved);
  return 0;
}
