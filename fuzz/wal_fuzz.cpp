// Replays arbitrary bytes as a "wal.log". Replay must not crash or reserve memory the file cannot back, and
// whatever it delivers must stay readable: after one more append, a second replay delivers the same records
// followed by the new one (a torn tail is cut back, never left in front of later appends).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/wal.hpp"

namespace {

// One folder per process, removed at exit.
struct WorkFolder {
  WorkFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn_wal_fuzz_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~WorkFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

const std::filesystem::path& work_folder() {
  static const WorkFolder folder;
  return folder.path;
}

std::vector<vorn::WalRecord> replay_all(vorn::Wal& wal) {
  std::vector<vorn::WalRecord> records;
  (void)wal.replay([&](std::string table, vorn::Row row) {
    records.push_back(vorn::WalRecord{std::move(table), std::move(row)});
  });
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& folder = work_folder();
  {
    std::ofstream out(folder / "wal.log", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<vorn::WalRecord> first;
  {
    vorn::Wal wal(folder);
    first = replay_all(wal);
    const vorn::Row extra{vorn::kFirstPendingId, 1, 0, {vorn::Value::make_int(7)}};
    if (!wal.append("t", extra)) std::abort();
    first.push_back(vorn::WalRecord{"t", extra});
  }
  vorn::Wal wal(folder);
  if (replay_all(wal) != first) std::abort();
  return 0;
}
