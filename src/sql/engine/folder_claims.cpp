/*
 * Makes claimants of one name take turns through a shared set of held names.
 */
#include "sql/engine/folder_claims.hpp"

namespace vorn::sql {

FolderClaims::Claim::Claim(FolderClaims& claims, std::string_view name) : claims_(claims), name_(name) {
  std::unique_lock lock(claims_.mutex_);
  claims_.released_.wait(lock, [&] { return claims_.held_.find(name_) == claims_.held_.end(); });
  claims_.held_.insert(name_);
}

FolderClaims::Claim::~Claim() {
  {
    std::lock_guard lock(claims_.mutex_);
    claims_.held_.erase(name_);
  }
  // Waiters for different names share this condition; waking just one could miss the right one.
  claims_.released_.notify_all();
}

}  // namespace vorn::sql
