// vorndb_server: the database server. It reads no arguments; start-up lives in src/lib/server.hpp.
#include <iostream>
#include <system_error>

#include "lib/server.hpp"
#include "storage/memory_return.hpp"

int main() {
  // Before any thread exists: the heap's arena limit counts only for threads started later.
  try {
    vorn::storage::MemoryReturn::configure_server_heap();
  } catch (const std::system_error& e) {
    std::cerr << "failed to spawn thread: " << e.what() << std::endl;
    return 101;
  }
  return vorn::server::start_server();
}
