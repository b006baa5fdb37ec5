#pragma once
// handle_connection: the task of one accepted TCP connection, as one coroutine that owns its ConnectionIo
// (the socket and the TLS state, lib/connection_io.hpp): TLS handshake, then the login (screen_login, then
// check_password on the login pool), then the statement loop: read one packet, run its text as a statement
// job on the blocking pool, write the answer, read the next. With the statement fast path (the build option
// VORN_FAST_PATH, on by default) the job writes the answer itself and, while the client keeps sending, reads
// and answers the next statements on its own thread too, which saves two thread hand-overs per statement.
// The coroutine holds no lock across a co_await and touches nothing of the connection while its job runs.
//
// Events (target "vorndb"): ERROR "TLS Handshake failed from {peer}: {error}"; WARN for a refused
// signature or password; INFO "CONNECT: {peer} | User: {user} | Protocol: TLS 1.3" once the login is
// answered; INFO "DISCONNECT: {peer}" when the client leaves between statements; WARN "Session with {peer}
// terminated: {error}" for a read or write error, a framing error and a job that threw. The password is
// never logged. Ending the task closes the TCP connection without a TLS close notification.
//
// Until the login has succeeded a connection costs little and not for long: the handshake and the login
// have kLoginTimeLimit together (login_deadline.hpp), the login frame may not be longer than
// MAX_LOGIN_PAYLOAD ("Login packet too large" ends the session), and the password checks run on a pool of
// their own with about one thread per core, so concurrent logins cannot take 19 MiB of Argon2id memory each
// without bound. A login that finds kMaxWaitingLogins checks waiting already is refused at once with
// "Err: Server Busy". A logged-in session has no time-out: a client that sends nothing waits for ever,
// without holding anything others need.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include "lib/blocking_pool.hpp"
#include "sql/engine/engine.hpp"

namespace vorn::server {

inline constexpr const char* kLogTarget = "vorndb";

// What every connection shares.
struct ConnectionServices {
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<sql::Engine> engine;
  std::shared_ptr<BlockingPool> statements;  // statement jobs
  std::shared_ptr<BlockingPool> logins;      // password checks, login_check_threads() at most
};

// About one per core: each check keeps a core busy for its whole ~20 ms and holds 19 MiB.
std::size_t login_check_threads();
inline constexpr std::size_t kMaxWaitingLogins = 256;
inline constexpr std::string_view kRefusalBusy = "Err: Server Busy";

asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                        ConnectionServices services);

// "address:port", an IPv6 address in square brackets.
std::string peer_text(const asio::ip::tcp::endpoint& peer);

}  // namespace vorn::server
