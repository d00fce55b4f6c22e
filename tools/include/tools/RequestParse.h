// A request copied from a browser's developer tools, read back: "Copy as cURL (bash)" or the
// raw request text (HTTP/1 request line and headers, or the pseudo-headers of HTTP/2, then an
// empty line and the body). Nothing is sent anywhere.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace rz {

using TextPairs = std::vector<std::pair<std::u16string, std::u16string>>;

struct PastedRequest {
  std::u16string Method;       // "GET", "POST", ... (upper case)
  std::u16string Url;          // the whole address
  TextPairs Headers;           // every header but Cookie, as given
  std::u16string Cookie;       // the cookie text, without "Cookie: "
  std::u16string ContentType;  // from the headers, or what curl would send
  std::u16string Body;         // the body as sent (multipart as its text)
  TextPairs Fields;            // the form fields of an url-encoded or multipart body, decoded
  // The body as url-encoded form data (what a web publish module posts): the body itself when
  // it is url-encoded already, the fields encoded as UTF-8 otherwise.
  std::u16string FormBody() const;
};

// Reads a pasted "curl ..." command (bash quoting: '...', "...", $'...', backslashes and line
// continuations; options -X, -H, -b, -d/--data/--data-raw/--data-binary/--data-ascii,
// --data-urlencode, -F/--form, -G, -A, -e, --url; the others are passed over).
bool ParseCurlCommand(const std::u16string& text, PastedRequest& out, std::u16string& error);
// Reads raw request text ("POST /path HTTP/1.1", headers, empty line, body). The scheme is
// https when the Origin or Referer header names the same host with https, else http.
bool ParseRawRequest(const std::u16string& text, PastedRequest& out, std::u16string& error);
// Either of the two, told apart by the first word.
bool ParsePastedRequest(const std::u16string& text, PastedRequest& out, std::u16string& error);

// A captured body as url-encoded form data: as it is unless it is multipart.
std::u16string FormBodyOf(const std::u16string& contentType, const std::u16string& body);

// Form fields of an url-encoded body ("+" is a space, %XX bytes read as UTF-8).
TextPairs ParseFormBody(const std::u16string& body);
// The parts of a multipart body with that boundary (files as their text).
TextPairs ParseMultipartBody(const std::u16string& body, const std::u16string& boundary);

}  // namespace rz
