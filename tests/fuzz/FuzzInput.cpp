/*
 * Prints the fault a harness found and its detail as UTF-8 to stderr, then aborts.
 */
#include "FuzzInput.h"

#include <cstdio>
#include <cstdlib>

namespace rzfuzz {

void Fail(const char* what, const std::u16string& detail) {
  std::fprintf(stderr, "fuzz harness: %s\n%s\n", what, pcutil::Utf16ToUtf8(detail).c_str());
  std::abort();
}

}  // namespace rzfuzz
