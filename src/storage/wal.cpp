#include "storage/wal.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types/log_event.hpp"
#include "types/record.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vorndb::storage::wal";
constexpr std::size_t kLengthSize = 8;

void put_u64_be(char* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

std::uint64_t get_u64_be(const char* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

// Sequential reads through one buffer, handing out views of its bytes, so a record is decoded where it was
// read; a read error is remembered, not retried.
class BufferedReader {
 public:
  explicit BufferedReader(io::ReadFile& file) : file_(file), buffer_(Wal::kReadBufferSize) {}

  // The next `size` bytes, valid until the next call; fewer only at the end of the file or after a read
  // error (see failed()).
  std::string_view read(std::size_t size) {
    if (len_ - pos_ < size) {
      if (size > buffer_.size()) return read_large(size);
      fill(size);
    }
    const std::size_t n = std::min(size, len_ - pos_);
    const std::string_view bytes(buffer_.data() + pos_, n);
    pos_ += n;
    return bytes;
  }
  bool failed() const { return !error_.is_ok(); }
  const Status& error() const { return error_; }

 private:
  // Moves the unread bytes to the front and reads until `size` bytes are there or the file ends.
  void fill(std::size_t size) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    while (len_ < size && !failed()) {
      Result<std::size_t> n = file_.read(buffer_.data() + len_, buffer_.size() - len_);
      if (!n) {
        error_ = n.status();
      } else if (*n == 0) {
        break;
      } else {
        len_ += *n;
      }
    }
  }
  // A payload larger than the buffer is put together in a string of its own.
  std::string_view read_large(std::size_t size) {
    large_.assign(buffer_.data() + pos_, len_ - pos_);
    pos_ = len_ = 0;
    std::size_t done = large_.size();
    large_.resize(size);
    while (done < size) {
      Result<std::size_t> n = file_.read(large_.data() + done, size - done);
      if (!n) {
        error_ = n.status();
        break;
      }
      if (*n == 0) break;
      done += *n;
    }
    large_.resize(done);
    return large_;
  }

  io::ReadFile& file_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::string large_;
  Status error_;
};

// The payload: table name, then the row; bytes after the row are ignored.
bool decode_payload(std::string_view payload, std::string& table, Row& row) {
  RecordReader reader(payload);
  table = reader.read_text();
  if (!reader.ok()) return false;
  Result<Row> decoded = Row::deserialize(reader);
  if (!decoded) return false;
  row = std::move(decoded).value();
  return true;
}

// Replay's side of the statement markers: records of a statement whose begin marker was read wait until
// its end marker decides them; everything is handed over in file order, so a record waits behind an
// undecided one before it. At the end of the file the statements still open are dropped.
class StatementFilter {
 public:
  StatementFilter(const Wal::ReplayCallback& callback, WalReplayStats& stats)
      : callback_(callback), stats_(stats) {}

  void add(std::string table, Row row) {
    if (table == Wal::kMarkerTable) {
      on_marker(row);
    } else if (auto open = open_.find(row.created_by); row.created_by != 0 && open != open_.end()) {
      open->second.push_back(first_ + waiting_.size());
      waiting_.push_back({std::move(table), std::move(row), State::kUndecided});
    } else if (waiting_.empty()) {
      hand_over(std::move(table), std::move(row));
    } else {
      waiting_.push_back({std::move(table), std::move(row), State::kKept});
    }
    release_decided();
  }

  // Drops the statements still open at the end of the file; gives their numbers.
  std::vector<std::uint64_t> finish() {
    std::vector<std::uint64_t> cut_short;
    for (auto& [txid, records] : open_) {
      decide(records, State::kDropped);
      cut_short.push_back(txid);
    }
    open_.clear();
    release_decided();
    return cut_short;
  }

 private:
  enum class State { kUndecided, kKept, kDropped };
  struct Waiting {
    std::string table;
    Row row;
    State state;
  };

  void on_marker(const Row& row) {
    const std::uint64_t txid = row.created_by;
    if (txid == 0) return;
    auto open = open_.find(txid);
    const auto kind = static_cast<Wal::Marker>(row.id);
    if (kind == Wal::Marker::kStatementBegins) {
      // A statement of the same number still open was cut short by a crash (numbers start again after a
      // restart) and its cut-short marker was lost: its records go, the new statement starts empty.
      if (open != open_.end()) decide(open->second, State::kDropped);
      open_[txid].clear();
    } else if (open != open_.end() &&
               (kind == Wal::Marker::kStatementEnds || kind == Wal::Marker::kStatementCutShort)) {
      decide(open->second, kind == Wal::Marker::kStatementEnds ? State::kKept : State::kDropped);
      open_.erase(open);
    }
  }

  void decide(const std::vector<std::uint64_t>& records, State state) {
    for (std::uint64_t index : records) waiting_[index - first_].state = state;
    if (state == State::kDropped) stats_.dropped += records.size();
  }

  void release_decided() {
    while (!waiting_.empty() && waiting_.front().state != State::kUndecided) {
      Waiting& front = waiting_.front();
      if (front.state == State::kKept) hand_over(std::move(front.table), std::move(front.row));
      waiting_.pop_front();
      ++first_;
    }
  }

  void hand_over(std::string table, Row row) {
    ++stats_.records;
    callback_(std::move(table), std::move(row));
  }

  const Wal::ReplayCallback& callback_;
  WalReplayStats& stats_;
  std::deque<Waiting> waiting_;
  std::uint64_t first_ = 0;  // the sequence number of waiting_.front()
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> open_;  // txid -> its waiting records
};

// Every log of the process, for the log-sync loop. A log leaves it before it closes; the loop holds the
// registry's mutex while it syncs, so a log is never synced after it went.
std::mutex g_registry_mutex;
std::vector<Wal*> g_registry;

}  // namespace

Wal::Wal(const fs::path& folder) : folder_(folder), path_(folder / "wal.log") {
  (void)io::create_directories(folder_);
  (void)open_writer();
  std::lock_guard registry(g_registry_mutex);
  g_registry.push_back(this);
}

Wal::~Wal() {
  {
    std::lock_guard registry(g_registry_mutex);
    std::erase(g_registry, this);
  }
  Lock lock(mutex_);
  close_writer_locked(lock);
}

void Wal::sync_all() {
  std::lock_guard registry(g_registry_mutex);
  for (Wal* wal : g_registry) (void)wal->sync();
}

void Wal::encode_record(std::string& out, std::string_view table, const Row& row) {
  std::size_t start = out.size();
  out.append(kLengthSize, '\0');
  RecordWriter writer(out);
  writer.write_text(table);
  row.serialize(writer);
  put_u64_be(out.data() + start, out.size() - start - kLengthSize);
}

bool Wal::is_open() const {
  std::lock_guard lock(mutex_);
  return writer_ != nullptr;
}

Status Wal::open_writer() {
  const Lock lock(mutex_);
  return open_writer_locked(lock);
}

Status Wal::append(std::string_view table, const Row& row) {
  Lock lock(mutex_);
  const Row* rows[] = {&row};
  return append_locked(lock, table, rows, 0);
}

Status Wal::write_out() {
  Lock lock(mutex_);
  return write_through_locked(lock, appended_bytes_, /*retry=*/false);
}

Status Wal::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void Wal::sync_parent_folder_first() {
  std::lock_guard lock(mutex_);
  parent_unsynced_ = true;
}

bool Wal::needs_rewrite() const {
  std::lock_guard lock(mutex_);
  return needs_rewrite_;
}

Status Wal::sync() {
  std::shared_ptr<Writer> writer;
  std::uint64_t failures_seen = 0;
  {
    Lock lock(mutex_);
    if (needs_rewrite_) return failure_;
    if (!writer_ && failure_.is_ok() && unmarked_ends_.empty() && !parent_unsynced_) return Status::ok();
    if (Status s = open_writer_locked(lock); !s) {
      fail_locked(lock, s);
      return s;
    }
    failures_seen = failures_;
    if (Status s = write_through_locked(lock, appended_bytes_, /*retry=*/true); !s) return s;
    if (parent_unsynced_) {
      if (Status s = io::sync_dir(io::parent_or_current(folder_)); !s) {
        fail_locked(lock, s);
        return s;
      }
      parent_unsynced_ = false;
    }
    if (folder_unsynced_) {
      if (Status s = io::sync_dir(folder_); !s) {
        fail_locked(lock, s);
        return s;
      }
      folder_unsynced_ = false;
    }
    writer = writer_;
  }
  // Everything appended before this call is in the file now; syncing it needs no lock, so appends go on
  // while the disk works. Holding the writer keeps its file open even when the log is emptied or rewritten
  // meanwhile (the rewrite synced its own file).
  Status synced = writer->file.sync();
  Lock lock(mutex_);
  if (!synced) {
    fail_locked(lock, synced);
    // The file still in use lost what the sync covered; one that a rewrite or truncate replaced meanwhile
    // holds nothing that is still needed.
    if (writer == writer_) needs_rewrite_ = true;
  } else if (!failure_.is_ok() && failures_ == failures_seen && writer == writer_) {
    VORN_LOG(log::Level::Warn, kLogTarget, "WAL written and synced again; writes resume",
             log::Field::text("path", path_.string()));
    failure_ = Status::ok();
  }
  return synced;
}

Status Wal::truncate() {
  Lock lock(mutex_);
  return truncate_locked(lock);
}

Status Wal::rewrite(std::span<const WalRecord> records) {
  Lock lock(mutex_);
  return rewrite_locked(lock, records);
}

void Wal::fail_locked(const Lock&, const Status& failure) {
  if (failure_.is_ok()) {
    VORN_LOG(log::Level::Error, kLogTarget, "WAL write failed; writes stop until it can be synced",
             log::Field::text("path", path_.string()), log::Field::text("error", failure.message()));
  }
  failure_ = failure;
  ++failures_;
}

Status Wal::open_writer_locked(const Lock&) {
  if (writer_) return Status::ok();
  const bool created = !io::exists(path_);
  Result<io::AppendFile> file = io::AppendFile::open(path_);
  if (!file) return file.status();
  if (cut_back_to_) {
    if (file->size() > *cut_back_to_) {
      if (Status s = file->truncate(*cut_back_to_); !s) return s;
    }
    cut_back_to_.reset();
  }
  // A new log's name is durable only once its folder is synced; the next sync() does it.
  if (created) folder_unsynced_ = true;
  writer_ = std::make_shared<Writer>(Writer{std::move(*file), {}, {}});
  writer_->buffer.reserve(kBufferSize);
  // Statements that ended while the log could not be opened get their end markers now, before anything else.
  const std::size_t before = writer_->buffer.size();
  for (std::uint64_t txid : unmarked_ends_) {
    encode_record(writer_->buffer, kMarkerTable, marker(Marker::kStatementEnds, txid));
  }
  unmarked_ends_.clear();
  appended_bytes_ += writer_->buffer.size() - before;
  return Status::ok();
}

Status Wal::append_locked(Lock& lock, std::string_view table, std::span<const Row* const> rows,
                          std::uint64_t statement) {
  (void)lock;  // held by the caller's step
  if (!failure_.is_ok()) {
    return Status::error("writes are stopped until the log can be written: " + failure_.message());
  }
  if (Status s = open_writer_locked(lock); !s) return s;
  std::string& buffer = writer_->buffer;
  const std::size_t before = buffer.size();
  const bool begins = statement != 0 && !open_statements_.contains(statement);
  if (begins) encode_record(buffer, kMarkerTable, marker(Marker::kStatementBegins, statement));
  for (const Row* row : rows) encode_record(buffer, table, *row);
  // A full buffer is written here unless a leader is writing (its loop takes the rest after its write).
  if (buffer.size() >= kBufferSize && !writing_) {
    if (Status s = write_out_locked(lock); !s) {
      buffer.resize(before);  // these records fail; the ones before them wait for the next write
      fail_locked(lock, s);
      return s;
    }
    if (begins) open_statements_.insert(statement);
    return Status::ok();  // write_out_locked counted everything as written
  }
  appended_bytes_ += buffer.size() - before;
  if (begins) open_statements_.insert(statement);
  return Status::ok();
}

Status Wal::end_statement(std::uint64_t txid) {
  Lock lock(mutex_);
  if (!open_statements_.contains(txid)) return Status::ok();  // nothing appended (or the log was emptied)
  open_statements_.erase(txid);
  if (Status s = open_writer_locked(lock); !s) {
    // Kept: the records before it stay in the file, and the marker goes in as soon as the log opens.
    unmarked_ends_.push_back(txid);
    fail_locked(lock, s);
    return s;
  }
  // No write here: the statement's write_out() writes it with whatever else is waiting.
  const std::size_t before = writer_->buffer.size();
  encode_record(writer_->buffer, kMarkerTable, marker(Marker::kStatementEnds, txid));
  appended_bytes_ += writer_->buffer.size() - before;
  return Status::ok();
}

void Wal::wait_idle(Lock& lock) {
  while (writing_) wait_for_write_end(lock);
}

// A leader's write is a write() of a few hundred bytes, a few microseconds, while a sleep in the kernel and
// its wake-up cost tens of microseconds each on a busy machine: the statements behind it would wait longer
// for the wake-up than for the write. So a waiter first waits for a moment without the mutex, watching the
// count of ended writes, and sleeps only when the write takes longer (a disk that is slow or full). It
// yields its core at each look: with more statements than cores the leader, or a client whose next
// statement will join the next write, may be waiting for one. The count changes only under the mutex; the
// wait reads it without.
void Wal::wait_for_write_end(Lock& lock) {
  const std::uint64_t seen = writes_ended_.load(std::memory_order_relaxed);
  lock.unlock();
  const auto give_up = std::chrono::steady_clock::now() + kWriteEndSpin;
  while (writes_ended_.load(std::memory_order_relaxed) == seen &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  lock.lock();
  if (writes_ended_.load(std::memory_order_relaxed) != seen) return;
  ++sleepers_;
  written_.wait(lock, [&] { return writes_ended_.load(std::memory_order_relaxed) != seen; });
  --sleepers_;
}

Status Wal::write_through_locked(Lock& lock, std::uint64_t target, bool retry) {
  for (;;) {
    if (written_bytes_ >= target) return Status::ok();
    if (writing_) {  // a leader is writing: its write may hold these bytes too
      wait_for_write_end(lock);
      continue;
    }
    if (!retry && !failure_.is_ok()) return failure_;
    if (!writer_) {  // unreachable: buffered bytes live in the writer
      forget_buffer_locked(lock);
      return Status::ok();
    }
    // The leader: takes the whole buffer (appends go on into an empty one) and writes it without the mutex.
    std::shared_ptr<Writer> writer = writer_;
    if (cut_back_to_) {
      if (Status s = writer->file.truncate(*cut_back_to_); !s) {
        fail_locked(lock, s);
        return s;
      }
      cut_back_to_.reset();
    }
    writer->in_write.swap(writer->buffer);
    const std::uint64_t end = appended_bytes_;
    const std::uint64_t before = writer->file.size();
    writing_ = true;
    lock.unlock();
    Status s = writer->file.append(writer->in_write);
    lock.lock();
    writing_ = false;
    writes_ended_.fetch_add(1, std::memory_order_relaxed);
    if (s) {
      written_bytes_ = std::max(written_bytes_, end);
      writer->in_write.clear();
    } else {
      // The file grows by whole records or not at all; the bytes go back in front of the newer ones.
      if (!writer->file.truncate(before)) cut_back_to_ = before;
      writer->in_write.append(writer->buffer);
      writer->buffer.swap(writer->in_write);
      writer->in_write.clear();
      fail_locked(lock, s);
    }
    if (sleepers_ > 0) written_.notify_all();
    if (!s) return s;
  }
}

// The file grows by the whole buffer or not at all: a write that fails part-way is cut back (now, or before
// the next write when cutting fails too), and the buffer is kept for the next attempt.
Status Wal::write_out_locked(const Lock&) {
  Writer& writer = *writer_;
  if (cut_back_to_) {
    if (Status s = writer.file.truncate(*cut_back_to_); !s) return s;
    cut_back_to_.reset();
  }
  if (writer.buffer.empty()) return Status::ok();
  std::uint64_t before = writer.file.size();
  if (Status s = writer.file.append(writer.buffer); !s) {
    if (!writer.file.truncate(before)) cut_back_to_ = before;
    return s;
  }
  writer.buffer.clear();
  written_bytes_ = appended_bytes_;
  return Status::ok();
}

void Wal::close_writer_locked(Lock& lock) {
  wait_idle(lock);
  if (!writer_) return;
  if (Status s = write_out_locked(lock); !s) {
    VORN_LOG(log::Level::Error, kLogTarget, "WAL closed with records that could not be written",
             log::Field::text("path", path_.string()), log::Field::text("error", s.message()),
             log::Field::number("bytes", writer_->buffer.size()));
  }
  writer_.reset();
  forget_buffer_locked(lock);
}

Status Wal::truncate_locked(Lock& lock) {
  close_writer_locked(lock);
  cut_back_to_.reset();
  unmarked_ends_.clear();                       // their records go with the file
  if (Status s = io::truncate(path_, 0); !s) {  // fails for a missing file: nothing is created
    if (!io::exists(path_)) open_statements_.clear();
    return s;
  }
  open_statements_.clear();  // their begin markers are gone with the file
  Result<io::AppendFile> file = io::AppendFile::open(path_);
  if (!file) return file.status();
  if (Status s = file->sync(); !s) return s;
  writer_ = std::make_shared<Writer>(Writer{std::move(*file), {}, {}});
  writer_->buffer.reserve(kBufferSize);
  return Status::ok();
}

Status Wal::rewrite_locked(Lock& lock, std::span<const WalRecord> records) {
  wait_idle(lock);
  fs::path tmp = path_;
  tmp += ".tmp";
  auto write_tmp = [&]() -> Status {
    if (Status s = io::remove_file(tmp); !s) return s;
    Result<io::AppendFile> file = io::AppendFile::open(tmp);
    if (!file) return file.status();
    std::string chunk;
    // Statements still running continue in the new file: their records there and later are theirs.
    for (std::uint64_t txid : open_statements_) {
      encode_record(chunk, kMarkerTable, marker(Marker::kStatementBegins, txid));
    }
    for (const WalRecord& record : records) {
      encode_record(chunk, record.table, record.row);
      if (chunk.size() < kBufferSize) continue;
      if (Status s = file->append(chunk); !s) return s;
      chunk.clear();
    }
    if (Status s = file->append(chunk); !s) return s;
    return file->sync();
  };
  Status written = write_tmp();
  if (written) written = io::rename(tmp, path_);
  if (!written) {
    (void)io::remove_file(tmp);
    return written;
  }
  // The old file is gone from the folder: its writer and buffer go with it. The caller's records are every
  // record still needed, those of statements that ended without their marker included (unclaimed now).
  writer_.reset();
  forget_buffer_locked(lock);
  cut_back_to_.reset();
  unmarked_ends_.clear();
  needs_rewrite_ = false;  // the new file is whole and synced; only its name may still need the folder sync
  Status synced = io::sync_dir(folder_);
  if (!synced) {
    folder_unsynced_ = true;  // the next sync() tries it again
    fail_locked(lock, synced);
    return synced;
  }
  folder_unsynced_ = false;
  Status opened = open_writer_locked(lock);
  if (opened) failure_ = Status::ok();  // the new file is whole and synced
  return opened;
}

WalReplayStats Wal::replay(const ReplayCallback& callback) {
  {
    Lock lock(mutex_);
    close_writer_locked(lock);
  }
  WalReplayStats stats;
  Result<std::uint64_t> size = io::file_size(path_);
  if (!size) {
    // No log yet: it stays closed until the next append creates it. A log that is there but cannot be
    // looked at is an error, never an empty log.
    if (io::exists(path_)) stats.read_status = size.status();
    return stats;
  }

  std::optional<std::uint64_t> whole_end;  // end of the last whole record when the tail must go
  std::string undecodable;                 // the records that did not decode, as they were in the file
  std::vector<std::uint64_t> cut_short;    // statements without their end marker
  if (Result<io::ReadFile> file = io::ReadFile::open(path_); !file) {
    stats.read_status = file.status();
  } else {
    BufferedReader reader(*file);
    std::uint64_t offset = 0;
    std::string table;
    Row row;
    StatementFilter statements(callback, stats);
    for (;;) {
      const std::string_view length = reader.read(kLengthSize);
      if (reader.failed()) break;  // an I/O error says nothing about the bytes: keep them
      if (length.empty() && offset == *size) break;
      std::uint64_t left = *size - std::min(*size, offset + kLengthSize);
      std::uint64_t n = length.size() == kLengthSize ? get_u64_be(length.data()) : 0;
      if (n == 0 || n > left) {  // torn length field, all-zero length, length past the end of the file
        whole_end = offset;
        break;
      }
      const std::string_view payload = reader.read(n);
      if (reader.failed()) break;
      if (payload.size() < n) {
        whole_end = offset;
        break;
      }
      offset += kLengthSize + n;
      if (!decode_payload(payload, table, row)) {
        ++stats.skipped;
        const std::size_t at = undecodable.size();
        undecodable.append(kLengthSize, '\0');
        put_u64_be(undecodable.data() + at, n);
        undecodable.append(payload);
        continue;
      }
      row_ids_.raise_above(row.id);
      statements.add(std::move(table), std::move(row));
    }
    cut_short = statements.finish();
    if (reader.failed()) stats.read_status = reader.error();
  }

  Lock lock(mutex_);
  if (!stats.read_status) {
    VORN_LOG(log::Level::Error, kLogTarget, "WAL could not be read back",
             log::Field::text("path", path_.string()),
             log::Field::text("error", stats.read_status.message()));
  } else if (whole_end) {
    stats.cut_bytes = *size - *whole_end;
    cut_back_to_ = *whole_end;
    VORN_LOG(log::Level::Warn, kLogTarget, "WAL tail cut back to its last whole record",
             log::Field::text("path", path_.string()), log::Field::number("length", *whole_end),
             log::Field::number("cut_bytes", stats.cut_bytes));
  }
  if (stats.dropped > 0) {
    VORN_LOG(log::Level::Warn, kLogTarget, "WAL records dropped of statements cut short",
             log::Field::text("path", path_.string()), log::Field::number("dropped", stats.dropped));
  }
  if (stats.skipped > 0) {
    // The log is emptied once its rows are stored, so what could not be read is kept beside it for a person.
    const fs::path aside = io::stamped_sibling(path_, ".undecodable-");
    const Status kept = io::write_file_atomic(aside, undecodable);
    if (kept) stats.kept_aside = aside;
    VORN_LOG(log::Level::Warn, kLogTarget, "WAL records skipped that did not decode",
             log::Field::text("path", path_.string()), log::Field::number("skipped", stats.skipped),
             log::Field::text("kept_in", kept ? aside.string() : "(not kept: " + kept.message() + ")"));
  }
  // Performs the cut before anything is appended. Statements cut short are closed for good, so that no
  // later record of the same number (numbers start again after a restart) is taken for one of theirs.
  if (open_writer_locked(lock) && stats.read_status) {
    const std::size_t before = writer_->buffer.size();
    for (std::uint64_t txid : cut_short) {
      encode_record(writer_->buffer, kMarkerTable, marker(Marker::kStatementCutShort, txid));
    }
    appended_bytes_ += writer_->buffer.size() - before;
  }
  return stats;
}

}  // namespace vorn
