// The rule pattern layer: a pattern, a subject and a replacement template through all four
// operations. Bytes: flags (low byte), options (bit 0 NormalizeReplacement, bit 1 the texts
// are UTF-16LE units), then pattern NUL subject NUL template.
#include "FuzzInput.h"
#include "foundation/Pause.h"
#include "patterns/Regex.h"

using namespace pcutil;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetFixedPauseMs(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rzfuzz::FuzzInput in(data, size);
  const unsigned low = in.Byte();
  const unsigned options = in.Byte();
  const unsigned flags = (low & AllRegexFlags) | ((options & 1) ? NormalizeReplacement : 0);
  const bool raw = options & 2;
  const std::u16string pattern = rzfuzz::Text(in.Piece(), raw);
  const std::u16string subject = rzfuzz::Text(in.Piece(), raw);
  const std::u16string replacement = rzfuzz::Text(in.Rest(), raw);
  try {
    std::vector<std::u16string> out;
    RegexCapture(pattern, subject, flags, out);
  } catch (const RegexError&) {
    return 0;  // a pattern that does not compile fails the same way in every operation
  }
  try {
    std::vector<std::u16string> out;
    RegexCaptureOdd(pattern, subject, flags, out);
  } catch (const RegexError&) {
  }
  try {
    std::u16string text = subject;
    int count = 0;
    RegexReplace(text, pattern, flags, replacement, &count);
  } catch (const RegexError&) {
  }
  try {
    std::vector<std::u16string> out;
    RegexSplit(out, subject, flags, pattern);
  } catch (const RegexError&) {
  }
  return 0;
}
