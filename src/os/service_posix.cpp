// Platforms without a service manager: the process is never a service.
#ifndef _WIN32
#include "os/service.hpp"

namespace vorn::os {

bool run_as_service(ServiceBody) { return false; }

void set_service_stop_sync(std::function<void()>) {}

}  // namespace vorn::os
#endif
