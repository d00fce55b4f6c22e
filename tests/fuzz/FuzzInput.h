// Splitting a fuzzer's byte string into the arguments of the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Text.h"

namespace rzfuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : bytes_(reinterpret_cast<const char*>(data), size) {}

  // The next byte, 0 at the end.
  uint8_t Byte() {
    if (at_ >= bytes_.size()) return 0;
    return static_cast<uint8_t>(bytes_[at_++]);
  }
  // The bytes up to the next NUL (which is consumed) or the end.
  std::string Piece() {
    const size_t end = bytes_.find('\0', at_);
    std::string piece = bytes_.substr(at_, end == std::string::npos ? std::string::npos : end - at_);
    at_ = end == std::string::npos ? bytes_.size() : end + 1;
    return piece;
  }
  std::string Rest() {
    std::string rest = bytes_.substr(at_ < bytes_.size() ? at_ : bytes_.size());
    at_ = bytes_.size();
    return rest;
  }
  bool AtEnd() const { return at_ >= bytes_.size(); }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

// Bytes as text: UTF-8 read leniently (readable seeds), or with `raw` as UTF-16LE code units,
// so that lone surrogates and every other unit reach the code too.
inline std::u16string Text(const std::string& bytes, bool raw) {
  if (!raw) return pcutil::Utf8ToUtf16Lenient(bytes);
  std::u16string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                 (static_cast<uint8_t>(bytes[i + 1]) << 8));
  return out;
}

// A fault the harness itself detected (a broken round trip): abort so the fuzzer keeps the input.
[[noreturn]] void Fail(const char* what, const std::u16string& detail = u"");

}  // namespace rzfuzz
