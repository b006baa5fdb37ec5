#include "storage/table_state.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <system_error>

#include "storage/file_io.hpp"
#include "types/record.hpp"

namespace vorn::storage {

namespace {

constexpr std::uint32_t kFormatVersion = 1;

bool has_set_aside_state(const fs::path& table_folder) {
  const std::string prefix = std::string(kTableStateFileName) + ".corrupt-";
  std::error_code ec;
  for (fs::directory_iterator it(table_folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::uint64_t TableState::committed_length(std::string_view column) const {
  auto it = column_lengths.find(std::string(column));
  return it == column_lengths.end() ? 0 : it->second;
}

bool TableState::is_deleted(std::uint64_t position) const {
  return std::binary_search(deleted_positions.begin(), deleted_positions.end(), position);
}

void TableState::add_deleted(std::uint64_t position) {
  auto it = std::lower_bound(deleted_positions.begin(), deleted_positions.end(), position);
  if (it == deleted_positions.end() || *it != position) deleted_positions.insert(it, position);
}

std::vector<std::uint64_t> merge_positions(const std::vector<std::uint64_t>& increasing,
                                           std::vector<std::uint64_t> added) {
  std::sort(added.begin(), added.end());
  std::vector<std::uint64_t> merged;
  merged.reserve(increasing.size() + added.size());
  std::set_union(increasing.begin(), increasing.end(), added.begin(), added.end(),
                 std::back_inserter(merged));
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  return merged;
}

void TableState::add_deleted(std::vector<std::uint64_t> positions) {
  deleted_positions = merge_positions(deleted_positions, std::move(positions));
}

std::string TableState::encode() const {
  std::string out;
  out.reserve(64 + column_lengths.size() * 32 + deleted_positions.size() * sizeof(std::uint64_t));
  RecordWriter writer(out);
  writer.write_u32(kFormatVersion);
  writer.write_u64(stored_rows);
  writer.write_count(column_lengths.size());
  for (const auto& [name, length] : column_lengths) {
    writer.write_text(name);
    writer.write_u64(length);
  }
  writer.write_u64(flushed_through);
  writer.write_u64(next_serial);
  writer.write_count(deleted_positions.size());
  for (std::uint64_t position : deleted_positions) writer.write_u64(position);
  return out;
}

Result<TableState> TableState::decode(std::string_view bytes) {
  RecordReader reader(bytes);
  const std::uint32_t version = reader.read_u32();
  if (reader.ok() && version != kFormatVersion) {
    return make_error("unknown table state version " + std::to_string(version));
  }
  TableState state;
  state.stored_rows = reader.read_u64();
  const std::uint64_t columns = reader.read_count(16);
  for (std::uint64_t i = 0; i < columns && reader.ok(); ++i) {
    std::string name = reader.read_text();
    std::uint64_t length = reader.read_u64();
    if (reader.ok()) state.column_lengths.insert_or_assign(std::move(name), length);
  }
  state.flushed_through = reader.read_u64();
  state.next_serial = reader.read_u64();
  const std::uint64_t deleted = reader.read_count(8);
  if (reader.ok()) state.deleted_positions.reserve(deleted);
  for (std::uint64_t i = 0; i < deleted && reader.ok(); ++i)
    state.deleted_positions.push_back(reader.read_u64());
  if (!reader.ok()) return reader.status();
  std::vector<std::uint64_t>& positions = state.deleted_positions;
  if (!std::is_sorted(positions.begin(), positions.end())) std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return state;
}

Status TableState::save(const fs::path& table_folder) const {
  return io::write_file_atomic(table_folder / kTableStateFileName, encode());
}

Status TableState::stage(const fs::path& table_folder) const {
  return io::write_staged(table_folder / kTableStateFileName, encode());
}

Status TableState::publish_staged(const fs::path& table_folder) {
  return io::replace_with_staged(table_folder / kTableStateFileName);
}

LoadedTableState load_table_state(const fs::path& table_folder) {
  const fs::path path = table_folder / kTableStateFileName;
  LoadedTableState loaded;
  if (!io::exists(path)) {
    // A state set aside earlier whose rebuilt replacement was never saved (a crash, a failed load) must not
    // read as "no stored rows yet": the column files would be cut back to nothing.
    if (has_set_aside_state(table_folder)) {
      std::fprintf(stderr, "WARNING: table state %s is missing since it was set aside; rebuilt again\n",
                   path.c_str());
      loaded.origin = TableStateOrigin::SetAside;
    }
    return loaded;
  }
  Result<std::string> bytes = io::read_file(path);
  if (!bytes) {
    loaded.origin = TableStateOrigin::Unreadable;
    loaded.error = "table state " + path.string() + " could not be read: " + bytes.error();
    return loaded;
  }
  Result<TableState> decoded = TableState::decode(*bytes);
  if (decoded) {
    loaded.state = std::move(*decoded);
    loaded.origin = TableStateOrigin::Read;
    return loaded;
  }
  if (Result<fs::path> aside = io::set_aside_corrupt(path, "table state", decoded.error()); !aside) {
    loaded.origin = TableStateOrigin::Unreadable;
    loaded.error = aside.error();
    return loaded;
  }
  loaded.origin = TableStateOrigin::SetAside;
  return loaded;
}

}  // namespace vorn::storage
