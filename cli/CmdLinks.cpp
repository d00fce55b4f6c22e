// The link extractor and the request reader's command-line twins.
#include <fstream>
#include <iostream>
#include <iterator>

#include "Commands.h"
#include "foundation/Text.h"
#include "net/Http.h"
#include "store/Settings.h"
#include "tools/LinkList.h"
#include "tools/RequestParse.h"

namespace rzcli {

using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;

// links URL [TEMPLATE]: one line per link (default template: the address).
int CmdLinks(const Args& args) {
  // Takes one or two arguments: the page URL and an optional line template.
  if (args.empty() || args.size() > 2) return BadInput("links needs URL [TEMPLATE]");
  rz::AppSettings settings;
  rz::LoadSettings(settings);
  // The stored user agent is set globally before the fetch, so the page request carries it.
  pcutil::SetGlobalUserAgent(settings.UserAgent);
  std::vector<rz::Link> links;
  std::u16string html, reason;
  if (!rz::FetchPageLinks(Utf8ToUtf16(args[0]), links, html, reason)) {
    std::cerr << "rizede-cli: links: " << Utf16ToUtf8(reason) << "\n";
    return 1;
  }
  // The default template puts each link's address on its own line.
  const std::u16string lineTemplate = args.size() > 1 ? Utf8ToUtf16(args[1]) : u"[链接地址]";
  const std::u16string lines = rz::LinkLines(links, lineTemplate, u"\n");
  std::cout << Utf16ToUtf8(lines);
  // Empty output, such as a page with no links, exits 1 even though the fetch succeeded.
  return lines.empty() ? 1 : 0;
}

// request [FILE]: the pasted request as the HTTP request tool reads it.
int CmdRequest(const Args& args) {
  if (args.size() > 1) return BadInput("request takes one FILE (or standard input)");
  std::string bytes;
  // With no argument or "-", the request is read from standard input.
  if (args.empty() || args[0] == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    // The file is read as raw bytes; the lenient conversion below turns them into text.
    std::ifstream in(args[0], std::ios::binary);
    if (!in) return BadInput("cannot read " + args[0]);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  rz::PastedRequest request;
  std::u16string error;
  // A request that cannot be parsed prints the parser's message and exits 1.
  if (!rz::ParsePastedRequest(pcutil::Utf8ToUtf16Lenient(bytes), request, error)) {
    std::cerr << "rizede-cli: request: " << Utf16ToUtf8(error) << "\n";
    return 1;
  }
  std::cout << "method: " << Utf16ToUtf8(request.Method) << "\n"
            << "url: " << Utf16ToUtf8(request.Url) << "\n"
            << "cookie: " << Utf16ToUtf8(request.Cookie) << "\n"
            << "post: " << Utf16ToUtf8(request.FormBody()) << "\n";
  // Each parsed field follows the summary lines as one name=value line.
  for (const auto& [name, value] : request.Fields)
    std::cout << "field: " << Utf16ToUtf8(name) << "=" << Utf16ToUtf8(value) << "\n";
  return 0;
}

}  // namespace rzcli
