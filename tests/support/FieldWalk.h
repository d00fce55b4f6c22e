// Walks a record through its field table: gives every key a value of its own (nested records
// and two items of every list included), compares two records key by key, and lists the
// scalar values with their paths. Keys of write-only groups are left alone.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/Text.h"
#include "store/FieldTable.h"

namespace fieldwalk {

// A text that needs escaping in XML and JSON and is unlike every other value.
inline std::u16string DistinctText(int n) {
  return u"v" + pcutil::Utf8ToUtf16(std::to_string(n)) + u" <中> & \"'";
}

// Returns the number of keys given a value.
inline int FillDistinct(const rz::RecordView& v, int* counter = nullptr) {
  int local = 0;
  int& n = counter ? *counter : local;
  int keys = 0;
  for (size_t i = 0; i < v.Size(); ++i) {
    const rz::Field& f = v.At(i);
    if (f.writeOnly) continue;
    ++keys;
    ++n;
    if (f.IsScalar()) {
      v.Set(i, f.ops->IsInt() ? pcutil::Utf8ToUtf16(std::to_string(1000 + n)) : DistinctText(n));
    } else if (f.IsList()) {
      v.List(i) = {DistinctText(n) + u"a", DistinctText(n) + u"b"};
    } else if (f.kind == rz::FieldKind::Record) {
      keys += FillDistinct(v.Sub(i), &n);
    } else {
      for (int item = 0; item < 2; ++item) keys += FillDistinct(v.Append(i), &n);
    }
  }
  return keys;
}

// "" when every key holds the same value in both, else the path of the first difference.
inline std::string FirstDifference(const rz::RecordView& a, const rz::RecordView& b,
                                   const std::string& path = "") {
  for (size_t i = 0; i < a.Size(); ++i) {
    const rz::Field& f = a.At(i);
    if (f.writeOnly) continue;
    const std::string here = path + "/" + pcutil::Utf16ToUtf8(f.key);
    if (f.IsScalar()) {
      if (a.Get(i) != b.Get(i))
        return here + ": " + pcutil::Utf16ToUtf8(a.Get(i)) + " != " + pcutil::Utf16ToUtf8(b.Get(i));
    } else if (f.IsList()) {
      if (a.List(i) != b.List(i)) return here;
    } else if (f.kind == rz::FieldKind::Record) {
      std::string d = FirstDifference(a.Sub(i), b.Sub(i), here);
      if (!d.empty()) return d;
    } else {
      if (a.Count(i) != b.Count(i)) return here + ": item count";
      for (size_t n = 0; n < a.Count(i); ++n) {
        std::string d = FirstDifference(a.Item(i, n), b.Item(i, n), here + "[" + std::to_string(n) + "]");
        if (!d.empty()) return d;
      }
    }
  }
  return "";
}

inline void CollectScalars(const rz::RecordView& v, const std::string& path,
                           std::vector<std::pair<std::string, std::u16string>>& out) {
  for (size_t i = 0; i < v.Size(); ++i) {
    const rz::Field& f = v.At(i);
    if (f.writeOnly) continue;
    const std::string here = path + "/" + pcutil::Utf16ToUtf8(f.key);
    if (f.IsScalar()) out.emplace_back(here, v.Get(i));
    else if (f.kind == rz::FieldKind::Record) CollectScalars(v.Sub(i), here, out);
    else if (f.kind == rz::FieldKind::Records)
      for (size_t n = 0; n < v.Count(i); ++n)
        CollectScalars(v.Item(i, n), here + "[" + std::to_string(n) + "]", out);
  }
}

// Every scalar's path and value.
inline std::vector<std::pair<std::string, std::u16string>> Scalars(const rz::RecordView& v) {
  std::vector<std::pair<std::string, std::u16string>> out;
  CollectScalars(v, "", out);
  return out;
}

}  // namespace fieldwalk
