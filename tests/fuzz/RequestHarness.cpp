// Text a user pastes or a site serves to the tools: a pasted request (curl command or raw
// request), a page whose links are listed, and a page the capture proxy rewrites.
#include "FuzzInput.h"
#include "tools/CaptureProxy.h"
#include "tools/LinkList.h"
#include "tools/RequestParse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rzfuzz::FuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::string bytes = in.Rest();
  const std::u16string text = rzfuzz::Text(bytes, (mode & 1) != 0);
  switch (mode % 3) {
    case 0: {
      rz::PastedRequest r;
      std::u16string error;
      if (rz::ParsePastedRequest(text, r, error)) {
        if (r.Url.empty() || r.Method.empty()) rzfuzz::Fail("a request read without address or method", text);
        r.FormBody();
      } else if (error.empty()) {
        rzfuzz::Fail("a refusal without a reason", text);
      }
      break;
    }
    case 1: {
      const auto links = rz::PageLinks(text, u"http://127.0.0.1/dir/page.html");
      rz::LinkLines(links, rz::DefaultLinkTemplate());
      break;
    }
    default: {
      const std::string out = rz::RewriteHtml(bytes, "http://127.0.0.1:81/dir/page.html");
      // Nothing but attribute values changes: the text outside them is kept.
      if (out.size() < bytes.size() / 2) rzfuzz::Fail("the rewritten page lost text", text);
      break;
    }
  }
  return 0;
}
