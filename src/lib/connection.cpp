#include "lib/connection.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/login.hpp"
#include "lib/query_job.hpp"
#include "protocol/packet_stream.hpp"
#include "protocol/utf8.hpp"
#include "types/log_event.hpp"

namespace vorn::server {
namespace {

using protocol::TlsStream;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

void log_terminated(const std::string& peer, const std::string& error) {
  VORN_LOG(log::Level::Warn, kLogTarget, "Session with " + peer + " terminated: " + error);
}

// The session state a statement job hands back, with the answer already encoded: a large table is turned
// into JSON on the blocking pool rather than on a network thread.
struct StatementOutcome {
  sql::Session session;
  protocol::Packet answer;
};

// Sends the refusal; only a send that fails logs the end of the session.
asio::awaitable<void> refuse(TlsStream& stream, const std::string& peer, std::string text) {
  std::error_code error = co_await protocol::write_packet(stream, protocol::PACKET_ERROR, std::move(text));
  if (error) log_terminated(peer, error.message());
}

// The logged-in Session, or none when the connection ended during the login.
asio::awaitable<std::optional<sql::Session>> log_in(TlsStream& stream, const std::string& peer,
                                                    const std::shared_ptr<sql::Engine>& engine,
                                                    BlockingPool& pool) {
  protocol::ReadResult first = co_await protocol::read_packet(stream);
  if (first.closed()) {
    log_terminated(peer, "Client closed connection early");
    co_return std::nullopt;
  }
  if (first.error) {
    log_terminated(peer, first.error.message());
    co_return std::nullopt;
  }
  LoginScreening screening = screen_login(*first.packet, peer);
  if (!screening.request) {
    if (!screening.warning.empty()) VORN_LOG(log::Level::Warn, kLogTarget, screening.warning);
    co_await refuse(stream, peer, std::move(screening.refusal));
    co_return std::nullopt;
  }
  protocol::LoginRequest request = std::move(*screening.request);
  auto password_job = [engine, user = request.user, password = request.password] {
    return check_password(engine->catalog(), user, password);
  };
  const bool accepted = co_await run_blocking(pool, password_job);
  if (!accepted) {
    VORN_LOG(log::Level::Warn, kLogTarget, invalid_login_warning(request.user, peer));
    co_await refuse(stream, peer, std::string(kRefusalAuthFailed));
    co_return std::nullopt;
  }
  if (std::error_code error = co_await protocol::write_packet(stream, protocol::PACKET_LOGIN_OK, "OK")) {
    log_terminated(peer, error.message());
    co_return std::nullopt;
  }
  VORN_LOG(log::Level::Info, kLogTarget,
           "CONNECT: " + peer + " | User: " + request.user + " | Protocol: TLS 1.3");
  co_return sql::Session{std::nullopt, std::move(request.user)};
}

asio::awaitable<void> serve_statements(TlsStream& stream, const std::string& peer, sql::Session session,
                                       const std::shared_ptr<sql::Engine>& engine, BlockingPool& pool) {
  for (;;) {
    protocol::ReadResult got = co_await protocol::read_packet(stream);
    if (got.closed()) {
      VORN_LOG(log::Level::Info, kLogTarget, "DISCONNECT: " + peer);
      co_return;
    }
    if (got.error) {
      log_terminated(peer, got.error.message());
      co_return;
    }
    // After the login the packet type is not looked at: every packet carries a statement text.
    std::string text = protocol::decode_utf8_lossy(got.packet->payload);
    auto statement_job = [engine, text = std::move(text), session]() mutable {
      auto [changed, result] = run_query(std::move(text), std::move(session), *engine);
      return StatementOutcome{std::move(changed), encode_answer(result)};
    };
    StatementOutcome outcome = co_await run_blocking(pool, statement_job);
    session = std::move(outcome.session);
    if (std::error_code error = co_await protocol::write_packet(stream, outcome.answer.packet_type,
                                                                std::move(outcome.answer.payload))) {
      log_terminated(peer, error.message());
      co_return;
    }
  }
}

asio::awaitable<void> run_connection(asio::ip::tcp::socket socket, const std::string& peer,
                                     std::shared_ptr<asio::ssl::context> tls,
                                     std::shared_ptr<sql::Engine> engine,
                                     std::shared_ptr<BlockingPool> pool) {
  std::optional<TlsStream> stream;
  try {
    stream.emplace(std::move(socket), *tls);
  } catch (const std::system_error& e) {
    // The TLS state could not be made: counted as a failed handshake.
    VORN_LOG(log::Level::Error, kLogTarget, "TLS Handshake failed from " + peer + ": " + e.code().message());
    co_return;
  }
  auto [handshake_error] = co_await stream->async_handshake(asio::ssl::stream_base::server, kAsTuple);
  if (handshake_error) {
    VORN_LOG(log::Level::Error, kLogTarget,
             "TLS Handshake failed from " + peer + ": " + handshake_error.message());
    co_return;
  }
  std::optional<sql::Session> session = co_await log_in(*stream, peer, engine, *pool);
  if (!session) co_return;
  co_await serve_statements(*stream, peer, std::move(*session), engine, *pool);
}

}  // namespace

std::string peer_text(const asio::ip::tcp::endpoint& peer) {
  const asio::ip::address address = peer.address();
  const std::string port = std::to_string(peer.port());
  return address.is_v6() ? "[" + address.to_string() + "]:" + port : address.to_string() + ":" + port;
}

asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                        std::shared_ptr<asio::ssl::context> tls,
                                        std::shared_ptr<sql::Engine> engine,
                                        std::shared_ptr<BlockingPool> pool) {
  const std::string peer_address = peer_text(peer);
  // The edge of the connection: a job that threw, or a failure to allocate, ends this session only.
  try {
    co_await run_connection(std::move(socket), peer_address, std::move(tls), std::move(engine),
                            std::move(pool));
  } catch (const std::exception& e) {
    log_terminated(peer_address, e.what());
  } catch (...) {
    log_terminated(peer_address, "unknown error");
  }
}

}  // namespace vorn::server
