#pragma once
// Ids of new row versions, one generator per database: each id is max(now in ns since 1970, last id + 1)
// and never below kFirstPendingId. Stored rows use their position in the column files as id, and positions
// stay far below 2^60, so an id tells a pending version (>= kFirstPendingId) from a stored position (below),
// and pending ids never collide with positions, with each other or, once raise_above() has seen every id
// of the table states and the log at load, across restarts.
//
// Thread safety: next() and raise_above() are lock-free and may be called from any thread. The log's mutex
// is what keeps id order and log order the same (Wal::Locked::next_row_id).
#include <atomic>
#include <cstdint>

namespace vorn {

inline constexpr std::uint64_t kFirstPendingId = std::uint64_t{1} << 60;

// True for the id of a row in the column files (its position), false for a pending version's id.
inline constexpr bool is_stored_position(std::uint64_t id) { return id < kFirstPendingId; }

class RowIdGenerator {
 public:
  using Clock = std::uint64_t (*)();  // nanoseconds since 1970
  static std::uint64_t system_clock_ns();

  explicit RowIdGenerator(Clock clock = &system_clock_ns) : clock_(clock) {}

  std::uint64_t next();
  // Every later id is above `id`.
  void raise_above(std::uint64_t id);
  std::uint64_t last() const { return last_.load(); }

 private:
  Clock clock_;
  std::atomic<std::uint64_t> last_{kFirstPendingId - 1};
};

}  // namespace vorn
