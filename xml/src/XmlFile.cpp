/*
 * Reads and writes whole text files in UTF-16LE, UTF-8 or the local code page through POSIX calls.
 * WriteTextFile and ReplaceTextFile share EncodeForMode, and ReadTextFile picks a decoder by mode.
 * LoadXmlFile reads through ReadTextFile as UTF-8 and unwraps the Base64 form. SaveXmlFile goes
 * through ReplaceTextFile, which writes to a temporary file and then renames it over the target.
 */
#include "xml/XmlFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "foundation/Text.h"

namespace pcutil {

namespace {

// Owns a descriptor and closes it on destruction, so the early returns below do not leak it. Close
// reports the close result to the caller, and after it the destructor does nothing.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// write may take fewer bytes than asked, so this loops until all bytes are written. It retries on
// EINTR and fails on any other error or on a zero-byte write.
bool WriteAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// UTF-16 to UTF-8 with unpaired surrogates written as U+FFFD, so the file stays valid UTF-8.
Bytes EncodeUtf8(const std::u16string& text) {
  std::u16string clean = text;
  // A valid pair such as D83D DE00 is kept, and ++i steps past its low half. A lone DC00, or a
  // D83D at the end of the text, becomes U+FFFD.
  for (size_t i = 0; i < clean.size(); ++i) {
    char16_t c = clean[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < clean.size() && clean[i + 1] >= 0xDC00 &&
        clean[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      clean[i] = u'\uFFFD';
    }
  }
  return Utf16ToUtf8(clean);
}

bool EncodeForMode(const std::u16string& text, int mode, Bytes& bytes) {
  if (mode == TextModeUtf8) {
    // Example: "ab" gives 2 bytes, 2+1 is not over 3, so it has no mark. "abc" gives 3 bytes and
    // gets the mark.
    bytes = EncodeUtf8(text);
    // The mark goes in front of every text that, with its terminating zero, is over 3 bytes.
    if (bytes.size() + 1 > 3) bytes.insert(0, "\xEF\xBB\xBF");
    return true;
  }
  if (mode == TextModeAnsi) {
    bytes = Utf16ToLocal(text);
    return true;
  }
  return false;
}

// Bytes are paired low byte first, and an odd trailing byte gets a zero high byte. Decoding stops
// at the first zero unit, and the mark is removed only after decoding.
std::u16string DecodeUtf16Le(const Bytes& bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2 + 1);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    unsigned lo = static_cast<unsigned char>(bytes[i]);
    unsigned hi = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    char16_t c = static_cast<char16_t>(lo | (hi << 8));
    if (c == 0) break;
    out += c;
  }
  if (!out.empty() && out[0] == u'\uFEFF') out.erase(0, 1);
  return out;
}

Bytes UpToZero(const Bytes& bytes) {
  size_t zero = bytes.find('\0');
  return zero == Bytes::npos ? bytes : bytes.substr(0, zero);
}

// Standard Base64; every character outside the alphabet ("=" and line breaks too) is skipped.
Bytes DecodeBase64Lenient(std::u16string_view text) {
  // Sextets collect in bits, and a byte is emitted once 8 bits are pending. Fewer than 8 leftover
  // bits are dropped. Example: "QQ==" gives 1040 after two Q's, and 1040>>4 is 65, so the output
  // is "A".
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char16_t c : text) {
    int v;
    if (c >= u'A' && c <= u'Z') v = c - u'A';
    else if (c >= u'a' && c <= u'z') v = c - u'a' + 26;
    else if (c >= u'0' && c <= u'9') v = c - u'0' + 52;
    else if (c == u'+') v = 62;
    else if (c == u'/') v = 63;
    else continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

}  // namespace

int ReadTextFile(const std::u16string& path, std::u16string& text, int mode) {
  text.clear();
  // An unknown mode returns before the file is opened.
  if (mode < TextModeDetect || mode > TextModeAnsi) return 1;
  FileDescriptor fd(::open(ToFsPath(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return -errno;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return -errno;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  // The buffer is sized by fstat. A file that shrinks before the read completes gives
  // kTextFileEndOfFile, and one that grows is read only up to that size.
  Bytes bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd.Get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return kTextFileEndOfFile;
    done += static_cast<size_t>(n);
  }
  // An empty file gives empty text and success without mode detection.
  if (bytes.empty()) return 0;

  if (mode == TextModeDetect) {
    unsigned char first = static_cast<unsigned char>(bytes[0]);
    // For example, a file starting FF FE is read as UTF-16 and one starting EF as UTF-8.
    mode = first == 0xEF ? TextModeUtf8 : (first == 0xFE || first == 0xFF) ? TextModeUtf16
                                                                            : TextModeAnsi;
  }
  if (mode == TextModeUtf16) {
    text = DecodeUtf16Le(bytes);
    return 0;
  }
  // In the narrow modes, text after the first zero byte is dropped before decoding.
  Bytes narrow = UpToZero(bytes);
  if (mode == TextModeUtf8) {
    size_t skip = narrow.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    text = Utf8ToUtf16Lenient(std::string_view(narrow).substr(skip));
  } else {
    text = LocalToUtf16(narrow);
  }
  return 0;
}

bool WriteTextFile(const std::u16string& path, const std::u16string& text, int mode) {
  Bytes bytes;
  if (!EncodeForMode(text, mode, bytes)) return false;
  FileDescriptor fd(::open(ToFsPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.Get() < 0) return false;
  if (!WriteAll(fd.Get(), bytes)) return false;
  return fd.Close();
}

std::u16string LoadXmlFile(const std::u16string& path, const std::u16string& extension) {
  try {
    std::u16string full = path;
    // The extension is appended only when it appears nowhere in the path, so "a.xml.bak" with
    // ".xml" is opened as given.
    if (path.find(extension) == std::u16string::npos) full += extension;
    std::u16string text;
    // Any nonzero result, including a short read, yields empty text.
    if (ReadTextFile(full, text, TextModeUtf8) != 0) return {};
    if (!text.empty() && text[0] == u'\u0001') {
      Bytes bytes = DecodeBase64Lenient(std::u16string_view(text).substr(1));
      size_t skip = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
      text = Utf8ToUtf16Lenient(std::string_view(bytes).substr(skip));
    }
    return text;
  } catch (...) {
    return {};
  }
}

bool SaveXmlFile(const std::u16string& path, const std::u16string& text) {
  return ReplaceTextFile(path, text, TextModeUtf8);
}

bool ReplaceTextFile(const std::u16string& path, const std::u16string& text, int mode) {
  Bytes bytes;
  if (!EncodeForMode(text, mode, bytes)) return false;
  const std::string target = ToFsPath(path);
  // mkostemp fills in the X's. The temporary file sits beside the target, so rename replaces it
  // within one directory.
  std::string temp = target + ".tmp-XXXXXX";
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.Get() < 0) return false;
  struct stat st {};
  // The new file takes the target's permission bits, or 0644 when the target does not exist yet.
  mode_t perms = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  // fsync puts the contents on disk before the rename makes them visible under the target name.
  bool ok = ::fchmod(fd.Get(), perms) == 0 && WriteAll(fd.Get(), bytes) && ::fsync(fd.Get()) == 0;
  // Close is evaluated first, so the descriptor is closed even when an earlier step failed.
  ok = fd.Close() && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace pcutil
