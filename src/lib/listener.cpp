/*
 * Opens the listening TCP socket and then takes connections from it until it is closed.
 * bind_listener returns an acceptor that already listens; accept_connections only borrows it, so
 * the caller must keep it alive while the coroutine runs. A failed accept ends the loop, is
 * retried at once or is retried after a pause, and belongs_to_one_connection decides between the
 * two kinds of retry.
 */
#include "lib/listener.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/connection.hpp"
#include "types/log_event.hpp"

namespace vorn::server {

Result<asio::ip::tcp::acceptor> bind_listener(asio::io_context& io, const std::string& host,
                                              std::uint16_t port) {
  asio::ip::tcp::resolver resolver(io);
  std::error_code error;
  const auto resolved = resolver.resolve(host, std::to_string(port), error);
  if (error) return make_error(error.message());
  if (resolved.empty()) return make_error("could not resolve to any address");
  std::error_code last_error;
  for (const auto& entry : resolved) {
    // A fresh acceptor for each address: one that failed closes its socket on leaving the scope,
    // so the next try starts with nothing left over.
    asio::ip::tcp::acceptor acceptor(io);
    const asio::ip::tcp::endpoint endpoint = entry.endpoint();
    // open sets or clears last_error, so an earlier address's failure does not count here; each
    // later step runs only if the one before it succeeded.
    acceptor.open(endpoint.protocol(), last_error);
    if (!last_error) acceptor.set_option(asio::socket_base::reuse_address(true), last_error);
    if (!last_error) acceptor.bind(endpoint, last_error);
    if (!last_error) acceptor.listen(asio::socket_base::max_listen_connections, last_error);
    if (!last_error) return acceptor;
  }
  // The list was not empty, so last_error holds the failure of the last address tried.
  return make_error(last_error.message());
}

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Errors of the one connection that accept() would have taken: the next connection is not affected.
bool belongs_to_one_connection(const std::error_code& error) {
  static constexpr std::errc kConnectionErrors[] = {
      std::errc::connection_aborted, std::errc::connection_reset,       std::errc::protocol_error,
      std::errc::network_down,       std::errc::network_unreachable,    std::errc::host_unreachable,
      std::errc::no_protocol_option, std::errc::operation_not_supported};
  for (std::errc known : kConnectionErrors) {
    if (error == known) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<void> accept_connections(asio::ip::tcp::acceptor& acceptor, ContextChooser context_for_next,
                                         AcceptHandler on_accept) {
  asio::steady_timer pause_timer(acceptor.get_executor());
  std::chrono::milliseconds pause = kFirstAcceptPause;
  std::uint64_t failed = 0;  // accepts failed in the current episode
  for (;;) {
    // The chooser runs once per attempt, so a failed accept uses up a turn too.
    asio::ip::tcp::socket socket(context_for_next());
    asio::ip::tcp::endpoint peer;
    auto [error] = co_await acceptor.async_accept(socket, peer, kAsTuple);
    if (!error) {
      if (failed != 0) {
        VORN_LOG(log::Level::Info, kLogTarget,
                 "TCP Accept resumed after " + std::to_string(failed) + " failed attempts");
        failed = 0;
        pause = kFirstAcceptPause;
      }
      // Answers are single frames sent whole; waiting for more to coalesce only adds latency.
      socket.set_option(asio::ip::tcp::no_delay(true), error);
      on_accept(std::move(socket), peer);
      continue;
    }
    // Closing the acceptor also fails the pending accept, so this check comes before any logging
    // or retry.
    if (!acceptor.is_open()) co_return;
    if (belongs_to_one_connection(error)) {
      VORN_LOG(log::Level::Warn, kLogTarget, "TCP Accept error: " + error.message());
      continue;
    }
    // Counts every failure of the episode but logs only the first.
    if (failed++ == 0) VORN_LOG(log::Level::Warn, kLogTarget, "TCP Accept error: " + error.message());
    pause_timer.expires_after(pause);
    (void)co_await pause_timer.async_wait(kAsTuple);
    // The pauses run 5, 10, 20, 40, 80, 160 and then 200 ms, since 320 is capped.
    pause = std::min(2 * pause, kLongestAcceptPause);
  }
}

}  // namespace vorn::server
