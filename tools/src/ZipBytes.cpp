/*
 * Reads and writes zip archives held entirely in memory through minizip. A MemoryFile pairs a
 * caller's string with a cursor, and MemoryFunctions hands minizip callbacks so that its open,
 * read, write, seek and tell all act on that string. WriteZipBytes deflates each entry, marked as
 * having a UTF-8 name, into a fresh archive string. ReadZipBytes walks the entries, skips
 * directories, and fails once the bytes actually unpacked exceed a caller's cap.
 */
#include "tools/ZipBytes.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace rz {

namespace {

// minizip reads and writes through these callbacks: one growing buffer instead of a file.
struct MemoryFile {
  std::string* data = nullptr;
  size_t position = 0;
};

// The name and mode are ignored; opening only rewinds the cursor to byte 0.
voidpf OpenMemory(voidpf opaque, const void*, int) {
  auto* file = static_cast<MemoryFile*>(opaque);
  file->position = 0;
  return file;
}

uLong ReadMemory(voidpf, voidpf stream, void* buf, uLong size) {
  auto* f = static_cast<MemoryFile*>(stream);
  // At or past the end zero bytes are returned, which minizip takes as end of data.
  if (f->position >= f->data->size()) return 0;
  const size_t n = std::min<size_t>(size, f->data->size() - f->position);
  std::memcpy(buf, f->data->data() + f->position, n);
  f->position += n;
  return static_cast<uLong>(n);
}

uLong WriteMemory(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* f = static_cast<MemoryFile*>(stream);
  // Writes past the end grow the string, while a write after seeking back overwrites bytes already
  // there.
  if (f->position + size > f->data->size()) f->data->resize(f->position + size);
  std::memcpy(f->data->data() + f->position, buf, size);
  f->position += size;
  return size;
}

ZPOS64_T TellMemory(voidpf, voidpf stream) { return static_cast<MemoryFile*>(stream)->position; }

long SeekMemory(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* f = static_cast<MemoryFile*>(stream);
  ZPOS64_T base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = f->position;
  else if (origin == ZLIB_FILEFUNC_SEEK_END) base = f->data->size();
  else if (origin != ZLIB_FILEFUNC_SEEK_SET) return -1;
  // Seeking beyond the end is refused instead of extending: with 100 bytes, SEEK_END plus 0 lands
  // on 100, but SEEK_CUR plus 20 from 90 returns -1.
  if (base + offset > f->data->size()) return -1;
  f->position = static_cast<size_t>(base + offset);
  return 0;
}

// There is nothing to release; the string belongs to the caller and outlives the handle.
int CloseMemory(voidpf, voidpf) { return 0; }
int ErrorMemory(voidpf, voidpf) { return 0; }

zlib_filefunc64_def MemoryFunctions(MemoryFile& file) {
  zlib_filefunc64_def def{};
  def.zopen64_file = OpenMemory;
  def.zread_file = ReadMemory;
  def.zwrite_file = WriteMemory;
  def.ztell64_file = TellMemory;
  def.zseek64_file = SeekMemory;
  def.zclose_file = CloseMemory;
  def.zerror_file = ErrorMemory;
  // The MemoryFile must outlive every minizip handle made from these functions.
  def.opaque = &file;
  return def;
}

// These deleters close handles on every early return.
struct UnzCloser {
  void operator()(void* f) const { unzClose(f); }
};
struct ZipCloser {
  void operator()(void* f) const { zipClose(f, nullptr); }
};

// General purpose flag 11: the entry name is UTF-8 (job names are rarely ASCII).
constexpr uLong kUtf8Names = 1 << 11;

}  // namespace

// Checks only the first local header signature, so an archive with no entries, which starts
// differently, is not taken as a zip.
bool LooksLikeZip(const std::string& bytes) { return bytes.size() >= 4 && bytes.compare(0, 4, "PK\x03\x04") == 0; }

bool WriteZipBytes(const std::vector<ZipEntry>& entries, std::string& archive) {
  // Cleared because writing starts at position 0 and the string only grows.
  archive.clear();
  MemoryFile file{&archive, 0};
  zlib_filefunc64_def def = MemoryFunctions(file);
  std::unique_ptr<void, ZipCloser> zip(zipOpen2_64("memory", APPEND_STATUS_CREATE, nullptr, &def));
  if (!zip) return false;
  for (const auto& e : entries) {
    zip_fileinfo info{};
    // Entries of 0xffffffff bytes or more ask for zip64 fields; -MAX_WBITS gives the raw deflate
    // stream that zip entries hold.
    if (zipOpenNewFileInZip4_64(zip.get(), e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                Z_DEFAULT_STRATEGY, nullptr, 0, 0, kUtf8Names,
                                e.bytes.size() >= 0xffffffffu) != ZIP_OK)
      return false;
    // An empty entry gets a header but no data write.
    if (!e.bytes.empty() &&
        zipWriteInFileInZip(zip.get(), e.bytes.data(), static_cast<unsigned>(e.bytes.size())) != ZIP_OK) {
      // The entry is closed before giving up, and the archive handle is closed by its deleter.
      zipCloseFileInZip(zip.get());
      return false;
    }
    if (zipCloseFileInZip(zip.get()) != ZIP_OK) return false;
  }
  // Released so the archive is closed once, with its result checked; that close writes the central
  // directory.
  return zipClose(zip.release(), nullptr) == ZIP_OK;
}

bool ReadZipBytes(const std::string& archive, size_t maxTotal, std::vector<ZipEntry>& entries,
                  std::string& error) {
  entries.clear();
  std::string data = archive;  // the callbacks take a mutable buffer
  MemoryFile file{&data, 0};
  zlib_filefunc64_def def = MemoryFunctions(file);
  std::unique_ptr<void, UnzCloser> zip(unzOpen2_64("memory", &def));
  if (!zip) {
    error = "not a zip archive";
    return false;
  }
  size_t total = 0;
  int rc = unzGoToFirstFile(zip.get());
  std::vector<char> buffer(64 * 1024);
  for (; rc == UNZ_OK; rc = unzGoToNextFile(zip.get())) {
    unz_file_info64 info{};
    // Names are cut at 1023 bytes, leaving room for the terminator.
    char name[1024] = {};
    if (unzGetCurrentFileInfo64(zip.get(), &info, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK) {
      error = "an entry of the archive cannot be read";
      return false;
    }
    ZipEntry entry;
    entry.name = name;
    // Directory entries and nameless entries are skipped and add nothing to the total.
    if (entry.name.empty() || entry.name.back() == '/') continue;
    if (unzOpenCurrentFile(zip.get()) != UNZ_OK) {
      error = "entry " + entry.name + " cannot be opened";
      return false;
    }
    int n = 0;
    // Counted while unpacking: the sizes the archive claims are not trusted.
    while ((n = unzReadCurrentFile(zip.get(), buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
      total += static_cast<size_t>(n);
      if (total > maxTotal) {
        unzCloseCurrentFile(zip.get());
        error = "the archive unpacks to more than " + std::to_string(maxTotal) + " bytes";
        return false;
      }
      entry.bytes.append(buffer.data(), static_cast<size_t>(n));
    }
    // A negative read result means a decompression error; closing also fails when the entry's
    // checksum does not match.
    if (unzCloseCurrentFile(zip.get()) != UNZ_OK || n < 0) {
      error = "entry " + entry.name + " is broken";
      return false;
    }
    entries.push_back(std::move(entry));
  }
  // The loop ends cleanly only at the end of the list, so an archive with no entries gives true
  // and an empty vector.
  if (rc != UNZ_END_OF_LIST_OF_FILE) {
    error = "the archive is broken";
    return false;
  }
  return true;
}

}  // namespace rz
