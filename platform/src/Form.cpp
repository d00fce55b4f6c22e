/*
 * Converts form field values between UTF-16 FormValue and the JSON the page exchanges, with one
 * JSON shape per FormKind, and checks whole-number text. FormReadRequest and LoadArgs build
 * requests for the page. ParseReadAnswer turns the page's reply into FormValues, records an error
 * for each bad field, and returns true only when every field passes.
 */
#include "platform/Form.h"

#include <climits>

#include "foundation/Text.h"

namespace rz {

using pcutil::Utf16ToUtf8;
using pcutil::Utf8ToUtf16;

const char* FormKindName(FormKind kind) {
  switch (kind) {
    case FormKind::Value: return "value";
    case FormKind::Box: return "box";
    case FormKind::Radio: return "radio";
    case FormKind::List: return "list";
    case FormKind::Pick: return "pick";
    case FormKind::Pairs: return "pairs";
  }
  // Reached only for a value outside the listed kinds, which is then named as a plain value.
  return "value";
}

namespace {

Json Options(const OptionList& options) {
  Json list = Json::array();
  for (const auto& [text, value] : options) list.push_back(Json::array({Utf16ToUtf8(text), Utf16ToUtf8(value)}));
  return list;
}

bool ParseOptions(const Json& json, OptionList& options) {
  if (!json.is_array()) return false;
  options.clear();
  for (const auto& pair : json) {
    // One malformed pair fails the whole list, though pairs read before it stay in options.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return false;
    options.emplace_back(Utf8ToUtf16(pair[0].get<std::string>()), Utf8ToUtf16(pair[1].get<std::string>()));
  }
  return true;
}

bool SmallInt(const Json& json, int& out) {
  if (!json.is_number_integer()) return false;
  const long long v = json.get<long long>();
  if (v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

Json FormValueJson(FormKind kind, const FormValue& v) {
  switch (kind) {
    case FormKind::Value: return Utf16ToUtf8(v.text);
    case FormKind::Box: return v.number ? 1 : 0;
    case FormKind::Radio: return v.number;
    case FormKind::List:
    // List and Pairs share one shape: the option pairs plus the selected index.
    case FormKind::Pairs: return {{"options", Options(v.options)}, {"selected", v.number}};
    case FormKind::Pick: return {{"text", Utf16ToUtf8(v.text)}, {"options", Options(v.options)}};
  }
  return nullptr;
}

bool ParseFormValue(FormKind kind, const Json& json, FormValue& v) {
  v = FormValue{};
  switch (kind) {
    case FormKind::Value:
    case FormKind::Pick:
      // Pick is read back as a plain string into text, not as the object FormValueJson writes for
      // it.
      if (!json.is_string()) return false;
      v.text = Utf8ToUtf16(json.get<std::string>());
      return true;
    case FormKind::Box:
      if (!SmallInt(json, v.number)) return false;
      // Only the lowest bit is kept: 2 reads as 0, while 3 and -1 read as 1.
      v.number &= 1;
      return true;
    case FormKind::Radio:
      return SmallInt(json, v.number);
    case FormKind::List:
    case FormKind::Pairs:
      return json.is_object() && ParseOptions(json.value("options", Json()), v.options) &&
             SmallInt(json.value("selected", Json()), v.number);
  }
  return false;
}

// Skips leading blanks, reads an optional sign and the digits that follow, and stops at the first
// other character. So "12abc" gives 12, "" or "abc" give 0, and out-of-range values clamp to
// INT_MIN or INT_MAX.
int FormNumber(const std::u16string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  long long v = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    v = v * 10 + (text[i] - u'0');
    // Capping at INT_MAX + 1 keeps the long long from overflowing on long digit runs and still
    // lets "-2147483648" come out as exactly INT_MIN.
    if (v > INT_MAX) v = INT_MAX + 1LL;
  }
  v = negative ? -v : v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

std::u16string FormNumberText(int number) { return Utf8ToUtf16(std::to_string(number)); }

bool IsWholeNumber(const std::u16string& text) {
  size_t i = 0, end = text.size();
  while (i < end && (text[i] == u' ' || text[i] == u'\t')) ++i;
  while (end > i && (text[end - 1] == u' ' || text[end - 1] == u'\t')) --end;
  if (i < end && (text[i] == u'+' || text[i] == u'-')) ++i;
  // At least one and at most ten digits, the most an int needs, must follow the optional sign.
  if (i == end || end - i > 10) return false;
  for (; i < end; ++i)
    if (text[i] < u'0' || text[i] > u'9') return false;
  const long long v = FormNumber(text);
  // The limits themselves are refused because FormNumber clamps to them: "2147483647" and
  // "9999999999" both come back as INT_MAX, so neither passes.
  return v > INT_MIN && v < INT_MAX;
}

Json FormReadRequest(const std::vector<std::pair<std::u16string, FormKind>>& fields) {
  Json list = Json::array();
  for (const auto& [element, kind] : fields) list.push_back({{"el", Utf16ToUtf8(element)}, {"kind", FormKindName(kind)}});
  return {{"fields", list}};
}

namespace form_detail {

Json LoadArgs(const std::u16string& form, const std::vector<std::pair<std::u16string, FormKind>>& kinds,
              const std::vector<FormValue>& values) {
  Json list = Json::array();
  // values is indexed alongside kinds and must have at least as many entries.
  for (size_t i = 0; i < kinds.size(); ++i)
    list.push_back({{"el", Utf16ToUtf8(kinds[i].first)},
                    {"kind", FormKindName(kinds[i].second)},
                    {"value", FormValueJson(kinds[i].second, values[i])}});
  return {{"form", Utf16ToUtf8(form)}, {"fields", list}};
}

bool ParseReadAnswer(const Json& answer, const std::vector<std::pair<std::u16string, FormKind>>& kinds,
                     const std::vector<bool>& numeric, std::vector<FormValue>& values,
                     FormReadError& error) {
  error = FormReadError{};
  if (!answer.is_object()) {
    error.message = u"页面没有回应（已关闭或超时），没有保存任何内容，请再试一次。";
    return false;
  }
  const Json& list = answer.value("values", Json());
  const Json& missing = answer.value("missing", Json::array());
  // Missing fields are reported before anything else is read, listing each string name separated
  // by commas.
  if (missing.is_array() && !missing.empty()) {
    std::u16string names;
    for (const auto& m : missing)
      if (m.is_string()) names += (names.empty() ? u"" : u", ") + Utf8ToUtf16(m.get<std::string>());
    error.message = u"页面缺少这些字段，没有保存任何内容：" + names;
    return false;
  }
  if (!list.is_array() || list.size() != kinds.size()) {
    error.message = u"页面的回答不完整，没有保存任何内容，请再试一次。";
    return false;
  }
  values.assign(kinds.size(), FormValue{});
  // Every field is checked before returning, so all bad fields are reported together. numeric
  // tests the text member, so it belongs only on kinds that fill text; other kinds leave text
  // empty, which fails.
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (!ParseFormValue(kinds[i].second, list[i], values[i])) {
      error.fields[kinds[i].first] = u"页面的值无法读取";
    } else if (numeric[i] && !IsWholeNumber(values[i].text)) {
      error.fields[kinds[i].first] = u"请填写整数";
    }
  }
  if (!error.fields.empty()) {
    error.message = u"有些字段的值不对，请按提示修改后再保存。";
    return false;
  }
  return true;
}

}  // namespace form_detail

}  // namespace rz
