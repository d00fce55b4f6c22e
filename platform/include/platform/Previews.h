// Outside HTML that must be seen as HTML (a publish target's answer, a page under test): each
// document gets a one-off address below /preview/, which the UI server answers with its own
// "Content-Security-Policy: sandbox" on top of the usual policy, and pages show it only in an
// <iframe sandbox> (no scripts, no same origin). Safe from any thread.
#pragma once

#include <deque>
#include <mutex>
#include <string>

namespace rz {

class CPreviewStore {
 public:
  // Keeps `html` (UTF-8) and returns its address ("/preview/<id>").
  std::string Add(std::string html);
  // An address for a file: it is read when the address is asked for.
  std::string AddFile(std::string path);
  // The document behind "/preview/<id>"; false for an unknown id or a file that is gone.
  bool Find(const std::string& path, std::string& html) const;

  static constexpr const char* kPrefix = "/preview/";

 private:
  struct Entry {
    std::string id, html, file;
  };
  std::string Keep(Entry entry);

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;  // oldest first; at most kMaxEntries
  unsigned long long counter_ = 0;
  static constexpr size_t kMaxEntries = 200;
};

}  // namespace rz
