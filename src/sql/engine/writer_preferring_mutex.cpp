#include "sql/engine/writer_preferring_mutex.hpp"

namespace vorn::sql {

void WriterPreferringMutex::lock() {
  std::unique_lock lock(mutex_);
  ++waiting_writers_;
  writer_may_enter_.wait(lock, [this] { return !writer_ && readers_ == 0; });
  --waiting_writers_;
  writer_ = true;
}

bool WriterPreferringMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

void WriterPreferringMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    writer_ = false;
  }
  writer_may_enter_.notify_one();
  readers_may_enter_.notify_all();
}

void WriterPreferringMutex::lock_shared() {
  std::unique_lock lock(mutex_);
  readers_may_enter_.wait(lock, [this] { return !writer_ && waiting_writers_ == 0; });
  ++readers_;
}

bool WriterPreferringMutex::try_lock_shared() {
  std::lock_guard lock(mutex_);
  if (writer_ || waiting_writers_ != 0) return false;
  ++readers_;
  return true;
}

void WriterPreferringMutex::unlock_shared() {
  bool wake_writer = false;
  {
    std::lock_guard lock(mutex_);
    wake_writer = --readers_ == 0 && waiting_writers_ != 0;
  }
  if (wake_writer) writer_may_enter_.notify_one();
}

}  // namespace vorn::sql
