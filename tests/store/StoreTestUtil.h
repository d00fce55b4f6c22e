// Helpers shared by the rule store tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Sandbox.h"
#include "foundation/Text.h"
#include "xml/Xml.h"

namespace storetest {

inline std::u16string U(const std::string& utf8) { return pcutil::Utf8ToUtf16(utf8); }
inline std::string S(const std::u16string& text) { return pcutil::Utf16ToUtf8(text); }
inline std::u16string P(const std::filesystem::path& p) { return U(p.string()); }

inline const std::string kBom = "\xEF\xBB\xBF";
inline const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// A file's bytes as a rule store file: byte-order mark, declaration, then the body.
inline std::string CfgBytes(const std::string& body) { return kBom + kDecl + body; }

inline std::string Fixture(const std::string& name) {
  return rztest::ReadFile(std::filesystem::path(RZ_STORE_FIXTURES) / name);
}

// A reviewed reference file kept one element per line for reading: the file text as the
// writer makes it, with the line breaks and their indentation taken out again (the values
// of these files hold no line breaks).
inline std::string ReviewedFile(const std::string& name) {
  const std::string text = Fixture(name);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// The innermost elements of an XML text in document order: path (names with their place
// among the siblings) and text.
inline std::vector<std::pair<std::string, std::u16string>> Leaves(const std::u16string& xml) {
  std::vector<std::pair<std::string, std::u16string>> out;
  pcutil::CXmlDocument doc;
  doc.Parse(xml);
  auto walk = [&out](auto&& self, const pcutil::CXmlNode* node, const std::string& path) -> void {
    int index = 0;
    std::u16string text;
    for (const pcutil::CXmlNode* n = node->FirstChild(); n; n = n->NextSibling()) {
      if (n->Type() == pcutil::XmlElementNode)
        self(self, n, path + "/" + S(n->Value()) + "[" + std::to_string(index++) + "]");
      else if (n->Type() == pcutil::XmlTextNode)
        text += n->Value();
    }
    if (index == 0) out.emplace_back(path, text);
  };
  walk(walk, &doc, "");
  return out;
}

// The rich file has the shape of the default file (same keys, lists as long) and every key a
// value of its own: none as in the default file, no two alike. So a writer or reader that
// swaps, drops or defaults a key cannot go unseen by a comparison with the rich file.
inline void ExpectEveryValueDistinct(const std::u16string& rich, const std::u16string& defaults) {
  const auto leaves = Leaves(rich);
  const auto plain = Leaves(defaults);
  ASSERT_EQ(leaves.size(), plain.size());
  std::map<std::u16string, std::string> seen;
  for (size_t i = 0; i < leaves.size(); ++i) {
    const auto& [path, value] = leaves[i];
    ASSERT_EQ(path, plain[i].first);
    EXPECT_NE(value, plain[i].second) << path << " keeps its default value";
    auto [it, fresh] = seen.emplace(value, path);
    EXPECT_TRUE(fresh) << path << " has the value of " << it->second << ": " << S(value);
  }
}

}  // namespace storetest
