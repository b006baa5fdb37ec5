/*
 * Turns a table's state into one byte record and back, and keeps that record in the table folder.
 * encode() and decode() walk the same fields in the same order, with the deleted positions after
 * stored_rows, which bounds them on reading. The helpers that read positions return no error of
 * their own: they mark the shared RecordReader as failed, and decode() turns that into its result
 * at the end. load_table_state() sorts what it finds into an origin, which tells the caller how
 * far the returned state can be relied on.
 */
#include "storage/table_state.hpp"

#include <bit>
#include <cstdio>
#include <memory>
#include <system_error>

#include "storage/file_io.hpp"
#include "types/record.hpp"

namespace vorn::storage {

namespace {

constexpr std::uint32_t kFormatVersion = 2;
constexpr std::uint32_t kListFormatVersion = 1;  // deleted positions as a plain list of u64
// A block with fewer positions than this is written as their u16 offsets, otherwise as its bitmap.
constexpr std::uint32_t kBitmapFrom =
    PositionSet::kBlockWords * sizeof(std::uint64_t) / sizeof(std::uint16_t);

// The record holds no flag for the form: read_block() derives it from the count with the same
// threshold, so writer and reader must change together. With 1,024 words per block the threshold
// is 8,192 / 2 = 4,096 positions, where both forms take 8,192 bytes.
bool written_as_bitmap(const PositionSet::Block& block) { return block.count >= kBitmapFrom; }

// Must follow the layout of write_deleted(): 16 bytes for the total and the block count, then 12
// per block for its number and count. A block with 3 positions adds 12 + 6 = 18 bytes, one written
// as a bitmap 12 + 8,192.
std::size_t deleted_encoded_size(const PositionSet& positions) {
  std::size_t size = 16;
  positions.for_each_block([&](std::uint64_t, const PositionSet::Block& block) {
    size += 12 + (written_as_bitmap(block) ? PositionSet::kBlockWords * 8 : block.count * 2);
  });
  return size;
}

void write_deleted(RecordWriter& writer, const PositionSet& positions) {
  writer.write_u64(positions.size());
  writer.write_count(positions.block_count());
  positions.for_each_block([&](std::uint64_t number, const PositionSet::Block& block) {
    writer.write_u64(number);
    writer.write_u32(block.count);
    if (written_as_bitmap(block)) {
      for (std::uint64_t word : block.words) writer.write_u64(word);
      // Leaves the lambda for this block only; the walk goes on with the next one.
      return;
    }
    for (std::size_t w = 0; w < block.words.size(); ++w) {
      // Clearing the lowest set bit each round gives the offsets in increasing order, which
      // read_block() insists on. Bit 5 of word 2 becomes offset 2 * 64 + 5 = 133.
      for (std::uint64_t bits = block.words[w]; bits != 0; bits &= bits - 1) {
        writer.write_u16(static_cast<std::uint16_t>(w * 64 + std::countr_zero(bits)));
      }
    }
  });
}

PositionSet read_deleted_list(RecordReader& reader, std::uint64_t stored_rows) {
  const std::uint64_t count = reader.read_count(8);
  std::vector<std::uint64_t> positions;
  // The count comes from the file, so memory is reserved for it only once the reader has accepted
  // it.
  if (reader.ok()) positions.reserve(count);
  for (std::uint64_t i = 0; i < count && reader.ok(); ++i) {
    const std::uint64_t position = reader.read_u64();
    if (position < stored_rows) positions.push_back(position);
  }
  PositionSet set;
  set.insert(positions);
  return set;
}

// One block's positions; damage (offsets out of order, a bitmap that disagrees with its count, a position at
// or past stored_rows) fails the reader.
std::shared_ptr<PositionSet::Block> read_block(RecordReader& reader, std::uint64_t number,
                                               std::uint64_t stored_rows) {
  auto block = std::make_shared<PositionSet::Block>();
  const std::uint32_t count = reader.read_u32();
  if (count == 0 || count > PositionSet::kBlockPositions) {
    reader.fail("deleted position block with " + std::to_string(count) + " positions");
    return block;
  }
  const std::uint64_t first = number << PositionSet::kBlockBits;
  // Cannot wrap for a number that passed the check in read_deleted_blocks(), since first is then
  // below stored_rows. With 70,000 stored rows, block 1 starts at 65,536 and has room for 4,464.
  const std::uint64_t room = stored_rows - first;  // positions of this block that are stored rows
  if (count >= kBitmapFrom) {
    // The count is checked against the bits by PositionSet::append_block.
    for (std::uint64_t& word : block->words) word = reader.read_u64();
    block->count = count;
    std::size_t last = block->words.size();
    while (last > 0 && block->words[last - 1] == 0) --last;
    // One past the highest set bit, or 0 for an all-zero bitmap. If word 1 is the last non-zero
    // word and holds just its bit 0, this is 2 * 64 - 63 = 65, so offset 64 is the highest.
    const std::uint64_t end = last == 0 ? 0 : last * 64 - std::countl_zero(block->words[last - 1]);
    if (reader.ok() && end > room) reader.fail("deleted position past the stored rows");
    return block;
  }
  // Signed and starting below zero, so that offset 0 is accepted first; the strict comparison
  // below also refuses a repeated offset.
  std::int64_t previous = -1;
  for (std::uint32_t i = 0; i < count && reader.ok(); ++i) {
    const std::uint16_t offset = reader.read_u16();
    if (!reader.ok()) break;
    if (static_cast<std::int64_t>(offset) <= previous || offset >= room) {
      reader.fail("deleted positions out of order or past the stored rows");
      break;
    }
    block->add(offset);
    previous = offset;
  }
  return block;
}

PositionSet read_deleted_blocks(RecordReader& reader, std::uint64_t stored_rows) {
  PositionSet set;
  const std::uint64_t total = reader.read_u64();
  const std::uint64_t blocks = reader.read_count(14);  // number, count and at least one offset
  for (std::uint64_t i = 0; i < blocks && reader.ok(); ++i) {
    const std::uint64_t number = reader.read_u64();
    // The test for zero rows comes first because stored_rows - 1 would wrap around and let any
    // block number through.
    if (reader.ok() && (stored_rows == 0 || number > (stored_rows - 1) >> PositionSet::kBlockBits)) {
      reader.fail("deleted position block past the stored rows");  // also any block when there are none
      break;
    }
    std::shared_ptr<PositionSet::Block> block = read_block(reader, number, stored_rows);
    if (reader.ok() && !set.append_block(number, std::move(block)))
      reader.fail("deleted position blocks out of order, or a bitmap that disagrees with its count");
  }
  // The total is stored apart from the blocks, so a record whose blocks are each well formed but
  // do not add up is still refused.
  if (reader.ok() && set.size() != total) reader.fail("deleted position count disagrees with its blocks");
  return set;
}

// Iterates with error codes instead of exceptions; a folder that cannot be listed gives false.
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

bool TableState::is_deleted(std::uint64_t position) const { return deleted_positions.contains(position); }

void TableState::add_deleted(std::uint64_t position) { deleted_positions.insert(position); }

void TableState::add_deleted(std::span<const std::uint64_t> positions) {
  deleted_positions.insert(positions);
}

std::string TableState::encode() const {
  std::string out;
  // Only a size hint: the fixed fields before the deleted positions take 36 of the 64 bytes, and
  // longer column names merely make the string grow.
  out.reserve(64 + column_lengths.size() * 32 + deleted_encoded_size(deleted_positions));
  RecordWriter writer(out);
  writer.write_u32(kFormatVersion);
  writer.write_u64(stored_rows);
  writer.write_count(column_lengths.size());
  // The map iterates in name order, so the order in which columns were added does not affect the
  // bytes.
  for (const auto& [name, length] : column_lengths) {
    writer.write_text(name);
    writer.write_u64(length);
  }
  writer.write_u64(flushed_through);
  writer.write_u64(next_serial);
  write_deleted(writer, deleted_positions);
  return out;
}

Result<TableState> TableState::decode(std::string_view bytes) {
  RecordReader reader(bytes);
  const std::uint32_t version = reader.read_u32();
  // Input too short to hold a version skips this test and is reported through reader.status()
  // below, not as an unknown version.
  if (reader.ok() && version != kFormatVersion && version != kListFormatVersion) {
    return make_error("unknown table state version " + std::to_string(version));
  }
  TableState state;
  state.stored_rows = reader.read_u64();
  const std::uint64_t columns = reader.read_count(16);
  for (std::uint64_t i = 0; i < columns && reader.ok(); ++i) {
    std::string name = reader.read_text();
    std::uint64_t length = reader.read_u64();
    // A half-read entry is not stored; if a name occurs twice, the later length wins.
    if (reader.ok()) state.column_lengths.insert_or_assign(std::move(name), length);
  }
  state.flushed_through = reader.read_u64();
  state.next_serial = reader.read_u64();
  if (version == kListFormatVersion) {
    state.deleted_positions = read_deleted_list(reader, state.stored_rows);
  } else {
    state.deleted_positions = read_deleted_blocks(reader, state.stored_rows);
  }
  // The one check for all reads above. The partly filled state is discarded here, so callers get a
  // complete state or an error.
  if (!reader.ok()) return reader.status();
  return state;
}

Status TableState::save(const fs::path& table_folder) const {
  return io::write_file_atomic(table_folder / kTableStateFileName, encode());
}

// The encoding happens here, so publish_staged() needs no state object and later changes to this
// one are not in the staged file. Both build the same path, which is what pairs them.
Status TableState::stage(const fs::path& table_folder) const {
  return io::write_staged(table_folder / kTableStateFileName, encode());
}

Status TableState::publish_staged(const fs::path& table_folder, bool* renamed) {
  return io::replace_with_staged(table_folder / kTableStateFileName, renamed);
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
    // Without a set-aside file the origin keeps its default, Missing; in both cases the state is
    // the empty default.
    return loaded;
  }
  Result<std::string> bytes = io::read_file(path);
  // The file exists at this point, so a failed read must not pass for Missing, which would mean a
  // table without stored rows.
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
  // The deleted positions and what left the memory store are in no other file: a state rebuilt from the
  // column files could bring deleted rows back or store pending ones twice, so only a person decides.
  loaded.origin = TableStateOrigin::Unreadable;
  // The file name suggested here has to match the prefix that has_set_aside_state() looks for;
  // otherwise a renamed file would go unnoticed and the next load would report Missing instead of
  // SetAside.
  loaded.error =
      "table state " + path.string() + " could not be read (" + decoded.error() +
      "); it is left as it is: copy the database folder back from a backup, or rename the file to " +
      "state.bin.corrupt-<anything> to rebuild the table's state from its column files (rows " +
      "deleted since they were stored may come back)";
  return loaded;
}

}  // namespace vorn::storage
