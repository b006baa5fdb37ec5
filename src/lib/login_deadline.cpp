#include "lib/login_deadline.hpp"

#include <system_error>

namespace vorn::server {

LoginDeadline::LoginDeadline(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit)
    : watch_(std::make_shared<Watch>(Watch{&socket})),
      expired_(std::make_shared<std::atomic<bool>>(false)),
      timer_(socket.get_executor(), limit) {
  // The handler may run after this object is gone (a cancelled wait still completes): it keeps the shared
  // state alive and looks at `ended` before it touches the socket.
  timer_.async_wait([watch = watch_, expired = expired_](const std::error_code& error) {
    if (error || watch->ended) return;
    expired->store(true, std::memory_order_release);
    std::error_code ignored;
    watch->socket->close(ignored);
  });
}

LoginDeadline::~LoginDeadline() { end(); }

void LoginDeadline::end() {
  if (watch_->ended) return;
  watch_->ended = true;
  timer_.cancel();
}

}  // namespace vorn::server
