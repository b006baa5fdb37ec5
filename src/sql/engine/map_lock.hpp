#pragma once
// The engine's lock on its map of loaded databases (lock order 1 of engine.hpp), held as a guard object:
// MapShared holds it shared, MapExclusive exclusively, and MapAccess is what both are. Only the engine
// makes them (Engine::lock_map_shared, Engine::lock_map_exclusive), so a function that needs the map held
// says so with a parameter (`const MapAccess&` either way, `const MapExclusive&` to change the map or a
// database's definitions) and a call without the lock does not compile.
//
// A guard takes the lock when it is made and releases it when it goes; it cannot be copied or moved, so a
// guard that exists holds its lock. It costs what the lock costs: a reference and nothing else.
#include "sql/engine/writer_preferring_mutex.hpp"

namespace vorn::sql {

class Engine;

class MapAccess {
 public:
  MapAccess(const MapAccess&) = delete;
  MapAccess& operator=(const MapAccess&) = delete;

  // Whether this guard holds `mutex` (debug checks that a guard belongs to the engine it is given to).
  bool holds(const WriterPreferringMutex& mutex) const { return &mutex_ == &mutex; }

 protected:
  explicit MapAccess(WriterPreferringMutex& mutex) : mutex_(mutex) {}
  ~MapAccess() = default;

  WriterPreferringMutex& mutex_;
};

class MapShared : public MapAccess {
 public:
  ~MapShared() { mutex_.unlock_shared(); }

 private:
  friend class Engine;
  explicit MapShared(WriterPreferringMutex& mutex) : MapAccess(mutex) { mutex_.lock_shared(); }
};

class MapExclusive : public MapAccess {
 public:
  ~MapExclusive() { mutex_.unlock(); }

 private:
  friend class Engine;
  explicit MapExclusive(WriterPreferringMutex& mutex) : MapAccess(mutex) { mutex_.lock(); }
};

}  // namespace vorn::sql
