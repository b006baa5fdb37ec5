#include "lib/connection.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "lib/connection_io.hpp"
#include "lib/login.hpp"
#include "lib/login_deadline.hpp"
#include "lib/query_job.hpp"
#include "lib/runtime.hpp"
#include "protocol/utf8.hpp"
#include "types/log_event.hpp"
#include "types/log_text.hpp"

#if !defined(VORN_FAST_PATH)
#error "VORN_FAST_PATH must be 0 or 1 (the build option of the same name sets it)"
#endif

namespace vorn::server {
namespace {

// Whether a statement job goes on serving its connection from its own thread (the build option
// VORN_FAST_PATH). Without it every statement makes the round trip coroutine → job → coroutine, and the
// coroutine does all reading and writing.
constexpr bool kStatementFastPath = VORN_FAST_PATH != 0;

void log_terminated(const std::string& peer, const std::string& error) {
  VORN_LOG(log::Level::Warn, kLogTarget, "Session with " + peer + " terminated: " + error);
}

// How long a statement job waits for the client's next statement before it gives the connection back to
// the coroutine. A client that sends one statement after another keeps its job and thread, and no answer
// waits for a hand-over between threads; a client that pauses holds a thread for this long at most.
constexpr std::chrono::microseconds kKeepServingWait{5000};
// The first part of that wait is spent polling without sleeping: a client that sends its next statement as
// soon as it has the answer then costs this thread no sleep and no wake-up from another core.
constexpr std::chrono::microseconds kSpinWait{50};
// A client that waited for its answer longer than it spins itself has gone to sleep, and its next statement
// comes only after its own wake-up, later than kSpinWait. So after a statement that took longer than
// kSpinWait the job polls as long as the statement took, up to this bound: the spin then never costs more
// than the statement's own work, and the next statement still finds this thread awake.
constexpr std::chrono::microseconds kLongSpinWait{500};

// Statement jobs serving a connection now. A job spins only while every such job and its client thread
// (likely on the same machine) can have a core of their own: of each such pair one works while the other
// spins, so the spin takes no core a thread with work needs. With more connections than that it would, and
// nothing spins.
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

// What a statement job hands back to the coroutine.
struct ServingOutcome {
  enum class End {
    Idle,    // no further statement came in time (or others wait for the pool): the coroutine reads on
    Closed,  // the client closed the connection between statements
    Failed,  // a read or write failed; `error` says why
  };
  sql::Session session;
  std::optional<protocol::Packet> answer;  // an answer for the coroutine to write
  std::optional<protocol::Packet> unrun;   // a statement read while the pool began to drain, not run
  End end = End::Idle;
  std::error_code error;
};

// The statement's answer, run on the job's thread; the text of every packet after the login is a statement,
// whatever its type.
std::pair<sql::Session, protocol::Packet> answer_statement(const protocol::Packet& statement,
                                                           sql::Session session, sql::Engine& engine) {
  auto [changed, result] =
      run_query(protocol::decode_utf8_lossy(statement.payload), std::move(session), engine);
  return {std::move(changed), encode_answer(result)};
}

// The job of one statement when the fast path is off: the coroutine writes the answer.
ServingOutcome answer_for_coroutine(const protocol::Packet& statement, sql::Session session,
                                    sql::Engine& engine) {
  ServingOutcome outcome;
  std::tie(outcome.session, outcome.answer) = answer_statement(statement, std::move(session), engine);
  return outcome;
}

// The fast path: runs `first` and then, as long as the client sends its next statement within
// kKeepServingWait and no other job waits for a thread, the following ones, each answered from this thread.
// An answer that is large or would have to wait for the client goes back to the coroutine, which writes it
// asynchronously. Nothing here waits for the client longer than kKeepServingWait, so a stalled client never
// keeps a thread.
ServingOutcome serve_while_sending(ConnectionIo& io, protocol::Packet first, sql::Session session,
                                   sql::Engine& engine, const BlockingPool& pool) {
  using End = ServingOutcome::End;
  const ConnectionIo::JobTurn turn(io);
  const ServingJob serving;
  ServingOutcome outcome;
  protocol::Packet packet = std::move(first);
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    auto [changed, answer] = answer_statement(packet, std::move(session), engine);
    session = std::move(changed);
    NowWrite written = io.write_now(std::move(answer));
    if (written.error) {
      outcome.end = End::Failed;
      outcome.error = written.error;
      break;
    }
    if (written.deferred || io.has_left_over()) {  // large, or the client is not reading
      outcome.answer = std::move(written.deferred);
      break;
    }
    if (pool.has_waiting_jobs() || pool.draining()) break;
    const auto statement_time =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    PolledRead next = io.read_now(kKeepServingWait, serving.spin(statement_time));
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
asio::awaitable<void> refuse(ConnectionIo& io, const std::string& peer, std::string text) {
  std::error_code error = co_await io.write_packet(protocol::PACKET_ERROR, std::move(text));
  if (error) log_terminated(peer, error.message());
}

// The logged-in Session, or none when the connection ended during the login.
asio::awaitable<std::optional<sql::Session>> log_in(ConnectionIo& io, const std::string& peer,
                                                    const ConnectionServices& services,
                                                    const LoginDeadline& deadline) {
  ReadResult first = co_await io.read_packet(/*login_frame=*/true);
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
    co_await refuse(io, peer, std::move(screening.refusal));
    co_return std::nullopt;
  }
  protocol::LoginRequest request = std::move(*screening.request);
  if (services.logins->waiting_job_count() >= kMaxWaitingLogins) {
    co_await refuse(io, peer, std::string(kRefusalBusy));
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
    co_await refuse(io, peer, std::string(kRefusalAuthFailed));
    co_return std::nullopt;
  }
  if (std::error_code error = co_await io.write_packet(protocol::PACKET_LOGIN_OK, "OK")) {
    log_terminated(peer, error.message());
    co_return std::nullopt;
  }
  VORN_LOG(log::Level::Info, kLogTarget,
           "CONNECT: " + peer + " | User: " + log::bounded(request.user) + " | Protocol: TLS 1.3");
  co_return sql::Session{std::nullopt, std::move(request.user)};
}

// The statement loop. The coroutine reads a statement and hands it to a statement job; with the fast path
// the job may keep serving the connection for a while (serve_while_sending). While the job runs the
// coroutine waits and touches nothing of the connection (connection_io.hpp).
asio::awaitable<void> serve_statements(ConnectionIo& io, const std::string& peer, sql::Session session,
                                       const std::shared_ptr<sql::Engine>& engine, BlockingPool& pool) {
  using End = ServingOutcome::End;
  std::optional<protocol::Packet> next;
  for (;;) {
    if (!next) {
      ReadResult got = co_await io.read_packet();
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
    auto statement_job = [&io, &pool, engine, packet = std::move(*next), session]() mutable {
      if constexpr (kStatementFastPath) {
        return serve_while_sending(io, std::move(packet), std::move(session), *engine, pool);
      } else {
        return answer_for_coroutine(packet, std::move(session), *engine);
      }
    };
    next.reset();
    ServingOutcome outcome = co_await run_blocking(pool, statement_job);
    session = std::move(outcome.session);
    if (std::error_code error = co_await io.send_left_over()) {
      log_terminated(peer, error.message());
      co_return;
    }
    if (outcome.answer) {
      if (std::error_code error =
              co_await io.write_packet(outcome.answer->packet_type, std::move(outcome.answer->payload))) {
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
  std::optional<ConnectionIo> io;
  try {
    io.emplace(std::move(socket), *services.tls);
  } catch (const std::system_error& e) {
    // The TLS state could not be made: counted as a failed handshake.
    VORN_LOG(log::Level::Error, kLogTarget, "TLS Handshake failed from " + peer + ": " + e.code().message());
    co_return;
  }
  std::optional<sql::Session> session;
  {
    LoginDeadline deadline(io->socket());
    if (std::error_code handshake_error = co_await io->handshake()) {
      const std::string error = deadline.expired() ? LoginDeadline::kExpiredText : handshake_error.message();
      VORN_LOG(log::Level::Error, kLogTarget, "TLS Handshake failed from " + peer + ": " + error);
      co_return;
    }
    session = co_await log_in(*io, peer, services, deadline);
  }  // the deadline ends before a statement job may take the socket out of its reactor
  if (!session) co_return;
  co_await serve_statements(*io, peer, std::move(*session), services.engine, *services.statements);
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
