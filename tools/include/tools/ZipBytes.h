// Zip archives held in memory: rule files travel between installations as one archive when
// there are several, and an uploaded archive is read without touching the disk.
#pragma once

#include <string>
#include <vector>

namespace rz {

struct ZipEntry {
  std::string name;   // UTF-8, "/" between folders
  std::string bytes;
};

// Builds an archive (entries deflated, names marked as UTF-8). False when zlib fails.
bool WriteZipBytes(const std::vector<ZipEntry>& entries, std::string& archive);

// Reads every file entry of an archive (folder entries are skipped). Refuses, with a reason
// in `error`, an archive that is not one, a broken entry, or one whose files together would
// unpack to more than `maxTotal` bytes.
bool ReadZipBytes(const std::string& archive, size_t maxTotal, std::vector<ZipEntry>& entries,
                  std::string& error);

// Whether the bytes start like a zip archive.
bool LooksLikeZip(const std::string& bytes);

}  // namespace rz
