/*
 * Checks copying a database folder to a backup and back, and cleaning up after a copy that was cut
 * off. Folders are described as maps: make_tree writes a map to disk, tree_of reads a folder back
 * into one, and comparing two maps compares whole trees. A copy is expected to appear beside the
 * target under a temporary name and to be swapped in by renames, so the target holds the old tree
 * or the new one, never a mix. That is why the tests also look for temporary names in the parent
 * folder.
 */
#include "storage/folder_copy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "storage/file_io.hpp"
#include "support/temp_dir.hpp"

namespace vorn::storage {
namespace {

// A folder tree as relative path -> file content, with "<dir>" for empty folders and "-> target" for links.
using Tree = std::map<std::string, std::string>;

// Folders that hold something get no entry of their own, since the paths below them imply them.
// The iterator does not descend into linked folders, so a link stays a single entry.
Tree tree_of(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be taken for the folder itself.
    if (it->is_symlink()) {
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      if (fs::is_empty(it->path())) tree[rel] = "<dir>";
    } else {
      tree[rel] = test::read_file(it->path());
    }
  }
  return tree;
}

// Adds to what is already under root and removes nothing, so a second call on the same folder
// merges the trees. An empty tree still creates root.
void make_tree(const fs::path& root, const Tree& tree) {
  fs::create_directories(root);
  for (const auto& [rel, content] : tree) {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    if (content == "<dir>") {
      fs::create_directories(p);
    } else {
      test::write_file(p, content);
    }
  }
}

// Looks at direct children only, which is enough because the temporary folders sit next to the
// target and not inside it.
bool has_temporary_entries(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (is_temporary_copy_name(entry.path().filename().string())) return true;
  }
  return false;
}

class FolderCopyTest : public ::testing::Test {
 protected:
  void TearDown() override { io::for_test_reset_faults(); }

  test::TempDir dir_;
  // Holds the shapes a copy could drop: an empty file, an empty folder and a file several levels
  // down.
  const Tree source_tree_{{"catalog.bin", "cat"},
                          {"wal.log", ""},
                          {"t/a.bin", std::string(3000, 'a')},
                          {"t/empty", "<dir>"},
                          {"t/x/y/z/deep.bin", "deep"}};
  // Shares catalog.bin with the source but with other content, and has a file the source lacks, so
  // a copy that merges instead of replacing is noticed.
  const Tree old_tree_{{"catalog.bin", "old"}, {"only_old/file", "gone after"}};
};

TEST_F(FolderCopyTest, MissingSourceIsRefusedAndNothingIsCreated) {
  make_tree(dir_ / "db", old_tree_);
  Status backup = backup_database(dir_ / "nodb", dir_ / "nodb_backup");
  EXPECT_EQ(backup.message(), "Source DB not found: " + (dir_ / "nodb").string());
  EXPECT_FALSE(io::exists(dir_ / "nodb_backup"));

  Status restore = restore_database(dir_ / "nobackup", dir_ / "db");
  EXPECT_EQ(restore.message(), "Backup not found: " + (dir_ / "nobackup").string());
  EXPECT_EQ(tree_of(dir_ / "db"), old_tree_);
}

TEST_F(FolderCopyTest, CopyReplacesTheTargetCompletelyWithTheWholeTree) {
  make_tree(dir_ / "db", source_tree_);
  make_tree(dir_ / "db_backup", old_tree_);
  ASSERT_TRUE(backup_database(dir_ / "db", dir_ / "db_backup").is_ok());
  EXPECT_EQ(tree_of(dir_ / "db_backup"), source_tree_);

  // Merged into the existing db, so the restore has to remove added_later as well as bring the
  // backup's files back.
  make_tree(dir_ / "db", {{"added_later", "x"}});
  ASSERT_TRUE(restore_database(dir_ / "db_backup", dir_ / "db").is_ok());
  EXPECT_EQ(tree_of(dir_ / "db"), source_tree_);
  EXPECT_FALSE(has_temporary_entries(dir_.path()));
}

TEST_F(FolderCopyTest, LinksAreCopiedAsWhatTheyPointToAndRemovedAsLinks) {
  make_tree(dir_ / "outside", {{"kept.bin", "outside data"}});
  make_tree(dir_ / "db", {{"plain", "p"}});
  fs::create_symlink(dir_ / "outside" / "kept.bin", dir_ / "db" / "linked.bin");
  make_tree(dir_ / "backup", {});
  // The old backup holds a link to a folder outside it. Replacing the backup must delete the link
  // alone; following it would delete kept.bin.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "backup" / "linked_dir");

  ASSERT_TRUE(backup_database(dir_ / "db", dir_ / "backup").is_ok());
  EXPECT_EQ(tree_of(dir_ / "backup"), (Tree{{"plain", "p"}, {"linked.bin", "outside data"}}));
  EXPECT_EQ(tree_of(dir_ / "outside"), (Tree{{"kept.bin", "outside data"}}));
}

TEST_F(FolderCopyTest, UnreadableSourceFileFailsAndLeavesTheTargetAsItWas) {
  make_tree(dir_ / "db", source_tree_);
  // Copying follows links, so this one fails when its target cannot be opened. It sits in a
  // subfolder, so part of the tree may already have been copied by then.
  fs::create_symlink(dir_ / "missing", dir_ / "db" / "t" / "dangling.bin");
  make_tree(dir_ / "backup", old_tree_);

  Status s = backup_database(dir_ / "db", dir_ / "backup");
  ASSERT_FALSE(s.is_ok());
  EXPECT_NE(s.message().find("No such file or directory"), std::string::npos) << s.message();
  EXPECT_EQ(tree_of(dir_ / "backup"), old_tree_);
  EXPECT_FALSE(has_temporary_entries(dir_.path()));
}

TEST_F(FolderCopyTest, EveryFailingFileOperationLeavesTheTargetAsItWas) {
  make_tree(dir_ / "db", source_tree_);
  make_tree(dir_ / "backup", old_tree_);
  // Fails one operation per round, the first, then the second and so on, until n is larger than
  // the number of operations in a copy. If a copy took 12 operations, round 13 would meet no
  // fault, have to succeed and end the loop.
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 200u) << "the copy never completed";
    io::for_test_fail_from(n, /*sticky=*/false);
    Status s = backup_database(dir_ / "db", dir_ / "backup");
    // Taken before the reset, which may clear the count.
    const bool fault_fired = io::for_test_operation_count() >= n;
    io::for_test_reset_faults();
    if (!fault_fired) {
      ASSERT_TRUE(s.is_ok()) << s.message();
      break;
    }
    // Before the swap a failure keeps the old backup; after it only the folder sync (an error) or the
    // removal of the moved-aside old folder (left for the next start) can fail.
    Tree now = tree_of(dir_ / "backup");
    if (s.is_ok() || now != old_tree_) {
      ASSERT_EQ(now, source_tree_) << "operation " << n << ": " << s.message();
    } else {
      EXPECT_NE(s.message().find("injected fault"), std::string::npos) << s.message();
    }
    // With the fault gone, recovery must clear whatever the failed round left behind.
    ASSERT_TRUE(recover_temporary_copies(dir_.path()).is_ok());
    ASSERT_FALSE(has_temporary_entries(dir_.path()));
    // Puts the old tree back so that the next round can again tell a kept target from a replaced
    // one.
    fs::remove_all(dir_ / "backup");
    make_tree(dir_ / "backup", old_tree_);
  }
  EXPECT_EQ(tree_of(dir_ / "backup"), source_tree_);
  EXPECT_FALSE(has_temporary_entries(dir_.path()));
}

TEST_F(FolderCopyTest, TargetThatIsAFileIsRefusedUntouched) {
  make_tree(dir_ / "db", source_tree_);
  test::write_file(dir_ / "backup", "a file");
  Status s = backup_database(dir_ / "db", dir_ / "backup");
  EXPECT_FALSE(s.is_ok());
  EXPECT_NE(s.message().find("Not a directory"), std::string::npos) << s.message();
  EXPECT_EQ(test::read_file(dir_ / "backup"), "a file");
}

TEST_F(FolderCopyTest, RecoveryPutsBackAnInterruptedSwapAndRemovesLeftovers) {
  // An old folder is moved back only when its target is missing. If the target exists, the swap
  // was finished and the old folder is deleted. A .tmp-new- folder is deleted in both cases, even
  // when its tree looks complete as it does here.
  make_tree(dir_ / ".tmp-old-db", old_tree_);  // swap cut off: db is missing
  make_tree(dir_ / ".tmp-new-db", source_tree_);
  make_tree(dir_ / ".tmp-old-kept", {{"stale", "s"}});  // swap done: kept exists
  make_tree(dir_ / "kept", {{"new", "n"}});
  make_tree(dir_ / ".tmp-new-other", {{"partial", "p"}});

  ASSERT_TRUE(recover_temporary_copies(dir_.path()).is_ok());
  EXPECT_EQ(tree_of(dir_ / "db"), old_tree_);
  EXPECT_EQ(tree_of(dir_ / "kept"), (Tree{{"new", "n"}}));
  EXPECT_FALSE(has_temporary_entries(dir_.path()));
  // A parent folder that does not exist counts as having nothing to recover.
  EXPECT_TRUE(recover_temporary_copies(dir_ / "missing-folder").is_ok());
}

TEST_F(FolderCopyTest, RecoveryOfOneTargetLeavesOtherCopiesAlone) {
  make_tree(dir_ / ".tmp-old-db", old_tree_);  // the swap's second rename and the move back failed
  make_tree(dir_ / ".tmp-new-other", {{"partial", "p"}});  // another copy, still running
  // With the trailing slash the path's filename() is empty, so the temporary names must be built
  // from "db" after the slash is dropped.
  ASSERT_TRUE(recover_copy_of(dir_ / "db/").is_ok());
  EXPECT_EQ(tree_of(dir_ / "db"), old_tree_);
  EXPECT_FALSE(fs::exists(dir_ / ".tmp-old-db"));
  EXPECT_TRUE(fs::exists(dir_ / ".tmp-new-other"));
  ASSERT_TRUE(recover_copy_of(dir_ / "db").is_ok());  // nothing left to do
  EXPECT_EQ(tree_of(dir_ / "db"), old_tree_);
}

TEST(FolderCopyNames, TemporaryNamesAreRecognised) {
  const std::pair<std::string_view, bool> cases[] = {
      {".tmp-new-db", true}, {".tmp-old-db", true}, {".tmp-", true},   {"db", false},
      {"tmp-db", false},     {"db.tmp-", false},    {".tmpdb", false},
  };
  // The whole prefix must stand at the start of the name: the bare ".tmp-" counts, while a missing
  // dot, a missing hyphen or a prefix further along does not.
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_temporary_copy_name(name), expected) << name;
}

}  // namespace
}  // namespace vorn::storage
