/*
 * Adapts client::Client to the shell's ShellConnection interface. The connector opens a client
 * from the request's fields and moves it into a wrapper that owns it and passes query and close
 * straight through.
 */
#include "cli/client_connection.hpp"

namespace vorn::cli {
namespace {

class ClientConnection : public ShellConnection {
 public:
  explicit ClientConnection(client::Client client) : client_(std::move(client)) {}
  client::ClientResult<std::string> query(std::string_view statement) override {
    return client_.query(statement);
  }
  void close() override { client_.close(); }

 private:
  client::Client client_;
};

}  // namespace

Connector library_connector() {
  return [](const ConnectRequest& request) -> client::ClientResult<std::unique_ptr<ShellConnection>> {
    auto connected = client::Client::connect(request.host, request.port, request.user, request.password,
                                             request.trust_anchor);
    // A failed connect hands the client's error on before a wrapper exists, so *connected is read
    // only on success.
    if (!connected) return connected.error();
    return std::unique_ptr<ShellConnection>(std::make_unique<ClientConnection>(std::move(*connected)));
  };
}

}  // namespace vorn::cli
