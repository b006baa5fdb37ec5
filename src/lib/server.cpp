#include "lib/server.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include "catalog/system_catalog.hpp"
#include "lib/blocking_pool.hpp"
#include "lib/clean_stop.hpp"
#include "lib/connection.hpp"
#include "lib/listener.hpp"
#include "lib/login.hpp"
#include "lib/query_job.hpp"
#include "lib/runtime.hpp"
#include "lib/settings.hpp"
#include "logging/init_logging.hpp"
#include "os/service.hpp"
#include "security/certificate.hpp"
#include "security/tls_config.hpp"
#include "sql/engine/engine.hpp"
#include "storage/chacha20.hpp"
#include "types/log_event.hpp"

namespace vorn::server {
namespace {

constexpr int kFatalExitCode = 101;

int fatal(std::string_view message, std::string_view error) {
  std::cerr << message << ": " << error << std::endl;
  return kFatalExitCode;
}

// A start-up failure that the log records as an ERROR event: it goes to standard error too, since logging
// is off by default, and ends the program like every other start-up failure.
int logged_fatal(const std::string& event) {
  VORN_LOG(log::Level::Error, kLogTarget, event);
  std::cerr << event << std::endl;
  return kFatalExitCode;
}

// The message of a thread that cannot be started, the flusher's included.
constexpr std::string_view kThreadFailure = "failed to spawn thread";

// Said once the server is up, on standard error and in the log.
void warn_about_built_in_secrets(const Settings& settings) {
  for (const std::string& warning : built_in_secret_warnings(settings)) {
    VORN_LOG(log::Level::Warn, kLogTarget, warning);
    std::cerr << warning << std::endl;
  }
}

std::optional<std::uint64_t> environment_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  std::uint64_t number = 0;
  const char* end = text + std::strlen(text);
  auto [stop, error] = std::from_chars(text, end, number);
  if (error != std::errc() || stop != end) return std::nullopt;
  return number;
}

// Test-only knobs of the crash tests (tests/README.md), read nowhere else: VORNDB_TEST_FLUSH_PAUSE_MS makes
// the flusher pause that long at each point of a pass, so that a kill lands inside passes;
// VORNDB_TEST_LOG_REWRITE_BYTES lowers the size from which a log that keeps pending records is rewritten.
sql::EngineOptions engine_options() {
  sql::EngineOptions options;
  options.answer_limit = answer_limit();
  if (auto pause = environment_number("VORNDB_TEST_FLUSH_PAUSE_MS"); pause && *pause > 0) {
    options.flush_hook = [pause = std::chrono::milliseconds(*pause)](sql::FlushPoint, std::string_view,
                                                                     std::string_view) {
      std::this_thread::sleep_for(pause);
    };
  }
  if (auto bytes = environment_number("VORNDB_TEST_LOG_REWRITE_BYTES")) options.log_rewrite_bytes = *bytes;
  return options;
}

// Everything after the runtime exists; returns only on a start-up failure.
int serve(Runtime& runtime) {
  Result<Settings> loaded = Settings::load();
  if (!loaded) return fatal("Critical: Failed to load configuration", loaded.error());
  const Settings settings = std::move(loaded).value();

  Result<logging::LogGuard> log_guard = logging::init_logging(
      settings.logging, {.settings_file = kSettingsFileName, .load = load_logging_config});
  if (!log_guard) {
    std::cerr << log_guard.error() << std::endl;
    return kFatalExitCode;
  }
  VORN_LOG(log::Level::Info, kLogTarget, "VORNDB v12.2.2 - High-Performance Secure Engine Starting...");

  const ServerConfig& server = settings.server;
  Status certificates = security::ensure_certificates(server.cert_file, server.key_file);
  std::cout.flush();
  if (!certificates) {
    return logged_fatal("Security Failure: Could not ensure SSL certificates: " + certificates.message());
  }
  auto tls = security::load_server_tls(server.cert_file, server.key_file);
  if (!tls) {
    std::cerr << tls.error() << std::endl;
    return kFatalExitCode;
  }

  if (Status key = storage::set_cipher_key(settings.storage.cipher_key); !key) {
    return fatal("Critical: Failed to load configuration", key.message());
  }
  std::shared_ptr<sql::Engine> engine;
  try {
    // Opening the catalog may hash the admin password, whose memory pool starts a thread of its own. A
    // damaged database list or users file stops the start: read as empty it would hide every database or
    // user, and the next change would write over what it holds.
    Result<SystemCatalog> opened = SystemCatalog::open(settings.storage.data_dir, server.admin_password);
    if (!opened) return logged_fatal("Critical: Failed to open the system catalog: " + opened.error());
    auto catalog = std::make_shared<sql::GuardedCatalog>(std::move(opened).value());
    engine = std::make_shared<sql::Engine>(catalog, settings.storage.data_dir, engine_options());
  } catch (const std::system_error& e) {
    return fatal(kThreadFailure, e.what());
  }
  auto pool = std::make_shared<BlockingPool>();
  // Taken over before the socket is bound: a SIGTERM that arrives as soon as the port is open (a supervisor
  // or a test watching the port) must still sync the logs and end with exit code 0.
  CleanStop clean_stop(runtime.io(), pool, engine);

  const std::string address = server.host + ":" + std::to_string(server.port);
  Result<asio::ip::tcp::acceptor> listener = bind_listener(runtime.io(), server.host, server.port);
  if (!listener)
    return logged_fatal("Network Failure: Could not bind to " + address + ": " + listener.error());
  VORN_LOG(log::Level::Info, kLogTarget, "SUCCESS: VORNDB Secure Interface active at " + address);
  warn_about_built_in_secrets(settings);

  const ConnectionServices services{
      std::move(tls).value(), engine, pool,
      std::make_shared<BlockingPool>(BlockingPool::Options{.max_threads = login_check_threads()})};
  const ContextChooser next_context = [&runtime]() -> asio::io_context& { return runtime.next_io(); };
  const AcceptHandler start_session = [&services](asio::ip::tcp::socket socket,
                                                  asio::ip::tcp::endpoint peer) {
    // The connection's coroutine runs on the context its socket belongs to.
    const asio::any_io_executor executor = socket.get_executor();
    asio::co_spawn(executor, handle_connection(std::move(socket), peer, services), asio::detached);
  };
  // The accept loop runs on the runtime; this thread waits for it, which is for ever.
  std::future<void> accepting = asio::co_spawn(
      runtime.io(), accept_connections(*listener, next_context, start_session), asio::use_future);
  try {
    accepting.get();
  } catch (const std::exception& e) {
    return fatal("The accept loop failed", e.what());
  }
  return kFatalExitCode;
}

}  // namespace

int run_server() {
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    return fatal("Failed building the Runtime", e.what());
  }
  const int exit_code = serve(*runtime);
  // Everything serve() made is gone; its log lines were written out when its guard dropped.
  runtime->stop();
  return exit_code;
}

int start_server() {
  if (os::run_as_service([] { return run_server(); })) return 0;
  return run_server();
}

}  // namespace vorn::server
