#pragma once
// The engine the benchmarks run on: a fresh data folder below the temporary directory, removed with the
// engine, and an admin session in the database "system". A benchmark's own fixture derives from it and
// reaches the engine, its folder and the session directly.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "catalog/system_catalog.hpp"
#include "sql/engine/engine.hpp"

namespace vorn::bench {

class ScratchEngine {
 public:
  // `name` tells the benchmark programs' folders apart ("vorndb-<name>-bench-<pid>-<n>").
  explicit ScratchEngine(std::string_view name, sql::EngineOptions options = {}) {
    static std::atomic<int> serial{0};
    folder_ = std::filesystem::temp_directory_path() /
              ("vorndb-" + std::string(name) + "-bench-" + std::to_string(::getpid()) + "-" +
               std::to_string(serial++));
    auto catalog = std::make_shared<sql::GuardedCatalog>(SystemCatalog::open(folder_, "bench").value());
    engine_ = std::make_unique<sql::Engine>(std::move(catalog), folder_, options);
    session_.user = "admin";
    session_.current_db = "system";
  }
  ~ScratchEngine() {
    engine_.reset();  // its last flush pass and log sync come before the folder goes
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  ScratchEngine(const ScratchEngine&) = delete;
  ScratchEngine& operator=(const ScratchEngine&) = delete;

 protected:
  std::filesystem::path folder_;
  std::unique_ptr<sql::Engine> engine_;
  sql::Session session_;
};

}  // namespace vorn::bench
