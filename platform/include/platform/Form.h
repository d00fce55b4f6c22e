// Forms as records: a page's form is bound to the record it edits by a table of fields
// (element id, kind, how the value converts). The whole form is loaded in one bridge message
// and read back in one; a read that does not come back whole changes nothing.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/HtmlCtrl.h"
#include "store/FieldTable.h"

namespace rz {

enum class FormKind : unsigned char {
  Value,  // the element's value as text
  Box,    // a check box: checked or not
  Radio,  // a radio group (elements sharing the name): position of the checked one, -1 none
  List,   // a select: its options and the selected index
  Pick,   // a select: the option whose text equals the value is selected
  Pairs,  // a select: its options as text/value pairs and the selected index
};

const char* FormKindName(FormKind kind);

// One field's value as the page holds it.
struct FormValue {
  std::u16string text;  // Value, Pick
  int number = 0;       // Box: 1 checked; Radio: the index; List, Pairs: the selected index
  OptionList options;   // List, Pairs (Pick: the options offered, when given)

  bool operator==(const FormValue&) const = default;
};

Json FormValueJson(FormKind kind, const FormValue& value);
// False when the JSON is not of the kind's shape.
bool ParseFormValue(FormKind kind, const Json& json, FormValue& value);

template <class D>
struct FormField {
  std::u16string element;
  FormKind kind = FormKind::Value;
  std::function<FormValue(D&)> get;
  std::function<void(D&, const FormValue&)> set;
  bool numeric = false;  // a Value that must hold a whole number
  std::u16string key;    // the record key it shows, when it shows one
};

template <class D>
using FormTable = std::vector<FormField<D>>;

int FormNumber(const std::u16string& text);
std::u16string FormNumberText(int number);

// A field bound to a key of a record table; `record` finds the record in the draft (null
// when there is none, e.g. no label). Value shows the key's text (integers in decimal, and
// the page must hold a number); Box shows an integer as checked when it is not 0 (a checked
// box keeps a value other than 1); Radio shows it as the checked position (none checked
// keeps the value); Pick selects the option of that text.
template <class D>
FormField<D> KeyField(const std::u16string& element, FormKind kind, const FieldTableBase& table,
                      std::function<void*(D&)> record, const std::u16string& key) {
  FormField<D> f;
  f.element = element;
  f.kind = kind;
  f.key = key;
  const Field* field = table.Find(key);
  if (!field) return f;  // a table without the key: a programming error the tests catch
  f.numeric = kind == FormKind::Value && field->ops->IsInt();
  f.get = [field, record, kind](D& d) {
    FormValue out;
    void* r = record(d);
    if (!r) return out;
    const std::u16string text = field->ops->Get(r);
    if (kind == FormKind::Value || kind == FormKind::Pick) out.text = text;
    else out.number = FormNumber(text);
    if (kind == FormKind::Box) out.number = out.number != 0 ? 1 : 0;
    return out;
  };
  f.set = [field, record, kind](D& d, const FormValue& value) {
    void* r = record(d);
    if (!r) return;
    if (kind == FormKind::Value || kind == FormKind::Pick) return field->ops->Set(r, value.text);
    if (kind == FormKind::Box) {
      const bool was = FormNumber(field->ops->Get(r)) != 0;
      if (was != (value.number != 0)) field->ops->Set(r, value.number ? u"1" : u"0");
      return;
    }
    if (kind == FormKind::Radio && value.number < 0) return;
    field->ops->Set(r, FormNumberText(value.number));
  };
  return f;
}

// A Value field bound to a text member of the draft.
template <class D>
FormField<D> MemberText(const std::u16string& element, std::u16string D::*member) {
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

// A Box, Radio, List or Pairs field bound to an integer member (the checked state or the
// position); a radio group with none checked keeps the member as it was.
template <class D>
FormField<D> MemberNumber(const std::u16string& element, FormKind kind, int D::*member) {
  FormField<D> f;
  f.element = element;
  f.kind = kind;
  f.get = [member](D& d) {
    FormValue v;
    v.number = d.*member;
    return v;
  };
  f.set = [member, kind](D& d, const FormValue& v) {
    if (kind == FormKind::Radio && v.number < 0) return;
    d.*member = v.number;
  };
  return f;
}

// Whether a text is a whole number as an integer field takes it (blanks around allowed).
bool IsWholeNumber(const std::u16string& text);

// What a read of a form found wrong: a message, and texts to show beside fields.
struct FormReadError {
  std::u16string message;
  std::map<std::u16string, std::u16string> fields;  // element id -> text
};

// The request and answer of one form read.
Json FormReadRequest(const std::vector<std::pair<std::u16string, FormKind>>& fields);

namespace form_detail {
Json LoadArgs(const std::u16string& form, const std::vector<std::pair<std::u16string, FormKind>>& kinds,
              const std::vector<FormValue>& values);
// Parses a readForm answer into one value per field; false with the error filled.
bool ParseReadAnswer(const Json& answer, const std::vector<std::pair<std::u16string, FormKind>>& kinds,
                     const std::vector<bool>& numeric, std::vector<FormValue>& values,
                     FormReadError& error);
}  // namespace form_detail

// Loads the draft's values into the page in one message.
template <class D>
void LoadForm(CRizedeHtmlCtrl& page, const std::u16string& form, const FormTable<D>& table, D& draft) {
  std::vector<std::pair<std::u16string, FormKind>> kinds;
  std::vector<FormValue> values;
  for (const auto& f : table) {
    kinds.emplace_back(f.element, f.kind);
    values.push_back(f.get(draft));
  }
  page.LoadForm(form, form_detail::LoadArgs(form, kinds, values));
}

// Reads the page's values in one message into the draft. When the page does not answer (no
// page, timeout), lacks a field, or holds a value a field refuses, false with the error and
// the draft is left as it was.
template <class D>
bool ReadForm(CRizedeHtmlCtrl& page, const FormTable<D>& table, D& draft, FormReadError& error) {
  std::vector<std::pair<std::u16string, FormKind>> kinds;
  std::vector<bool> numeric;
  for (const auto& f : table) {
    kinds.emplace_back(f.element, f.kind);
    numeric.push_back(f.numeric);
  }
  std::vector<FormValue> values;
  if (!form_detail::ParseReadAnswer(page.ReadForm(FormReadRequest(kinds)), kinds, numeric, values, error))
    return false;
  D copy = draft;
  for (size_t i = 0; i < table.size(); ++i) table[i].set(copy, values[i]);
  draft = std::move(copy);
  return true;
}

}  // namespace rz
