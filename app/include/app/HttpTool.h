// What the HTTP request tool hands to its caller: the address and body of the post the user
// chose, and the cookie line.
#pragma once

#include <string>

namespace rz {

struct HttpCapture {
  std::u16string PostUrl;
  std::u16string PostData;
  std::u16string CookieLine;  // "Cookie: a=1; b=2", empty when there is none
};

}  // namespace rz
