/*
 * Gives native code a control-like interface to one page shown through CPageHost. The constructor
 * registers with the host for a page id that every later call passes along, and the destructor
 * unregisters it. Getters send a named Read with JSON arguments and turn the reply into native
 * values with fallbacks; setters send a Write. Event handling copies EventTable into map_,
 * publishes it through SinkMap, and DispatchEvent routes page events back to the matching entry's
 * handler.
 */
#include "platform/HtmlCtrl.h"

#include <algorithm>

#include "foundation/Text.h"

namespace rz {

namespace {

using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;

// Strings pass through unchanged. Integers print in decimal, other numbers in JSON's own form, and
// booleans as true or false. Null, arrays and objects give an empty string.
std::u16string TextOf(const Json& value) {
  if (value.is_string()) return Utf8ToUtf16(value.get<std::string>());
  if (value.is_number_integer()) return Utf8ToUtf16(std::to_string(value.get<long long>()));
  if (value.is_number()) return Utf8ToUtf16(value.dump());
  if (value.is_boolean()) return value.get<bool>() ? u"true" : u"false";
  return {};
}

// Anything but a JSON integer, including a null or missing reply, gives the caller's fallback.
int IntOf(const Json& value, int fallback) {
  if (value.is_number_integer()) return value.get<int>();
  return fallback;
}

// Only ASCII letters are lowered; every other character is left unchanged.
std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = c - u'A' + u'a';
  return s;
}

}  // namespace

// host must outlive this control, since the destructor calls back into it.
CRizedeHtmlCtrl::CRizedeHtmlCtrl(CPageHost& host) : host_(host) {
  pageId_ = host_.Register(this);
}

CRizedeHtmlCtrl::~CRizedeHtmlCtrl() { host_.Unregister(pageId_); }

long CRizedeHtmlCtrl::OnWindowMessage(int message, long long) {
  // Returns 1 only for kMsgCloseRequest, which it handles, and 0 for every other message.
  if (message != kMsgCloseRequest) return 0;
  OnCloseRequest();
  return 1;
}

void CRizedeHtmlCtrl::OnCloseRequest() { host_.EndDialog(pageId_, CloseCode()); }

bool CRizedeHtmlCtrl::PreTranslateKey(int keyCode, bool ctrl) {
  // With Ctrl held, these four key codes are passed to the page's keydown function as a decimal
  // string and reported as handled; any other key is left to the caller.
  if (ctrl && (keyCode == 67 || keyCode == 86 || keyCode == 88 || keyCode == 90)) {
    Invoke(u"keydown", Json::array({std::to_string(keyCode)}));
    return true;
  }
  return false;
}

void CRizedeHtmlCtrl::Navigate(const std::u16string& address) {
  host_.NavigatePage(pageId_, Utf16ToUtf8(address));
}

void CRizedeHtmlCtrl::NavigatePage(const std::u16string& fileName) {
  // Page files live in the page folder, served under /Html/; the options page names its
  // file with the folder prefix ("Html\OptionView.html"), which resolves the same way.
  std::u16string name = fileName;
  std::replace(name.begin(), name.end(), u'\\', u'/');
  // The match is case-sensitive: "Html\OptionView.html" becomes "Html/OptionView.html", loses its
  // prefix and is requested as "/Html/OptionView.html".
  if (name.rfind(u"Html/", 0) == 0) name = name.substr(5);
  host_.NavigatePage(pageId_, "/Html/" + Utf16ToUtf8(name));
}

void CRizedeHtmlCtrl::Invoke(const std::u16string& function, Json args) {
  // A non-array becomes the single argument, while an array is spread as the argument list, so
  // passing one array argument needs it wrapped in another array.
  if (!args.is_array()) args = Json::array({std::move(args)});
  host_.Write(pageId_, "invoke", {{"fn", Utf16ToUtf8(function)}, {"args", std::move(args)}});
}

std::u16string CRizedeHtmlCtrl::GetValue(const std::u16string& element) {
  return TextOf(host_.Read(pageId_, "getValue", {{"el", Utf16ToUtf8(element)}}));
}

void CRizedeHtmlCtrl::SetValue(const std::u16string& element, const std::u16string& text) {
  host_.Write(pageId_, "setValue", {{"el", Utf16ToUtf8(element)}, {"text", Utf16ToUtf8(text)}});
}

int CRizedeHtmlCtrl::GetChecked(const std::u16string& element) {
  return IntOf(host_.Read(pageId_, "getChecked", {{"el", Utf16ToUtf8(element)}}), 0);
}

void CRizedeHtmlCtrl::SetChecked(const std::u16string& element, int flags) {
  host_.Write(pageId_, "setChecked", {{"el", Utf16ToUtf8(element)}, {"flags", flags}});
}

int CRizedeHtmlCtrl::GetRadioIndex(const std::u16string& groupName) {
  return IntOf(host_.Read(pageId_, "getRadioIndex", {{"name", Utf16ToUtf8(groupName)}}), -1);
}

void CRizedeHtmlCtrl::SetRadioIndex(const std::u16string& groupName, int index) {
  host_.Write(pageId_, "setRadioIndex", {{"name", Utf16ToUtf8(groupName)}, {"index", index}});
}

int CRizedeHtmlCtrl::GetSelectOptions(const std::u16string& element, OptionList& options,
                                      bool keepIfSameCount) {
  Json result = host_.Read(pageId_, "getSelectOptions", {{"el", Utf16ToUtf8(element)}});
  // -1 means the page gave no object reply, and options is then left untouched.
  if (!result.is_object()) return -1;
  const Json& list = result.value("options", Json::array());
  // With keepIfSameCount set and the page reporting as many options as the caller holds, the
  // caller's list is kept as it is. Otherwise it is rebuilt from the reply, skipping entries that
  // are not two-element arrays.
  if (!(keepIfSameCount && list.is_array() && options.size() == list.size())) {
    options.clear();
    if (list.is_array())
      for (const auto& pair : list)
        if (pair.is_array() && pair.size() == 2) options.emplace_back(TextOf(pair[0]), TextOf(pair[1]));
  }
  // A missing or non-integer selected index reads as -1.
  return IntOf(result.value("selected", Json(-1)), -1);
}

void CRizedeHtmlCtrl::SetSelectOptions(const std::u16string& element, const OptionList& options,
                                       int selected) {
  Json list = Json::array();
  for (const auto& [text, value] : options) list.push_back(Json::array({Utf16ToUtf8(text), Utf16ToUtf8(value)}));
  host_.Write(pageId_, "setSelectOptions",
              {{"el", Utf16ToUtf8(element)}, {"options", list}, {"selected", selected}});
}

std::u16string CRizedeHtmlCtrl::GetAttribute(const std::u16string& element,
                                             const std::u16string& attribute) {
  return TextOf(host_.Read(pageId_, "getAttribute",
                           {{"el", Utf16ToUtf8(element)}, {"attr", Utf16ToUtf8(attribute)}}));
}

void CRizedeHtmlCtrl::SetAttribute(const std::u16string& element, const std::u16string& attribute,
                                   const std::u16string& text) {
  host_.Write(pageId_, "setAttribute",
              {{"el", Utf16ToUtf8(element)}, {"attr", Utf16ToUtf8(attribute)},
               {"text", Utf16ToUtf8(text)}});
}

void CRizedeHtmlCtrl::SetTitle(const std::u16string& element, const std::u16string& text) {
  SetAttribute(element, u"title", text);
}

void CRizedeHtmlCtrl::SetText(const std::u16string& element, const std::u16string& text) {
  host_.Write(pageId_, "setText", {{"el", Utf16ToUtf8(element)}, {"text", Utf16ToUtf8(text)}});
}

bool CRizedeHtmlCtrl::ReadFiles(const std::u16string& element, size_t limit,
                                std::vector<UploadedFile>& files, std::u16string& error) {
  files.clear();
  // Reading and sending the files takes the browser longer than a field's value.
  const Json answer = host_.Read(pageId_, "readFiles", {{"el", Utf16ToUtf8(element)}, {"limit", limit}},
                                 std::chrono::seconds(60));
  if (!answer.is_object()) {
    error = u"页面没有送来所选的文件，请重试。";
    return false;
  }
  // The page refuses too-large selections itself and reports their total size; the limit is also
  // shown in whole megabytes, so 10485760 bytes prints as 10 MB.
  if (answer.value("refused", "") == "too-large") {
    const double size = answer.value("size", 0.0);
    error = pcutil::Format(u"所选文件共 %s 字节，超过了上限 %s 字节（%d MB），没有上传。",
                           pcutil::Utf8ToUtf16(std::to_string(static_cast<long long>(size))),
                           pcutil::Utf8ToUtf16(std::to_string(limit)), static_cast<int>(limit >> 20));
    return false;
  }
  const Json list = answer.value("files", Json());
  if (!list.is_array()) {
    error = u"页面送来的文件无法读取。";
    return false;
  }
  size_t total = 0;
  for (const auto& f : list) {
    UploadedFile file;
    // Each entry needs a string name and string Base64 data; one bad entry empties the whole
    // result, so callers get all the files or none.
    if (!f.is_object() || !f.value("name", Json()).is_string() || !f.value("data", Json()).is_string() ||
        !DecodeBase64(f["data"].get<std::string>(), file.bytes)) {
      files.clear();
      error = u"页面送来的文件无法读取。";
      return false;
    }
    // The page checked the size before sending; it is checked again on what came.
    total += file.bytes.size();
    // total sums decoded bytes over all files, so the limit covers the whole selection, not each
    // file.
    if (total > limit) {
      files.clear();
      error = pcutil::Format(u"所选文件超过了上限 %d MB，没有上传。", static_cast<int>(limit >> 20));
      return false;
    }
    file.name = pcutil::Utf8ToUtf16Lenient(f["name"].get<std::string>());
    files.push_back(std::move(file));
  }
  return true;
}

void CRizedeHtmlCtrl::OfferDownload(const std::u16string& name, std::string bytes,
                                    const std::string& contentType) {
  host_.OfferDownload({Utf16ToUtf8(name), std::move(bytes), contentType});
}

void CRizedeHtmlCtrl::ShowOutsideHtml(const std::u16string& element, const std::u16string& html) {
  // The HTML is stored in the host's preview store, and the page is given only the returned
  // address to show in the element.
  const std::string address = host_.Previews().Add(Utf16ToUtf8(html));
  host_.Write(pageId_, "showOutside", {{"el", Utf16ToUtf8(element)}, {"url", address}});
}

std::u16string CRizedeHtmlCtrl::GetInnerHtml(const std::u16string& element) {
  return TextOf(host_.Read(pageId_, "getInnerHtml", {{"el", Utf16ToUtf8(element)}}));
}

std::u16string CRizedeHtmlCtrl::GetDocumentHtml() {
  return TextOf(host_.Read(pageId_, "getDocumentHtml", Json::object()));
}

int CRizedeHtmlCtrl::FindRowIndex(const std::u16string& tableId, const std::u16string& rowId) {
  return IntOf(host_.Read(pageId_, "findRowIndex",
                          {{"table", Utf16ToUtf8(tableId)}, {"row", Utf16ToUtf8(rowId)}}),
               -1);
}

CElement CRizedeHtmlCtrl::ElementAtPoint(int x, int y) {
  Json result = host_.Read(pageId_, "elementAtPoint", {{"x", x}, {"y", y}});
  CElement element;
  if (result.is_object()) {
    // Without an object reply the element comes back with an empty tag and id.
    element.tag = TextOf(result.value("tag", Json("")));
    element.id = TextOf(result.value("id", Json("")));
  }
  return element;
}

// The form name argument is not sent; args go to the page unchanged.
void CRizedeHtmlCtrl::LoadForm(const std::u16string&, Json args) {
  host_.Write(pageId_, "loadForm", std::move(args));
}

// The raw reply is returned; form_detail::ParseReadAnswer treats a non-object as no answer.
Json CRizedeHtmlCtrl::ReadForm(const Json& request) { return host_.Read(pageId_, "readForm", request); }

void CRizedeHtmlCtrl::ShowFieldErrors(
    const std::vector<std::pair<std::u16string, std::u16string>>& errors) {
  Json list = Json::array();
  for (const auto& [element, text] : errors) list.push_back(Json::array({Utf16ToUtf8(element), Utf16ToUtf8(text)}));
  host_.Write(pageId_, "showFieldErrors", {{"errors", list}});
}

std::u16string CRizedeHtmlCtrl::Url() const {
  return TextOf(host_.PageRecord(pageId_).value("url", Json("")));
}

bool CRizedeHtmlCtrl::IsDocumentReady() const { return host_.IsReady(pageId_); }

void CRizedeHtmlCtrl::ConnectEventMap() {
  // The first kEventMapEnd marker and everything after it are dropped, so map_ holds only real
  // entries, and their positions are the entry numbers DispatchEvent uses.
  map_ = EventTable();
  auto end = std::find_if(map_.begin(), map_.end(),
                          [](const EventEntry& e) { return e.kind == kEventMapEnd; });
  map_.erase(end, map_.end());
}

std::vector<Json> CRizedeHtmlCtrl::SinkMap() const {
  // Entries go out in map_ order, so an entry's position in this list is the index the page sends
  // back as DispatchEvent's entry.
  std::vector<Json> out;
  for (const auto& entry : map_)
    out.push_back({{"kind", entry.kind}, {"e", entry.event}, {"name", Utf16ToUtf8(entry.name)}});
  return out;
}

int CRizedeHtmlCtrl::DispatchEvent(int event, const std::string& sink, int entry,
                                   const CElement& source) {
  if (sink == "element") {
    // Element and control sinks call their own entry.
    if (entry < 0 || entry >= static_cast<int>(map_.size())) return 0;
    const EventEntry& e = map_[entry];
    if ((e.kind != kEventSink && e.kind != kEventControl) || e.event != event || !e.handler)
      return 0;
    return e.handler(source);
  }
  // Other events go to the first entry of the same event that matches by id or by tag. An id entry
  // matches when its name equals the source's id or name. A tag entry matches when names are
  // equal, ignoring ASCII case. The handler's result is returned, or 0 if no entry matches.
  for (const auto& e : map_) {
    if (e.event != event || !e.handler) continue;
    bool match = false;
    if (e.kind == kEventById)
      match = !e.name.empty() && (e.name == source.id || e.name == source.name);
    else if (e.kind == kEventByTag)
      match = Lower(e.name) == Lower(source.tag);
    if (match) return e.handler(source);
  }
  return 0;
}

}  // namespace rz
