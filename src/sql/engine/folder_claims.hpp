#pragma once
// FolderClaims: the names of folders directly under the data directory that a statement is creating,
// dropping, loading or copying into. CREATE DATABASE, DROP DATABASE, the load of a database, RESTORE and
// BACKUP (for its backup folder) each claim their name for their whole work, so two of them never act on
// one folder at once: a BACKUP never replaces a folder that CREATE DATABASE has just listed, and no load
// finds a folder that DROP DATABASE or RESTORE is moving away. Work on other names runs on; a load reads
// its folder holding the claim alone.
//
// Lock order: a claim is taken before every other engine lock (the catalog mutex, the map of loaded
// databases) and held across them; one thread holds at most one claim.
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace vorn::sql {

class FolderClaims {
 public:
  class Claim {
   public:
    // Waits while another statement holds the name.
    Claim(FolderClaims& claims, std::string_view name);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    const std::string& name() const { return name_; }

   private:
    FolderClaims& claims_;
    std::string name_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string, std::less<>> held_;  // guarded by mutex_
};

using FolderClaim = FolderClaims::Claim;

}  // namespace vorn::sql
