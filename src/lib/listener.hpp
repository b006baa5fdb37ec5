#pragma once
// The listening socket of the server and its accept loop.
#include <cstdint>
#include <functional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "types/status.hpp"

namespace vorn::server {

// Resolves host and port (an address literal directly, a name by lookup) and binds the first resolved
// address that can be bound, with SO_REUSEADDR. The error is that of the last attempt, or "could not resolve
// to any address" when the lookup gives none.
Result<asio::ip::tcp::acceptor> bind_listener(asio::io_context& io, const std::string& host,
                                              std::uint16_t port);

// Accepts for ever on the calling thread and hands each connection, with TCP_NODELAY set, to `on_accept`;
// each accepted socket belongs to the io_context that `context_for_next` gives for it. An accept error is
// logged as WARN "TCP Accept error: {error}" and the next accept starts at once.
using AcceptHandler = std::function<void(asio::ip::tcp::socket, asio::ip::tcp::endpoint)>;
using ContextChooser = std::function<asio::io_context&()>;
[[noreturn]] void accept_forever(asio::ip::tcp::acceptor& acceptor, const ContextChooser& context_for_next,
                                 const AcceptHandler& on_accept);

}  // namespace vorn::server
