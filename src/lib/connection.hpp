#pragma once
// handle_connection: the task of one accepted TCP connection, as one coroutine that owns its TLS stream:
// TLS handshake, then the login (screen_login, then check_password on the blocking pool), then the
// statement loop: read one packet, run its text as a statement job on the blocking pool, write the answer,
// read the next. The coroutine holds no lock across a co_await and never reads while its job runs.
//
// Events (target "vorndb"): ERROR "TLS Handshake failed from {peer}: {error}"; WARN for a refused
// signature or password; INFO "CONNECT: {peer} | User: {user} | Protocol: TLS 1.3" once the login is
// answered; INFO "DISCONNECT: {peer}" when the client leaves between statements; WARN "Session with {peer}
// terminated: {error}" for a read or write error, a framing error and a job that threw. The password is
// never logged. Ending the task closes the TCP connection without a TLS close notification.
//
// No time-outs: a client that sends nothing waits for ever, without holding anything others need.
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include "lib/blocking_pool.hpp"
#include "sql/engine/engine.hpp"

namespace vorn::server {

inline constexpr const char* kLogTarget = "vorndb";

asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                        std::shared_ptr<asio::ssl::context> tls,
                                        std::shared_ptr<sql::Engine> engine,
                                        std::shared_ptr<BlockingPool> pool);

// "address:port", an IPv6 address in square brackets.
std::string peer_text(const asio::ip::tcp::endpoint& peer);

}  // namespace vorn::server
