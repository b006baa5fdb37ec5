#include "lib/login.hpp"

#include "protocol/utf8.hpp"
#include "types/log_text.hpp"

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
    screening.warning = "BLOCK: Unauthorized Driver Signature '" + log::bounded(request->signature) +
                        "' from " + std::string(peer);
    return screening;
  }
  screening.request = std::move(request);
  return screening;
}

const std::string& dummy_password_hash() {
  // The hash of 32 random bytes that were thrown away, made once with hash_password's parameters. A fixed
  // text costs no hash at start-up and none while the first login waits; it opens no account, since a match
  // against it is never taken as a success.
  static const std::string dummy =
      "$argon2id$v=19$m=19456,t=2,p=1$bZQqvz+pT53dFz2LWGuItw$2FOnaX8pDENu/t1/YTH8b/+Axm5m0/OIaBSSETopCdQ";
  return dummy;
}

bool check_password(sql::GuardedCatalog& catalog, std::string_view user, std::string_view password,
                    const PasswordVerifier& verify) {
  const std::string& dummy = dummy_password_hash();
  // A copy: the verification runs after the access, and so the mutex, is gone.
  const std::optional<std::string> stored = catalog.lock()->password_hash(user);
  const bool matches = verify(stored ? *stored : dummy, password);
  return stored && matches;
}

std::string invalid_login_warning(std::string_view user, std::string_view peer) {
  return "BLOCK: Invalid login attempt for '" + log::bounded(user) + "' from " + std::string(peer);
}

}  // namespace vorn::server
