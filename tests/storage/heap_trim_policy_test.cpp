#include "storage/heap_trim_policy.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace vorn::storage {
namespace {

constexpr std::size_t operator""_MiB(unsigned long long mebibytes) { return mebibytes << 20; }

// `count` samples in a row with the same use and free memory.
struct Run {
  int count;
  std::size_t in_use;
  std::size_t free = 64_MiB;
};

// The numbers, from 1, of the samples after which the policy answered to trim.
std::vector<int> trimmed_samples(const std::vector<Run>& runs) {
  HeapTrimPolicy policy;
  std::vector<int> trimmed;
  int sample = 0;
  for (const Run& run : runs) {
    for (int i = 0; i < run.count; ++i) {
      ++sample;
      if (policy.trim_now(run.in_use, run.free)) trimmed.push_back(sample);
    }
  }
  return trimmed;
}

// `seconds` times one sample at `spike` followed by four at `rest`: every five samples in a row hold a spike.
std::vector<Run> spike_each_second(std::size_t spike, std::size_t rest, int seconds) {
  std::vector<Run> runs;
  for (int i = 0; i < seconds; ++i) {
    runs.push_back({1, spike});
    runs.push_back({4, rest});
  }
  return runs;
}

struct TrimCase {
  const char* name;
  std::vector<Run> runs;
  std::vector<int> trimmed;
};
void PrintTo(const TrimCase& c, std::ostream* out) { *out << c.name; }
std::string case_name(const testing::TestParamInfo<TrimCase>& info) { return info.param.name; }

class HeapTrimPolicyCases : public testing::TestWithParam<TrimCase> {};

TEST_P(HeapTrimPolicyCases, TrimsAfterTheseSamples) {
  EXPECT_EQ(trimmed_samples(GetParam().runs), GetParam().trimmed);
}

// Four samples a second; a trim needs a full second of samples (five) that is quiet.
INSTANTIATE_TEST_SUITE_P(
    HeapTrimSteadyLoad, HeapTrimPolicyCases,
    testing::Values(
        // Too small a use for the empty window to look like a swing: only the first second holds it back.
        TrimCase{"small_use_waits_out_the_first_second", {{24, 4_MiB}}, {5, 13, 21}},
        TrimCase{"large_use_trimmed_every_eight_samples", {{24, 300_MiB}}, {5, 13, 21}},
        // Use that creeps by less than the quiet change since the trim is still a steady load.
        TrimCase{"creep_within_quiet_change", {{5, 100_MiB}, {8, 108_MiB}}, {5, 13}},
        // A trim refused for too little free memory leaves the pending trim for when free memory appears.
        TrimCase{"free_memory_arriving_later", {{10, 4_MiB, 1_MiB}, {10, 4_MiB}}, {11, 19}}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    HeapTrimBurst, HeapTrimPolicyCases,
    testing::Values(
        TrimCase{"jump_trimmed_once_quiet", {{5, 100_MiB}, {15, 300_MiB}}, {5, 10, 18}},
        // The spike has left the use where it was at the trim, but the burst is still owed its trim.
        TrimCase{"spike_that_reverts", {{5, 100_MiB}, {1, 300_MiB}, {14, 100_MiB}}, {5, 11, 19}},
        // Each step stays within the quiet change; their sum since the trim does not.
        TrimCase{"drift_past_quiet_change",
                 {{5, 100_MiB}, {1, 102_MiB}, {1, 104_MiB}, {1, 106_MiB}, {1, 108_MiB}, {1, 110_MiB}},
                 {5, 10}}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    HeapTrimRefused, HeapTrimPolicyCases,
    testing::Values(
        TrimCase{"free_just_short", {{24, 4_MiB, 8_MiB - 1}}, {}},
        TrimCase{"free_just_enough", {{24, 4_MiB, 8_MiB}}, {5, 13, 21}},
        TrimCase{"swing_beyond_quiet_change", spike_each_second(109_MiB, 100_MiB, 4), {}},
        TrimCase{"swing_of_exactly_quiet_change", spike_each_second(108_MiB, 100_MiB, 4), {5, 13}},
        // A swing that ends before the last five samples no longer holds the trim back.
        TrimCase{"swing_leaving_the_second", {{1, 200_MiB}, {1, 100_MiB}, {1, 200_MiB}, {5, 100_MiB}}, {8}}),
    case_name);

}  // namespace
}  // namespace vorn::storage
