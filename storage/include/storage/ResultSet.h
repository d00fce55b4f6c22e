// The rows of one statement, held whole as the engine gave them (UTF-8 text): the column
// names and one value per column and row. A value, not a cursor on the connection: it can be
// kept, moved and read while the connection goes on with other statements.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rz {

class ResultSet {
 public:
  size_t RowCount() const { return names_.empty() ? 0 : ends_.size() / names_.size(); }
  size_t ColumnCount() const { return names_.size(); }
  const std::vector<std::string>& Names() const { return names_; }
  // The value of a cell; SQL NULL reads as empty.
  std::string_view Value(size_t row, size_t column) const {
    const size_t cell = row * names_.size() + column;
    const size_t begin = cell == 0 ? 0 : ends_[cell - 1];
    return std::string_view(data_).substr(begin, ends_[cell] - begin);
  }

  void Clear() {
    names_.clear();
    data_.clear();
    ends_.clear();
  }
  // Building: the names first, then the values row by row, each row column by column.
  void SetNames(std::vector<std::string> names) {
    Clear();
    names_ = std::move(names);
  }
  void AddValue(std::string_view value) {
    data_.append(value);
    ends_.push_back(data_.size());
  }

 private:
  // Every value in one buffer: a result of many small rows costs little more than its text.
  std::vector<std::string> names_;
  std::string data_;
  std::vector<size_t> ends_;  // where each cell ends in data_, row by row
};

}  // namespace rz
