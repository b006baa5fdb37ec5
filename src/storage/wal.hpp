#pragma once
// Wal: one database's write-ahead log, the file "wal.log" in the database's folder. Every new row version and
// every deletion mark is appended to it before the memory store changes; the flusher syncs it every 200 ms
// and empties (or rewrites) it once the pending versions have reached the column files; loading a database
// replays it. Byte layout and a worked example: docs/formats/wal.md.
//
// A record is n (u64 big-endian) followed by n payload bytes: the table name as a text and a Row, both in the
// record encoding. Row records carry deleted_by 0. A tombstone (a deletion mark) is a record of the same
// layout whose row has the target's id, created_by = deleted_by = the deleting transaction (non-zero) and no
// values.
//
// Statements: a statement appends through a Wal::Statement, which brackets its records with a begin marker
// (written before its first record) and an end marker (end(), before the statement is answered). Markers are
// records of the same layout for the table "" (no table has that name). Replay hands over the records of a
// statement only when its end marker is in the file: a crash that cuts a statement short, wherever the
// buffer happened to be written out, loses the whole statement and never a part of it. Records that no
// begin marker claims (logs written before markers existed, a rewrite's records of ended statements) are
// handed over as they stand. After a replay the log appends a cut-short marker for each statement that had
// no end marker, so later records never complete it.
//
// Durability: appends go to a buffer; a statement's answer waits for write_out(), which puts every record
// appended before it into the file (a write(), not a sync), so an answered change survives a crash of the
// process. Concurrent statements share one write: the first to arrive becomes the leader, takes the whole
// buffer and writes it outside the mutex while appends go on into a fresh buffer; the others wait for it.
// sync() writes out and syncs the file (the sync outside the mutex); the engine's log-sync loop calls it for
// every open log (sync_all()) several times a second. A buffer that could not be written out is kept and
// written by the next attempt, and a write that failed part-way is cut back, so the file only ever grows by
// whole records. A failed write or sync stops writes: every append is refused with the I/O error (failure())
// until a later sync() or rewrite() succeeds; what was appended before stays buffered and is retried, never
// dropped. A failed sync of the file is not retried: the kernel may have dropped the data it covered from
// its cache (it reports that once, and a later sync succeeds without writing it), so the file is no longer
// trusted (needs_rewrite()) and only a rewrite() from the records memory holds ends the failure. Replay cuts
// an incomplete or unreadable tail (a torn record, an all-zero length, a length past the end) back to the end
// of the last whole record before the log reopens, so later appends stay readable.
//
// Thread safety: one mutex guards the writer and the set of open statements; every member function takes it
// (replay() only around closing and reopening the writer; it reads without it and must not run beside
// appends: a load replays the log of a database that is in no map yet, so nothing can append to it). A
// leader's write runs outside the mutex; whatever else writes the file (a full buffer, sync, truncate,
// rewrite, close) first waits for it.
// Lock order: the map of loaded databases, then the log's mutex, then (inside a Locked step) the memory
// store's lock or the row-lock table. Nothing that waits for the log's mutex may be held while taking it. All
// file operations go through storage/file_io.hpp.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/adaptive_mutex.hpp"
#include "storage/file_io.hpp"
#include "storage/row_id_generator.hpp"
#include "types/row.hpp"
#include "types/status.hpp"

namespace vorn {

// One record of the log: the table it belongs to and the row (or tombstone).
struct WalRecord {
  std::string table;
  Row row;

  friend bool operator==(const WalRecord&, const WalRecord&) = default;
};

// What a replay met. Damage (records that do not decode, a torn tail) is counted, not an error; a failure
// to read the file is: read_status then carries the I/O error, the records handed over are not the whole
// log, and the caller must not use them (nor let the log be emptied or rewritten).
struct WalReplayStats {
  std::uint64_t records = 0;    // handed to the callback
  std::uint64_t skipped = 0;    // whole records whose payload did not decode (kept in kept_aside)
  std::uint64_t cut_bytes = 0;  // bytes after the last whole record, cut off the file
  std::uint64_t dropped = 0;    // records of statements whose end marker is not in the file
  Status read_status;           // ok, or the error that stopped reading (nothing was cut then)
  // "wal.log.undecodable-<UTC time>" beside the log: the skipped records as they were in the file (empty
  // when none were skipped or the file could not be written; the warning in the log says which).
  std::filesystem::path kept_aside;
};

class Wal {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;
  static constexpr std::size_t kReadBufferSize = 256 << 10;

  using ReplayCallback = std::function<void(std::string table, Row row)>;

  // The log of the database in `folder`: creates the folder when missing and opens the writer (both
  // failures are ignored and leave the log closed; the next append tries to open it again).
  explicit Wal(const std::filesystem::path& folder);
  // Writes the buffer out (no sync), as a clean close would.
  ~Wal();
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;

  // A tombstone row for the deletion of `id` by `txid`.
  static Row tombstone(std::uint64_t id, std::uint64_t txid) { return Row{id, txid, txid, {}}; }
  static bool is_tombstone(const Row& row) { return row.deleted_by != 0; }
  // The encoded record: n big-endian, then table and row in the record encoding.
  static void encode_record(std::string& out, std::string_view table, const Row& row);

  // The markers that bracket a statement's records: a record for the table "" whose row is {kind, txid,
  // txid, no values}.
  static constexpr std::string_view kMarkerTable = "";
  enum class Marker : std::uint64_t { kStatementBegins = 1, kStatementEnds = 2, kStatementCutShort = 3 };
  static Row marker(Marker kind, std::uint64_t txid) {
    return Row{static_cast<std::uint64_t>(kind), txid, txid, {}};
  }

  // The log's mutex held for a caller's step: assign ids, append, change the memory store, with no other
  // appender in between, so the log order, the id order and each table's list order agree. Also used to
  // empty or rewrite the log while the caller checks that the memory store agrees.
  class Statement;
  // A step taken through a Statement appends on its behalf (its begin marker goes before its first record).
  class Locked {
   public:
    std::uint64_t next_row_id() { return wal_->row_ids_.next(); }
    Status append(std::string_view table, const Row& row) {
      const Row* rows[] = {&row};
      return wal_->append_locked(lock_, table, rows, statement_);
    }
    Status append_tombstone(std::string_view table, std::uint64_t id, std::uint64_t txid) {
      const Row marker = tombstone(id, txid);
      const Row* rows[] = {&marker};
      return wal_->append_locked(lock_, table, rows, statement_);
    }
    // UPDATE's new version and the tombstone of the row it replaces, as one append: both are logged or
    // neither (a version logged without its tombstone would show the row twice after a replay).
    Status append_replacement(std::string_view table, const Row& version, std::uint64_t replaced_id) {
      const Row marker = tombstone(replaced_id, version.created_by);
      const Row* rows[] = {&version, &marker};
      return wal_->append_locked(lock_, table, rows, statement_);
    }
    // Ok while no write or sync has failed since the last successful sync (see failure()).
    Status failure() const { return wal_->failure_; }
    bool needs_rewrite() const { return wal_->needs_rewrite_; }
    Status truncate() { return wal_->truncate_locked(lock_); }
    Status rewrite(std::span<const WalRecord> records) { return wal_->rewrite_locked(lock_, records); }

   private:
    friend class Wal;
    friend class Statement;
    Locked(Wal& wal, std::uint64_t statement) : wal_(&wal), statement_(statement), lock_(wal.mutex_) {}
    Wal* wal_;
    std::uint64_t statement_;  // 0: no statement
    std::unique_lock<AdaptiveMutex> lock_;
  };
  Locked lock() { return Locked(*this, 0); }
  // The mutex taken when no leader is writing, for a step that empties or rewrites the log: no write can
  // then start until the step ends.
  Locked lock_idle() {
    Locked locked(*this, 0);
    wait_idle(locked.lock_);
    return locked;
  }

  // One statement's records, kept all or none by replay (see the top of this file). The statement's
  // transaction number names it; end() appends the end marker when anything was appended and must come
  // before the statement is answered (and, for UPDATE and DELETE, before they release the mark lock, so a
  // flush pass that sees their marks finds the end marker in the log). The destructor calls end().
  class Statement {
   public:
    Statement(Wal& wal, std::uint64_t txid) : wal_(wal), txid_(txid) {}
    ~Statement() { (void)end(); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Locked lock() { return Locked(wal_, txid_); }
    // The end marker goes to the buffer only (the answer's write_out() writes it). When the log cannot be
    // opened the marker is kept and logged as soon as it can be; the log is failed meanwhile.
    Status end() { return wal_.end_statement(txid_); }

   private:
    Wal& wal_;
    const std::uint64_t txid_;
  };

  // Opens the writer when the log is closed (append mode, created when missing); does nothing when open.
  Status open_writer();
  // Appends one record to the buffer. Fails when writes are stopped (failure()), when the log cannot be
  // opened or when a buffer that had to be written out could not be; the record is then not in the log.
  Status append(std::string_view table, const Row& row);
  // Puts every record appended before the call into the file (no sync); shares the write with concurrent
  // callers (see the top of this file). Gives the failure when those records could not be written; they
  // stay buffered for the next attempt.
  Status write_out();
  // Writes the buffer out and has the file's data written through to the disk. Also the retry after a
  // failed write: success clears it. While the log needs a rewrite it gives the failure and does nothing.
  Status sync();
  // The failure that stopped writes, or ok.
  Status failure() const;
  // Whether a sync of the file failed since it was last rewritten: what the file shows may not be on the
  // disk, so writes stay stopped until rewrite() replaces it.
  bool needs_rewrite() const;
  // Syncs every log of the process that is open (the engine's log-sync loop); failures stay on each log.
  static void sync_all();
  // Closes the log, hands every decodable record (rows and tombstones, in file order; markers and the records
  // of statements without their end marker are not handed over) to `callback`, cuts an
  // incomplete tail off and reopens the log, unless the file is missing (the log then stays closed until the
  // next append creates it). Raises the row-id generator above every id it reads. A file that exists but
  // cannot be opened or read to its end gives stats.read_status = the error; the file is left as it was.
  WalReplayStats replay(const ReplayCallback& callback);
  // Empties the log: everything in it, buffered records included, is gone. Fails (log closed) when the file
  // is missing or cannot be cut; the next append opens it again.
  Status truncate();
  // Replaces the log with exactly `records`, atomically: written to "wal.log.tmp", synced, renamed over the
  // log, folder synced. On failure before the rename the old log (and its buffer) stays as it was. The
  // caller's list must hold every record that is still needed: buffered records of the old log are dropped.
  // Success clears a failure, also one that needs a rewrite.
  Status rewrite(std::span<const WalRecord> records);

  // The log's folder was put in place by a rename whose folder sync failed (a RESTORE's swap): the next
  // sync() syncs the folder that holds it first, and no sync succeeds until that one has, so nothing counts
  // as durable while a power cut could still undo the swap.
  void sync_parent_folder_first();

  // The database's row-id generator (lock-free; Locked::next_row_id uses it under the log's mutex).
  RowIdGenerator& row_ids() { return row_ids_; }
  const std::filesystem::path& path() const { return path_; }
  bool is_open() const;

 private:
  using Lock = std::unique_lock<AdaptiveMutex>;
  struct Writer {
    io::AppendFile file;
    std::string buffer;    // appended, not yet written
    std::string in_write;  // what the leader is writing (touched only by it while writing_)
  };

  // The helpers named *_locked run with the mutex held as `lock`.
  Status open_writer_locked(const Lock& lock);
  // The rows by address, so a caller's version is encoded where it is instead of copied under the mutex.
  Status append_locked(Lock& lock, std::string_view table, std::span<const Row* const> rows,
                       std::uint64_t statement);
  Status end_statement(std::uint64_t txid);
  // Writes until every byte appended before `target` is in the file, as the leader or behind one. With
  // `retry` a failed log is written again; without, a failed log gives its failure.
  Status write_through_locked(Lock& lock, std::uint64_t target, bool retry);
  void wait_idle(Lock& lock);
  // Until the leader's write that is going on ends (writing_ must be set); see kWriteEndSpin.
  void wait_for_write_end(Lock& lock);
  static constexpr std::chrono::microseconds kWriteEndSpin{100};
  // Everything buffered written under the mutex (no leader may be writing).
  Status write_out_locked(const Lock& lock);
  Status truncate_locked(Lock& lock);
  Status rewrite_locked(Lock& lock, std::span<const WalRecord> records);
  void close_writer_locked(Lock& lock);
  void fail_locked(const Lock& lock, const Status& failure);
  // The buffer is gone with the file it was meant for: nothing appended is waiting any more.
  void forget_buffer_locked(const Lock& lock) {
    (void)lock;
    written_bytes_ = appended_bytes_;
  }

  mutable AdaptiveMutex mutex_;
  std::condition_variable_any written_;         // a leader's write ended (notified when sleepers_ > 0)
  bool writing_ = false;                        // a leader is writing outside the mutex
  std::atomic<std::uint64_t> writes_ended_{0};  // leaders' writes ended; changed under the mutex only
  std::size_t sleepers_ = 0;                    // waiters asleep on written_
  std::uint64_t appended_bytes_ = 0;            // bytes ever appended to the buffer
  std::uint64_t written_bytes_ = 0;             // of those, the bytes in the file (or no longer needed)
  Status failure_;                              // ok, or the failed write or sync that stopped writes
  std::uint64_t failures_ = 0;                  // counts failures, so a sync clears only what it retried
  bool needs_rewrite_ = false;                  // a sync of the file failed: only a rewrite ends failure_
  bool folder_unsynced_ = false;                // the log file was created and its folder not yet synced
  bool parent_unsynced_ = false;                // see sync_parent_folder_first()
  std::vector<std::uint64_t> unmarked_ends_;    // ended statements whose end marker could not be logged yet
  const std::filesystem::path folder_;
  const std::filesystem::path path_;
  // Shared so that sync() can finish the file's sync outside the mutex while the log moves on.
  std::shared_ptr<Writer> writer_;
  // Set when the file may hold bytes after its last whole record (a torn tail found by replay, a write that
  // failed part-way): the file is cut to this length before anything else is appended.
  std::optional<std::uint64_t> cut_back_to_;
  // Statements whose begin marker is in the file or the buffer and whose end marker is not yet. Emptying the
  // log forgets them (their next record writes a new begin marker); a rewrite writes their begin markers
  // first. There are about as many as connections running a statement, so a vector that keeps its room
  // serves them with no allocation per statement under the mutex.
  class OpenStatements {
   public:
    bool contains(std::uint64_t txid) const {
      return std::find(ids_.begin(), ids_.end(), txid) != ids_.end();
    }
    void insert(std::uint64_t txid) { ids_.push_back(txid); }  // not contained yet
    void erase(std::uint64_t txid) {
      auto at = std::find(ids_.begin(), ids_.end(), txid);
      if (at == ids_.end()) return;
      *at = ids_.back();
      ids_.pop_back();
    }
    void clear() { ids_.clear(); }
    auto begin() const { return ids_.begin(); }
    auto end() const { return ids_.end(); }

   private:
    std::vector<std::uint64_t> ids_;
  };
  OpenStatements open_statements_;
  RowIdGenerator row_ids_;
};

}  // namespace vorn
