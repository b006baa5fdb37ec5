// vorndb_server: the database server. It reads no arguments; start-up lives in src/lib/server.hpp.
#include "lib/server.hpp"

int main() { return vorn::server::start_server(); }
