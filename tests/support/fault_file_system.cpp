/*
 * Passes file operations on to the real file system, but can fail a chosen one and keeps a model
 * of what a power cut would leave behind. The model gives each file and folder under the root a
 * node, found by inode number, that holds the content or the names as of the last successful sync.
 * Operations update nodes as they go, cut_power builds an image from them, and restore_power
 * writes that image back over the root. One mutex guards the model; fails, cut_lost and
 * lose_unsynced take it themselves, so callers must not hold it then.
 */
#include "support/fault_file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vorn::test {

namespace fs = std::filesystem;

namespace {

// The link leads to the open file itself, so reading through it works even after the file was
// renamed or unlinked.
fs::path fd_link(int fd) { return fs::path("/proc/self/fd") / std::to_string(fd); }

// A file that cannot be opened gives an empty string, not an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat does not follow a symbolic link, so a link counts as an entry of its own.
std::optional<ino_t> inode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

std::optional<ino_t> inode_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st.st_ino;
}

// A link to a folder is not a folder here, which keeps adopt_tree from walking through links and
// into loops.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

}  // namespace

// The root must exist, because its inode is looked up without a check. What already lies in it
// counts as synced. The object is installed last, when the model is ready for calls.
FaultFileSystem::FaultFileSystem(fs::path root) : root_(fs::absolute(root).lexically_normal()) {
  std::lock_guard lock(mutex_);
  adopt_tree(root_);
  root_node_ = live_.at(*inode_of(root_));
  io::for_test_install_file_system(this);
}

FaultFileSystem::~FaultFileSystem() { io::for_test_install_file_system(nullptr); }

// Counting starts again at 0, so a fault at 3 means the third watched operation after this call; 0
// means no fault by number.
void FaultFileSystem::plan(const Fault& fault) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
  count_ = 0;
  happened_ = false;
  fault_name_.clear();
  fault_after_.clear();
  after_seen_ = false;
  names_.clear();
}

// Names have the form "sync /path/file". at stays 0 until fails() meets the name. plan() takes the
// mutex itself, so the lock here comes after it.
void FaultFileSystem::plan_on(const std::string& name, const std::string& after, int error) {
  plan({.at = 0, .error = error, .sticky = false, .torn_write = false});
  std::lock_guard lock(mutex_);
  fault_name_ = name;
  fault_after_ = after;
}

std::uint64_t FaultFileSystem::operations() const {
  std::lock_guard lock(mutex_);
  return count_;
}

// n counts from 1; 0 or a number past the last operation gives an empty string.
std::string FaultFileSystem::operation_name(std::uint64_t n) const {
  std::lock_guard lock(mutex_);
  return n >= 1 && n <= names_.size() ? names_[n - 1] : std::string();
}

bool FaultFileSystem::fault_happened() const {
  std::lock_guard lock(mutex_);
  return happened_;
}

bool FaultFileSystem::watched(const fs::path& path) const {
  const std::string p = fs::absolute(path).lexically_normal().string();
  const std::string r = root_.string();
  // The '/' check keeps a neighbour out: with the root /a/db, /a/db/x is watched and /a/db2 is
  // not.
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

bool FaultFileSystem::watched_fd(int fd) const {
  std::error_code ec;
  std::string target = fs::read_symlink(fd_link(fd), ec).string();
  if (ec) return false;
  // Linux adds this suffix to the link of an unlinked file. Removing it keeps such a file watched
  // while it is open.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return watched(target);
}

bool FaultFileSystem::fails(const char* what, const fs::path& path, bool* torn) {
  std::lock_guard lock(mutex_);
  // After a power cut the watched operations fail with EIO and are not counted.
  if (power_off_) {
    errno = EIO;
    return true;
  }
  ++count_;
  names_.push_back(std::string(what) + " " + path.string());
  if (!fault_name_.empty() && fault_.at == 0) {
    // With a name to wait for, matches before it pass: a fault on a folder's sync after a rename
    // skips the folder syncs that came earlier. An empty name counts as seen at once.
    if (fault_after_.empty() || names_.back() == fault_after_) after_seen_ = true;
    if (!after_seen_ || names_.back() != fault_name_) return false;
    fault_.at = count_;  // from here on the fault is the Nth operation
  }
  // With at = 3, operation 3 fails; a sticky fault goes on to fail 4, 5 and so on.
  if (fault_.at == 0 || count_ < fault_.at || (count_ > fault_.at && !fault_.sticky)) return false;
  happened_ = true;
  if (torn != nullptr) *torn = fault_.torn_write;
  errno = fault_.error;
  return true;
}

std::uint64_t FaultFileSystem::new_node(ino_t inode, bool folder) {
  const std::uint64_t id = next_node_++;
  nodes_[id].folder = folder;
  // The system may give a freed inode number to a new file. Overwriting the entry gives that file
  // a fresh node, while synced folder entries still refer to the old one by its id.
  live_[inode] = id;
  return id;
}

// 0 stands for an inode the model does not know.
std::uint64_t FaultFileSystem::node_of(ino_t inode) {
  auto found = live_.find(inode);
  return found == live_.end() ? 0 : found->second;
}

// The caller holds the mutex. Children are adopted before they are entered under their names,
// because the entry needs their node id.
void FaultFileSystem::adopt_tree(const fs::path& path) {
  const std::optional<ino_t> inode = inode_of(path);
  if (!inode) return;
  const bool folder = is_folder(path);
  const std::uint64_t id = new_node(*inode, folder);
  if (!folder) {
    nodes_[id].synced_data = read_all(path);
    return;
  }
  std::error_code ec;
  for (fs::directory_iterator it(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    adopt_tree(it->path());
    if (auto child = inode_of(it->path())) nodes_[id].entries[it->path().filename().string()] = live_[*child];
  }
}

std::map<std::string, std::uint64_t> FaultFileSystem::current_entries(const fs::path& folder) {
  std::map<std::string, std::uint64_t> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::optional<ino_t> inode = inode_of(it->path());
    if (!inode) continue;
    if (node_of(*inode) == 0) adopt_tree(it->path());  // made without the seam: counts as synced
    entries[it->path().filename().string()] = node_of(*inode);
  }
  return entries;
}

int FaultFileSystem::open(const char* path, int flags, mode_t mode) {
  // Opening without O_CREAT or O_TRUNC changes nothing on the disk, so it is neither counted nor
  // failed.
  if (!watched(path) || (flags & (O_CREAT | O_TRUNC)) == 0) return FileSystem::open(path, flags, mode);
  const bool creates = (flags & O_CREAT) != 0 && !inode_of(path);
  if (fails(creates ? "create" : "truncate", path)) return -1;
  const int fd = FileSystem::open(path, flags, mode);
  if (fd >= 0 && creates) {
    std::lock_guard lock(mutex_);
    // The new node has no synced data, and its folder does not list it yet. Until both are synced,
    // a power cut loses the content, the name or both.
    if (auto inode = inode_of_fd(fd)) new_node(*inode, false);
  } else if (fd >= 0 && (flags & O_TRUNC) != 0) {
    if (auto inode = inode_of_fd(fd)) cut_lost(*inode, 0);
  }
  return fd;
}

ssize_t FaultFileSystem::write(int fd, const void* bytes, std::size_t size) {
  if (!watched_fd(fd)) return FileSystem::write(fd, bytes, size);
  bool torn = false;
  if (fails("write", fs::read_symlink(fd_link(fd)), &torn)) {
    const int error = errno;
    // A torn write puts the first half into the file, 4 of 9 bytes, and still reports failure.
    // errno is saved because this write can change it.
    if (torn && size > 1) (void)FileSystem::write(fd, bytes, size / 2);
    errno = error;
    return -1;
  }
  return FileSystem::write(fd, bytes, size);
}

// Models a failed sync whose data never reaches the disk although the file still shows it. From
// the first difference on, it notes what the disk holds, with zeros past its end: disk "abc" and
// file "abXYZ" give "c" and two zeros at offset 2. A later successful sync puts these bytes over
// what the file shows.
void FaultFileSystem::lose_unsynced(int fd) {
  const std::string now = read_all(fd_link(fd));
  std::lock_guard lock(mutex_);
  const std::optional<ino_t> inode = inode_of_fd(fd);
  if (!inode || node_of(*inode) == 0) return;
  Node& node = nodes_[node_of(*inode)];
  const std::string& disk = node.synced_data;
  std::size_t from = 0;
  while (from < now.size() && from < disk.size() && now[from] == disk[from]) ++from;
  if (from == now.size()) return;
  std::string held = from < disk.size() ? disk.substr(from, now.size() - from) : std::string();
  held.resize(now.size() - from, '\0');
  node.lost[from] = std::move(held);
}

// Bytes that were cut off can no longer be held back. With length 4, an entry of 3 bytes at offset
// 2 shrinks to 2 bytes, and one that starts at 4 or later is removed.
void FaultFileSystem::cut_lost(ino_t inode, off_t length) {
  std::lock_guard lock(mutex_);
  if (node_of(inode) == 0) return;
  auto& lost = nodes_[node_of(inode)].lost;
  const auto length_bytes = static_cast<std::uint64_t>(length);
  for (auto it = lost.begin(); it != lost.end();) {
    if (it->first >= length_bytes) {
      it = lost.erase(it);
      continue;
    }
    if (it->first + it->second.size() > length_bytes) it->second.resize(length_bytes - it->first);
    ++it;
  }
}

int FaultFileSystem::sync(int fd, bool folder) {
  if (!watched_fd(fd)) return FileSystem::sync(fd, folder);
  if (fails(folder ? "sync-folder" : "sync", fs::read_symlink(fd_link(fd)))) {
    const int error = errno;
    if (!folder) lose_unsynced(fd);
    errno = error;
    return -1;
  }
  const int result = FileSystem::sync(fd, folder);
  if (result != 0) return result;
  std::lock_guard lock(mutex_);
  const std::optional<ino_t> inode = inode_of_fd(fd);
  if (!inode) return result;
  std::uint64_t id = node_of(*inode);
  if (id == 0) id = new_node(*inode, folder);
  if (folder) {
    // Creations, renames and removals become durable here, when the folder's names are recorded
    // anew.
    nodes_[id].entries = current_entries(fd_link(fd));
  } else {
    Node& node = nodes_[id];
    node.synced_data = read_all(fd_link(fd));
    for (const auto& [offset, held] : node.lost) {
      // The file may have become shorter than the offset of a lost piece.
      if (offset >= node.synced_data.size()) continue;
      const std::size_t n = std::min(held.size(), node.synced_data.size() - offset);
      node.synced_data.replace(offset, n, held, 0, n);
    }
  }
  return result;
}

int FaultFileSystem::ftruncate(int fd, off_t length) {
  if (!watched_fd(fd)) return FileSystem::ftruncate(fd, length);
  if (fails("truncate", fs::read_symlink(fd_link(fd)))) return -1;
  const int result = FileSystem::ftruncate(fd, length);
  // The synced data stays as it was: the new length is durable only after the next sync.
  if (auto inode = inode_of_fd(fd); result == 0 && inode) cut_lost(*inode, length);
  return result;
}

int FaultFileSystem::truncate(const char* path, off_t length) {
  if (!watched(path)) return FileSystem::truncate(path, length);
  if (fails("truncate", path)) return -1;
  const int result = FileSystem::truncate(path, length);
  if (auto inode = inode_of(path); result == 0 && inode) cut_lost(*inode, length);
  return result;
}

// Nodes go by inode, so a rename needs no change in the model. The old name stays in the image
// until the folder is synced.
int FaultFileSystem::rename(const char* from, const char* to) {
  if ((watched(from) || watched(to)) && fails("rename", from)) return -1;
  return FileSystem::rename(from, to);
}

// The node is kept, so a removal without a folder sync is undone by a power cut.
int FaultFileSystem::unlink(const char* path) {
  if (watched(path) && fails("remove", path)) return -1;
  return FileSystem::unlink(path);
}

int FaultFileSystem::rmdir(const char* path) {
  if (watched(path) && fails("remove", path)) return -1;
  return FileSystem::rmdir(path);
}

int FaultFileSystem::mkdir(const char* path, mode_t mode) {
  if (!watched(path)) return FileSystem::mkdir(path, mode);
  if (fails("create", path)) return -1;
  const int result = FileSystem::mkdir(path, mode);
  if (result == 0) {
    std::lock_guard lock(mutex_);
    if (auto inode = inode_of(path)) new_node(*inode, true);
  }
  return result;
}

// Builds the durable tree below a node from synced names and synced data. The caller holds the
// mutex; the depth limit ends a recursion that would otherwise not stop.
FaultFileSystem::ImageEntry FaultFileSystem::image_of(std::uint64_t id, const std::map<ino_t, fs::path>& live,
                                                      bool torn, std::mt19937& random, int depth) {
  if (depth > 64) throw std::logic_error("FaultFileSystem: folders nested too deep");
  const Node& node = nodes_[id];
  ImageEntry entry;
  entry.folder = node.folder;
  if (node.folder) {
    for (const auto& [name, child] : node.entries) {
      entry.entries[name] = image_of(child, live, torn, random, depth + 1);
    }
    return entry;
  }
  entry.data = node.synced_data;
  if (!torn) return entry;
  // The file as it is now, when it still exists and only grew since its sync: part of the growth reached
  // the disk anyway.
  for (const auto& [inode, path] : live) {
    if (node_of(inode) != id) continue;
    const std::string now = read_all(path);
    if (now.size() > entry.data.size() && now.compare(0, entry.data.size(), entry.data) == 0) {
      // Both ends are possible: with 100 bytes synced and 130 in the file, the image gets between
      // 100 and 130 bytes.
      std::uniform_int_distribution<std::size_t> cut(0, now.size() - entry.data.size());
      entry.data = now.substr(0, entry.data.size() + cut(random));
    }
    break;
  }
  return entry;
}

// The image is fixed now, and later operations fail until restore_power. The same seed gives the
// same torn tails for the same files.
void FaultFileSystem::cut_power(bool torn_tails, std::uint32_t seed) {
  std::lock_guard lock(mutex_);
  std::map<ino_t, fs::path> live;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      if (auto inode = inode_of(it->path())) live[*inode] = it->path();
    }
  }
  std::mt19937 random(seed);
  image_ = image_of(root_node_, live, torn_tails, random, 0);
  power_off_ = true;
}

void FaultFileSystem::restore_power() {
  std::lock_guard lock(mutex_);
  if (!image_) throw std::logic_error("FaultFileSystem::restore_power without cut_power");
  // These calls go to the standard library and not through this object, so the power being off
  // does not stop them.
  for (const fs::directory_entry& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
  // A lambda cannot name itself, so it is passed to itself as an argument to recurse.
  auto write_tree = [](auto& self, const fs::path& folder, const ImageEntry& image) -> void {
    for (const auto& [name, entry] : image.entries) {
      const fs::path path = folder / name;
      if (entry.folder) {
        fs::create_directory(path);
        self(self, path, entry);
      } else {
        std::ofstream out(path, std::ios::binary);
        out.write(entry.data.data(), static_cast<std::streamsize>(entry.data.size()));
      }
    }
  };
  write_tree(write_tree, root_, *image_);
  image_.reset();
  // The restored files have new inodes, so the old nodes fit nothing any more. Adopting the tree
  // again takes the restored content as synced.
  nodes_.clear();
  live_.clear();
  adopt_tree(root_);
  root_node_ = live_.at(*inode_of(root_));
  power_off_ = false;
  fault_ = {};
  count_ = 0;
  happened_ = false;
  names_.clear();
}

}  // namespace vorn::test
