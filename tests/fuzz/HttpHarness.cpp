// What a web server sends back: the response header text, the page charset it names (or the
// page's <meta>), the body decoded in it, gzip bodies; and addresses split for a request.
// Bytes: header text NUL body.
#include "FuzzInput.h"
#include "net/Http.h"

using namespace pcutil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rzfuzz::FuzzInput in(data, size);
  const Bytes header = in.Piece();
  const Bytes body = in.Rest();

  CHttpResponseHeaders headers;
  headers.Set(header, "");
  for (const char* name : {"Content-Type", "Content-Encoding", "Set-Cookie", "Location", ""})
    headers.Value(name);

  const std::u16string charset = DetectPageCharset(header, body);
  DecodePage(body, charset);
  DecodeCharset(body, Utf16ToUtf8(charset));
  EncodeCharset(DecodePage(body, u"utf-8"), Utf16ToUtf8(charset));
  DecodePage(body, u"iso-8859-1");
  GunzipBody(body);

  HttpAddress address;
  ParseHttpAddress(Utf8ToUtf16Lenient(header), address);
  return 0;
}
