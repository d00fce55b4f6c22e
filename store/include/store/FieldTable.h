// Field tables: each record lists its keys once, in file order, with how each is stored and
// converted. The same table reads the record from its element, writes it back, and lets
// generic code (the forms of the pages, tests) walk every key without knowing the record.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace pcutil {
class CXmlNode;
class CXmlTextWriter;
}  // namespace pcutil

namespace rz {

enum class FieldKind : unsigned char {
  Text,       // one value written as text (integers in decimal)
  CData,      // one value written as CDATA
  TextList,   // a container of Item elements holding text
  CDataList,  // a container of Item elements holding CDATA
  Record,     // an element holding a nested record's keys
  Records,    // a container of Item elements, each a nested record
};

class FieldTableBase;

// The operations of one field on a record given by address (the table knows its type).
class FieldOps {
 public:
  virtual ~FieldOps() = default;
  virtual void Read(const pcutil::CXmlNode* element, void* record) const = 0;
  virtual void Write(pcutil::CXmlTextWriter& w, const std::u16string& key, FieldKind kind,
                     const void* record) const = 0;
  // Scalars: the value as text (integers in decimal) and back (integers read leniently).
  virtual bool IsInt() const { return false; }
  virtual std::u16string Get(const void*) const { return {}; }
  virtual void Set(void*, const std::u16string&) const {}
  // Lists of plain values.
  virtual std::vector<std::u16string>* List(void*) const { return nullptr; }
  // Record: the nested record; Records: the count, an item, a new item at the end.
  virtual void* Sub(void*) const { return nullptr; }
  virtual size_t Count(const void*) const { return 0; }
  virtual void* Item(void*, size_t) const { return nullptr; }
  virtual void* Append(void*) const { return nullptr; }
};

struct Field {
  std::u16string key;
  FieldKind kind = FieldKind::Text;
  std::shared_ptr<const FieldOps> ops;
  const FieldTableBase* sub = nullptr;  // the nested record's table (Record, Records)
  bool writeOnly = false;               // written, never read back

  bool IsScalar() const { return kind == FieldKind::Text || kind == FieldKind::CData; }
  bool IsList() const { return kind == FieldKind::TextList || kind == FieldKind::CDataList; }
};

class FieldTableBase {
 public:
  std::vector<Field> fields;

  const Field* Find(const std::u16string& key) const;
  // Fills the record from the element's children; missing keys keep what the record holds.
  void ReadKeys(const pcutil::CXmlNode* element, void* record) const;
  // Writes every key in table order (without an element around them).
  void WriteKeys(pcutil::CXmlTextWriter& w, const void* record) const;
};

// A field of a record of type R; the table of R takes only these.
template <class R>
struct TypedField {
  Field field;
};

template <class R>
class FieldTable : public FieldTableBase {
 public:
  FieldTable(std::initializer_list<TypedField<R>> list) {
    for (const auto& f : list) fields.push_back(f.field);
  }
  void Read(const pcutil::CXmlNode* element, R& record) const {
    if (element) ReadKeys(element, &record);
  }
  void Write(pcutil::CXmlTextWriter& w, const R& record) const { WriteKeys(w, &record); }
};

// A record seen through its table: walks every key of any record type.
class RecordView {
 public:
  RecordView(const FieldTableBase& table, void* record) : table_(&table), record_(record) {}
  template <class R>
  RecordView(const FieldTable<R>& table, R& record) : table_(&table), record_(&record) {}

  const FieldTableBase& Table() const { return *table_; }
  size_t Size() const { return table_->fields.size(); }
  const Field& At(size_t i) const { return table_->fields[i]; }

  std::u16string Get(size_t i) const { return At(i).ops->Get(record_); }
  void Set(size_t i, const std::u16string& text) const { At(i).ops->Set(record_, text); }
  std::vector<std::u16string>& List(size_t i) const { return *At(i).ops->List(record_); }
  RecordView Sub(size_t i) const { return {*At(i).sub, At(i).ops->Sub(record_)}; }
  size_t Count(size_t i) const { return At(i).ops->Count(record_); }
  RecordView Item(size_t i, size_t n) const { return {*At(i).sub, At(i).ops->Item(record_, n)}; }
  RecordView Append(size_t i) const { return {*At(i).sub, At(i).ops->Append(record_)}; }

 private:
  const FieldTableBase* table_;
  void* record_;
};

// How the items of a Records field are read.
struct ItemRule {
  bool skipEmpty = false;               // items without child elements are dropped
  const char16_t* mergeKey = nullptr;   // an item whose key equals an earlier item's (not
                                        // empty) takes that item's place
};

namespace fields_detail {

int ParseIntText(const std::u16string& text);
std::u16string IntToText(long long value);
void ReadText(const pcutil::CXmlNode* element, std::u16string& value);
void ReadList(const pcutil::CXmlNode* element, std::vector<std::u16string>& list);
void WriteScalar(pcutil::CXmlTextWriter& w, const std::u16string& key, FieldKind kind,
                 const std::u16string& text);
void WriteList(pcutil::CXmlTextWriter& w, const std::u16string& key, FieldKind kind,
               const std::vector<std::u16string>& list);
void Open(pcutil::CXmlTextWriter& w, const std::u16string& name);
void Close(pcutil::CXmlTextWriter& w);
bool HasChildElements(const pcutil::CXmlNode* element);
// Calls f for each Item child of the container.
void ForEachItem(const pcutil::CXmlNode* container,
                 const std::function<void(const pcutil::CXmlNode*)>& f);

template <class R, class T>
using Ref = std::function<T&(R&)>;

template <class R>
class IntOps : public FieldOps {
 public:
  explicit IntOps(Ref<R, int> ref) : ref_(std::move(ref)) {}
  void Read(const pcutil::CXmlNode* e, void* r) const override {
    std::u16string text;
    ReadText(e, text);
    Of(r) = ParseIntText(text);
  }
  void Write(pcutil::CXmlTextWriter& w, const std::u16string& key, FieldKind kind,
             const void* r) const override {
    WriteScalar(w, key, kind, IntToText(Of(r)));
  }
  bool IsInt() const override { return true; }
  std::u16string Get(const void* r) const override { return IntToText(Of(r)); }
  void Set(void* r, const std::u16string& text) const override { Of(r) = ParseIntText(text); }

 private:
  int& Of(const void* r) const { return ref_(*static_cast<R*>(const_cast<void*>(r))); }
  Ref<R, int> ref_;
};

template <class R>
class TextOps : public FieldOps {
 public:
  explicit TextOps(Ref<R, std::u16string> ref) : ref_(std::move(ref)) {}
  void Read(const pcutil::CXmlNode* e, void* r) const override { ReadText(e, Of(r)); }
  void Write(pcutil::CXmlTextWriter& w, const std::u16string& key, FieldKind kind,
             const void* r) const override {
    WriteScalar(w, key, kind, Of(r));
  }
  std::u16string Get(const void* r) const override { return Of(r); }
  void Set(void* r, const std::u16string& text) const override { Of(r) = text; }

 private:
  std::u16string& Of(const void* r) const {
    return ref_(*static_cast<R*>(const_cast<void*>(r)));
  }
  Ref<R, std::u16string> ref_;
};

template <class R>
class ListOps : public FieldOps {
 public:
  explicit ListOps(std::vector<std::u16string> R::*member) : member_(member) {}
  void Read(const pcutil::CXmlNode* e, void* r) const override { ReadList(e, *List(r)); }
  void Write(pcutil::CXmlTextWriter& w, const std::u16string& key, FieldKind kind,
             const void* r) const override {
    WriteList(w, key, kind, static_cast<const R*>(r)->*member_);
  }
  std::vector<std::u16string>* List(void* r) const override {
    return &(static_cast<R*>(r)->*member_);
  }

 private:
  std::vector<std::u16string> R::*member_;
};

template <class R, class S>
class RecordOps : public FieldOps {
 public:
  RecordOps(Ref<R, S> ref, const FieldTable<S>& table) : ref_(std::move(ref)), table_(table) {}
  void Read(const pcutil::CXmlNode* e, void* r) const override { table_.ReadKeys(e, Sub(r)); }
  void Write(pcutil::CXmlTextWriter& w, const std::u16string& key, FieldKind,
             const void* r) const override {
    Open(w, key);
    table_.WriteKeys(w, Sub(const_cast<void*>(r)));
    Close(w);
  }
  void* Sub(void* r) const override { return &ref_(*static_cast<R*>(r)); }

 private:
  Ref<R, S> ref_;
  const FieldTable<S>& table_;
};

template <class R, class S>
class RecordsOps : public FieldOps {
 public:
  RecordsOps(std::vector<S> R::*member, const FieldTable<S>& table, ItemRule rule)
      : member_(member), table_(table), rule_(rule) {}
  void Read(const pcutil::CXmlNode* e, void* r) const override {
    std::vector<S>& list = static_cast<R*>(r)->*member_;
    list.clear();
    const Field* merge = rule_.mergeKey ? table_.Find(rule_.mergeKey) : nullptr;
    ForEachItem(e, [&](const pcutil::CXmlNode* item) {
      if (rule_.skipEmpty && !HasChildElements(item)) return;
      S value;
      table_.ReadKeys(item, &value);
      if (merge) {
        const std::u16string id = merge->ops->Get(&value);
        for (auto& existing : list)
          if (!id.empty() && merge->ops->Get(&existing) == id) {
            existing = std::move(value);
            return;
          }
      }
      list.push_back(std::move(value));
    });
  }
  void Write(pcutil::CXmlTextWriter& w, const std::u16string& key, FieldKind,
             const void* r) const override {
    Open(w, key);
    for (const S& item : static_cast<const R*>(r)->*member_) {
      Open(w, u"Item");
      table_.WriteKeys(w, &item);
      Close(w);
    }
    Close(w);
  }
  size_t Count(const void* r) const override { return (static_cast<const R*>(r)->*member_).size(); }
  void* Item(void* r, size_t n) const override { return &(static_cast<R*>(r)->*member_)[n]; }
  void* Append(void* r) const override {
    auto& list = static_cast<R*>(r)->*member_;
    list.emplace_back();
    return &list.back();
  }

 private:
  std::vector<S> R::*member_;
  const FieldTable<S>& table_;
  ItemRule rule_;
};

}  // namespace fields_detail

// ---- field makers ----

template <class R>
TypedField<R> IntField(const char16_t* key, int R::*member, FieldKind kind = FieldKind::Text) {
  return {{key, kind, std::make_shared<fields_detail::IntOps<R>>([member](R& r) -> int& { return r.*member; })}};
}

template <class R>
TypedField<R> TextField(const char16_t* key, std::u16string R::*member,
                        FieldKind kind = FieldKind::Text) {
  return {{key, kind,
           std::make_shared<fields_detail::TextOps<R>>(
               [member](R& r) -> std::u16string& { return r.*member; })}};
}

// A text value of a record held by R (the job's database settings).
template <class R, class S>
TypedField<R> TextField(const char16_t* key, S R::*holder, std::u16string S::*member,
                        FieldKind kind = FieldKind::Text) {
  return {{key, kind,
           std::make_shared<fields_detail::TextOps<R>>(
               [holder, member](R& r) -> std::u16string& { return r.*holder.*member; })}};
}

template <class R>
TypedField<R> ListField(const char16_t* key, std::vector<std::u16string> R::*member,
                        FieldKind kind = FieldKind::TextList) {
  return {{key, kind, std::make_shared<fields_detail::ListOps<R>>(member)}};
}

template <class R, class S>
TypedField<R> RecordField(const char16_t* key, S R::*member, const FieldTable<S>& table) {
  return {{key, FieldKind::Record,
           std::make_shared<fields_detail::RecordOps<R, S>>([member](R& r) -> S& { return r.*member; },
                                                            table),
           &table}};
}

// A group of R's own keys written inside an element of its own, never read back.
template <class R>
TypedField<R> WriteOnlyGroup(const char16_t* key, const FieldTable<R>& table) {
  return {{key, FieldKind::Record,
           std::make_shared<fields_detail::RecordOps<R, R>>([](R& r) -> R& { return r; }, table),
           &table, true}};
}

template <class R, class S>
TypedField<R> RecordsField(const char16_t* key, std::vector<S> R::*member,
                           const FieldTable<S>& table, ItemRule rule = {}) {
  return {{key, FieldKind::Records,
           std::make_shared<fields_detail::RecordsOps<R, S>>(member, table, rule), &table}};
}

}  // namespace rz
