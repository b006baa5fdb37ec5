#pragma once
// HeapTrimPolicy: when the trim thread gives free heap memory back to the system. The thread samples the
// heap's use four times a second and asks after each sample whether to trim now.
//
// Freed memory inside a heap goes back to the system only through a trim. When the heap holds much free
// memory and its use has stayed about the same for a second (a bulk INSERT has ended and the flusher has
// written its rows), it is given back; while the use swings, freed memory is soon taken again, and giving
// it back would only cost page faults. The use is sampled four times a second, so the second of quiet is
// seen soon after it ends; the first second of samples is never trimmed, since it does not yet show one.
//
// A trim hands back every free page, also those of memory freed and taken again a moment later, which the
// next statements then fault in again. So a steady load, whose use stays the same, is trimmed every two
// seconds, not at every sample; a burst of work (the use moved by more than the quiet change since the last
// trim) is trimmed as soon as it is quiet again. A burst is remembered even when the use has since come
// back to where it was at the trim: the memory it freed is still in the heap.
//
// Thread safety: none; one trim thread owns it.
#include <array>
#include <chrono>
#include <cstddef>

namespace vorn::storage {

class HeapTrimPolicy {
 public:
  static constexpr std::size_t kFreeWorthTrimming = 8u << 20;
  static constexpr std::size_t kQuietChange = 8u << 20;
  static constexpr int kSamplesPerSecond = 4;
  static constexpr std::chrono::milliseconds kSampleInterval{1000 / kSamplesPerSecond};
  static constexpr int kSamplesBetweenSteadyTrims = 2 * kSamplesPerSecond;

  // Takes the next sample, the heap's bytes in use and free. True when the heap is to be trimmed now; the
  // trim is then counted as done at this use.
  [[nodiscard]] bool trim_now(std::size_t in_use, std::size_t free);

 private:
  void remember(std::size_t in_use);
  bool last_second_quiet() const;
  void count_trim(std::size_t in_use);

  // The last second's samples, oldest first: a second spans one more sample than it has intervals.
  std::array<std::size_t, kSamplesPerSecond + 1> in_use_{};
  int samples_remembered_ = 0;  // stops at the window's size
  std::size_t in_use_at_trim_ = 0;
  bool moved_since_trim_ = true;
  int samples_since_trim_ = 0;  // stops at kSamplesBetweenSteadyTrims
};

}  // namespace vorn::storage
