// The shell's connections made with the client library.
#pragma once

#include "cli/shell.hpp"

namespace vorn::cli {

// Connects with client::Client::connect.
Connector library_connector();

}  // namespace vorn::cli
