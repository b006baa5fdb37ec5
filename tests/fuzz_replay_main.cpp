// Replays every file of a kept fuzz corpus through a fuzz target, so inputs that once crashed stay tested
// by the normal (non-fuzzing) build. A corpus folder that is missing or holds no input fails the run: a
// replay of nothing would pass without testing anything.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Replays the files below `dir`; returns how many, or -1 when `dir` is no folder.
long replay_folder(const std::filesystem::path& dir) {
  std::error_code error;
  if (!std::filesystem::is_directory(dir, error)) return -1;
  long replayed = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++replayed;
  }
  return replayed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const long replayed = replay_folder(argv[i]);
    if (replayed < 0) {
      std::fprintf(stderr, "corpus folder %s is missing\n", argv[i]);
      return 1;
    }
    if (replayed == 0) {
      std::fprintf(stderr, "corpus folder %s holds no input\n", argv[i]);
      return 1;
    }
    std::printf("replayed %ld inputs from %s\n", replayed, argv[i]);
  }
  return 0;
}
