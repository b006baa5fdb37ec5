#pragma once
// The listening socket of the server and its accept loop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "types/status.hpp"

namespace vorn::server {

// Resolves host and port (an address literal directly, a name by lookup) and binds the first resolved
// address that can be bound, with SO_REUSEADDR. The error is that of the last attempt, or "could not resolve
// to any address" when the lookup gives none.
Result<asio::ip::tcp::acceptor> bind_listener(asio::io_context& io, const std::string& host,
                                              std::uint16_t port);

// Accepts asynchronously on the acceptor's executor and hands each connection, with TCP_NODELAY set, to
// `on_accept`; each accepted socket belongs to the io_context that `context_for_next` gives for it. Ends
// only when the acceptor is closed.
//
// An accept error that belongs to one connection (it was reset or aborted before it was taken) is logged as
// WARN "TCP Accept error: {error}" and the next accept starts at once. Any other error, above all running
// out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), starts an episode: the event is logged
// once, and accepting goes on after a pause that grows from kFirstAcceptPause to kLongestAcceptPause, so
// the loop neither spins nor fills the log, and serves again as soon as an accept works (logged as INFO
// "TCP Accept resumed after {n} failed attempts").
using AcceptHandler = std::function<void(asio::ip::tcp::socket, asio::ip::tcp::endpoint)>;
using ContextChooser = std::function<asio::io_context&()>;
inline constexpr std::chrono::milliseconds kFirstAcceptPause{5};
inline constexpr std::chrono::milliseconds kLongestAcceptPause{200};
asio::awaitable<void> accept_connections(asio::ip::tcp::acceptor& acceptor, ContextChooser context_for_next,
                                         AcceptHandler on_accept);

}  // namespace vorn::server
