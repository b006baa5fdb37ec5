#pragma once
// GuardedCatalog: the system catalog with the mutex that guards it. The catalog is reachable only through a
// CatalogAccess, which lock() makes by taking the mutex and which releases it when it goes; it cannot be
// copied or moved, so an access that exists holds the mutex. A call of the catalog without the lock does not
// compile.
//
// Lock order: the catalog mutex is taken alone, never together with another engine lock (see engine.hpp);
// only a folder's claim may be held around it. The login takes it only to copy a stored hash and verifies
// the password after releasing it, so that the ~20 ms of Argon2id hold up no USE, CREATE DATABASE or login.
#include <mutex>
#include <utility>

#include "catalog/system_catalog.hpp"

namespace vorn::sql {

class GuardedCatalog;

class CatalogAccess {
 public:
  CatalogAccess(const CatalogAccess&) = delete;
  CatalogAccess& operator=(const CatalogAccess&) = delete;

  SystemCatalog* operator->() const { return &catalog_; }
  SystemCatalog& operator*() const { return catalog_; }

 private:
  friend class GuardedCatalog;
  CatalogAccess(std::mutex& mutex, SystemCatalog& catalog) : lock_(mutex), catalog_(catalog) {}

  const std::lock_guard<std::mutex> lock_;
  SystemCatalog& catalog_;
};

class GuardedCatalog {
 public:
  explicit GuardedCatalog(SystemCatalog opened) : catalog_(std::move(opened)) {}
  GuardedCatalog(const GuardedCatalog&) = delete;
  GuardedCatalog& operator=(const GuardedCatalog&) = delete;

  // Waits for the mutex; the catalog is held until the access goes.
  [[nodiscard]] CatalogAccess lock() { return CatalogAccess(mutex_, catalog_); }

  // Whether the mutex is free at this moment (tests that check it is not held during some step; to be called
  // from a thread that does not hold it).
  bool for_test_is_free() {
    if (!mutex_.try_lock()) return false;
    mutex_.unlock();
    return true;
  }

 private:
  std::mutex mutex_;
  SystemCatalog catalog_;  // guarded by mutex_ (through CatalogAccess)
};

}  // namespace vorn::sql
