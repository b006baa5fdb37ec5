/*
 * Checks that a map of table schemas survives the trip to its binary file and back, and that a
 * file which cannot be read or written does not cost the stored tables. Expected bytes are built
 * by hand from small helpers, so the layout is pinned independently of the encoder; the codec
 * tests then cut or patch that same sample. The catalog tests mostly save through one catalog and
 * open a second one on the same path, which shows that the data came from disk. The fault tests
 * arm a numbered file operation, run one step and disarm again before they judge the result.
 */
#include "catalog/table_catalog.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "storage/file_io.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}
// Little-endian, lowest byte first: u64(258) gives 02 01 and then six zero bytes. Counts and text
// lengths in the expected files have this form.
std::string u64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// The worked example: table t with the single column id, Serial, primary key, no foreign reference.
const std::string kOneTable = u64(1) + u64(1) + "t" + u64(1) + "t" + u64(1) + u64(2) + "id" +
                              bytes({0, 0, 0, 0}) + bytes({1}) + bytes({0});

TableSchema serial_table(const std::string& name) {
  TableSchema schema(name);
  schema.add_column("id", DataType::Serial, true, std::nullopt);
  return schema;
}

class TableCatalogTest : public ::testing::Test {
 protected:
  // The injected fault is set through free functions and is not held by the fixture, so a test
  // that ended early could otherwise leave it armed for the next one.
  void TearDown() override { io::for_test_reset_faults(); }
  // The fixture does not make the shop folder: opening a catalog creates it, and the damaged-file
  // test, which writes before it opens, creates it itself.
  fs::path file() const { return dir_ / "shop" / "catalog.bin"; }
  test::TempDir dir_;
};

TEST_F(TableCatalogTest, OpenOfAMissingFolderGivesAnEmptyCatalogAndCreatesTheFolder) {
  TableCatalog catalog = TableCatalog::open(dir_ / "a" / "b" / "catalog.bin");
  EXPECT_TRUE(catalog.tables().empty());
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "catalog.bin"));
  EXPECT_EQ(catalog.path(), dir_ / "a" / "b" / "catalog.bin");
}

// The 50 bytes are 8 for the table count, 8 + 1 for the key, 8 + 1 for the table name, 8 for the
// column count, 8 + 2 for the column name, 4 for the type, and 1 + 1 for the primary flag and the
// foreign tag.
TEST_F(TableCatalogTest, OneSerialTableIsTheFiftyByteExample) {
  ASSERT_EQ(kOneTable.size(), 50u);
  TableCatalog catalog = TableCatalog::open(file());
  catalog.add_table(serial_table("t"));
  EXPECT_EQ(test::read_file(file()), kOneTable);
  EXPECT_EQ(*TableCatalog::open(file()).get_table("t"), serial_table("t"));
}

// The six bytes after the column name are the type in four bytes (Int is 1), primary flag 0 and
// foreign tag 1. After tag 1 come two length-prefixed texts, the table and then its column; after
// tag 0, as in the worked example, the column ends.
TEST_F(TableCatalogTest, ForeignReferenceAddsTheTagAndTwoTexts) {
  TableSchema orders("o");
  orders.add_column("u", DataType::Int, false, ForeignKeyRef{"users", "id"});
  EXPECT_EQ(encode_table_map({{"o", orders}}), u64(1) + u64(1) + "o" + u64(1) + "o" + u64(1) + u64(1) + "u" +
                                                   bytes({1, 0, 0, 0, 0, 1}) + u64(5) + "users" + u64(2) +
                                                   "id");
}

TEST_F(TableCatalogTest, ColumnsKeepTheirOrderAcrossSaveAndOpen) {
  // The names are deliberately out of alphabetical order. A store that sorted them would give
  // alpha, mid, zeta and so put mid at index 1 and the primary key at 0, not at 2 and 1 as
  // expected below.
  TableSchema schema("people");
  schema.add_column("zeta", DataType::Text, false, std::nullopt);
  schema.add_column("alpha", DataType::UUID, true, std::nullopt);
  schema.add_column("mid", DataType::Timestamp, false, ForeignKeyRef{"t", "id"});
  TableCatalog catalog = TableCatalog::open(file());
  catalog.add_table(serial_table("t"));
  catalog.add_table(schema);

  const TableCatalog reopened = TableCatalog::open(file());
  const TableSchema* read = reopened.get_table("people");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(*read, schema);
  EXPECT_EQ(read->column_index("mid"), 2u);
  EXPECT_EQ(read->column_index("MID"), std::nullopt);
  EXPECT_EQ(read->primary_key_index(), 1u);
}

TEST_F(TableCatalogTest, AddReplacesRemoveRewritesLookupIsCaseSensitive) {
  TableCatalog catalog = TableCatalog::open(file());
  catalog.add_table(serial_table("t"));
  TableSchema other("t");
  other.add_column("name", DataType::Text, false, std::nullopt);
  catalog.add_table(other);
  EXPECT_EQ(catalog.tables().size(), 1u);
  EXPECT_EQ(*catalog.get_table("t"), other);
  EXPECT_EQ(catalog.get_table("T"), nullptr);

  // Overwriting the file behind the catalog's back shows that removing an unknown name still
  // saves: the stale text is replaced by the encoded map although the map did not change.
  test::write_file(file(), "stale");
  catalog.remove_table("unknown");
  EXPECT_EQ(catalog.tables().size(), 1u);
  EXPECT_EQ(test::read_file(file()), encode_table_map(catalog.tables()));

  catalog.remove_table("t");
  EXPECT_TRUE(TableCatalog::open(file()).tables().empty());
}

TEST(TableMapCodec, RepeatedKeyKeepsTheLaterEntryAndTrailingBytesAreIgnored) {
  TableSchema second("t");
  second.add_column("x", DataType::Bool, false, std::nullopt);
  const std::string body = kOneTable.substr(8);
  // Joins two one-table maps under a count of 2 by cutting the eight-byte count off each, which
  // gives the key t twice with different schemas.
  const std::string two = u64(2) + body + encode_table_map({{"t", second}}).substr(8);
  EXPECT_EQ(decode_table_map(two)->at("t"), second);
  EXPECT_EQ(*decode_table_map(kOneTable + "extra"), *decode_table_map(kOneTable));
}

TEST(TableMapCodec, RefusesDamagedMapsWhole) {
  auto with_byte = [](std::size_t offset, char value) {
    std::string damaged = kOneTable;
    damaged[offset] = value;
    return damaged;
  };
  // The primary flag is at 48 because 8 + 8 + 1 + 8 + 1 + 8 + 8 + 2 + 4 bytes come before it, and
  // the foreign tag at 49 is the last byte. A change to the sample or the layout moves these
  // offsets and the literal ones in the cases.
  const std::size_t type_at = 46, primary_at = 48, tag_at = 49;
  // The huge counts announce far more entries than the bytes after them can hold, and must end in
  // an error. The 0xC3 at 42 begins a two-byte UTF-8 sequence, but the d after it is no
  // continuation byte.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"data type 8", with_byte(type_at, 8)},
      {"is_primary 2", with_byte(primary_at, 2)},
      {"foreign tag 2", with_byte(tag_at, 2)},
      {"ends inside a column", kOneTable.substr(0, 47)},
      {"ends before the foreign texts", kOneTable.substr(0, tag_at) + bytes({1})},
      {"empty file", ""},
      {"huge table count", u64(~0ull) + kOneTable.substr(8)},
      {"huge column count", kOneTable.substr(0, 26) + u64(1ull << 62) + kOneTable.substr(34)},
      {"table name not UTF-8", with_byte(16, '\xff')},
      {"column name not UTF-8", with_byte(42, '\xc3')},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_table_map(c.bytes).is_ok()) << c.what;
}

// Taken for an empty catalog, a damaged file would hide every table (the replay would then drop their
// pending changes): it opens with an error that names it and says what to do, and no save writes over it.
TEST_F(TableCatalogTest, DamagedFileIsRefusedAndNeverOverwritten) {
  fs::create_directories(file().parent_path());
  std::string damaged = kOneTable;
  damaged[46] = 9;
  // The second content has seven bytes, too few even for the eight-byte table count. Inside the
  // loop the name bytes hides the helper function.
  for (const std::string& bytes : {damaged, std::string("damaged")}) {
    test::write_file(file(), bytes);
    TableCatalog catalog = TableCatalog::open(file());
    EXPECT_TRUE(catalog.tables().empty());
    ASSERT_TRUE(catalog.read_error().has_value());
    EXPECT_NE(catalog.read_error()->find(file().string()), std::string::npos) << *catalog.read_error();
    EXPECT_NE(catalog.read_error()->find("move the file aside"), std::string::npos) << *catalog.read_error();
    EXPECT_FALSE(catalog.save_with_table(serial_table("u")).is_ok());
    EXPECT_EQ(catalog.get_table("u"), nullptr);
    EXPECT_EQ(test::read_file(file()), bytes);
    // A single entry in the folder means that neither a temporary file nor a copy was left beside
    // the damaged file.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
  }
}

TEST_F(TableCatalogTest, ReadErrorIsNotDamageTheFileStaysAndSavesRefuse) {
  TableCatalog::open(file()).add_table(serial_table("t"));
  // Operation 1 creates the folder, operation 2 reads the file.
  io::for_test_fail_from(2, /*sticky=*/false);
  TableCatalog catalog = TableCatalog::open(file());
  // Disarmed before the saves, so that their refusal can come from the remembered read error and
  // not from another injected fault.
  io::for_test_reset_faults();
  EXPECT_TRUE(catalog.tables().empty());
  ASSERT_TRUE(catalog.read_error().has_value());
  EXPECT_NE(catalog.read_error()->find("injected fault"), std::string::npos);

  EXPECT_FALSE(catalog.save_with_table(serial_table("u")).is_ok());
  catalog.remove_table("t");
  EXPECT_EQ(test::read_file(file()), kOneTable);
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

// Whatever operation of a save fails, the map in memory is what a new open of the file reads: the old map
// until the new file took the old one's place, the new map from then on (only the folder sync failed).
TEST_F(TableCatalogTest, FailedSaveLeavesTheMapAsTheFolderHoldsIt) {
  for (const bool adding : {true, false}) {
    bool saw_old = false, saw_new_with_error = false;
    // Each round moves the fault one operation further into the save. There is no fixed upper
    // bound: the loop ends after the first round in which the save finished with fewer than n
    // operations.
    for (std::uint64_t n = 1;; ++n) {
      SCOPED_TRACE((adding ? "adding, operation " : "removing, operation ") + std::to_string(n));
      // Starting from a fresh folder with the one table t gives each round the same sequence of
      // operations, so that n points at the next step of the same save.
      fs::remove_all(file().parent_path());
      TableCatalog::open(file()).add_table(serial_table("t"));
      TableCatalog catalog = TableCatalog::open(file());
      io::for_test_fail_from(n, /*sticky=*/false);
      Status saved = adding ? catalog.save_with_table(serial_table("u")) : catalog.save_without_table("t");
      // Read before the reset and before the reopening below, which does file operations of its
      // own.
      const bool met_fault = io::for_test_operation_count() >= n;
      io::for_test_reset_faults();

      EXPECT_EQ(TableCatalog::open(file()).tables(), catalog.tables());
      EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
      const bool changed = adding ? catalog.get_table("u") != nullptr : catalog.get_table("t") == nullptr;
      if (saved.is_ok()) {
        EXPECT_TRUE(changed);
      } else {
        EXPECT_NE(saved.message().find("injected fault"), std::string::npos) << saved.message();
        (changed ? saw_new_with_error : saw_old) = true;
      }
      if (!met_fault) break;
    }
    // Both outcomes must turn up, or the loop would have missed the failures on one side of the
    // moment when the new file takes over.
    EXPECT_TRUE(saw_old);
    EXPECT_TRUE(saw_new_with_error);
  }
}

TEST_F(TableCatalogTest, SaveIntoAFolderThatCannotExistFailsAndKeepsTheOldMap) {
  // A regular file stands where the parent folder would have to be, so the folder cannot be
  // created. Opening still returns a catalog; the failure shows in the save.
  test::write_file(dir_ / "plain", "a regular file");
  TableCatalog catalog = TableCatalog::open(dir_ / "plain" / "catalog.bin");
  EXPECT_FALSE(catalog.save_with_table(serial_table("t")).is_ok());
  EXPECT_EQ(catalog.get_table("t"), nullptr);
}

}  // namespace
}  // namespace vorn
