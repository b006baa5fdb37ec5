// Cost of one Argon2id hash and one check with the stored parameters (m=19456 KiB, t=2, p=1): the time a
// login spends checking a password and CREATE USER spends hashing one.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "catalog/password_hash.hpp"

namespace {

void BM_VerifyPassword(benchmark::State& state) {
  vorn::Result<std::string> hash = vorn::hash_password("pelto");
  if (!hash) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::verify_password_hash(*hash, "pelto"));
  state.SetItemsProcessed(state.iterations());
}
// With as many threads as W5 has clients, items_per_second is the most logins per second the hash allows
// when every check runs at once (they share the memory bus and the caches).
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) {
    vorn::Result<std::string> hash = vorn::hash_password("pelto");
    benchmark::DoNotOptimize(hash.is_ok());
  }
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

}  // namespace
