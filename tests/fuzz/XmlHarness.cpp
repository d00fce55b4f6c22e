// The XML component: bytes as text or through the file loader (byte-order marks, charsets,
// the Base64 form), parsed; a document that reads (without comments at the top level or
// declaration values that need escaping) must write out as text that reads back and writes
// out the same.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "FuzzInput.h"
#include "xml/Xml.h"
#include "xml/XmlFile.h"

using namespace pcutil;

namespace {

// One scratch file per process, removed at exit.
struct ScratchFile {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("rz-fuzz-xml-" + std::to_string(getpid()) + ".xml");
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

std::u16string Written(const CXmlDocument& doc) {
  std::u16string out;
  CXmlTextWriter writer(out);
  doc.Write(writer);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rzfuzz::FuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::string bytes = in.Rest();
  std::u16string text;
  if (mode & 2) {
    static ScratchFile file;
    std::ofstream(file.path, std::ios::binary | std::ios::trunc) << bytes;
    text = LoadXmlFile(Utf8ToUtf16(file.path.string()), u".xml");
  } else {
    text = rzfuzz::Text(bytes, mode & 1);
  }
  CXmlDocument doc;
  try {
    doc.Parse(text);
  } catch (const CXmlException&) {
    return 0;
  }
  // Comments are not written back, and text at the top level reads only before a tag: a
  // document with a comment at the top level may legitimately not read back.
  // The declaration is written as given (files are written with fixed values), so one whose
  // values hold "&", "<" or quotes may not read back either.
  for (const CXmlNode* n = doc.FirstChild(); n; n = n->NextSibling()) {
    if (n->Type() == XmlCommentNode) return 0;
    if (const auto* d = n->AsDeclaration();
        d && (XmlEscape(d->Version) != d->Version || XmlEscape(d->Encoding) != d->Encoding))
      return 0;
  }
  const std::u16string out = Written(doc);
  CXmlDocument back;
  try {
    back.Parse(out);
  } catch (const CXmlException&) {
    rzfuzz::Fail("the written document does not read back", out);
  }
  if (Written(back) != out) rzfuzz::Fail("the written document changes when read and written again", out);
  if (Written(*static_cast<CXmlDocument*>(doc.Clone().get())) != out) rzfuzz::Fail("a copy writes differently", out);
  return 0;
}
