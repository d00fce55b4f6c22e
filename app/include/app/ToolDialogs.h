// The tool dialogs: the HTTP request tool (a request pasted from the browser, or captured
// through the capture proxy while the user works on the site in another browser tab) and the
// link extractor.
#pragma once

#include <string>

#include "app/HttpTool.h"
#include "platform/Form.h"
#include "platform/HtmlCtrl.h"

namespace rz {

class CMainFrame;

// What the tool's page holds.
struct HttpToolDraft {
  std::u16string pasteText, address;
  OptionList posts;  // the captured posts (text, index)
  int post = -1;     // the one chosen
  std::u16string cookies;  // the captured Set-Cookie lines, one a line
  std::u16string postUrl, postData, cookieLine;

  bool operator==(const HttpToolDraft&) const = default;
};
FormTable<HttpToolDraft> HttpToolForm();

// mode 0: the post and the cookie line; 1: the cookie line only. `start` is the site address
// offered for capturing. True when the user took the values over (then `capture` holds them);
// closing the tool otherwise hands nothing back.
bool HttpToolDialog(CPageHost& host, CMainFrame& frame, int mode, const std::u16string& start,
                    HttpCapture& capture);

// The link extractor (nothing is handed back).
void LinkExtractorDialog(CPageHost& host, CMainFrame& frame);

}  // namespace rz
