#pragma once
// TableState: what a table's column files hold for sure, in "<table folder>/state.bin". The flusher writes
// it after the column files of a batch are appended and synced, so a crash leaves either the old or the new
// state, and bytes of the column files past their committed lengths are a torn or uncommitted append that
// readers ignore and the next write cuts back.
//
// File layout, record encoding (little-endian; docs/formats/column_files.md):
//   u32 format version (2)
//   u64 stored_rows
//   map: u64 count, then per column (text name, u64 committed byte length)
//   u64 flushed_through
//   u64 next_serial
//   u64 deleted positions in all, then the blocks of PositionSet that hold any: u64 block count, then per
//   block u64 number, u32 positions in it, and then either their u16 offsets (fewer than 4,096) or the
//   block's 1,024 u64 bitmap words. Version 1 files (a u64 count and u64 positions) are read as well.
//
// Thread safety: a plain value; the engine guards the table's copy.
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/position_set.hpp"
#include "types/status.hpp"

namespace vorn::storage {

namespace fs = std::filesystem;

inline constexpr std::string_view kTableStateFileName = "state.bin";

struct TableState {
  std::uint64_t stored_rows = 0;                        // rows in the column files
  std::map<std::string, std::uint64_t> column_lengths;  // committed byte length of each column file, by name
  std::uint64_t flushed_through = 0;  // highest version id that has left the memory store (stored or dropped)
  std::uint64_t next_serial = 1;      // the SERIAL counter (PrimaryIndex::next_row_id)
  PositionSet deleted_positions;      // deleted stored rows

  // 0 for a column without an entry (never written).
  std::uint64_t committed_length(std::string_view column) const;
  bool is_deleted(std::uint64_t position) const;
  void add_deleted(std::uint64_t position);
  // Many positions in any order, in one step (a flush pass may delete thousands).
  void add_deleted(std::span<const std::uint64_t> positions);

  std::string encode() const;
  // Refuses an unknown version, a short or malformed record. Version 1's positions may come in any order
  // and repeat; those at or past stored_rows name no row and are dropped. In version 2 they are damage.
  static Result<TableState> decode(std::string_view bytes);

  // Writes state.bin atomically (temporary file, sync, rename, folder sync).
  Status save(const fs::path& table_folder) const;
  // save() in two steps: stage() writes and syncs the temporary file, leaving state.bin as it was;
  // publish_staged() renames the last staged state over state.bin and syncs the folder. The flusher stages
  // outside its locked step and only publishes inside it.
  Status stage(const fs::path& table_folder) const;
  // `renamed` as io::replace_with_staged gives it: true when state.bin is the new state already.
  static Status publish_staged(const fs::path& table_folder, bool* renamed = nullptr);

  friend bool operator==(const TableState&, const TableState&) = default;
};

// How load found the file.
enum class TableStateOrigin {
  Missing,     // no state file: no stored rows yet
  Read,        // read and decoded
  SetAside,    // missing beside a "state.bin.corrupt-*" file (set aside by a person, or by an earlier
               // version): read as empty, to be rebuilt from the column files
  Unreadable,  // an I/O error or damage: the file is left as it is and the table must not be loaded
};

struct LoadedTableState {
  TableState state;
  TableStateOrigin origin = TableStateOrigin::Missing;
  std::string error;  // why, for Unreadable

  bool failed() const { return origin == TableStateOrigin::Unreadable; }
};

// Never throws. A file that cannot be read or decoded is Unreadable: it stays as it is, and the caller
// must not load the table from it (the error names the file and says what to do). A state that is
// SetAside reads as empty: the caller must then NOT cut the column files back to the empty state's lengths
// (that would throw the stored rows away); their contents are all that is left of the table.
LoadedTableState load_table_state(const fs::path& table_folder);

}  // namespace vorn::storage
