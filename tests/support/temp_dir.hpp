#pragma once
// A fresh folder under the system's temporary directory, removed with everything in it when the object goes.
#include <filesystem>
#include <string>

namespace vorn::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for damage tests: read, write, cut to a length, flip one byte.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
void cut_file(const std::filesystem::path& path, std::uintmax_t length);
void flip_byte(const std::filesystem::path& path, std::uintmax_t offset);

}  // namespace vorn::test
