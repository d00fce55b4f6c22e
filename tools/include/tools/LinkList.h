// The link extractor: every link of a page, one line each through a template in which
// "[链接地址]" stands for the address and "[链接文本]" for the link text.
#pragma once

#include <string>
#include <vector>

#include "collect/Links.h"

namespace rz {

// "[链接地址]\t[链接文本]"
std::u16string DefaultLinkTemplate();

// The links of a page in page order (duplicates kept), addresses resolved against the page's
// base element or its address. Attribute names are matched in any case; addresses and texts
// keep theirs (servers may tell "/A.html" from "/a.html").
std::vector<Link> PageLinks(const std::u16string& html, const std::u16string& pageUrl);

// One line per link through the template, each ended by `lineEnd`; lines that come out empty
// are left out.
std::u16string LinkLines(const std::vector<Link>& links, const std::u16string& lineTemplate,
                         const std::u16string& lineEnd = u"\r\n");

// Fetches the page as the collector does (charset detected) and lists its links. False with
// the reason when the page could not be fetched.
bool FetchPageLinks(const std::u16string& address, std::vector<Link>& links, std::u16string& html,
                    std::u16string& reason);

}  // namespace rz
