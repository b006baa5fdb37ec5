#pragma once
// Start-up of vorndb_server. start_server offers the process to the Windows service manager and otherwise
// runs the console server; run_server is the body both share:
//   1. the runtime (network threads)          "Failed building the Runtime: {e}"            exit 101
//   2. Settings::load                          "Critical: Failed to load configuration: {e}" exit 101
//   3. init_logging, then the start event      its own message                               exit 101
//   4. ensure_certificates                     "Security Failure: ..." (ERROR event too)     exit 101
//   5. certificate, key and TLS context        "Failed to load certs: {e}" and the like      exit 101
//   6. the column-file key, SystemCatalog::open, the Engine (its flusher starts); a thread that cannot be
//      started ends with "failed to spawn thread: {e}"                                       exit 101
//   7. bind the listener                       "Network Failure: ..." (ERROR event too)      exit 101
//   8. INFO "SUCCESS: VORNDB Secure Interface active at {host}:{port}", a warning for each secret setting
//      still at its built-in value, the clean stop on SIGTERM and SIGINT (see clean_stop.hpp), then the
//      accept loop, for ever.
// Fatal messages go to standard error as "{message}: {error}", also those that the log records as ERROR
// events (logging is off by default). Databases other than "system" are loaded by their first USE. The
// server reads no arguments.
namespace vorn::server {

// The process's exit code: 0 after the service has run, 101 after a start-up failure.
int start_server();

// Steps 1 to 8; returns only after a start-up failure, with the exit code.
int run_server();

}  // namespace vorn::server
