#include "lib/connection.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include <openssl/ssl.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "lib/login.hpp"
#include "lib/login_deadline.hpp"
#include "lib/query_job.hpp"
#include "lib/runtime.hpp"
#include "protocol/now_write.hpp"
#include "protocol/packet_reader.hpp"
#include "protocol/packet_stream.hpp"
#include "protocol/utf8.hpp"
#include "types/log_event.hpp"
#include "types/log_text.hpp"

namespace vorn::server {
namespace {

using protocol::TlsStream;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

void log_terminated(const std::string& peer, const std::string& error) {
  VORN_LOG(log::Level::Warn, kLogTarget, "Session with " + peer + " terminated: " + error);
}

// How long a statement job waits for the client's next statement before it gives the connection back to
// the coroutine. A client that sends one statement after another keeps its job and thread, and no answer
// waits for a hand-over between threads; a client that pauses holds a thread for this long at most.
constexpr std::chrono::microseconds kKeepServingWait{5000};
// The first part of that wait is spent polling without sleeping: a client that sends its next statement as
// soon as it has the answer then costs no sleep and cross-core wake-up of this thread (tens of µs here).
constexpr std::chrono::microseconds kSpinWait{50};
// A client that waited for its answer longer than it spins itself has gone to sleep, and waking it up after
// a long pause takes hundreds of µs here: after such a statement the job polls as long as the statement took,
// up to this bound, so a spin longer than kSpinWait never costs more than the statement's own work.
// Measured: the first COUNT(*) after ten 7 ms scans took 0.10-0.23 ms with a 50 µs spin and 0.04-0.06 ms
// (warm: 0.023) with this one.
constexpr std::chrono::microseconds kLongSpinWait{500};

// Statement jobs serving a connection now. A job spins only while every such job and its client thread
// (likely on the same machine) can have a core of their own: of each such pair one works while the other
// spins, so the spin takes no core a thread with work needs. With more connections it does. Measured: on
// eight cores four connections gained 40-60 % from it; on two cores one connection gained 18 % (point
// SELECTs) to 30 % (UPDATEs by key), and the two-core figures of bulk INSERTs and scans stayed the same.
std::atomic<unsigned> serving_jobs{0};

class ServingJob {
 public:
  ServingJob() { serving_jobs.fetch_add(1, std::memory_order_relaxed); }
  ~ServingJob() { serving_jobs.fetch_sub(1, std::memory_order_relaxed); }
  ServingJob(const ServingJob&) = delete;
  ServingJob& operator=(const ServingJob&) = delete;

  // How long to poll for the next statement after one that took `statement_time` to answer.
  std::chrono::microseconds spin(std::chrono::microseconds statement_time) const {
    const unsigned jobs = serving_jobs.load(std::memory_order_relaxed);
    const unsigned cores = Runtime::usable_cores();
    if (2 * jobs > cores) return std::chrono::microseconds::zero();
    return std::clamp(statement_time, kSpinWait, kLongSpinWait);
  }
};

// A context that no thread runs. While a statement job serves a connection, the connection's socket is
// registered here instead of with its network thread's context: every statement that arrives would otherwise
// wake that thread's reactor, which has nothing to do with it. Never destroyed, like the sockets' last uses.
asio::io_context& parking_context() {
  static asio::io_context* const context = [] {
    auto* made = new asio::io_context(1);
    const asio::ip::tcp::socket makes_the_reactor(*made);  // see below
    return made;
  }();
  return *context;
}

// Made at start-up, with its reactor's descriptors (epoll, eventfd, timerfd): made at the first statement,
// they could be missing when the process has run out of descriptors, and every statement would end its
// session.
[[maybe_unused]] asio::io_context& g_parking_context = parking_context();

// Moves the open socket to `to` (the descriptor stays the same, so the TLS state above it is unaffected).
// On a failure the descriptor is closed: the connection's next read or write fails and ends the session.
std::error_code move_socket(asio::ip::tcp::socket& socket, const asio::any_io_executor& to) {
  std::error_code error;
  const asio::ip::tcp protocol = socket.local_endpoint(error).protocol();
  if (error) return error;
  const asio::ip::tcp::socket::native_handle_type fd = socket.release(error);
  if (error) return error;
  asio::ip::tcp::socket moved(to);
  moved.assign(protocol, fd, error);
  if (error) {
    ::close(fd);
    return error;
  }
  socket = std::move(moved);
  return {};
}

// Parks the stream's socket for the life of a statement job and gives it back to its own context at the end.
class ParkedSocket {
 public:
  explicit ParkedSocket(asio::ip::tcp::socket& socket) : socket_(socket), home_(socket.get_executor()) {
    parked_ = !move_socket(socket_, parking_context().get_executor());
  }
  ~ParkedSocket() {
    if (parked_) (void)move_socket(socket_, home_);
  }
  ParkedSocket(const ParkedSocket&) = delete;
  ParkedSocket& operator=(const ParkedSocket&) = delete;

 private:
  asio::ip::tcp::socket& socket_;
  const asio::any_io_executor home_;
  bool parked_ = false;
};

// What a statement job hands back to the coroutine.
struct ServingOutcome {
  enum class End {
    Idle,    // no further statement came in time (or others wait for the pool): the coroutine reads on
    Closed,  // the client closed the connection between statements
    Failed,  // a read or write failed; `error` says why
  };
  sql::Session session;
  std::optional<protocol::Packet> answer;  // an answer the job left to the TLS stream
  std::string unsent_records;              // the encrypted end of an answer the socket did not take
  std::optional<protocol::Packet> unrun;   // a statement read while the pool began to drain, not run
  End end = End::Idle;
  std::error_code error;
};

// Runs `first` and then, as long as the client sends its next statement within kKeepServingWait and no
// other job waits for a thread, the following ones, each answered from this thread. An answer that is large
// or would have to wait for the client goes back to the coroutine, which writes it asynchronously. Nothing
// here waits for the client longer than kKeepServingWait, so a stalled client never keeps a thread.
ServingOutcome serve_while_sending(protocol::TlsStream& stream, protocol::PacketReader& reader,
                                   protocol::Packet first, sql::Session session, sql::Engine& engine,
                                   const BlockingPool& pool) {
  using End = ServingOutcome::End;
  const ParkedSocket parked(stream.next_layer());
  const protocol::SocketModeScope non_blocking(stream.next_layer(), true);
  const ServingJob serving;
  ServingOutcome outcome;
  protocol::Packet packet = std::move(first);
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    // After the login the packet type is not looked at: every packet carries a statement text.
    auto [changed, result] =
        run_query(protocol::decode_utf8_lossy(packet.payload), std::move(session), engine);
    session = std::move(changed);
    protocol::NowWrite written = protocol::write_packet_now(stream, encode_answer(result));
    if (written.error) {
      outcome.end = End::Failed;
      outcome.error = written.error;
      break;
    }
    if (written.deferred || !written.unsent.empty()) {  // large, or the client is not reading
      outcome.answer = std::move(written.deferred);
      outcome.unsent_records = std::move(written.unsent);
      break;
    }
    if (pool.has_waiting_jobs() || pool.draining()) break;
    const auto statement_time =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    protocol::PolledRead next = reader.read_now(stream, kKeepServingWait, serving.spin(statement_time));
    if (next.idle) break;
    if (next.result.closed()) {
      outcome.end = End::Closed;
      break;
    }
    if (next.result.error) {
      outcome.end = End::Failed;
      outcome.error = next.result.error;
      break;
    }
    if (pool.draining()) {  // a stopping server answers nothing more
      outcome.unrun = std::move(next.result.packet);
      break;
    }
    packet = std::move(*next.result.packet);
  }
  outcome.session = std::move(session);
  return outcome;
}

// Sends the refusal; only a send that fails logs the end of the session.
asio::awaitable<void> refuse(TlsStream& stream, const std::string& peer, std::string text) {
  std::error_code error = co_await protocol::write_packet(stream, protocol::PACKET_ERROR, std::move(text));
  if (error) log_terminated(peer, error.message());
}

// The logged-in Session, or none when the connection ended during the login.
asio::awaitable<std::optional<sql::Session>> log_in(TlsStream& stream, const std::string& peer,
                                                    const ConnectionServices& services,
                                                    const LoginDeadline& deadline) {
  protocol::ReadResult first = co_await protocol::read_packet(stream, /*login_frame=*/true);
  if (deadline.expired()) {
    log_terminated(peer, LoginDeadline::kExpiredText);
    co_return std::nullopt;
  }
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
  if (services.logins->waiting_job_count() >= kMaxWaitingLogins) {
    co_await refuse(stream, peer, std::string(kRefusalBusy));
    co_return std::nullopt;
  }
  // A check that waited past the deadline is not worth its 19 MiB and 20 ms: its connection is closed.
  auto password_job = [engine = services.engine, expired = deadline.expired_flag(), user = request.user,
                       password = request.password] {
    return !expired->load(std::memory_order_acquire) && check_password(engine->catalog(), user, password);
  };
  const bool accepted = co_await run_blocking(*services.logins, password_job);
  if (deadline.expired()) {
    log_terminated(peer, LoginDeadline::kExpiredText);
    co_return std::nullopt;
  }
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
           "CONNECT: " + peer + " | User: " + log::bounded(request.user) + " | Protocol: TLS 1.3");
  co_return sql::Session{std::nullopt, std::move(request.user)};
}

// The statement loop. The coroutine reads a statement and hands it, with the stream and the reader, to a
// statement job, which may keep serving the connection for a while (serve_while_sending); while the job
// runs the coroutine waits and touches neither.
asio::awaitable<void> serve_statements(TlsStream& stream, const std::string& peer, sql::Session session,
                                       const std::shared_ptr<sql::Engine>& engine, BlockingPool& pool) {
  using End = ServingOutcome::End;
  protocol::PacketReader reader;
  std::optional<protocol::Packet> next;
  for (;;) {
    if (!next) {
      protocol::ReadResult got = co_await reader.read(stream);
      if (got.closed()) {
        VORN_LOG(log::Level::Info, kLogTarget, "DISCONNECT: " + peer);
        co_return;
      }
      if (got.error) {
        log_terminated(peer, got.error.message());
        co_return;
      }
      next = std::move(got.packet);
    }
    auto statement_job = [&stream, &reader, &pool, engine, packet = std::move(*next), session]() mutable {
      return serve_while_sending(stream, reader, std::move(packet), std::move(session), *engine, pool);
    };
    next.reset();
    ServingOutcome outcome = co_await run_blocking(pool, statement_job);
    session = std::move(outcome.session);
    if (!outcome.unsent_records.empty()) {
      auto [error, written] =
          co_await asio::async_write(stream.next_layer(), asio::buffer(outcome.unsent_records), kAsTuple);
      if (error) {
        log_terminated(peer, error.message());
        co_return;
      }
    }
    if (outcome.answer) {
      if (std::error_code error = co_await protocol::write_packet(stream, outcome.answer->packet_type,
                                                                  std::move(outcome.answer->payload))) {
        log_terminated(peer, error.message());
        co_return;
      }
    }
    if (outcome.end == End::Closed) {
      VORN_LOG(log::Level::Info, kLogTarget, "DISCONNECT: " + peer);
      co_return;
    }
    if (outcome.end == End::Failed) {
      log_terminated(peer, outcome.error.message());
      co_return;
    }
    next = std::move(outcome.unrun);
  }
}

asio::awaitable<void> run_connection(asio::ip::tcp::socket socket, const std::string& peer,
                                     const ConnectionServices& services) {
  std::optional<TlsStream> stream;
  try {
    stream.emplace(std::move(socket), *services.tls);
    // Asio asks OpenSSL to free the record buffers after every record; a connection that answers one
    // statement after another would allocate and free them twice per statement.
    SSL_clear_mode(stream->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  } catch (const std::system_error& e) {
    // The TLS state could not be made: counted as a failed handshake.
    VORN_LOG(log::Level::Error, kLogTarget, "TLS Handshake failed from " + peer + ": " + e.code().message());
    co_return;
  }
  std::optional<sql::Session> session;
  {
    LoginDeadline deadline(stream->next_layer());
    auto [handshake_error] = co_await stream->async_handshake(asio::ssl::stream_base::server, kAsTuple);
    if (handshake_error) {
      const std::string error = deadline.expired() ? LoginDeadline::kExpiredText : handshake_error.message();
      VORN_LOG(log::Level::Error, kLogTarget, "TLS Handshake failed from " + peer + ": " + error);
      co_return;
    }
    session = co_await log_in(*stream, peer, services, deadline);
  }  // the deadline ends before the statement loop moves the socket between contexts
  if (!session) co_return;
  co_await serve_statements(*stream, peer, std::move(*session), services.engine, *services.statements);
}

}  // namespace

std::string peer_text(const asio::ip::tcp::endpoint& peer) {
  const asio::ip::address address = peer.address();
  const std::string port = std::to_string(peer.port());
  return address.is_v6() ? "[" + address.to_string() + "]:" + port : address.to_string() + ":" + port;
}

std::size_t login_check_threads() { return Runtime::usable_cores(); }

asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                        ConnectionServices services) {
  const std::string peer_address = peer_text(peer);
  // The edge of the connection: a job that threw, or a failure to allocate, ends this session only.
  try {
    co_await run_connection(std::move(socket), peer_address, services);
  } catch (const std::exception& e) {
    log_terminated(peer_address, e.what());
  } catch (...) {
    log_terminated(peer_address, "unknown error");
  }
}

}  // namespace vorn::server
