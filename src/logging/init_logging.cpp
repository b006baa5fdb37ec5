#include "logging/init_logging.hpp"

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/config_watcher.hpp"
#include "logging/filter_handle.hpp"
#include "logging/line_queue.hpp"
#include "logging/log_line.hpp"
#include "logging/log_writer.hpp"
#include "logging/writer_thread.hpp"
#include "storage/file_io.hpp"
#include "types/log_event.hpp"

namespace vorn::logging {

namespace {

constexpr std::chrono::seconds kStopTimeout{1};

// The one pipeline of the process. Created at the first init_logging and never destroyed: emitting threads
// may still hold the sink while a guard drops or static destructors run at exit.
class ProcessPipeline final : public log::Sink {
 public:
  static ProcessPipeline& instance() {
    static ProcessPipeline* const pipeline = [] {
      auto* created = new ProcessPipeline;
      created_.store(created);
      return created;
    }();
    return *pipeline;
  }
  // Null until the first init_logging, so that calls without a pipeline allocate no queue.
  static ProcessPipeline* created() { return created_.load(); }

  // While the switch is off no event is built, formatted or queued: the writer would drop the line anyway.
  bool enabled(log::Level level, std::string_view target) const override {
    return switched_on() && filter_->admits(level, target);
  }

  void write(const log::Event& event) override {
    if (!enabled(event.level, event.target)) return;
    try {
      queue_.try_push(format_log_line(event, std::chrono::system_clock::now(), current_thread_number()));
    } catch (...) {
      // Out of memory while formatting: the line is dropped, as when the queue is full.
    }
  }

  // The installed writer and the kept switches, reachable only through a Locked, which lock() makes by taking
  // the pipeline's mutex and which releases it when it goes; it cannot be copied or moved, so a Locked that
  // exists holds the mutex.
  class Locked {
   public:
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Set while a pipeline is installed.
    std::unique_ptr<WriterThread>& writer() { return pipeline_.writer_; }

    // Before the sink is installed. The switches of an earlier pipeline stay alive, because an emitting
    // thread may still be reading them.
    void use_switches(std::shared_ptr<LogSwitches> switches) {
      pipeline_.switches_.store(switches.get(), std::memory_order_release);
      pipeline_.kept_switches_.push_back(std::move(switches));
    }

   private:
    friend class ProcessPipeline;
    explicit Locked(ProcessPipeline& pipeline) : pipeline_(pipeline), lock_(pipeline.mutex_) {}

    ProcessPipeline& pipeline_;
    const std::lock_guard<std::mutex> lock_;
  };

  // Waits for the mutex; the writer and the switches are held until the Locked goes.
  [[nodiscard]] Locked lock() { return Locked(*this); }

  const std::shared_ptr<FilterHandle>& filter() const { return filter_; }
  LineQueue& queue() { return queue_; }

 private:
  ProcessPipeline() : filter_(std::make_shared<FilterHandle>(LevelFilter::parse_or_info("info"))) {}

  // The switch the writer and the configuration watcher share; the watcher turns it on and off live.
  bool switched_on() const {
    const LogSwitches* switches = switches_.load(std::memory_order_acquire);
    return switches != nullptr && switches->enabled.load(std::memory_order_relaxed);
  }

  static inline std::atomic<ProcessPipeline*> created_{nullptr};
  std::shared_ptr<FilterHandle> filter_;
  LineQueue queue_;
  std::atomic<const LogSwitches*> switches_{nullptr};
  std::mutex mutex_;
  std::unique_ptr<WriterThread> writer_;                     // guarded by mutex_ (through Locked)
  std::vector<std::shared_ptr<LogSwitches>> kept_switches_;  // guarded by mutex_ (through Locked)
};

std::shared_ptr<LogSwitches> make_switches(const LoggingConfig& logging) {
  auto switches = std::make_shared<LogSwitches>();
  switches->enabled.store(logging.enabled);
  switches->max_bytes.store(logging.max_log_bytes());
  switches->current_size.store(0);
  return switches;
}

}  // namespace

Result<LogGuard> init_logging(const LoggingConfig& logging, const LoggingOptions& options) {
  ProcessPipeline& pipeline = ProcessPipeline::instance();
  auto locked = pipeline.lock();
  if (locked.writer()) {
    return make_error("Failed to install the logging pipeline: a logging pipeline is already installed");
  }

  auto switches = make_switches(logging);
  std::filesystem::path log_dir(logging.log_dir);
  (void)io::create_private_directories(log_dir);  // a folder that cannot be made shows up as the open's error
  auto writer = std::make_unique<LogWriter>(log_dir / kLogFileName, switches, std::cerr);
  writer->open();

  try {
    locked.writer() = std::make_unique<WriterThread>(pipeline.queue(), std::move(writer));
  } catch (const std::system_error& e) {
    return make_error(std::string("Failed to start the log writer thread: ") + e.what());
  }
  pipeline.filter()->replace(LevelFilter::parse_or_info(logging.level));
  locked.use_switches(switches);
  log::set_sink(&pipeline);

  try {
    std::thread(watch_config, options.settings_file, options.load, switches, pipeline.filter()).detach();
  } catch (const std::system_error& e) {
    log::set_sink(nullptr);
    locked.writer().reset();
    return make_error(std::string("Failed to start the configuration watcher thread: ") + e.what());
  }
  return LogGuard();
}

LogGuard::~LogGuard() {
  if (!active_) return;
  ProcessPipeline& pipeline = ProcessPipeline::instance();
  auto locked = pipeline.lock();
  log::set_sink(nullptr);
  if (locked.writer()) locked.writer()->stop(kStopTimeout);
  locked.writer().reset();
}

bool flush_logging(std::chrono::milliseconds timeout) {
  ProcessPipeline* pipeline = ProcessPipeline::created();
  if (pipeline == nullptr) return true;
  auto locked = pipeline->lock();
  if (!locked.writer()) return true;
  return locked.writer()->flush(timeout);
}

}  // namespace vorn::logging
