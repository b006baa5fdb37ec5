/*
 * Writes batches of rows into one encrypted file per column and checks them from two sides: the
 * raw blocks on disk, taken apart by a parser of its own, and the values that the column readers
 * return. The fixture's columns_ carries each file's committed length from one batch to the next,
 * so write() must record the new lengths before another batch is appended. Other tests damage
 * bytes, read ranges or inject I/O failures to pin down what stays readable and where the next
 * append begins. The key stream, the key text and the worker pool are tested on their own.
 */
#include "storage/column_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "storage/file_io.hpp"
#include "storage/worker_pool.hpp"
#include "support/fault_file_system.hpp"
#include "support/temp_dir.hpp"

namespace vorn::storage {
namespace {

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Going through unsigned char keeps c >> 4 within 0 to 15; a negative char would index before
  // the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Takes two hex digits per byte, so "020100" becomes the bytes 2, 1 and 0. A last unpaired digit
// is dropped, and std::stoi throws if a pair does not start with a hex digit.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// One block of a column file as it lies on disk, with its plaintext deciphered under `key`.
struct RawBlock {
  // Kept as stored, high byte first: nonce size plus ciphertext size, with kNullMarkedBit set on
  // top when the block carries a NULL bitmap.
  std::uint32_t length_field = 0;
  Nonce nonce{};
  std::string plaintext;
};

// Steps from header to header by the stored lengths, without using the column readers, so that a
// mistake shared by writer and reader still shows up in the tests of the format.
std::vector<RawBlock> raw_blocks(const fs::path& file, const CipherKey& key = cipher_key()) {
  std::string bytes = test::read_file(file);
  std::vector<RawBlock> blocks;
  std::size_t pos = 0;
  // Fewer bytes than a header end the loop with pos short of the file size, which the check after
  // the loop reports.
  while (pos + kBlockHeaderSize <= bytes.size()) {
    RawBlock b;
    for (int i = 0; i < 4; ++i)
      b.length_field = b.length_field << 8 | static_cast<unsigned char>(bytes[pos + i]);
    std::memcpy(b.nonce.data(), bytes.data() + pos + 4, kNonceSize);
    // The length counts the nonce, which lies in the header, so it is taken off again: a field of
    // 24 leaves 12 bytes of ciphertext.
    std::size_t size = (b.length_field & ~kNullMarkedBit) - kNonceSize;
    b.plaintext = bytes.substr(pos + kBlockHeaderSize, size);
    // ChaCha20 XORs the data with a key stream, so the same call that enciphers also deciphers,
    // here in place.
    EXPECT_TRUE(chacha20_xor(key, b.nonce, b.plaintext.data(), b.plaintext.size()).is_ok());
    blocks.push_back(std::move(b));
    pos += kBlockHeaderSize + size;
  }
  EXPECT_EQ(pos, bytes.size()) << "the file does not end at a block boundary";
  return blocks;
}

Row row_of(std::vector<Value> values) {
  Row row;
  row.values = std::move(values);
  return row;
}

// The parts must be ones that from_parts accepts, because its result is dereferenced directly.
Value ts(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t ns = 0) {
  return Value::make_timestamp(*Timestamp::from_parts(y, mo, d, h, mi, s, ns));
}

// The file's values as the column cache decodes them (typed cells, no Value made while decoding).
std::vector<Value> cached_values(const fs::path& file, DataType type) {
  std::string bytes = test::read_file(file);
  ColumnCellValues decoded = decode_column_cells(bytes, type);
  std::vector<Value> values;
  for (std::size_t i = 0; i < decoded.cells.size(); ++i) values.push_back(decoded.cells.value(i));
  return values;
}

class ColumnFileTest : public ::testing::Test {
 protected:
  // Both settings live outside the fixture, so they would carry over into the next test of the
  // process. Resetting them here also covers tests that leave early through an ASSERT.
  void TearDown() override {
    io::for_test_reset_faults();
    for_test_set_block_limit(0);
  }

  fs::path file(std::string_view column) const { return column_file_path(dir_ / "t", column); }

  // Writes a batch and records the new committed lengths in columns_.
  void write(const std::vector<Row>& rows) {
    // ASSERT_TRUE returns from this helper alone: after a failed batch the committed lengths stay
    // as they were and the calling test runs on.
    auto lengths = write_batch(dir_.path(), "t", columns_, rows);
    ASSERT_TRUE(lengths.is_ok()) << lengths.error();
    // The lengths come back in column order, and each is the offset at which the next batch will
    // append to that file.
    for (std::size_t i = 0; i < columns_.size(); ++i) columns_[i].committed_length = (*lengths)[i];
  }

  // Hands no committed length to read_column; tests that care about the boundary call
  // read_column_range with explicit offsets instead.
  std::vector<Value> read(std::size_t column) const {
    return read_column(dir_.path(), "t", columns_[column].name, columns_[column].type);
  }

  test::TempDir dir_;
  // Tests that need a single column assign a new list, which also drops the lengths recorded so
  // far.
  std::vector<BatchColumn> columns_{{"a", DataType::Int}, {"b", DataType::Text}, {"c", DataType::Bool}};
  const std::vector<Row> three_rows_{
      row_of({Value::make_int(7), Value::make_text("ab"), Value::make_bool(true)}),
      row_of({Value::make_int(-1), Value::make_text(""), Value::make_bool(false)}),
      row_of({Value::make_int(2), Value::make_text("xyz"), Value::make_bool(false)}),
  };
};

TEST(ChaCha20, MatchesTheRfc8439KeyStreamWithCounterZero) {
  // RFC 8439 A.1 #1 (zero key and nonce, counter 0), and 2.4.2, whose counter 1 is our counter 0 after
  // one 64-byte block.
  CipherKey zero_key{};
  // XOR with zeros leaves the key stream itself, so the expected text is its first 64-byte block.
  std::string zeros(64, '\0');
  ASSERT_TRUE(chacha20_xor(zero_key, Nonce{}, zeros.data(), zeros.size()).is_ok());
  EXPECT_EQ(hex(zeros),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");

  CipherKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  Nonce nonce{0, 0, 0, 0, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  // The 64 zero bytes use up the first key stream block, so the text meets the second one;
  // substr(64) drops the padding again before comparing.
  std::string data = std::string(64, '\0') + text;
  ASSERT_TRUE(chacha20_xor(key, nonce, data.data(), data.size()).is_ok());
  EXPECT_EQ(hex(data.substr(64)),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
            "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
            "5af90bbf74a35be6b40b8eedf2785e42874d");
}

// The pool that writes the columns of a batch: every index runs exactly once, also for loops started from
// inside a pool task and on a pool without threads.
TEST(WorkerPool, RunsEveryIndexOnceAlsoWhenNested) {
  for (std::size_t threads : {0u, 1u, 4u}) {
    WorkerPool pool(threads);
    // One counter for each pair of 8 outer and 8 inner indexes: outer * 8 + inner maps the pairs
    // onto 0 to 63 without overlap, so a count other than 1 names the pair that was skipped or
    // repeated.
    std::vector<std::atomic<int>> runs(64);
    pool.parallel_for(8, [&](std::size_t outer) {
      // The inner loop starts while its outer task still occupies a thread. A pool whose threads
      // merely waited for others to do the inner work would hang here.
      pool.parallel_for(8, [&](std::size_t inner) { runs[outer * 8 + inner].fetch_add(1); });
    });
    for (std::size_t i = 0; i < runs.size(); ++i)
      EXPECT_EQ(runs[i].load(), 1) << threads << " threads, " << i;
  }
}

TEST(ChaCha20, KeyTextMustBe32Bytes) {
  EXPECT_TRUE(cipher_key_from_text("quiet_lantern_river_tokens_9x7zq").is_ok());
  EXPECT_FALSE(cipher_key_from_text("short").is_ok());
  // One byte too many is refused as well, so a long text is not silently cut to the key size.
  EXPECT_FALSE(cipher_key_from_text(std::string(33, 'k')).is_ok());
}

TEST_F(ColumnFileTest, ThreeRowBatchWritesExactlyTheseBlocks) {
  write(three_rows_);
  // Each length is 12 for the nonce plus the cells. Three ints take 4 bytes each, high byte first,
  // giving 24. The texts take a 4-byte length plus their bytes, 6 + 4 + 7 = 17, giving 29, and the
  // empty text is just a zero length. Bools take one byte each, giving 15.
  const std::pair<std::string_view, std::pair<std::uint32_t, std::string_view>> expected[] = {
      {"a", {24, "00000007ffffffff00000002"}},
      {"b",
       {29,
        "00000002616200000000000000037879"
        "7a"}},
      {"c", {15, "010000"}},
  };
  for (const auto& [column, block] : expected) {
    std::vector<RawBlock> blocks = raw_blocks(file(column));
    ASSERT_EQ(blocks.size(), 1u) << column;
    EXPECT_EQ(blocks[0].length_field, block.first) << column;
    EXPECT_EQ(hex(blocks[0].plaintext), block.second) << column;
  }
  EXPECT_EQ(read(0), (std::vector{Value::make_int(7), Value::make_int(-1), Value::make_int(2)}));
  EXPECT_EQ(read(1), (std::vector{Value::make_text("ab"), Value::make_text(""), Value::make_text("xyz")}));
  EXPECT_EQ(read(2), (std::vector{Value::make_bool(true), Value::make_bool(false), Value::make_bool(false)}));
}

TEST_F(ColumnFileTest, EveryTypeRoundTripsWithAndWithoutNulls) {
  // The values sit at the edges of their types: the smallest and largest int, a timestamp in year
  // 1 with 1500 nanoseconds, and a UUID cell "x" that must come back unchanged although it has no
  // UUID form. The smallest int is spelled as a subtraction because 2147483648 does not fit an int
  // literal.
  const std::pair<DataType, std::vector<Value>> cases[] = {
      {DataType::Serial, {Value::make_int(1), Value::make_int(2147483647)}},
      {DataType::Int, {Value::make_int(-2147483647 - 1), Value::make_int(0)}},
      {DataType::Float, {Value::make_float(0.1f), Value::make_float(-0.0f)}},
      {DataType::Double, {Value::make_double(1e300), Value::make_double(-2.5)}},
      {DataType::Bool, {Value::make_bool(true), Value::make_bool(false)}},
      {DataType::Text, {Value::make_text("héllo"), Value::make_text("")}},
      {DataType::Timestamp, {ts(2024, 2, 29, 13, 5, 9, 500000000), ts(1, 1, 1, 0, 0, 0, 1500)}},
      {DataType::UUID, {Value::make_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8"), Value::make_uuid("x")}},
  };
  for (const auto& [type, values] : cases) {
    SCOPED_TRACE(std::string(data_type_name(type)));
    // Every type uses the same table and column name, so each needs a folder of its own.
    test::TempDir dir;
    std::vector<BatchColumn> columns{{"v", type}};
    // A plain batch, then one with NULLs around the values, then a plain one again.
    const std::vector<std::vector<Value>> batches = {
        values, {Value(), values[0], Value(), values[1]}, values};
    std::vector<Value> all;
    for (const std::vector<Value>& batch : batches) {
      std::vector<Row> rows;
      for (const Value& v : batch) rows.push_back(row_of({v}));
      auto lengths = write_batch(dir.path(), "t", columns, rows);
      ASSERT_TRUE(lengths.is_ok()) << lengths.error();
      // Without this the next batch would start at the old length and cut off the block just
      // written.
      columns[0].committed_length = (*lengths)[0];
      all.insert(all.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(read_column(dir.path(), "t", "v", type), all);
    // The cache has its own decoding path, which must agree with read_column on the same bytes,
    // NULLs included.
    EXPECT_EQ(cached_values(column_file_path(dir / "t", "v"), type), all);
    std::vector<RawBlock> blocks = raw_blocks(column_file_path(dir / "t", "v"));
    // Each batch is small enough for one block, so blocks 0, 1 and 2 match the three batches; only
    // the middle one holds NULLs and carries the mark.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].length_field & kNullMarkedBit, 0u);
    EXPECT_NE(blocks[1].length_field & kNullMarkedBit, 0u);
    EXPECT_EQ(blocks[2].length_field & kNullMarkedBit, 0u);
    // These two blocks hold the same values under the same key. With an equal nonce they would be
    // XORed with the same key stream and come out identical on disk.
    EXPECT_NE(blocks[0].nonce, blocks[2].nonce);
  }
}

TEST_F(ColumnFileTest, NullMarkedBlockHoldsCountBitmapAndPresentCells) {
  columns_ = {{"a", DataType::Int}};
  std::vector<Row> rows;
  // NULL falls on 0, 3, 6 and 9, so the cells run past one bitmap byte and the last cell is a NULL
  // in the second.
  for (int i = 0; i < 10; ++i) rows.push_back(row_of({i % 3 == 0 ? Value() : Value::make_int(i)}));
  write(rows);
  std::vector<RawBlock> blocks = raw_blocks(file("a"));
  ASSERT_EQ(blocks.size(), 1u);
  // 10 cells; present are 1 2 4 5 7 8: bitmap 0b10110110, 0b00000001.
  EXPECT_EQ(hex(blocks[0].plaintext),
            "0000000ab601"
            "000000010000000200000004000000050000000700000008");
  // The 30 bytes are 4 for the cell count, 2 for the bitmap and 6 present ints of 4 bytes. NULL
  // cells take no space beyond their bitmap bit, which is 0; cell i has bit i % 8 of byte i / 8.
  EXPECT_EQ(blocks[0].length_field, kNullMarkedBit | (12 + 30));
}

TEST_F(ColumnFileTest, NeverWrittenColumnAndEmptyBatch) {
  // A missing column file reads as a column without rows, not as an error.
  EXPECT_TRUE(read(0).empty());
  auto lengths = write_batch(dir_.path(), "t", columns_, {});
  ASSERT_TRUE(lengths.is_ok());
  EXPECT_EQ(*lengths, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_TRUE(fs::is_directory(dir_ / "t"));
  // The table folder is made even for an empty batch, but no column file is, so the lengths stay
  // 0.
  EXPECT_TRUE(fs::is_empty(dir_ / "t"));
}

TEST_F(ColumnFileTest, ExtraValuesAreIgnoredAndMissingOnesStoredAsNull) {
  write({row_of({Value::make_int(1), Value::make_text("x"), Value::make_bool(true), Value::make_int(9)}),
         row_of({Value::make_int(2)})});
  EXPECT_EQ(read(1), (std::vector{Value::make_text("x"), Value()}));
  EXPECT_EQ(read(2), (std::vector{Value::make_bool(true), Value()}));
  // The fourth value of the first row has no column, and no file may appear under its position
  // either.
  EXPECT_FALSE(io::exists(file("3")));
}

TEST_F(ColumnFileTest, ValueOfAnotherVariantRefusesTheBatchBeforeAnythingIsWritten) {
  auto result =
      write_batch(dir_.path(), "t", columns_,
                  std::vector{row_of({Value::make_int(1), Value::make_text("x"), Value::make_bool(true)}),
                              row_of({Value::make_int(2), Value::make_int(3), Value::make_bool(true)}),
                              row_of({Value::make_text("y"), Value::make_text("z"), Value::make_int(4)})});
  ASSERT_FALSE(result.is_ok());
  // Rows two and three are both wrong, and the third already fails in column a. A check that went
  // column by column would name a instead of b.
  EXPECT_EQ(result.error(), "Column b of type Text cannot hold a Int value")
      << "the first refused value in row order, whatever column comes first";
  // The first row is valid, yet nothing of it may reach the disk: the whole batch is checked
  // before the first file is opened.
  for (const char* column : {"a", "b", "c"}) EXPECT_FALSE(io::exists(file(column))) << column;
}

TEST_F(ColumnFileTest, DamagedOrShortLastBlockEndsTheReadingAfterTheWholeBlocks) {
  columns_ = {{"b", DataType::Text}};
  write({row_of({Value::make_text("first")})});
  const std::uint64_t first_end = columns_[0].committed_length;
  // Two rows share the second block, so damage to it must cost both of them and leave the first
  // block alone.
  write({row_of({Value::make_text("second")}), row_of({Value::make_text("third")})});
  const std::uint64_t full = columns_[0].committed_length;
  const std::string original = test::read_file(file("b"));

  // All cases hit the second block, whose header is a 4-byte length and a 12-byte nonce. Its
  // length is 12 + 10 + 9 = 31; with 0x7f in the second byte it becomes 8323103, far past the end,
  // while 11 is too small to hold even the nonce. With the null mark set, the text length 6 is
  // taken for a cell count and 's' for the bitmap, and the bytes "econ" then give an impossible
  // text length.
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"cut inside the length field", [&](std::string& b) { b.resize(first_end + 2); }},
      {"cut inside the nonce", [&](std::string& b) { b.resize(first_end + 9); }},
      {"cut inside the ciphertext", [&](std::string& b) { b.resize(full - 1); }},
      {"length field past the end", [&](std::string& b) { b[first_end + 1] = '\x7f'; }},
      {"length field below 12", [&](std::string& b) { b.replace(first_end, 4, unhex("0000000b")); }},
      {"null mark set on a plain block", [&](std::string& b) { b[first_end] = '\x80'; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = original;
    c.damage(bytes);
    test::write_file(file("b"), bytes);
    ColumnValues got = read_column_range(file("b"), DataType::Text);
    EXPECT_EQ(got.values, std::vector{Value::make_text("first")});
    // The end offset stops where the last whole block stops, so it also tells how much of the file
    // is usable.
    EXPECT_EQ(got.end, first_end);
  }
}

TEST_F(ColumnFileTest, FlippedCiphertextByteChangesOnlyWhatItCovers) {
  columns_ = {{"b", DataType::Text}};
  write({row_of({Value::make_text("aaaa")}), row_of({Value::make_text("bbbb")})});
  // Plaintext: 00000004 61616161 00000004 62626262; flip inside the second length field.
  test::flip_byte(file("b"), kBlockHeaderSize + 8);
  // A stream cipher maps each ciphertext byte to the plaintext byte at the same place, so the
  // first cell survives. The second length no longer fits the block, and reading ends there
  // without dropping what was already decoded.
  EXPECT_EQ(read(0), std::vector{Value::make_text("aaaa")});
}

TEST_F(ColumnFileTest, OddCellBytesReadAsFalseOrNullAndTheLaterCellsStillRead) {
  const struct {
    DataType type;
    std::string plaintext;
    // A bool byte other than 1 reads as false. "hello" is no timestamp and gives NULL, but its
    // length of 5 still leads to the next cell. The byte ff is not valid UTF-8 and becomes the
    // replacement character, whose literal is split before "A" because the hex escape would
    // otherwise take in the A as a digit.
    std::vector<Value> expected;
  } cases[] = {
      {DataType::Bool,
       unhex("020100"),
       {Value::make_bool(false), Value::make_bool(true), Value::make_bool(false)}},
      {DataType::Timestamp,
       unhex("00000005") + "hello" + unhex("00000013") + "2024-02-29 13:05:09",
       {Value(), ts(2024, 2, 29, 13, 5, 9)}},
      {DataType::Text,
       unhex("00000002ff41"),
       {Value::make_text("\xEF\xBF\xBD"
                         "A")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(data_type_name(c.type)));
    // Building the block by hand gets bytes onto the disk that write_batch would not produce from
    // typed values. The zeroed header space is filled in by write_column_files.
    std::vector<PendingBlock> blocks{{std::string(kBlockHeaderSize, '\0') + c.plaintext, false}};
    // write_batch normally makes the table folder; the direct call below needs it to exist
    // already.
    fs::create_directories(dir_ / "t");
    fs::remove(file("x"));
    ASSERT_TRUE(write_column_files(file("x"), 0, blocks).is_ok());
    EXPECT_EQ(read_column(dir_.path(), "t", "x", c.type), c.expected);
    EXPECT_EQ(cached_values(file("x"), c.type), c.expected);
  }
}

TEST_F(ColumnFileTest, FilesUnderDifferentKeysDecodeOnlyUnderTheirOwnKey) {
  CipherKey key_one = *cipher_key_from_text("0123456789abcdef0123456789abcdef");
  CipherKey key_two = *cipher_key_from_text("fedcba9876543210fedcba9876543210");
  std::vector<BatchColumn> a{{"a", DataType::Text}};
  std::vector<BatchColumn> b{{"b", DataType::Text}};
  std::vector<Row> rows{row_of({Value::make_text("secret value")}),
                        row_of({Value::make_text("another one")})};
  ASSERT_TRUE(write_batch(dir_.path(), "t", a, rows, key_one).is_ok());
  ASSERT_TRUE(write_batch(dir_.path(), "t", b, rows, key_two).is_ok());
  const std::vector<Value> expected{Value::make_text("secret value"), Value::make_text("another one")};
  EXPECT_EQ(read_column(dir_.path(), "t", "a", DataType::Text, key_one), expected);
  EXPECT_EQ(read_column(dir_.path(), "t", "b", DataType::Text, key_two), expected);
  // read_column returns plain values without a status, so a wrong key can show itself only as
  // values that differ from the expected ones.
  EXPECT_NE(read_column(dir_.path(), "t", "a", DataType::Text, key_two), expected);
  EXPECT_NE(read_column(dir_.path(), "t", "b", DataType::Text, key_one), expected);
  // Guards against a write that skips the cipher, which the round trips above could miss if
  // reading skipped it too.
  EXPECT_EQ(test::read_file(file("a")).find("secret"), std::string::npos);
}

TEST_F(ColumnFileTest, UncommittedBytesAreIgnoredAndCutBackBeforeTheNextAppend) {
  columns_ = {{"a", DataType::Int}};
  write({row_of({Value::make_int(1)})});
  const std::uint64_t first = columns_[0].committed_length;
  write({row_of({Value::make_int(2)})});
  const std::uint64_t committed = columns_[0].committed_length;
  // A batch whose state was never recorded (say, a crash before the state file was written).
  ASSERT_TRUE(write_batch(dir_.path(), "t", columns_, std::vector{row_of({Value::make_int(99)})}).is_ok());
  // Makes sure the uncommitted block really lies in the file; otherwise the range read below would
  // prove nothing.
  ASSERT_GT(*io::file_size(file("a")), committed);

  EXPECT_EQ(read_column_range(file("a"), DataType::Int, {0, committed}).values,
            (std::vector{Value::make_int(1), Value::make_int(2)}));
  ColumnValues whole = read_column_range(file("a"), DataType::Int);
  ASSERT_EQ(whole.blocks.size(), 3u);
  EXPECT_EQ(whole.blocks[0].end, first);
  EXPECT_EQ(whole.blocks[1].end, committed);
  // The count runs on from block to block: each block holds one row, and after the second one the
  // total is 2.
  EXPECT_EQ(whole.blocks[1].values, 2u);
  // Reading from a committed length on gives only what was added since: extending a cached column.
  EXPECT_EQ(read_column_range(file("a"), DataType::Int, {first, committed}).values,
            std::vector{Value::make_int(2)});

  // The unrecorded batch left columns_ untouched, so this write still passes the old committed
  // length. The block with 99 is cut off and 3 takes its place.
  write({row_of({Value::make_int(3)})});
  EXPECT_EQ(read(0), (std::vector{Value::make_int(1), Value::make_int(2), Value::make_int(3)}));

  // Going back to the end of the first block removes both later rows, the committed 2 and 3
  // included.
  ASSERT_TRUE(cut_back_column_file(file("a"), first).is_ok());
  EXPECT_EQ(read(0), std::vector{Value::make_int(1)});
}

TEST_F(ColumnFileTest, RangeReadStartsAtItsBeginAndNeverLooksAtTheBytesBefore) {
  columns_ = {{"b", DataType::Text}};
  write({row_of({Value::make_text("first")})});
  const std::uint64_t first = columns_[0].committed_length;
  write({row_of({Value::make_text("second")}), row_of({Value::make_text("third")})});
  const std::uint64_t full = columns_[0].committed_length;
  // The first block turned to garbage that no reader from the start gets past.
  std::string bytes = test::read_file(file("b"));
  // Replacing the bytes with equally many keeps every later offset valid. The length field becomes
  // all ones, so a read from the start stops at once.
  bytes.replace(0, first, std::string(first, '\xff'));
  test::write_file(file("b"), bytes);
  ASSERT_TRUE(read(0).empty());

  ColumnValues got = read_column_range(file("b"), DataType::Text, {first, full});
  EXPECT_EQ(got.values, (std::vector{Value::make_text("second"), Value::make_text("third")}));
  EXPECT_EQ(got.end, full);
  ASSERT_EQ(got.blocks.size(), 1u);
  // Block ends are offsets in the file, not distances from the start of the range, so they compare
  // directly with committed lengths.
  EXPECT_EQ(got.blocks[0].end, full);

  // Starting exactly at the end is an ordinary empty read that leaves the end where it began, as
  // when a cached column is already up to date.
  ColumnValues at_end = read_column_range(file("b"), DataType::Text, {full, kWholeFile});
  EXPECT_TRUE(at_end.values.empty());
  EXPECT_EQ(at_end.end, full);
}

TEST_F(ColumnFileTest, FileShorterThanItsCommittedLengthIsNotAppendedTo) {
  columns_ = {{"a", DataType::Int}};
  write({row_of({Value::make_int(1)})});
  // Pretends that 100 committed bytes have gone missing from the file.
  columns_[0].committed_length += 100;
  auto result = write_batch(dir_.path(), "t", columns_, std::vector{row_of({Value::make_int(2)})});
  ASSERT_FALSE(result.is_ok());
  EXPECT_NE(result.error().find("less than its committed length"), std::string::npos) << result.error();
  // The refusal comes before anything is appended, so new rows cannot land where lost ones belong,
  // and the existing row stays readable.
  EXPECT_EQ(read(0), std::vector{Value::make_int(1)});
}

TEST_F(ColumnFileTest, LargeBatchIsSplitIntoBlocksUnderTheLimit) {
  constexpr std::size_t kLimit = 64;
  for_test_set_block_limit(kLimit);
  columns_ = {{"b", DataType::Text}, {"a", DataType::Int}};
  std::vector<Row> rows;
  for (int i = 0; i < 200; ++i) {
    Row row;
    row.values.resize(2);
    // Every seventh text stays a default Value, which is NULL, so marked blocks with their count
    // and bitmap have to respect the limit too.
    if (i % 7 != 0) row.values[0] = Value::make_text(std::string(static_cast<std::size_t>(i % 13), 'x'));
    row.values[1] = Value::make_int(i);
    rows.push_back(std::move(row));
  }
  // One cell larger than the limit gets a block of its own.
  rows.push_back(row_of({Value::make_text(std::string(100, 'y')), Value::make_int(200)}));
  std::vector<Value> texts, ints;
  for (const Row& row : rows) {
    texts.push_back(row.values[0]);
    ints.push_back(row.values[1]);
  }
  write(rows);

  for (const auto& [column, expected] : {std::pair{"b", texts}, std::pair{"a", ints}}) {
    std::vector<RawBlock> blocks = raw_blocks(file(column));
    // The 201 ints alone need 804 bytes, which is at least 13 blocks of 64.
    EXPECT_GT(blocks.size(), 10u) << column;
    // The last block is left out because the 100-byte text, added as the last row, exceeds the
    // limit by itself.
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i)
      EXPECT_LE(blocks[i].plaintext.size(), kLimit) << column;
    EXPECT_EQ(
        read_column(dir_.path(), "t", column, column == std::string("b") ? DataType::Text : DataType::Int),
        expected);
  }
}

TEST_F(ColumnFileTest, FolderThatCannotBeCreatedGivesTheIoErrorAlone) {
  test::write_file(dir_ / "db", "a file where the database folder should be");
  auto result = write_batch(dir_ / "db", "t", columns_, three_rows_);
  ASSERT_FALSE(result.is_ok());
  // rfind with position 0 tests for a prefix: the message starts with the failed call and has no
  // "Batch Write Errors" around it, unlike a failure of single columns.
  EXPECT_EQ(result.error().rfind("mkdir ", 0), 0u) << result.error();
}

TEST_F(ColumnFileTest, ColumnThatCannotBeWrittenIsReportedAndTheOthersAreWritten) {
  fs::create_directories(file("b"));  // a folder where b.bin should be
  auto result = write_batch(dir_.path(), "t", columns_, three_rows_);
  ASSERT_FALSE(result.is_ok());
  const std::string path = file("b").string();
  EXPECT_EQ(result.error(), "Batch Write Errors: [\"IO Error open " + path + ": Is a directory\"]");
  // The batch fails as a whole, yet a and c already have their blocks on disk. Their lengths are
  // not recorded, so the next batch would cut them back and write them anew.
  EXPECT_EQ(read(0).size(), 3u);
  EXPECT_EQ(read(2).size(), 3u);
}

TEST_F(ColumnFileTest, FailedAppendOrSyncLeavesTheFileAtItsCommittedLength) {
  columns_ = {{"a", DataType::Int}};
  write({row_of({Value::make_int(1)})});
  const std::uint64_t committed = columns_[0].committed_length;
  // write_batch's operations: exists checks are free; mkdir, open, append, sync.
  for (std::uint64_t n : {3u, 4u}) {
    // The fault strikes once, so the cut back to the committed length that follows a failed append
    // or sync can itself succeed.
    io::for_test_fail_from(n, /*sticky=*/false);
    auto result = write_batch(dir_.path(), "t", columns_, std::vector{row_of({Value::make_int(2)})});
    io::for_test_reset_faults();
    ASSERT_FALSE(result.is_ok()) << n;
    EXPECT_NE(result.error().find("injected fault"), std::string::npos) << result.error();
    EXPECT_EQ(*io::file_size(file("a")), committed) << n;
  }
}

// A name is durable only once its folder is synced. The first write of a table that fails at a folder sync
// leaves the committed lengths at 0; the retried write must sync that folder again even though the entry
// now exists, or a power cut takes the written rows with it. One column, so that only one sync of the table
// folder runs.
TEST_F(ColumnFileTest, RetriedFirstWriteSyncsTheFolderWhoseSyncFailedBeforeAPowerCut) {
  columns_ = {{"a", DataType::Int}};
  struct Case {
    const char* what;
    fs::path failed_folder;
  };
  for (const Case& c :
       {Case{"the column file's folder", dir_ / "t"}, Case{"the table's folder", dir_.path()}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "t");
    columns_[0].committed_length = 0;
    // Made after the old table folder is gone and before the first write, because whatever exists
    // at this point counts as already synced.
    test::FaultFileSystem files(dir_.path());
    // Picks the operation by name rather than by number, so the case does not depend on how many
    // operations come before the folder sync.
    files.plan_on("sync-folder " + c.failed_folder.string(), "", EIO);
    ASSERT_FALSE(write_batch(dir_.path(), "t", columns_, three_rows_).is_ok());
    ASSERT_TRUE(files.fault_happened());
    // The fault is used up by now, so this retry goes through, starting again from committed
    // length 0.
    write(three_rows_);
    // Puts the disk back to what was synced. If the retry had skipped the folder sync because the
    // entry was already there, the column file or the whole table folder would vanish here.
    files.cut_power(/*torn_tails=*/false);
    files.restore_power();
    EXPECT_EQ(read(0), (std::vector{Value::make_int(7), Value::make_int(-1), Value::make_int(2)}));
  }
}

}  // namespace
}  // namespace vorn::storage
