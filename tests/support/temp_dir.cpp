/*
 * Creates a uniquely named scratch folder for a test and clears it away at scope end, and reads,
 * rewrites, cuts or damages whole files in it.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace vorn::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer and the final
  // name is in `pattern` afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors go into `ec` because a throw from a destructor would end the test program.
  std::error_code ec;
  // Tests may leave read-only folders behind; give write rights back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder on the next increment, so the rights must be back before that.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void cut_file(const std::filesystem::path& path, std::uintmax_t length) {
  std::filesystem::resize_file(path, length);
}

void flip_byte(const std::filesystem::path& path, std::uintmax_t offset) {
  std::string bytes = read_file(path);
  if (offset >= bytes.size()) throw std::out_of_range("flip_byte past the end");
  // XOR with 0xFF inverts all eight bits, so the byte is sure to change: 0x61 becomes 0x9E.
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0xFF);
  write_file(path, bytes);
}

}  // namespace vorn::test
