/*
 * Drives XML reading and writing from a table of field descriptors. Each field pairs an element
 * key with an ops object whose Read and Write move one member between an element and a record
 * passed as void*. ReadKeys finds each field's child element and lets its ops fill the record, and
 * WriteKeys emits every field in table order. The fields_detail functions forward to the detail
 * helpers, so the per-kind ops can parse, format and emit text, lists and nested elements through
 * them.
 */
#include "store/FieldTable.h"

#include "XmlFields.h"

namespace rz {

const Field* FieldTableBase::Find(const std::u16string& key) const {
  // Linear scan. With duplicate keys the first entry wins, and an unknown key gives nullptr.
  for (const auto& f : fields)
    if (f.key == key) return &f;
  return nullptr;
}

void FieldTableBase::ReadKeys(const pcutil::CXmlNode* element, void* record) const {
  if (!element) return;
  for (const auto& f : fields) {
    // Write-only fields are never read back. A field whose element is absent also leaves its
    // member as it was.
    if (f.writeOnly) continue;
    if (const pcutil::CXmlNode* e = detail::FindElement(element, f.key)) f.ops->Read(e, record);
  }
}

void FieldTableBase::WriteKeys(pcutil::CXmlTextWriter& w, const void* record) const {
  // Every field is written in table order, write-only ones included, so the table's order is the
  // file's element order.
  for (const auto& f : fields) f.ops->Write(w, f.key, f.kind, record);
}

namespace fields_detail {

int ParseIntText(const std::u16string& text) { return detail::ParseInt(text); }

std::u16string IntToText(long long value) { return detail::IntText(value); }

void ReadText(const pcutil::CXmlNode* element, std::u16string& value) {
  value = detail::ElementText(element);
}

void ReadList(const pcutil::CXmlNode* element, std::vector<std::u16string>& list) {
  // Cleared first, so reading replaces rather than appends. Items with empty text are dropped, so
  // items "a", "" and "b" read as two entries.
  list.clear();
  detail::ForEachItem(element, [&](const pcutil::CXmlNode* item) {
    std::u16string v = detail::ElementText(item);
    if (!v.empty()) list.push_back(std::move(v));
  });
}

void WriteScalar(pcutil::CXmlTextWriter& w, const std::u16string& key, FieldKind kind,
                 const std::u16string& text) {
  // Only the CData kind writes a CDATA section; every other kind is written as plain text.
  if (kind == FieldKind::CData) detail::CData(w, key.c_str(), text);
  else detail::Text(w, key.c_str(), text);
}

void WriteList(pcutil::CXmlTextWriter& w, const std::u16string& key, FieldKind kind,
               const std::vector<std::u16string>& list) {
  if (kind == FieldKind::CDataList) detail::CDataList(w, key.c_str(), list);
  else detail::TextList(w, key.c_str(), list);
}

void Open(pcutil::CXmlTextWriter& w, const std::u16string& name) { w.OpenElement(name); }

void Close(pcutil::CXmlTextWriter& w) { w.CloseElement(); }

bool HasChildElements(const pcutil::CXmlNode* element) { return detail::HasChildElements(element); }

void ForEachItem(const pcutil::CXmlNode* container,
                 const std::function<void(const pcutil::CXmlNode*)>& f) {
  detail::ForEachItem(container, f);
}

}  // namespace fields_detail

}  // namespace rz
