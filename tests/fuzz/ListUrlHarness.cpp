// List address items: expansion (with a limit from the first byte), classification for the
// editor and the item built back from the editor's fields. An item "#FILE#..." reads the
// bytes after the first NUL as its address file.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "FuzzInput.h"
#include "collect/ListUrl.h"

namespace {

struct ScratchFile {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("rz-fuzz-listurl-" + std::to_string(getpid()) + ".txt");
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// Expands the item; a range item (as the editor classifies it) stays below the limit.
void Expand(const std::u16string& item, int limit) {
  std::vector<std::u16string> out;
  rz::ExpandListUrl(item, out, limit);
  std::vector<std::u16string> fields;
  std::u16string base;
  const int kind = rz::ClassifyListUrl(item, fields, base);
  if ((kind == 1 || kind == 2) && out.size() >= static_cast<size_t>(limit))
    rzfuzz::Fail("a range gave more addresses than its limit allows", item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rzfuzz::FuzzInput in(data, size);
  // 1..200: a full expansion of the largest ranges would only measure memory.
  const int limit = 1 + in.Byte() % 200;
  std::u16string item = rzfuzz::Text(in.Piece(), false);
  if (item.rfind(u"#FILE#", 0) == 0) {
    static ScratchFile file;
    std::ofstream(file.path, std::ios::binary | std::ios::trunc) << in.Rest();
    item = u"#FILE#" + pcutil::Utf8ToUtf16(file.path.string());
  }
  Expand(item, limit);
  std::vector<std::u16string> fields;
  std::u16string base;
  const int kind = rz::ClassifyListUrl(item, fields, base);
  if ((kind == 1 || kind == 2) && fields.size() >= 3) {
    const std::u16string built = rz::BuildListUrl(base, fields[0], fields[1], fields[2],
                                                  fields.size() > 3 ? fields[3] : u"");
    Expand(built, limit);
  }
  return 0;
}
