#include "lib/socket_bio.hpp"

#include <sched.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace vorn::client {
namespace {

// What one receive may take: a whole TLS record (16 KiB of plaintext and its overhead) and some more.
constexpr std::size_t kReceiveBufferSize = 17 * 1024;

// How long a spinning receive that finds nothing asks again without sleeping before it blocks: about the
// time a short statement's answer takes to come, and no longer than a thread wake-up it saves.
constexpr std::chrono::microseconds kSpinWait{60};

using Clock = std::chrono::steady_clock;

// The cores this process may run on.
unsigned usable_cores() {
  static const unsigned cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1u;
  }();
  return cores;
}

// Threads of this process waiting in a receive, spinning or not. Spinning pays only while each of them and
// the server thread working on its answer can have a core; beyond that the spin takes the core the answer
// needs. (bench/RESULTS.md has the figures behind this rule and kSpinWait.)
std::atomic<unsigned> waiting_receivers{0};

struct SocketState {
  int fd = -1;
  bool spin_on_receive = false;
  int last_errno = 0;
  bool at_eof = false;
  // Bytes received but not yet asked for. OpenSSL reads a record's 5-byte header and then its body; one
  // receive into this buffer gives both (and often the whole answer), so an answer costs one system call.
  std::unique_ptr<char[]> received{new char[kReceiveBufferSize]};
  std::size_t begin = 0;
  std::size_t end = 0;
};

SocketState* state_of(BIO* bio) { return static_cast<SocketState*>(BIO_get_data(bio)); }

int socket_write(BIO* bio, const char* data, int size) {
  SocketState* state = state_of(bio);
  BIO_clear_retry_flags(bio);
  ssize_t sent;
  do {
    sent = ::send(state->fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    state->last_errno = errno;
    return -1;
  }
  return static_cast<int>(sent);
}

// One receive into the buffer: when asked to spin, first without blocking for at most kSpinWait (when
// spinning pays), then blocking until the socket's time-out.
ssize_t receive(int fd, char* buffer, bool spin) {
  struct Waiting {
    Waiting() { count = waiting_receivers.fetch_add(1, std::memory_order_relaxed) + 1; }
    ~Waiting() { waiting_receivers.fetch_sub(1, std::memory_order_relaxed); }
    unsigned count;
  } waiting;
  if (spin && 2 * waiting.count <= usable_cores()) {
    const Clock::time_point spin_end = Clock::now() + kSpinWait;
    do {
      const ssize_t received = ::recv(fd, buffer, kReceiveBufferSize, MSG_DONTWAIT);
      if (received >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return received;
      sched_yield();  // a thread that shares this core, such as the server's, goes first
    } while (Clock::now() < spin_end);
  }
  ssize_t received;
  do {
    received = ::recv(fd, buffer, kReceiveBufferSize, 0);
  } while (received < 0 && errno == EINTR);
  return received;
}

int socket_read(BIO* bio, char* data, int size) {
  SocketState* state = state_of(bio);
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  if (state->begin == state->end) {
    const ssize_t received = receive(state->fd, state->received.get(), state->spin_on_receive);
    if (received < 0) {
      state->last_errno = errno;
      return -1;
    }
    if (received == 0) {
      state->at_eof = true;
      return 0;
    }
    state->begin = 0;
    state->end = static_cast<std::size_t>(received);
  }
  const std::size_t taken = std::min(state->end - state->begin, static_cast<std::size_t>(size));
  std::memcpy(data, state->received.get() + state->begin, taken);
  state->begin += taken;
  return static_cast<int>(taken);
}

int socket_puts(BIO* bio, const char* text) {
  int length = 0;
  while (text[length] != '\0') ++length;
  return socket_write(bio, text, length);
}

long socket_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is buffered here
    case BIO_CTRL_EOF:
      return state_of(bio)->at_eof ? 1 : 0;
    case BIO_CTRL_PENDING:
      return static_cast<long>(state_of(bio)->end - state_of(bio)->begin);
    default:
      return 0;
  }
}

int socket_create(BIO* bio) {
  BIO_set_data(bio, new SocketState);
  BIO_set_init(bio, 1);
  return 1;
}

int socket_destroy(BIO* bio) {
  delete state_of(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    const int index = BIO_get_new_index();
    if (index == -1) return static_cast<BIO_METHOD*>(nullptr);
    BIO_METHOD* m = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "vorndb socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, socket_write);
    BIO_meth_set_read(m, socket_read);
    BIO_meth_set_puts(m, socket_puts);
    BIO_meth_set_ctrl(m, socket_ctrl);
    BIO_meth_set_create(m, socket_create);
    BIO_meth_set_destroy(m, socket_destroy);
    return m;
  }();
  return method;
}

}  // namespace

BIO* make_socket_bio(int fd, bool spin_on_receive) {
  BIO_METHOD* method = socket_method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio != nullptr) {
    state_of(bio)->fd = fd;
    state_of(bio)->spin_on_receive = spin_on_receive;
  }
  return bio;
}

int socket_bio_last_errno(BIO* bio) { return state_of(bio)->last_errno; }

void socket_bio_clear_errno(BIO* bio) { state_of(bio)->last_errno = 0; }

}  // namespace vorn::client
