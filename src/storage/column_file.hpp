#pragma once
// Column files: the stored rows of a table, one enciphered file per column ("<table folder>/<column>.bin"),
// each holding its column's values in row order, so that a row's position is its index in every column file
// of the table. Byte layout with a worked example: docs/formats/column_files.md.
//
// A file is a sequence of blocks, one or more per written batch, with no file header:
//   L      u32 big-endian: 12 + m, with the top bit set for a null-marked block
//   nonce  12 random bytes, new for every block
//   data   m bytes: the plaintext XORed with the ChaCha20 key stream (key, nonce, counter 0)
// The plaintext of a plain block is the framed cells of its values (Int, Float: 4 bytes; Double: 8; Bool: 1;
// Text, Timestamp, UUID: a u32 big-endian length and the cell bytes). A batch of a column that holds a NULL
// is written as null-marked blocks instead: the cell count n (u32 big-endian), a presence bitmap of
// ceil(n / 8) bytes (bit i % 8 of byte i / 8; 1 = present), then the framed cells of the present values.
// Blocks hold at most 64 MiB of plaintext (a larger batch is split between cells).
//
// Committed lengths: the table state records how far each file holds committed blocks. Readers stop there,
// and a write first cuts back anything past it (a torn or uncommitted append) and reports the new length,
// which the caller records only once every column of the batch is written and synced.
//
// Thread safety: the functions share no state but the process-wide cipher key and may run on any thread.
// A reader that meets a block still being appended sees a short block and stops before it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/chacha20.hpp"
#include "storage/column_cells.hpp"
#include "types/data_type.hpp"
#include "types/row.hpp"
#include "types/status.hpp"
#include "types/value.hpp"

namespace vorn::storage {

namespace fs = std::filesystem;

inline constexpr std::size_t kBlockHeaderSize = 4 + kNonceSize;
inline constexpr std::uint32_t kNullMarkedBit = 0x80000000u;
inline constexpr std::size_t kMaxBlockPlaintext = std::size_t{64} << 20;
inline constexpr std::uint64_t kWholeFile = std::numeric_limits<std::uint64_t>::max();

// "<database folder>/<table>" and "<table folder>/<column>.bin".
fs::path table_folder_path(const fs::path& database_folder, std::string_view table);
fs::path column_file_path(const fs::path& table_folder, std::string_view column);

// One column of a batch: its name, its type (every value must be of the variant the type holds, or NULL),
// and the committed length of its file (0 when the table has no state yet).
struct BatchColumn {
  std::string name;
  DataType type = DataType::Int;
  std::uint64_t committed_length = 0;
};

// Appends `rows` to the column files of `table` below `database_folder`, one or more blocks per column,
// the columns in parallel on the shared worker pool; each file is synced. Gives the new committed length of
// each column file, in `columns` order.
//  - The table folder is created with its missing parents; its failure is given as the I/O error's text.
//  - With no rows nothing is written and the committed lengths come back unchanged.
//  - A row's values are taken in column order; values past the last column are ignored and a missing value is
//    written as NULL, so the columns stay aligned.
//  - A value whose variant is not the one its column's type holds refuses the whole batch before anything is
//    written: "Column <name> of type <Type> cannot hold a <Kind> value".
//  - Per-column failures do not stop the other columns; they are given together as
//    "Batch Write Errors: [\"<error>\", ...]". Blocks that other columns appended stay past their committed
//    length, and the next write cuts them back.
Result<std::vector<std::uint64_t>> write_batch(const fs::path& database_folder, std::string_view table,
                                               std::span<const BatchColumn> columns,
                                               std::span<const Row> rows,
                                               const CipherKey& key = cipher_key());

// The rows of a batch as views of their values, which the caller keeps alive and unchanged until the call
// returns (the flusher writes pending versions this way without copying them).
using BatchValues = std::span<const std::vector<Value>* const>;
// write_batch for rows given as views of their values.
Result<std::vector<std::uint64_t>> write_batch_values(const fs::path& database_folder, std::string_view table,
                                                      std::span<const BatchColumn> columns, BatchValues rows,
                                                      const CipherKey& key = cipher_key());

// One block on its way to a file: kBlockHeaderSize bytes of room for L and the nonce, then the plaintext,
// which write_column_files enciphers in place.
struct PendingBlock {
  std::string frame;
  bool null_marked = false;
};

// The blocks of column `column` of `rows` (a row without a value there counts as NULL); every value must
// already be of the variant the type holds, or NULL.
std::vector<PendingBlock> encode_column_blocks(DataType type, std::span<const Row> rows, std::size_t column);
std::vector<PendingBlock> encode_column_blocks(DataType type, BatchValues rows, std::size_t column);

// Appends the blocks to `file` (created when missing) after cutting it back to `committed_length`, and syncs
// it. Gives the file's new length. Errors: "IO Error <path>: <error>" when the file cannot be opened,
// otherwise the I/O error's text; on a failure the file is cut back to `committed_length` where possible.
Result<std::uint64_t> write_column_files(const fs::path& file, std::uint64_t committed_length,
                                         std::vector<PendingBlock>& blocks,
                                         const CipherKey& key = cipher_key());

// The byte range of a file to read: `begin` must be a block boundary (0 or a committed length), `end` a
// committed length or kWholeFile.
struct ColumnRange {
  std::uint64_t begin = 0;
  std::uint64_t end = kWholeFile;
};

// Where a block read ends in the file and how many values the reading had decoded by then.
struct BlockEnd {
  std::uint64_t end = 0;
  std::uint64_t values = 0;
};

struct ColumnValues {
  std::vector<Value> values;
  std::uint64_t end = 0;  // the byte after the last whole block read
  // One entry per whole block read that ends at a cell boundary (every block VornDB writes does): the place
  // to cut the file for a given number of rows.
  std::vector<BlockEnd> blocks;
};

// Reads the values of the blocks in `range` of `file`. Never fails: a missing file gives no values; a block
// that is cut short or damaged ends the reading, and the values of the blocks before it are kept.
ColumnValues read_column_range(const fs::path& file, DataType type, ColumnRange range = {},
                               const CipherKey& key = cipher_key());

// The whole column of `table` below `database_folder`, in file order.
std::vector<Value> read_column(const fs::path& database_folder, std::string_view table,
                               std::string_view column, DataType type, const CipherKey& key = cipher_key());

// The same decoding over bytes in memory (the fuzz target's way in).
ColumnValues decode_column_bytes(std::string_view bytes, DataType type, const CipherKey& key = cipher_key());

// The same decoding into the typed cells of the column cache (no Value is made). The blocks are deciphered in
// place: `bytes` holds plaintext afterwards.
struct ColumnCellValues {
  ColumnCells cells;
  std::uint64_t end = 0;  // the byte after the last whole block read
};
ColumnCellValues decode_column_cells(std::string& bytes, DataType type, const CipherKey& key = cipher_key());

// Cuts `file` back to `committed_length` when it is longer (a torn or uncommitted append); a missing or
// shorter file is left alone.
Status cut_back_column_file(const fs::path& file, std::uint64_t committed_length);

// Test hook: blocks split at `bytes` of plaintext instead of kMaxBlockPlaintext; 0 restores the default.
void for_test_set_block_limit(std::size_t bytes);

}  // namespace vorn::storage
