#include "storage/column_file.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <optional>

#include "storage/file_io.hpp"
#include "storage/worker_pool.hpp"

namespace vorn::storage {

namespace {

std::atomic<std::size_t> g_block_limit{0};  // 0: kMaxBlockPlaintext

// The largest plaintext one block can carry: L has 31 bits once the null mark is taken.
constexpr std::size_t kMaxBlockData = 0x7FFFFFFFu - kNonceSize;

std::uint32_t get_u32_be(const char* in) {
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

bool has_length_prefix(DataType type) { return !fixed_cell_size(type).has_value(); }

std::size_t block_limit() {
  std::size_t limit = g_block_limit.load(std::memory_order_relaxed);
  return limit == 0 ? kMaxBlockPlaintext : limit;
}

std::size_t framed_size(DataType type, const Value& value) {
  if (std::optional<std::size_t> fixed = fixed_cell_size(type)) return *fixed;
  if (type == DataType::Timestamp) return 4 + value.as_timestamp().text_size();
  return 4 + value.as_text().size();
}

void put_u32_be(char* out, std::uint32_t v) {
  out[0] = static_cast<char>(v >> 24);
  out[1] = static_cast<char>(v >> 16);
  out[2] = static_cast<char>(v >> 8);
  out[3] = static_cast<char>(v);
}

void append_framed(std::string& out, DataType type, const Value& value) {
  if (!has_length_prefix(type)) {
    value.append_bytes(out);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + 4);
  value.append_bytes(out);
  put_u32_be(out.data() + at, static_cast<std::uint32_t>(out.size() - at - 4));
}

// Where decoded cells go: Values, or the typed cells of the column cache.
struct ValueSink {
  std::vector<Value>& out;
  std::size_t size() const { return out.size(); }
  void reserve_more(std::size_t n) { out.reserve(out.size() + n); }
  void null() { out.emplace_back(); }
  void cell(DataType type, std::string_view bytes) { out.push_back(Value::from_bytes(type, bytes)); }
};

struct CellsSink {
  ColumnCells& out;
  std::size_t size() const { return out.size(); }
  void reserve_more(std::size_t) {}  // the whole range is reserved before the first block
  void null() { out.append_null(); }
  void cell(DataType, std::string_view bytes) { out.append_from_bytes(bytes); }
};

// Turns block plaintexts back into values, as if the plain blocks were one byte string: a cell that runs past
// the end of a plain block is carried over to the next one. Stops for good at the first damage.
template <typename Sink>
class CellDecoder {
 public:
  CellDecoder(DataType type, Sink& out)
      : type_(type), fixed_size_(fixed_cell_size(type).value_or(0)), out_(out) {}

  bool stopped() const { return stopped_; }
  bool at_cell_boundary() const { return tail_.empty(); }

  void plain_block(std::string_view plaintext) {
    if (fixed_size_ != 0) out_.reserve_more((tail_.size() + plaintext.size()) / fixed_size_);
    if (tail_.empty()) {
      std::string_view rest = decode_cells(plaintext);
      tail_.assign(rest);
      return;
    }
    // Appending keeps a long-open cell (say, a garbled length) linear in the bytes that follow it.
    tail_.append(plaintext);
    std::string_view rest = decode_cells(tail_);
    tail_.erase(0, tail_.size() - rest.size());
  }

  void null_marked_block(std::string_view plaintext) {
    // A cell left open by the plain block before cannot go on inside a null-marked block.
    if (!tail_.empty() || plaintext.size() < 4) return stop();
    const std::uint32_t count = get_u32_be(plaintext.data());
    const std::size_t bitmap_size = (static_cast<std::size_t>(count) + 7) / 8;
    if (plaintext.size() - 4 < bitmap_size) return stop();
    const char* bitmap = plaintext.data() + 4;
    std::string_view cells = plaintext.substr(4 + bitmap_size);
    // A null-marked block is taken whole or not at all: its present cells must fill it exactly. This is
    // checked before any value is made, so a garbled count cannot make millions of NULLs.
    if (!cells_fill_exactly(cells, present_count(bitmap, count))) return stop();
    for (std::uint32_t i = 0; i < count; ++i) {
      if ((static_cast<unsigned char>(bitmap[i / 8]) >> (i % 8) & 1) == 0) {
        out_.null();
      } else {
        decode_one(cells);
      }
    }
  }

  void stop() { stopped_ = true; }

 private:
  // Decodes whole cells from the front of `bytes`; gives what is left of an incomplete last cell.
  std::string_view decode_cells(std::string_view bytes) {
    while (!bytes.empty() && decode_one(bytes)) {
    }
    return bytes;
  }

  static std::size_t present_count(const char* bitmap, std::uint32_t count) {
    std::size_t present = 0;
    for (std::uint32_t i = 0; i < count; ++i)
      present += static_cast<unsigned char>(bitmap[i / 8]) >> (i % 8) & 1;
    return present;
  }

  bool cells_fill_exactly(std::string_view cells, std::size_t present) const {
    for (std::size_t i = 0; i < present; ++i) {
      std::size_t size = cell_size(cells);
      if (size == 0 || size > cells.size()) return false;
      cells.remove_prefix(size);
    }
    return cells.empty();
  }

  // The framed size of the cell at the front of `bytes` (0 when not even its length is there).
  std::size_t cell_size(std::string_view bytes) const {
    if (fixed_size_ != 0) return fixed_size_;
    if (bytes.size() < 4) return 0;
    return 4 + static_cast<std::size_t>(get_u32_be(bytes.data()));
  }

  // Takes one framed cell off the front of `bytes`; false (and `bytes` unchanged) when it is incomplete.
  bool decode_one(std::string_view& bytes) {
    const std::size_t size = cell_size(bytes);
    if (size == 0 || size > bytes.size()) return false;
    const std::size_t skip = fixed_size_ != 0 ? 0 : 4;
    out_.cell(type_, bytes.substr(skip, size - skip));
    bytes.remove_prefix(size);
    return true;
  }

  DataType type_;
  std::size_t fixed_size_;  // 0 for cells with a length in front
  Sink& out_;
  std::string tail_;
  bool stopped_ = false;
};

// Reads a file sequentially through an 8 KiB buffer from where it stands, never more than `limit` bytes.
class FileSource {
 public:
  FileSource(io::ReadFile file, std::uint64_t limit) : file_(std::move(file)), left_(limit) {}

  std::uint64_t left() const { return left_; }

  bool read(char* out, std::size_t size) {
    if (size > left_) return false;
    while (size > 0) {
      if (pos_ == len_) {
        // Large reads go straight to their destination.
        if (size >= sizeof buffer_) return read_direct(out, size);
        if (!fill()) return false;
      }
      std::size_t n = std::min(size, len_ - pos_);
      std::memcpy(out, buffer_ + pos_, n);
      pos_ += n;
      out += n;
      size -= n;
      left_ -= n;
    }
    return true;
  }

 private:
  bool fill() {
    Result<std::size_t> n = file_.read(buffer_, sizeof buffer_);
    if (!n || *n == 0) return false;
    pos_ = 0;
    len_ = *n;
    return true;
  }

  bool read_direct(char* out, std::size_t size) {
    while (size > 0) {
      Result<std::size_t> n = file_.read(out, size);
      if (!n || *n == 0) return false;
      out += *n;
      size -= *n;
      left_ -= *n;
    }
    return true;
  }

  io::ReadFile file_;
  char buffer_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t left_;
};

class MemorySource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t left() const { return bytes_.size(); }
  bool read(char* out, std::size_t size) {
    if (size > bytes_.size()) return false;
    std::memcpy(out, bytes_.data(), size);
    bytes_.remove_prefix(size);
    return true;
  }

 private:
  std::string_view bytes_;
};

// Reads block after block from `source`, whose first byte is at file offset `offset`, into `sink`; gives the
// byte after the last whole block read.
template <typename Source, typename Sink>
std::uint64_t decode_blocks(Source& source, std::uint64_t offset, DataType type, const CipherKey& key,
                            Sink& sink, std::vector<BlockEnd>* blocks) {
  std::uint64_t end = offset;
  CellDecoder<Sink> decoder(type, sink);
  std::string plaintext;
  while (!decoder.stopped()) {
    char header[kBlockHeaderSize];
    if (!source.read(header, 4)) break;
    const std::uint32_t raw_length = get_u32_be(header);
    const std::uint32_t length = raw_length & ~kNullMarkedBit;
    if (length < kNonceSize || !source.read(header + 4, kNonceSize)) break;
    const std::size_t data_size = length - kNonceSize;
    if (data_size > source.left()) break;  // before reserving anything for it
    plaintext.resize(data_size);
    if (!source.read(plaintext.data(), data_size)) break;
    Nonce nonce;
    std::memcpy(nonce.data(), header + 4, kNonceSize);
    if (!chacha20_xor(key, nonce, plaintext.data(), plaintext.size())) break;
    if (raw_length & kNullMarkedBit) {
      decoder.null_marked_block(plaintext);
    } else {
      decoder.plain_block(plaintext);
    }
    if (decoder.stopped()) break;
    end += kBlockHeaderSize + data_size;
    if (blocks != nullptr && decoder.at_cell_boundary()) blocks->push_back({end, sink.size()});
  }
  return end;
}

template <typename Source>
ColumnValues decode_values(Source& source, std::uint64_t offset, DataType type, const CipherKey& key) {
  ColumnValues result;
  ValueSink sink{result.values};
  result.end = decode_blocks(source, offset, type, key, sink, &result.blocks);
  return result;
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    write_debug_quoted(out, texts[i]);
  }
  return out + "]";
}

// Why column `column` cannot hold `v` (a value that is not NULL), or an empty text: every value must be of
// its column's variant and fit one block.
std::string refusal(const BatchColumn& column, const Value& v) {
  if (v.kind() != value_kind_for(column.type)) {
    return "Column " + column.name + " of type " + std::string(data_type_name(column.type)) +
           " cannot hold a " + std::string(v.kind_name()) + " value";
  }
  // Leaves room for the count and bitmap of a null-marked block of this one cell.
  if (framed_size(column.type, v) > kMaxBlockData - 5) {
    return "Column " + column.name + " cannot hold a value of " +
           std::to_string(framed_size(column.type, v)) + " bytes";
  }
  return {};
}

bool can_hold(const BatchColumn& column, const Value& v) {
  return v.kind() == value_kind_for(column.type) && framed_size(column.type, v) <= kMaxBlockData - 5;
}

constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

// The blocks of column `column`. With `checked` (the column's name and type), encoding stops at the first
// value the column cannot hold and `*first_refused` gets its row; otherwise every value must fit.
std::vector<PendingBlock> encode_blocks(DataType type, BatchValues rows, std::size_t column,
                                        const BatchColumn* checked, std::size_t* first_refused);

std::vector<const std::vector<Value>*> values_of(std::span<const Row> rows) {
  std::vector<const std::vector<Value>*> views;
  views.reserve(rows.size());
  for (const Row& row : rows) views.push_back(&row.values);
  return views;
}

}  // namespace

fs::path table_folder_path(const fs::path& database_folder, std::string_view table) {
  return database_folder / fs::path(std::string(table));
}

fs::path column_file_path(const fs::path& table_folder, std::string_view column) {
  return table_folder / fs::path(std::string(column) + ".bin");
}

std::vector<PendingBlock> encode_column_blocks(DataType type, std::span<const Row> rows, std::size_t column) {
  return encode_column_blocks(type, values_of(rows), column);
}

std::vector<PendingBlock> encode_column_blocks(DataType type, BatchValues rows, std::size_t column) {
  return encode_blocks(type, rows, column, nullptr, nullptr);
}

namespace {

std::vector<PendingBlock> encode_blocks(DataType type, BatchValues rows, std::size_t column,
                                        const BatchColumn* checked, std::size_t* first_refused) {
  static const Value kNull;
  auto value_at = [&](std::size_t i) -> const Value& {
    const std::vector<Value>& values = *rows[i];
    return column < values.size() ? values[column] : kNull;
  };
  std::vector<PendingBlock> blocks;
  const std::size_t limit = block_limit();
  const std::optional<std::size_t> fixed = fixed_cell_size(type);
  std::string bitmap;  // the block's null marks: bit i set when cell i is not NULL
  std::size_t begin = 0;
  // One pass over the rows: each block takes cells while they fit under the limit together with the count
  // and bitmap that a null-marked block adds (at least one cell), and gets the marks put in front of its
  // cells at its end when it holds a NULL.
  while (begin < rows.size()) {
    PendingBlock block;
    const std::size_t estimate = (rows.size() - begin) * fixed.value_or(16);
    block.frame.reserve(kBlockHeaderSize + std::min(limit, estimate));
    block.frame.resize(kBlockHeaderSize, '\0');
    bitmap.clear();
    std::size_t end = begin;
    std::size_t cell_bytes = 0;
    bool has_null = false;
    while (end < rows.size()) {
      const Value& v = value_at(end);
      if (checked != nullptr && !v.is_null() && !can_hold(*checked, v)) {
        *first_refused = end;
        return blocks;
      }
      const std::size_t size = v.is_null() ? 0 : framed_size(type, v);
      const std::size_t cells = end - begin + 1;
      if (end > begin && cell_bytes + size + 4 + (cells + 7) / 8 > limit) break;
      cell_bytes += size;
      if ((cells - 1) % 8 == 0) bitmap.push_back('\0');
      if (v.is_null()) {
        has_null = true;
      } else {
        bitmap.back() = static_cast<char>(bitmap.back() | 1 << ((cells - 1) % 8));
        append_framed(block.frame, type, v);
      }
      ++end;
    }
    block.null_marked = has_null;
    if (has_null) {
      char count[4];
      put_u32_be(count, static_cast<std::uint32_t>(end - begin));
      block.frame.insert(kBlockHeaderSize, bitmap);
      block.frame.insert(kBlockHeaderSize, count, 4);
    }
    blocks.push_back(std::move(block));
    begin = end;
  }
  return blocks;
}

}  // namespace

Result<std::uint64_t> write_column_files(const fs::path& file, std::uint64_t committed_length,
                                         std::vector<PendingBlock>& blocks, const CipherKey& key) {
  const bool existed = io::exists(file);
  Result<io::AppendFile> opened = io::AppendFile::open(file);
  if (!opened) return make_error("IO Error " + opened.error());  // the error names the path
  io::AppendFile& out = *opened;
  if (out.size() < committed_length) {
    return make_error("IO Error " + file.string() + ": the file holds " + std::to_string(out.size()) +
                      " bytes, less than its committed length " + std::to_string(committed_length));
  }
  if (out.size() > committed_length) {
    if (Status s = out.truncate(committed_length); !s) return s;
  }
  auto fail = [&](const Status& s) -> Result<std::uint64_t> {
    (void)out.truncate(committed_length);  // best effort; the next write cuts back again
    return s;
  };
  for (PendingBlock& block : blocks) {
    const std::size_t data_size = block.frame.size() - kBlockHeaderSize;
    if (data_size > kMaxBlockData)
      return fail(Status::error("a block of " + std::to_string(data_size) + " bytes"));
    Result<Nonce> nonce = random_nonce();
    if (!nonce) return fail(nonce.status());
    std::uint32_t length = static_cast<std::uint32_t>(kNonceSize + data_size);
    if (block.null_marked) length |= kNullMarkedBit;
    put_u32_be(block.frame.data(), length);
    std::memcpy(block.frame.data() + 4, nonce->data(), kNonceSize);
    if (Status s = chacha20_xor(key, *nonce, block.frame.data() + kBlockHeaderSize, data_size); !s)
      return fail(s);
    if (Status s = out.append(block.frame); !s) return fail(s);
  }
  if (Status s = out.sync(); !s) return fail(s);
  const std::uint64_t length = out.size();
  out.close();
  // The file's name is durable only once its folder is synced. Until a state commits part of the file, every
  // write syncs the folder: a sync that failed after an earlier write created the file is done again.
  if (!existed || committed_length == 0) {
    if (Status s = io::sync_dir(file.parent_path()); !s) return s;
  }
  return length;
}

Result<std::vector<std::uint64_t>> write_batch(const fs::path& database_folder, std::string_view table,
                                               std::span<const BatchColumn> columns,
                                               std::span<const Row> rows, const CipherKey& key) {
  return write_batch_values(database_folder, table, columns, values_of(rows), key);
}

Result<std::vector<std::uint64_t>> write_batch_values(const fs::path& database_folder, std::string_view table,
                                                      std::span<const BatchColumn> columns, BatchValues rows,
                                                      const CipherKey& key) {
  const fs::path folder = table_folder_path(database_folder, table);
  const bool folder_existed = io::exists(folder);
  if (Status s = io::create_directories(folder); !s) return s;
  // As for a column file's name: until something of the table is committed, the folder's entry is synced
  // again by every write.
  const bool nothing_committed = std::all_of(
      columns.begin(), columns.end(), [](const BatchColumn& column) { return column.committed_length == 0; });
  if (!folder_existed || nothing_committed) {
    if (Status s = io::sync_dir(database_folder); !s) return s;
  }
  std::vector<std::uint64_t> lengths(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) lengths[c] = columns[c].committed_length;
  if (rows.empty()) return lengths;

  // Every column is encoded (and checked) before any file is written: a value a column cannot hold refuses
  // the whole batch, named as the first one in row order.
  std::vector<std::vector<PendingBlock>> encoded(columns.size());
  std::vector<std::size_t> refused(columns.size(), kNoRow);
  std::vector<std::string> errors(columns.size());
  WorkerPool::shared().parallel_for(columns.size(), [&](std::size_t c) {
    try {
      encoded[c] = encode_blocks(columns[c].type, rows, c, &columns[c], &refused[c]);
    } catch (const std::exception& e) {
      errors[c] = e.what();
    }
  });
  std::size_t first = 0;
  for (std::size_t c = 1; c < columns.size(); ++c) {
    if (refused[c] < refused[first]) first = c;
  }
  if (!columns.empty() && refused[first] != kNoRow)
    return Status::error(refusal(columns[first], (*rows[refused[first]])[first]));

  WorkerPool::shared().parallel_for(columns.size(), [&](std::size_t c) {
    if (!errors[c].empty()) return;
    try {
      Result<std::uint64_t> written = write_column_files(column_file_path(folder, columns[c].name),
                                                         columns[c].committed_length, encoded[c], key);
      if (written) {
        lengths[c] = *written;
      } else {
        errors[c] = written.error();
      }
    } catch (const std::exception& e) {
      errors[c] = e.what();
    }
    encoded[c] = {};
  });
  std::vector<std::string> failed;
  for (std::string& e : errors) {
    if (!e.empty()) failed.push_back(std::move(e));
  }
  if (!failed.empty()) return make_error("Batch Write Errors: " + quoted_list(failed));
  return lengths;
}

ColumnValues read_column_range(const fs::path& file, DataType type, ColumnRange range, const CipherKey& key) {
  ColumnValues empty;
  empty.end = range.begin;
  Result<std::uint64_t> size = io::file_size(file);
  if (!size) return empty;
  const std::uint64_t end = std::min(*size, range.end);
  if (end <= range.begin) return empty;
  Result<io::ReadFile> opened = io::ReadFile::open(file);
  if (!opened || !opened->seek(range.begin)) return empty;
  // Only the range is read: extending a cached column after a flush costs the new blocks alone.
  FileSource source(std::move(*opened), end - range.begin);
  return decode_values(source, range.begin, type, key);
}

std::vector<Value> read_column(const fs::path& database_folder, std::string_view table,
                               std::string_view column, DataType type, const CipherKey& key) {
  return read_column_range(column_file_path(table_folder_path(database_folder, table), column), type, {}, key)
      .values;
}

ColumnValues decode_column_bytes(std::string_view bytes, DataType type, const CipherKey& key) {
  MemorySource source(bytes);
  return decode_values(source, 0, type, key);
}

ColumnCellValues decode_column_cells(std::string& bytes, DataType type, const CipherKey& key) {
  ColumnCellValues result{ColumnCells(type), 0};
  // One reservation for the whole range: fixed cells cannot outnumber bytes / cell size, text cannot
  // outgrow the bytes. Growing block by block would copy the cells (and touch fresh pages) again each time.
  if (std::optional<std::size_t> fixed = fixed_cell_size(type)) {
    result.cells.reserve(bytes.size() / *fixed);
  } else if (type == DataType::Text || type == DataType::UUID) {
    result.cells.reserve_text(bytes.size());
  }
  CellsSink sink{result.cells};
  CellDecoder<CellsSink> decoder(type, sink);
  // The same block rules as decode_blocks, with each block deciphered where it lies.
  std::size_t pos = 0;
  while (!decoder.stopped()) {
    if (bytes.size() - pos < 4) break;
    const std::uint32_t raw_length = get_u32_be(bytes.data() + pos);
    const std::uint32_t length = raw_length & ~kNullMarkedBit;
    if (length < kNonceSize || bytes.size() - pos - 4 < length) break;
    Nonce nonce;
    std::memcpy(nonce.data(), bytes.data() + pos + 4, kNonceSize);
    char* data = bytes.data() + pos + kBlockHeaderSize;
    const std::size_t data_size = length - kNonceSize;
    if (!chacha20_xor(key, nonce, data, data_size)) break;
    const std::string_view plaintext(data, data_size);
    if (raw_length & kNullMarkedBit) {
      decoder.null_marked_block(plaintext);
    } else {
      decoder.plain_block(plaintext);
    }
    if (decoder.stopped()) break;
    pos += kBlockHeaderSize + data_size;
  }
  result.end = pos;
  return result;
}

Status cut_back_column_file(const fs::path& file, std::uint64_t committed_length) {
  Result<std::uint64_t> size = io::file_size(file);
  if (!size || *size <= committed_length) return Status::ok();
  return io::truncate(file, committed_length);
}

void for_test_set_block_limit(std::size_t bytes) { g_block_limit.store(bytes, std::memory_order_relaxed); }

}  // namespace vorn::storage
