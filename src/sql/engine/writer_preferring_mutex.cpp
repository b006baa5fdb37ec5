/*
 * Implements a shared/exclusive lock in which a waiting writer holds back new readers, so a steady
 * stream of readers cannot starve it. One inner mutex guards the writer flag, the reader count and
 * the count of waiting writers, and two condition variables wake the two sides. The public methods
 * wrap the inner wait, try and release steps in ThreadSanitizer annotations and, in debug builds,
 * in a check of the owning thread. A thread holding the lock shared must not ask for it shared
 * again: if a writer queues in between, each waits for the other.
 */
#include "sql/engine/writer_preferring_mutex.hpp"

#include <cassert>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace vorn::sql {

namespace {

// ThreadSanitizer's annotations for a home-made mutex: between pre_* and post_* TSan ignores the inner
// std::mutex and condition variables and sees one lock or unlock of this object instead.
#if defined(__SANITIZE_THREAD__)
constexpr unsigned kShared = __tsan_mutex_read_lock;
constexpr unsigned kTryShared = __tsan_mutex_try_read_lock;
constexpr unsigned kTryExclusive = __tsan_mutex_try_lock;
constexpr unsigned kFailed = __tsan_mutex_try_lock_failed;
void tsan_create(void* m) { __tsan_mutex_create(m, __tsan_mutex_not_static); }
void tsan_destroy(void* m) { __tsan_mutex_destroy(m, __tsan_mutex_not_static); }
void tsan_pre_lock(void* m, unsigned flags) { __tsan_mutex_pre_lock(m, flags); }
void tsan_post_lock(void* m, unsigned flags) { __tsan_mutex_post_lock(m, flags, 0); }
void tsan_pre_unlock(void* m, unsigned flags) { __tsan_mutex_pre_unlock(m, flags); }
void tsan_post_unlock(void* m, unsigned flags) { __tsan_mutex_post_unlock(m, flags); }
#else
constexpr unsigned kShared = 0;
constexpr unsigned kTryShared = 0;
constexpr unsigned kTryExclusive = 0;
constexpr unsigned kFailed = 0;
void tsan_create(void*) {}
void tsan_destroy(void*) {}
void tsan_pre_lock(void*, unsigned) {}
void tsan_post_lock(void*, unsigned) {}
void tsan_pre_unlock(void*, unsigned) {}
void tsan_post_unlock(void*, unsigned) {}
#endif

}  // namespace

WriterPreferringMutex::WriterPreferringMutex() { tsan_create(tsan_id()); }

WriterPreferringMutex::~WriterPreferringMutex() { tsan_destroy(tsan_id()); }

void WriterPreferringMutex::lock() {
  assert_not_owner();
  tsan_pre_lock(tsan_id(), 0);
  wait_exclusive();
  set_owner();
  tsan_post_lock(tsan_id(), 0);
}

template <typename Take>
bool WriterPreferringMutex::attempt_exclusive(Take take) {
  assert_not_owner();
  tsan_pre_lock(tsan_id(), kTryExclusive);
  const bool taken = take();
  if (taken) set_owner();
  // A failed attempt must be reported as such, or ThreadSanitizer would count the lock as held by
  // this thread.
  tsan_post_lock(tsan_id(), taken ? kTryExclusive : kTryExclusive | kFailed);
  return taken;
}

bool WriterPreferringMutex::try_lock() {
  return attempt_exclusive([this] { return try_exclusive(); });
}

bool WriterPreferringMutex::try_lock_for(std::chrono::milliseconds timeout) {
  return attempt_exclusive([this, timeout] { return wait_exclusive_for(timeout); });
}

void WriterPreferringMutex::unlock() {
  tsan_pre_unlock(tsan_id(), 0);
  // Cleared while the lock is still held: after the release another writer may record itself, and
  // a late clear would wipe out its id.
  clear_owner();
  release_exclusive();
  tsan_post_unlock(tsan_id(), 0);
}

void WriterPreferringMutex::lock_shared() {
  assert_not_owner();
  tsan_pre_lock(tsan_id(), kShared);
  wait_shared();
  tsan_post_lock(tsan_id(), kShared);
}

bool WriterPreferringMutex::try_lock_shared() {
  assert_not_owner();
  tsan_pre_lock(tsan_id(), kTryShared);
  const bool taken = try_shared();
  tsan_post_lock(tsan_id(), taken ? kTryShared : kTryShared | kFailed);
  return taken;
}

void WriterPreferringMutex::unlock_shared() {
  tsan_pre_unlock(tsan_id(), kShared);
  release_shared();
  tsan_post_unlock(tsan_id(), kShared);
}

void WriterPreferringMutex::wait_exclusive() {
  std::unique_lock lock(mutex_);
  // Counted before waiting, since this count is what stops new readers.
  ++waiting_writers_;
  writer_may_enter_.wait(lock, [this] { return !writer_ && readers_ == 0; });
  --waiting_writers_;
  writer_ = true;
}

bool WriterPreferringMutex::wait_exclusive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ++waiting_writers_;
  // On a timeout the result is the condition's value at that moment, so a lock that came free at
  // the deadline is still taken.
  const bool entered =
      writer_may_enter_.wait_for(lock, timeout, [this] { return !writer_ && readers_ == 0; });
  --waiting_writers_;
  if (entered) {
    writer_ = true;
    return true;
  }
  lock.unlock();
  // With reader A inside and B held back by this writer, A's release would see no waiting writer
  // and wake nobody, so B would sleep on without this call.
  readers_may_enter_.notify_all();  // the readers this writer held back
  return false;
}

bool WriterPreferringMutex::try_exclusive() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

void WriterPreferringMutex::release_exclusive() {
  {
    std::lock_guard lock(mutex_);
    assert(writer_ && "unlock() of a WriterPreferringMutex not held exclusively");
    writer_ = false;
  }
  // One writer is enough to wake, as one can enter; woken readers recheck and sleep again while a
  // writer is still counted as waiting.
  writer_may_enter_.notify_one();
  readers_may_enter_.notify_all();
}

void WriterPreferringMutex::wait_shared() {
  std::unique_lock lock(mutex_);
  readers_may_enter_.wait(lock, [this] { return !writer_ && waiting_writers_ == 0; });
  ++readers_;
}

bool WriterPreferringMutex::try_shared() {
  std::lock_guard lock(mutex_);
  // Refuses even when readers alone hold the lock, if a writer is waiting.
  if (writer_ || waiting_writers_ != 0) return false;
  ++readers_;
  return true;
}

void WriterPreferringMutex::release_shared() {
  bool wake_writer = false;
  {
    std::lock_guard lock(mutex_);
    assert(readers_ != 0 && "unlock_shared() of a WriterPreferringMutex not held shared");
    // Going from 2 readers to 1 wakes nobody; going from 1 to 0 wakes a writer if one waits.
    wake_writer = --readers_ == 0 && waiting_writers_ != 0;
  }
  if (wake_writer) writer_may_enter_.notify_one();
}

#ifndef NDEBUG
void WriterPreferringMutex::assert_not_owner() const {
  // Relaxed order is enough: a thread's own id is stored by that thread alone, so it cannot read a
  // stale match.
  assert(owner_.load(std::memory_order_relaxed) != std::this_thread::get_id() &&
         "WriterPreferringMutex locked again by the thread that holds it exclusively");
}

void WriterPreferringMutex::set_owner() {
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void WriterPreferringMutex::clear_owner() {
  assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() &&
         "WriterPreferringMutex unlocked by a thread that does not hold it exclusively");
  owner_.store(std::thread::id(), std::memory_order_relaxed);
}
#else
void WriterPreferringMutex::assert_not_owner() const {}
void WriterPreferringMutex::set_owner() {}
void WriterPreferringMutex::clear_owner() {}
#endif

}  // namespace vorn::sql
