// Files going from the program to the browser: each gets a one-time address below
// /download/, answered once with "Content-Disposition: attachment" and then forgotten.
// Safe from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>

namespace rz {

struct DownloadFile {
  std::string name;         // UTF-8 file name offered to the browser
  std::string bytes;
  std::string contentType;  // "application/xml", "application/zip", ...
};

class CDownloadStore {
 public:
  // Keeps the file and returns its address ("/download/<id>").
  std::string Add(DownloadFile file);
  // Hands out the file behind the address and forgets it; false for an unknown, used or
  // expired address.
  bool Take(const std::string& path, DownloadFile& file);

  static constexpr const char* kPrefix = "/download/";

 private:
  struct Entry {
    std::string id;
    DownloadFile file;
    std::chrono::steady_clock::time_point made;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;  // oldest first
  unsigned long long counter_ = 0;
  // Addresses not fetched in time are dropped, and so are the oldest beyond the count.
  static constexpr size_t kMaxEntries = 16;
  static constexpr std::chrono::minutes kLifetime{10};
};

// "attachment; filename=\"<ASCII fallback>\"; filename*=UTF-8''<percent-encoded name>"
std::string AttachmentDisposition(const std::string& utf8Name);

// Standard Base64 (as the browser's btoa writes it); false on any other character or a
// broken length.
bool DecodeBase64(const std::string& text, std::string& bytes);

}  // namespace rz
