#pragma once
// FaultFileSystem: a test double of the storage's file-system seam (io::FileSystem) that shows the two kinds
// of fault a kill -9 never shows.
//  - Fail operation N: the Nth changing operation (write, sync of a file or folder, rename, remove, create of
//    a file or folder, truncate) fails with EIO or ENOSPC, once or from then on. A failing write may first
//    write part of its bytes, as a full disk does.
//  - Cut the power: every file under the root loses what was written after its last successful sync (or
//    keeps a torn part of it), and every folder entry created, renamed or removed since its folder's last
//    successful sync is undone.
//  - A failed sync of a file loses what it covered, as on Linux: the kernel marks the pages clean after the
//    failed writeback, so a later sync that succeeds does not write them; a power cut then finds the disk's
//    old bytes (zeros past its old end) there, until those bytes are cut off or the file is replaced.
//    cut_power() takes the image of what the disk holds and makes every later changing operation fail (the
//    machine is off); restore_power() then puts that image in place of the folder, for a start to open.
//
// Only paths below the root are watched; everything else passes straight through. What is on disk before
// install() counts as synced. Files are told apart by inode, so data follows a file through renames.
//
// Thread safety: every member may be called from any thread; the file operations themselves run outside
// the double's mutex except for the bookkeeping around them.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/file_io.hpp"

namespace vorn::test {

class FaultFileSystem : public io::FileSystem {
 public:
  // What a planned fault does.
  struct Fault {
    std::uint64_t at = 0;     // the Nth changing operation, counted from 1; 0: none
    int error = 0;            // EIO or ENOSPC
    bool sticky = false;      // every later changing operation fails too
    bool torn_write = false;  // a failing write first writes half of its bytes
  };

  // Watches `root` (which must exist) and installs itself as the file system; the destructor uninstalls it.
  explicit FaultFileSystem(std::filesystem::path root);
  ~FaultFileSystem() override;
  FaultFileSystem(const FaultFileSystem&) = delete;
  FaultFileSystem& operator=(const FaultFileSystem&) = delete;

  // Resets the count of changing operations and plans the next fault.
  void plan(const Fault& fault);
  // Plans `error` (once) for the first operation named `name` ("sync-folder /data/shop/t", as
  // operation_name() gives it) after one named `after` (any, when empty).
  void plan_on(const std::string& name, const std::string& after, int error);
  std::uint64_t operations() const;
  // "write /path" of the Nth changing operation since plan() (1-based), for messages; empty when unknown.
  std::string operation_name(std::uint64_t n) const;
  bool fault_happened() const;

  // Takes the image of the disk: files at their synced contents (with `torn_tails`, each also keeps a random
  // part of what was appended after its last sync), folders with their synced entries. From now on every
  // changing operation fails with EIO, so the program can be torn down without touching the disk.
  void cut_power(bool torn_tails, std::uint32_t seed = 1);
  // Replaces the root's contents with the image and starts watching afresh (everything counts as synced).
  void restore_power();

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t write(int fd, const void* bytes, std::size_t size) override;
  int sync(int fd, bool folder) override;
  int ftruncate(int fd, off_t length) override;
  int truncate(const char* path, off_t length) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int mkdir(const char* path, mode_t mode) override;
  int rmdir(const char* path) override;

 private:
  struct Node {
    bool folder = false;
    std::string synced_data;                       // a file's contents at its last sync
    std::map<std::string, std::uint64_t> entries;  // a folder's entries at its last sync: name -> node
    // What the disk holds where a failed sync lost the file's bytes: offset -> the disk's bytes there.
    std::map<std::uint64_t, std::string> lost;
  };
  struct ImageEntry {
    bool folder = false;
    std::string data;
    std::map<std::string, ImageEntry> entries;
  };

  bool watched(const std::filesystem::path& path) const;
  bool watched_fd(int fd) const;
  // Counts a changing operation; true (with errno set) when it must fail.
  bool fails(const char* what, const std::filesystem::path& path, bool* torn = nullptr);
  std::uint64_t node_of(ino_t inode);  // the caller holds mutex_
  std::uint64_t new_node(ino_t inode, bool folder);
  void adopt_tree(const std::filesystem::path& path);  // everything there counts as synced
  // A failed sync of file `fd`: what it held beyond its synced contents is lost on the disk.
  void lose_unsynced(int fd);
  // The file of `inode` cut to `length`: lost bytes past it are gone with the file's tail.
  void cut_lost(ino_t inode, off_t length);
  std::map<std::string, std::uint64_t> current_entries(const std::filesystem::path& folder);
  ImageEntry image_of(std::uint64_t node, const std::map<ino_t, std::filesystem::path>& live, bool torn,
                      std::mt19937& random, int depth);

  const std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Node> nodes_;
  std::map<ino_t, std::uint64_t> live_;  // inode -> node, for files and folders that exist now
  std::uint64_t root_node_ = 0;
  std::uint64_t next_node_ = 1;
  Fault fault_;
  std::uint64_t count_ = 0;
  bool happened_ = false;
  std::vector<std::string> names_;
  std::string fault_name_;  // plan_on()
  std::string fault_after_;
  bool after_seen_ = false;
  bool power_off_ = false;
  std::optional<ImageEntry> image_;
};

}  // namespace vorn::test
