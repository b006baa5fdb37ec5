#include "lib/socket_bio.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

namespace vorn::client {
namespace {

struct SocketState {
  int fd = -1;
  int last_errno = 0;
  bool at_eof = false;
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

int socket_read(BIO* bio, char* data, int size) {
  SocketState* state = state_of(bio);
  BIO_clear_retry_flags(bio);
  ssize_t received;
  do {
    received = ::recv(state->fd, data, static_cast<size_t>(size), 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    state->last_errno = errno;
    return -1;
  }
  if (received == 0) state->at_eof = true;
  return static_cast<int>(received);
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

BIO* make_socket_bio(int fd) {
  BIO_METHOD* method = socket_method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio != nullptr) state_of(bio)->fd = fd;
  return bio;
}

int socket_bio_last_errno(BIO* bio) { return state_of(bio)->last_errno; }

void socket_bio_clear_errno(BIO* bio) { state_of(bio)->last_errno = 0; }

}  // namespace vorn::client
