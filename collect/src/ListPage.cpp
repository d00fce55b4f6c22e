/*
 * Downloads one list page over HTTP, extracts its article links into a ToData and reports failures
 * as a reason field or a red markup line. It also builds the page-fetch function and the file
 * fetcher used for network access, each bound to its inputs.
 */
#include "collect/ListPage.h"

#include <stdexcept>

#include "collect/Links.h"
#include "foundation/Text.h"
#include "net/Http.h"
#include "net/Transfer.h"
#include "patterns/Regex.h"

namespace rz {

// ResultCode starts at 1 and drops to 0 on an HTTP failure or a regex error, and the return value
// matches it. The charset is in and out: an auto-detect request is replaced by the detected
// charset, so a caller that keeps it can reuse it for later pages.
int ParseListPage(const ListRule& rule, std::u16string& charset, const std::u16string& address,
                  ToData& out, pcutil::LogLine* problem, const std::u16string& userAgent) {
  out.Text = address;
  out.ResultCode = 1;
  pcutil::CHttpClientSession session;
  session.UseUserAgent(userAgent);
  const bool answered = session.Request(address, pcutil::kMethodGet, true) != 0;
  if (!answered || session.StatusCode < 200 || session.StatusCode > 300) {
    out.ResultCode = 0;
    std::u16string reason = session.FailureReason();
    // The session may give no reason for a reply that arrived with a bad status, so the status
    // number itself becomes the reason.
    if (reason.empty()) reason = pcutil::Format(u"HTTP状态%d", session.StatusCode);
    out.Fields[u"Reason"] = reason;
    return 0;
  }
  if (charset == u"自动识别") charset = session.DetectCharset();
  const std::u16string page = session.DecodeBody(charset);
  try {
    std::vector<std::u16string> links = ListPageLinks(rule, page, address);
    out.Links.insert(out.Links.end(), links.begin(), links.end());
  } catch (const pcutil::RegexError& e) {
    // The user's area markers or filters are broken: this page fails, the step goes on.
    out.ResultCode = 0;
    if (problem) {
      // A negative offset from the regex error marks an engine limit, and any other offset marks a
      // malformed pattern.
      const std::u16string format =
          e.Offset() < 0
              ? u"<font color=\"red\">采网址--列表页的网址规则匹配超出了正则引擎的限制(%s)：<a href=\"%s\" target=\"_blank\">%s</a></font>"
              : u"<font color=\"red\">采网址--网址规则的正则表达式有误(%s)：<a href=\"%s\" target=\"_blank\">%s</a></font>";
      *problem = pcutil::MarkupLine(format, pcutil::Utf8ToUtf16(e.what()), address, address);
    }
    return 0;
  }
  return 1;
}

PageFetch NetPageFetch(const std::u16string& userAgent) {
  // The user agent is captured by value, so the returned function stays valid after the caller's
  // string is gone.
  return [userAgent](const std::u16string& url, const std::u16string& charset, std::u16string& text,
                     std::u16string* reason) {
    return pcutil::FetchPage(url, text, charset, reason, userAgent);
  };
}

FileFetcher NetFileFetcher(std::function<bool(const DownloadFileRow&)> record) {
  FileFetcher f;
  f.Download = [](const std::u16string& url, const std::u16string& path) {
    std::string error;
    const int rc = pcutil::DownloadToFile(url, path, pcutil::TlsPolicy{}, &error);
    // A file this machine cannot write (a full disk) fails the article, which stays
    // uncollected; a file the site does not give fails only itself.
    if (rc == -2) throw std::runtime_error("保存下载文件失败(" + error + ")");
    // Only a code of 1 counts as a saved file. Any other code except -2 returns false.
    return rc == 1;
  };
  f.Record = std::move(record);
  return f;
}

}  // namespace rz
