#pragma once
// Loading a database folder into a LoadedDatabase, the same way at start, USE, CREATE DATABASE and RESTORE:
//  1. each table's state.bin is read; column files are cut back to their committed lengths (to nothing when
//     the table has no state yet). A damaged state file is set aside and the state is rebuilt from the
//     column files (rows = the shortest column, cut at a block every column ends at).
//  2. the log is replayed (apply_wal_record): a row record at or below its table's flushed_through is
//     skipped, a tombstone for a stored position deletes it (durably at the next flush pass), a tombstone
//     for a pending id drops that version, every other row is converted to the table's current schema
//     (coerce_row; a row that cannot be converted is dropped) and becomes a live version with created_by 0.
//     SERIAL keys stay as logged and only raise the counter (serial_counter.hpp).
//  3. each primary-key index is rebuilt: stored keys minus deleted positions, then the replayed rows; the
//     SERIAL counter is the largest of the table state's, one past the largest stored key and the replay's.
//     The stored keys are read and indexed on a second thread while the log is read and decoded; the
//     logged records are applied (step 2's rules, in log order) once both are done.
//  4. the row-id generator is raised above every id in the table states and the log.
//
// Thread safety: the caller holds the folder's claim (a FolderClaim, which load_database_folder takes as a
// parameter), so nothing else works on the folder, and needs no other lock: nothing can reach the new entry
// until the caller adds it to the engine's map (the loader reads it through a LoadingDatabase meanwhile).
#include <filesystem>
#include <memory>
#include <string>

#include "sql/engine/loaded_database.hpp"
#include "types/row.hpp"
#include "types/status.hpp"

namespace vorn::sql {

// Fails when "catalog.bin", a "state.bin", the log or a committed part of a column file cannot be read (the
// database is then not loaded rather than loaded with tables or rows missing); a read error is not damage, so
// nothing is set aside or rebuilt for it and the files stay as they are.
// `claim` is the claim of the folder's name.
Result<std::shared_ptr<LoadedDatabase>> load_database_folder(const FolderClaim& claim,
                                                             const std::filesystem::path& folder);

}  // namespace vorn::sql
