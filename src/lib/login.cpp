#include "lib/login.hpp"

#include <mutex>

#include "protocol/utf8.hpp"

namespace vorn::server {

LoginScreening screen_login(const protocol::Packet& packet, std::string_view peer) {
  LoginScreening screening;
  if (packet.packet_type != protocol::PACKET_LOGIN) {
    screening.refusal = kRefusalProtocol;
    return screening;
  }
  std::optional<protocol::LoginRequest> request =
      protocol::parse_login(protocol::decode_utf8_lossy(packet.payload));
  if (!request) {
    screening.refusal = kRefusalMalformed;
    return screening;
  }
  if (!protocol::is_allowed_client_signature(request->signature)) {
    screening.refusal = kRefusalSignature;
    screening.warning =
        "BLOCK: Unauthorized Driver Signature '" + request->signature + "' from " + std::string(peer);
    return screening;
  }
  screening.request = std::move(request);
  return screening;
}

const std::string& dummy_password_hash() {
  static const std::string dummy = [] {
    Result<std::string> hash = hash_password("vorndb unknown-user check");
    return hash ? std::move(*hash) : std::string();
  }();
  return dummy;
}

bool check_password(sql::GuardedCatalog& catalog, std::string_view user, std::string_view password,
                    const PasswordVerifier& verify) {
  // Made before the first check of any user, so not even the first refusal of an unknown user costs more.
  const std::string& dummy = dummy_password_hash();
  std::optional<std::string> stored;
  {
    std::lock_guard lock(catalog.mutex);
    stored = catalog.catalog.password_hash(user);
  }
  const bool matches = verify(stored ? *stored : dummy, password);
  return stored && matches;
}

std::string invalid_login_warning(std::string_view user, std::string_view peer) {
  return "BLOCK: Invalid login attempt for '" + std::string(user) + "' from " + std::string(peer);
}

}  // namespace vorn::server
