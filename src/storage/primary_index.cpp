/*
 * Turns the key map and its next_row_id counter into one byte string and back, and moves that
 * string to and from disk. load() decodes into a second index and takes over just the map and
 * counter, so the path it set stays in place. write() and save() share encode() and
 * write_encoded(), and differ in how they report a failure.
 */
#include "storage/primary_index.hpp"

#include <cstdio>

#include "storage/file_io.hpp"
#include "storage/file_replace.hpp"
#include "types/record.hpp"
#include "types/utf8.hpp"

namespace vorn::storage {

namespace {

constexpr std::string_view kFileName = "primary.idx";

void warn(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

PrimaryIndex PrimaryIndex::load(const fs::path& table_folder) {
  PrimaryIndex index;
  index.path = table_folder / kFileName;
  (void)io::create_directories(table_folder);
  if (!io::exists(index.path)) return index;
  Result<std::string> bytes = io::read_file(index.path);
  // Holds a read failure or, further down, a decode failure, so both end in the same set-aside
  // step.
  Status problem = bytes ? Status::ok() : bytes.status();
  if (bytes) {
    Result<PrimaryIndex> decoded = decode(*bytes);
    if (decoded) {
      index.map = std::move(decoded->map);
      index.next_row_id = decoded->next_row_id;
      return index;
    }
    problem = decoded.status();
  }
  if (!io::set_aside_corrupt(index.path, "primary-key index", problem.message())) {
    // From here on write_encoded() refuses to write for this index.
    index.keep_damaged_file_ = true;
  }
  return index;
}

Result<std::string> PrimaryIndex::encode() const {
  std::string out;
  // 16 bytes for the entry count and next_row_id, then 24 per entry: 16 for key length and row id,
  // leaving 8 for the key text. Longer keys just make the string grow.
  out.reserve(16 + map.size() * 24);
  RecordWriter writer(out);
  writer.write_count(map.size());
  for (const auto& [key, row_id] : map) {
    if (!is_valid_utf8(key)) return make_error("a key is not valid UTF-8");
    writer.write_text(key);
    writer.write_u64(row_id);
  }
  writer.write_u64(next_row_id);
  return out;
}

Result<PrimaryIndex> PrimaryIndex::decode(std::string_view bytes) {
  RecordReader reader(bytes);
  PrimaryIndex index;
  // An entry takes at least 16 bytes: the key length and the row id.
  const std::uint64_t count = reader.read_count(16);
  index.map.reserve(reader.ok() ? count : 0);
  for (std::uint64_t i = 0; i < count && reader.ok(); ++i) {
    std::string key = reader.read_text();
    std::uint64_t row_id = reader.read_u64();
    // Checked after both reads, so an entry cut off in the middle never enters the map.
    if (reader.ok()) index.map.insert_or_assign(std::move(key), row_id);
  }
  index.next_row_id = reader.read_u64();
  // A partly filled map is dropped here; the caller gets the status alone.
  if (!reader.ok()) return reader.status();
  return index;
}

Status PrimaryIndex::write_encoded(std::string_view bytes) const {
  (void)io::create_directories(path.parent_path());
  // Must come before replace_file(), which would overwrite the damaged file.
  if (keep_damaged_file_) return Status::error("the damaged file could not be set aside and is kept");
  return io::replace_file(path, bytes).status;
}

Status PrimaryIndex::write() const {
  Result<std::string> bytes = encode();
  return bytes ? write_encoded(*bytes) : bytes.status();
}

void PrimaryIndex::save() const {
  Result<std::string> bytes = encode();
  if (!bytes) return warn("WARNING: Failed to serialize primary index: " + bytes.error());
  if (Status s = write_encoded(*bytes); !s) {
    warn("WARNING: Failed to save primary index to " + path.string() + ": " + s.message());
  }
}

}  // namespace vorn::storage
