#include "lib/listener.hpp"

#include <system_error>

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
    asio::ip::tcp::acceptor acceptor(io);
    const asio::ip::tcp::endpoint endpoint = entry.endpoint();
    acceptor.open(endpoint.protocol(), last_error);
    if (!last_error) acceptor.set_option(asio::socket_base::reuse_address(true), last_error);
    if (!last_error) acceptor.bind(endpoint, last_error);
    if (!last_error) acceptor.listen(asio::socket_base::max_listen_connections, last_error);
    if (!last_error) return acceptor;
  }
  return make_error(last_error.message());
}

void accept_forever(asio::ip::tcp::acceptor& acceptor, const ContextChooser& context_for_next,
                    const AcceptHandler& on_accept) {
  for (;;) {
    asio::ip::tcp::socket socket(context_for_next());
    asio::ip::tcp::endpoint peer;
    std::error_code error;
    acceptor.accept(socket, peer, error);
    // A signal landing on this thread (the clean stop runs elsewhere) is no accept error.
    if (error == asio::error::interrupted) continue;
    if (error) {
      VORN_LOG(log::Level::Warn, kLogTarget, "TCP Accept error: " + error.message());
      continue;
    }
    // Answers are single frames sent whole; waiting for more to coalesce only adds latency.
    socket.set_option(asio::ip::tcp::no_delay(true), error);
    on_accept(std::move(socket), peer);
  }
}

}  // namespace vorn::server
