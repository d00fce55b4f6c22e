/*
 * Runs two modal tool pages, each keeping a draft struct that a FormTable binds to page elements.
 * The HTTP tool starts the frame's capture proxy, lists the POST requests and cookies it records,
 * and fills a post address, body and cookie line from a chosen capture or a pasted request; Take
 * hands these back through result to HttpToolDialog. The link extractor fetches a page on a
 * detached thread and posts the links back, formatted with a line template. Both views read the
 * form before acting, and posted work finds its view again by page id.
 */
#include "app/ToolDialogs.h"

#include <thread>

#include "app/MainFrame.h"
#include "foundation/Text.h"
#include "tools/CaptureProxy.h"
#include "tools/LinkList.h"
#include "tools/RequestParse.h"

namespace rz {

using pcutil::Format;
using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;

namespace {

// Binds a text element to one u16string member of D through a pointer-to-member, so one helper
// serves every plain text box of both forms.
template <class D>
FormField<D> TextOf(const std::u16string& element, std::u16string D::*member) {
  FormField<D> f;
  f.element = element;
  f.kind = FormKind::Value;
  f.get = [member](D& d) {
    FormValue v;
    v.text = d.*member;
    return v;
  };
  f.set = [member](D& d, const FormValue& v) { d.*member = v.text; };
  return f;
}

bool IsWebAddress(const std::u16string& address) {
  // rfind at position 0 only tests the prefix, so this is a case-sensitive starts-with check.
  return address.rfind(u"http://", 0) == 0 || address.rfind(u"https://", 0) == 0;
}

}  // namespace

FormTable<HttpToolDraft> HttpToolForm() {
  FormField<HttpToolDraft> posts;
  posts.element = u"posts";
  posts.kind = FormKind::Pairs;
  posts.get = [](HttpToolDraft& d) {
    FormValue v;
    v.options = d.posts;
    v.number = d.post;
    return v;
  };
  // The list is the program's; the page says which one is chosen.
  posts.set = [](HttpToolDraft& d, const FormValue& v) {
    // An index outside the list, e.g. 3 with two posts, becomes -1, meaning no post is chosen.
    d.post = v.number >= 0 && v.number < static_cast<int>(d.posts.size()) ? v.number : -1;
  };
  return {TextOf(u"pasteText", &HttpToolDraft::pasteText), TextOf(u"address", &HttpToolDraft::address), posts,
          TextOf(u"cookies", &HttpToolDraft::cookies),     TextOf(u"postUrl", &HttpToolDraft::postUrl),
          TextOf(u"postData", &HttpToolDraft::postData),   TextOf(u"cookieLine", &HttpToolDraft::cookieLine)};
}

namespace {

class CHttpToolView : public CRizedeHtmlCtrl {
 public:
  CHttpToolView(CPageHost& host, CMainFrame& frame, int mode, std::u16string start)
      : CRizedeHtmlCtrl(host), frame_(frame), mode_(mode) {
    // An empty start address shows the bare scheme for the user to complete.
    draft_.address = start.empty() ? u"http://" : std::move(start);
  }
  ~CHttpToolView() override {
    // Nothing more reaches a closed tool.
    if (watching_) frame_.CaptureProxy().SetOnChange(nullptr);
  }

  void OnInitialUpdate() override { NavigatePage(u"HttpTool.html"); }
  void OnDocumentComplete(const std::u16string&) override {
    Invoke(u"ShowMode", Json::array({mode_}));
    Show();
    // A proxy started by an earlier opening still holds what it captured.
    if (frame_.CaptureProxy().Running()) {
      Watch();
      Refresh();
    }
  }
  std::vector<EventEntry> EventTable() override {
    auto click = [this](const char16_t* id, std::function<void()> f) {
      return EventEntry{kEventById, kEvClick, id, [f](const CElement&) {
                          f();
                          return 1;
                        }};
    };
    return {
        click(u"parsePaste", [this] { ParsePaste(); }),
        click(u"browse", [this] { StartCapture(); }),
        click(u"clearCaptured", [this] {
          // When the form does not read, its error is already in note and the action is skipped;
          // every handler here follows this pattern.
          if (!Read()) return;
          frame_.CaptureProxy().ClearRecords();
          Refresh();
        }),
        {kEventSink, kEvChange, u"posts", [this](const CElement&) {
           if (Read()) {
             TakePost();
             Show();
           }
           return 1;
         }},
        click(u"Take", [this] {
          if (!Read()) return;
          // HttpToolDialog copies result out after RunModal returns 1.
          result = {draft_.postUrl, draft_.postData, draft_.cookieLine};
          Host().EndDialog(PageId(), 1);
        }),
        click(u"Cancel", [this] { Host().EndDialog(PageId(), 2); }),
    };
  }

  // The proxy recorded something: the lists and, unless the user chose a post, the last one.
  void Refresh() {
    if (!Read()) return;
    CCaptureProxy& proxy = frame_.CaptureProxy();
    posts_ = proxy.Posts();
    // TakePost sets userChose_ every time, including the automatic take below, so once a post has
    // been taken, later refreshes keep its index for as long as it stays in range.
    const bool chosen = draft_.post >= 0 && draft_.post < static_cast<int>(posts_.size()) && userChose_;
    draft_.posts.clear();
    for (size_t i = 0; i < posts_.size(); ++i)
      draft_.posts.emplace_back(Format(u"POST %s （%d字节）", posts_[i].Url, static_cast<int>(posts_[i].Body.size())),
                                Format(u"%d", static_cast<int>(i)));
    draft_.cookies.clear();
    for (const auto& c : proxy.Cookies()) draft_.cookies += c.Url + u"  " + c.Line + u"\r\n";
    // With nothing kept, the newest capture is taken: with 4 posts, index 3.
    if (!chosen && !posts_.empty()) {
      draft_.post = static_cast<int>(posts_.size()) - 1;
      TakePost();
    }
    // A cookie line the proxy holds for the typed address replaces the one TakePost took from the
    // post's own address.
    const std::u16string jar = proxy.CookieLine(draft_.address);
    if (!jar.empty()) draft_.cookieLine = u"Cookie: " + jar;
    Show();
  }

  HttpCapture result;

 private:
  bool Read() {
    FormReadError error;
    // HttpToolForm is rebuilt on each call; it holds only element names and accessors.
    if (rz::ReadForm(*this, HttpToolForm(), draft_, error)) {
      Note(u"");
      return true;
    }
    Note(error.message);
    return false;
  }
  void Show() { rz::LoadForm(*this, u"tool", HttpToolForm(), draft_); }
  void Note(const std::u16string& text) { SetText(u"note", text); }

  void TakePost() {
    if (draft_.post < 0 || draft_.post >= static_cast<int>(posts_.size())) return;
    const CapturedPost& p = posts_[static_cast<size_t>(draft_.post)];
    draft_.postUrl = p.Url;
    draft_.postData = FormBodyOf(p.ContentType, p.Body);
    const std::u16string jar = frame_.CaptureProxy().CookieLine(p.Url);
    // The proxy's cookies for the post address come first, then the Cookie header recorded with
    // the post, else the line is empty.
    draft_.cookieLine = jar.empty() ? (p.Cookie.empty() ? u"" : u"Cookie: " + p.Cookie) : u"Cookie: " + jar;
    userChose_ = true;
  }

  void ParsePaste() {
    if (!Read()) return;
    PastedRequest request;
    std::u16string error;
    if (!ParsePastedRequest(draft_.pasteText, request, error)) {
      Note(u"无法读取粘贴的请求：" + error);
      return;
    }
    draft_.postUrl = request.Url;
    draft_.postData = request.FormBody();
    draft_.cookieLine = request.Cookie.empty() ? u"" : u"Cookie: " + request.Cookie;
    Show();
    Note(Format(u"已读取：%s %s", request.Method, request.Url));
  }

  void StartCapture() {
    if (!Read()) return;
    if (!IsWebAddress(draft_.address)) {
      Note(u"请填写以 http:// 或 https:// 开头的网站地址");
      return;
    }
    CCaptureProxy& proxy = frame_.CaptureProxy();
    std::string error;
    // When the proxy does not start, no watch is set and the error is shown.
    if (!proxy.Start(error)) {
      Note(u"无法启动捕获代理：" + Utf8ToUtf16(error));
      return;
    }
    Watch();
    Note(u"请点击“在新标签页中打开”，在打开的页面中登录或发表文章；捕获到的数据会列在下面。");
    Refresh();
  }

  // Follows the proxy's records and offers the capture link for the address.
  void Watch() {
    CCaptureProxy& proxy = frame_.CaptureProxy();
    CPageHost& host = Host();
    const int id = PageId();
    // The callback only posts to the UI loop, and the posted work looks the view up by id, so a
    // change reported after the view is gone does nothing.
    proxy.SetOnChange([&host, id] {
      host.Loop().Post([&host, id] {
        if (auto* view = dynamic_cast<CHttpToolView*>(host.FindPage(id))) view->Refresh();
      });
    });
    watching_ = true;
    if (IsWebAddress(draft_.address)) {
      // The capture link points at the proxy's start address built from the typed site.
      SetAttribute(u"captureLink", u"href", Utf8ToUtf16(proxy.StartAddress(Utf16ToUtf8(draft_.address))));
      Invoke(u"ShowCaptureLink", Json::array({1}));
    }
  }

  CMainFrame& frame_;
  int mode_;
  HttpToolDraft draft_;
  std::vector<CapturedPost> posts_;
  bool userChose_ = false;
  bool watching_ = false;
};

// ---- the link extractor ----

struct LinksDraft {
  // A new draft starts with the bare scheme and the default line template.
  std::u16string address = u"http://", lineTemplate = DefaultLinkTemplate(), result;
};

FormTable<LinksDraft> LinksForm() {
  return {TextOf(u"address", &LinksDraft::address), TextOf(u"template", &LinksDraft::lineTemplate),
          TextOf(u"result", &LinksDraft::result)};
}

class CGetLinksView : public CRizedeHtmlCtrl {
 public:
  CGetLinksView(CPageHost& host) : CRizedeHtmlCtrl(host) {}
  void OnInitialUpdate() override { NavigatePage(u"GetLinks.html"); }
  void OnDocumentComplete(const std::u16string&) override { rz::LoadForm(*this, u"links", LinksForm(), draft_); }
  std::vector<EventEntry> EventTable() override {
    return {{kEventById, kEvClick, u"browse", [this](const CElement&) {
               Fetch(true);
               return 1;
             }},
            {kEventById, kEvClick, u"refresh", [this](const CElement&) {
               Fetch(false);
               return 1;
             }},
            {kEventById, kEvClick, u"Cancel", [this](const CElement&) {
               Host().EndDialog(PageId(), 2);
               return 1;
             }}};
  }

  void Fetched(const std::u16string& address, bool ok, const std::vector<Link>& links, const std::u16string& html,
               const std::u16string& reason) {
    if (address != shown_) return;  // a later fetch replaced it
    FormReadError error;
    // Reading into a copy leaves draft_ unchanged when the form does not read; the result is
    // rewritten either way.
    LinksDraft d = draft_;
    if (rz::ReadForm(*this, LinksForm(), d, error)) draft_ = d;
    // The template in effect is the one given with the last fetch.
    draft_.result = ok ? LinkLines(links, template_) : u"";
    rz::LoadForm(*this, u"links", LinksForm(), draft_);
    SetText(u"status", ok ? Format(u"共%d个链接", static_cast<int>(links.size())) : u"无法打开网页：" + reason);
    // The page itself is outside HTML: only in the sandboxed preview.
    if (ok) ShowOutsideHtml(u"pageView", html);
    else SetText(u"pageView", u"");
  }

 private:
  // takeTemplate separates browse, which adopts the typed address and template, from refresh,
  // which fetches the last browsed address again: editing the address and then pressing refresh
  // still fetches the old one.
  void Fetch(bool takeTemplate) {
    FormReadError error;
    LinksDraft d = draft_;
    if (!rz::ReadForm(*this, LinksForm(), d, error)) {
      SetText(u"status", error.message);
      return;
    }
    draft_ = d;
    if (takeTemplate) {
      template_ = draft_.lineTemplate;
      shown_ = draft_.address;
    }
    // Before any browse shown_ is empty, so a refresh stops here.
    if (shown_.rfind(u"http://", 0) != 0 && shown_.rfind(u"https://", 0) != 0) {
      SetText(u"status", u"请填写以 http:// 或 https:// 开头的地址");
      return;
    }
    SetText(u"status", u"正在打开网页...");
    CPageHost& host = Host();
    const int id = PageId();
    // The answer carries its address, so Fetched can drop one overtaken by a later browse; the
    // thread holds the host and the page id, not this.
    std::thread([&host, id, address = shown_] {
      std::vector<Link> links;
      std::u16string html, reason;
      const bool ok = FetchPageLinks(address, links, html, reason);
      host.Loop().Post([&host, id, address, ok, links, html, reason] {
        if (auto* view = dynamic_cast<CGetLinksView*>(host.FindPage(id))) view->Fetched(address, ok, links, html, reason);
      });
    }).detach();
  }

  LinksDraft draft_;
  // The template of the last browse, used for each result until the next browse.
  std::u16string template_ = DefaultLinkTemplate();
  // The address of the last browse: refresh fetches it, and Fetched accepts answers only for it.
  std::u16string shown_;
};

}  // namespace

bool HttpToolDialog(CPageHost& host, CMainFrame& frame, int mode, const std::u16string& start, HttpCapture& capture) {
  CHttpToolView view(host, frame, mode, start);
  // Only a close with 1, from Take, copies the capture out; Cancel gives false and leaves capture
  // untouched.
  if (host.RunModal(view, {{"title", "Http请求工具"}, {"width", 900}, {"height", 700}}) != 1) return false;
  capture = view.result;
  return true;
}

void LinkExtractorDialog(CPageHost& host, CMainFrame&) {
  CGetLinksView view(host);
  // The close code is not used: the extractor returns nothing to its caller.
  host.RunModal(view, {{"title", "提取全部网页链接地址和链接文字"}, {"width", 900}, {"height", 640}});
}

}  // namespace rz
