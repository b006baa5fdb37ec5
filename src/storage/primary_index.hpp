#pragma once
// PrimaryIndex: a table's map from the display text of a primary-key value (Value::to_string, so Int 1 and
// Float 1.0 are the same key) to the row's id, its position in the column files once the row is stored,
// and the next number to hand out for a SERIAL key. The map (KeyMap) holds integer keys compactly.
//
// File "<table folder>/primary.idx" in the record encoding, not enciphered (docs/formats/column_files.md):
//   u64 entry count N, then N times (u64 key length, key bytes (UTF-8), u64 row id), then u64 next_row_id.
// A fresh index is 16 bytes: eight zero bytes, then 01 and seven zero bytes.
//
// Thread safety: none of its own; the engine's index cache puts each loaded index behind a lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "storage/key_map.hpp"
#include "types/status.hpp"

namespace vorn::storage {

namespace fs = std::filesystem;

// The id of a key whose row a statement is still logging: the key is taken (a second INSERT of it is a
// duplicate) but names no row yet, so look-ups treat it as absent. No row id reaches it (pending ids are
// nanosecond times, stored positions stay below 2^60).
inline constexpr std::uint64_t kKeyBeingWritten = ~std::uint64_t{0};

// An entry's id where the index's lock may be held shared by others: UPDATE points its own key at the
// row's new version under the shared lock (the row lock keeps every other writer off that entry, and the
// shared lock keeps the entry in its place), so readers under the shared lock read ids through this. The
// store releases what the writer did before it (the version's entry into the memory store) to the load.
inline std::uint64_t load_entry_id(const std::uint64_t& id) {
  return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(id)).load(std::memory_order_acquire);
}
inline void store_entry_id(std::uint64_t& id, std::uint64_t value) {
  std::atomic_ref<std::uint64_t>(id).store(value, std::memory_order_release);
}

class PrimaryIndex {
 public:
  fs::path path;  // "<table folder>/primary.idx"; kept in memory only
  KeyMap map;
  std::uint64_t next_row_id = 1;

  // Never fails. Creates the table folder when missing (a failure is ignored). A missing file gives a fresh
  // index (empty map, next_row_id 1). A file that exists but cannot be read or decoded is set aside as
  // "primary.idx.corrupt-<UTC time>" with a warning on standard error, and the fresh index is given; when
  // even that rename fails, this index refuses to save over the file.
  static PrimaryIndex load(const fs::path& table_folder);

  // Replaces the file whole (io::replace_file). The key index is never read back at a load: it is rebuilt
  // from the key column, so a damaged file costs nothing. Failures only go to standard error:
  // "WARNING: Failed to serialize primary index: <error>" or
  // "WARNING: Failed to save primary index to <path>: <error>". The index in memory is unchanged.
  void save() const;
  // The same write, giving the failure to the caller instead of standard error.
  Status write() const;

  // The file's bytes. Fails for a key that is not valid UTF-8 (the file could not be read back).
  Result<std::string> encode() const;
  // Map and counter from the file's bytes (path left empty). Later duplicates of a key win; bytes after
  // next_row_id are ignored.
  static Result<PrimaryIndex> decode(std::string_view bytes);

 private:
  Status write_encoded(std::string_view bytes) const;

  bool keep_damaged_file_ = false;  // a damaged file could not be set aside
};

}  // namespace vorn::storage
