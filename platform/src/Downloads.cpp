/*
 * Keeps files offered for download in a mutex-guarded queue under single-use addresses, and holds
 * the Content-Disposition and Base64 helpers that go with them. Add stores a file and returns
 * kPrefix plus its id. Take accepts that address once, handing the file back. Old entries fall off
 * by count in Add and by age in Take.
 */
#include "platform/Downloads.h"

#include "platform/Security.h"

namespace rz {

std::string CDownloadStore::Add(DownloadFile file) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry e;
  // A random part: one address does not lead to another.
  e.id = std::to_string(++counter_) + "-" + MakeAccessToken().substr(0, 16);
  e.file = std::move(file);
  e.made = std::chrono::steady_clock::now();
  entries_.push_back(std::move(e));
  while (entries_.size() > kMaxEntries) entries_.pop_front();
  return kPrefix + entries_.back().id;
}

bool CDownloadStore::Take(const std::string& path, DownloadFile& file) {
  const std::string prefix = kPrefix;
  if (path.rfind(prefix, 0) != 0) return false;
  const std::string id = path.substr(prefix.size());
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  while (!entries_.empty() && now - entries_.front().made > kLifetime) entries_.pop_front();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id != id) continue;
    // The file is moved out and its entry erased, so an address works only once; a second Take of
    // it returns false.
    file = std::move(it->file);
    entries_.erase(it);
    return true;
  }
  return false;
}

std::string AttachmentDisposition(const std::string& utf8Name) {
  std::string ascii, encoded;
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : utf8Name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    // The quoted fallback keeps letters, digits, '.', '-', '_', space and parentheses and turns
    // every other byte, the double quote included, into '_'; the starred form percent-encodes each
    // non-plain byte, so "a b.txt" gives filename="a b.txt" and filename*=UTF-8''a%20b.txt.
    ascii += plain || c == ' ' || c == '(' || c == ')' ? static_cast<char>(c) : '_';
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

bool DecodeBase64(const std::string& text, std::string& bytes) {
  bytes.clear();
  if (text.size() % 4 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' is accepted only in the final group at its third or fourth place, and data after it
      // fails; "TWE=" gives 19, 22, 4 and one pad, so two bytes, 'M' and 'a'.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return false;  // data after padding
        v[k] = value(c);
        if (v[k] < 0) return false;
      }
    }
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    bytes += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) bytes += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) bytes += static_cast<char>(n & 0xff);
  }
  return true;
}

}  // namespace rz
