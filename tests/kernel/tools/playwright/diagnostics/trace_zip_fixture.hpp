// Builds real ZIP trace archives for the diagnostics tests, hostile ones included: entries whose
// headers lie about their size, many entries, and names that climb out of any folder.
#pragma once

#include <zip.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirvak::kernel::tools::playwright::diagnostics::trace_fixture {

struct ZipEntryBytes {
  std::string name;
  std::string bytes;
};

/// A deflated ZIP archive of `entries`, as bytes.
inline std::string zip_bytes(const std::vector<ZipEntryBytes>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* sink = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (sink == nullptr) throw std::runtime_error("zip sink");
  zip_source_keep(sink);
  zip_t* archive = zip_open_from_source(sink, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip open");
  for (const auto& entry : entries) {
    zip_source_t* data = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip add");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip close");
  zip_source_open(sink);
  zip_source_seek(sink, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(sink);
  zip_source_seek(sink, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(sink, out.data(), out.size());
  zip_source_close(sink);
  zip_source_free(sink);
  zip_error_fini(&error);
  return out;
}

inline void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

/// Rewrites the uncompressed size every header of the archive declares (local and central).
inline void declare_uncompressed_size(std::string& bytes, std::uint32_t size) {
  for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
    if (bytes.compare(at, 4, std::string("PK\x03\x04", 4)) == 0 && at + 26 <= bytes.size())
      put_le32(bytes, at + 22, size);
    if (bytes.compare(at, 4, std::string("PK\x01\x02", 4)) == 0 && at + 28 <= bytes.size())
      put_le32(bytes, at + 24, size);
  }
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

/// The events as JSON Lines.
inline std::string json_lines(const std::vector<nlohmann::json>& events) {
  std::string out;
  for (const auto& event : events) out += event.dump() + "\n";
  return out;
}

}  // namespace mirvak::kernel::tools::playwright::diagnostics::trace_fixture
