// The Jet statement rewrite for SQLite. Bytes: options (bit 0: UTF-16LE units), statement.
#include "FuzzInput.h"
#include "storage/JetSql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rzfuzz::FuzzInput in(data, size);
  const bool raw = in.Byte() & 1;
  const std::u16string sql = rzfuzz::Text(in.Rest(), raw);
  const std::u16string once = rz::JetToSqlite(sql);
  rz::JetToSqlite(once);
  return 0;
}
