#pragma once
// AdaptiveMutex: a mutex whose lock, meeting the mutex held, spins for a moment before it sleeps in the
// kernel. For locks held a microsecond or two per step by many threads (the log's mutex: encode a record,
// add a version to the memory store) the holder is usually done within the spin, and the waiter is spared a
// sleep and a wake-up that cost tens of microseconds each here. A long hold (a buffer written out) still
// puts waiters to sleep after the spin. Where the C library offers no adaptive mutex it is a plain one.
//
// Thread safety: a mutex (Lockable: lock, try_lock, unlock).
#include <mutex>

#if defined(__GLIBC__)
#include <pthread.h>
#endif

namespace vorn {

#if defined(__GLIBC__)
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};
#else
class AdaptiveMutex : public std::mutex {};
#endif

}  // namespace vorn
