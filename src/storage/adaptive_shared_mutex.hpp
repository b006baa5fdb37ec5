#pragma once
// AdaptiveSharedMutex: a shared mutex whose locks, meeting it held the other way, try again for a moment
// before they sleep in the kernel, as AdaptiveMutex does for a plain mutex. For the memory store's lock,
// which every statement takes for a microsecond or two (find a version, mark it, add one), the holder is
// usually done within the spin, and the waiter is spared a sleep and a wake-up that cost tens of
// microseconds each here.
//
// Thread safety: a shared mutex (SharedLockable and Lockable).
#include <shared_mutex>

namespace vorn {

class AdaptiveSharedMutex {
 public:
  void lock() {
    attempt_then_wait([this] { return mutex_.try_lock(); }, [this] { mutex_.lock(); });
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

  void lock_shared() {
    attempt_then_wait([this] { return mutex_.try_lock_shared(); }, [this] { mutex_.lock_shared(); });
  }
  bool try_lock_shared() { return mutex_.try_lock_shared(); }
  void unlock_shared() { mutex_.unlock_shared(); }

 private:
  // A few microseconds of attempts: several holds of the lock, far below the cost of a sleep.
  static constexpr int kAttempts = 200;
  template <typename Attempt, typename Wait>
  static void attempt_then_wait(Attempt attempt, Wait wait) {
    for (int tries = 0; tries < kAttempts; ++tries) {
      if (attempt()) return;
      pause();
    }
    wait();
  }
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::shared_mutex mutex_;
};

}  // namespace vorn
