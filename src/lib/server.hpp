#pragma once
// Start-up of vorndb_server. start_server offers the process to the Windows service manager and otherwise
// runs the console server; run_server is the body both share:
//   1. the runtime (network threads)          "Failed building the Runtime: {e}"            exit 101
//   2. Settings::load                          "Critical: Failed to load configuration: {e}" exit 101
//   3. init_logging, then the start event      its own message                               exit 101
//   4. ensure_certificates                     ERROR "Security Failure: ..." in the log      exit 0
//   5. certificate, key and TLS context        "Failed to load certs: {e}" and the like      exit 101
//   6. the column-file key, SystemCatalog::open, the Engine (its flusher starts)            exit 101
//   7. bind the listener                       ERROR "Network Failure: ..." in the log       exit 0
//   8. INFO "SUCCESS: VORNDB Secure Interface active at {host}:{port}", the clean stop on SIGTERM and
//      SIGINT (see clean_stop.hpp), then the accept loop on the calling thread, for ever.
// Fatal messages go to standard error as "{message}: {error}". The server reads no arguments.
namespace vorn::server {

// The process's exit code: 0 after the service has run or after a failure that ends the server normally.
int start_server();

// Steps 1 to 8; returns only after a start-up failure, with the exit code.
int run_server();

}  // namespace vorn::server
