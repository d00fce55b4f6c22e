/*
 * Keeps recent preview documents, each either inline HTML or a file path, under random addresses
 * and serves them back by address. Keep assigns the id and drops the oldest entries beyond
 * kMaxEntries. Find copies what it needs under the mutex and reads a file entry only after
 * releasing it.
 */
#include "platform/Previews.h"

#include <fstream>
#include <sstream>

#include "platform/Security.h"

namespace rz {

std::string CPreviewStore::Keep(Entry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A random part: one document's address does not lead to the others.
  entry.id = std::to_string(++counter_) + "-" + MakeAccessToken().substr(0, 12);
  entries_.push_back(entry);
  while (entries_.size() > kMaxEntries) entries_.pop_front();
  return kPrefix + entry.id;
}

std::string CPreviewStore::Add(std::string html) {
  Entry e;
  e.html = std::move(html);
  return Keep(std::move(e));
}

std::string CPreviewStore::AddFile(std::string path) {
  Entry e;
  e.file = std::move(path);
  return Keep(std::move(e));
}

bool CPreviewStore::Find(const std::string& path, std::string& html) const {
  const std::string prefix = kPrefix;
  if (path.rfind(prefix, 0) != 0) return false;
  const std::string id = path.substr(prefix.size());
  std::string file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry* found = nullptr;
    for (const auto& e : entries_)
      if (e.id == id) found = &e;
    if (!found) return false;
    // An empty file path marks an inline entry.
    if (found->file.empty()) {
      html = found->html;
      return true;
    }
    file = found->file;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  html = buffer.str();
  return true;
}

}  // namespace rz
