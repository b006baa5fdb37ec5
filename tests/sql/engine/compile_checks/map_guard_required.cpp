// Built by CTest, never linked: with VORN_CALL_WITH_GUARD it must compile, and each other variant makes a
// call that the engine's lock guards exist to refuse, so it must not.
#include "sql/engine/engine.hpp"

namespace vorn::sql {

// The build defines one macro to pick the body. Each refused variant keeps the rest of its call
// valid, so that the missing or wrong guard is what stops the compiler.
std::shared_ptr<LoadedDatabase> call(Engine& engine) {
#if defined(VORN_CALL_WITH_GUARD)
  const Engine::MapShared map = engine.lock_map_shared();
  std::shared_ptr<LoadedDatabase> found = engine.find_database(map, "system");
  (void)found->tables(map).get_table("t");
  // The stored state is under a second lock: stored() takes this guard as its argument, as
  // find_database() takes the map guard.
  std::shared_lock commit(found->commit_lock());
  (void)found->table_data("t")->stored(commit).state;
  (void)found->table_data("t")->index->read()->map.count("1");
  found->table_data("t")->index->write()->map.clear();
  (void)engine.catalog().lock()->database_exists("system");
  // The shared guard above is still held by this thread, so waiting here for the exclusive one
  // would never end.
  const Engine::MapExclusive changed = engine.lock_map_exclusive();  // (never run: it would deadlock)
  // The conditional gets take_database() compiled with the exclusive guard it asks for, in the
  // same return as found.
  return found ? found : engine.take_database(changed, "system");
#elif defined(VORN_CALL_WITHOUT_GUARD)
  return engine.find_database("system");
#elif defined(VORN_CALL_SHARED_FOR_EXCLUSIVE)
  const Engine::MapShared map = engine.lock_map_shared();
  return engine.take_database(map, "system");
#elif defined(VORN_CALL_TABLES_WITHOUT_GUARD)
  const Engine::MapShared map = engine.lock_map_shared();
  std::shared_ptr<LoadedDatabase> found = engine.find_database(map, "system");
  (void)found->tables().get_table("t");
  return found;
#elif defined(VORN_CALL_STORED_STATE_WITHOUT_LOCK)
  // The map guard is taken properly here, leaving the commit lock as the only thing missing.
  const Engine::MapShared map = engine.lock_map_shared();
  std::shared_ptr<LoadedDatabase> found = engine.find_database(map, "system");
  (void)found->table_data("t")->stored().state;
  return found;
#elif defined(VORN_CALL_INDEX_WITHOUT_GUARD)
  const Engine::MapShared map = engine.lock_map_shared();
  std::shared_ptr<LoadedDatabase> found = engine.find_database(map, "system");
  (void)found->table_data("t")->index->index_.map.count("1");
  return found;
#elif defined(VORN_CALL_INDEX_CHANGED_UNDER_SHARED_GUARD)
  const Engine::MapShared map = engine.lock_map_shared();
  std::shared_ptr<LoadedDatabase> found = engine.find_database(map, "system");
  // The passing variant calls count() through read() and clear() through write(); changing the map
  // through read() must be refused.
  found->table_data("t")->index->read()->map.clear();
  return found;
#elif defined(VORN_CALL_CATALOG_WITHOUT_GUARD)
  (void)engine.catalog().catalog_.database_exists("system");
  return nullptr;
#elif defined(VORN_CALL_WITH_A_MADE_GUARD)
  WriterPreferringMutex other;
  // A guard is proof only if callers can't build one from a mutex of their own, which has nothing
  // to do with the engine's map.
  const Engine::MapShared map(other);
  return engine.find_database(map, "system");
#endif
}

}  // namespace vorn::sql
