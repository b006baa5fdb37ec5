#pragma once
// Running the server as the Windows service "VornDB". One program serves both ways: start-up first offers
// the process to the service manager; when the manager did not start it, the offer fails at once and the
// program goes on as a console program. On a platform without a service manager the offer always fails.
//
// In a service the body runs on a thread of the service dispatcher and the service is reported running
// before the body loads its settings (it accepts only Stop). A Stop reports stop-pending, runs the stop sync
// that start-up registered (syncing every write-ahead log), writes out the queued log lines and ends the
// process with exit code 0. When the body returns (only after a start-up failure) the service is reported
// stopped with a service-specific exit code, so that the service manager shows the failure.
#include <functional>

namespace vorn::os {

// The server's start-up from loading the settings on, in an asynchronous runtime of its own. It returns only
// after a start-up failure, with the exit code the console program would give (0 is reported as 1: in a
// service any return is a failure).
using ServiceBody = std::function<int()>;

// Offers the process to the service dispatcher with `body` as the service's work. True when the process was
// a service and the service has run (start-up then returns at once); false at once otherwise, without a
// message. Called once, on the main thread.
bool run_as_service(ServiceBody body);

// Called on a Stop before the log lines are written out and the process ends; start-up registers a function
// that syncs every write-ahead log once the engine exists. Any thread; a later call replaces the function.
void set_service_stop_sync(std::function<void()> sync_logs);

}  // namespace vorn::os
