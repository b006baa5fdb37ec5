#pragma once
// The login of a connection: the checks of the first packet that need no password (its type, its three
// parts, the client signature), in this order, and the password check against the stored Argon2id hash.
//
// The password check holds the catalog mutex only to copy the stored hash and verifies it (about 20 ms)
// after releasing it, so logins never stall USE, CREATE DATABASE or other logins. It blocks: sessions run it
// on the blocking pool, never on a network thread. An unknown user costs the same verification (against
// dummy_password_hash) and gets the same refusal as a wrong password, so a refusal does not tell whether the
// user exists.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/password_hash.hpp"
#include "protocol/packet.hpp"
#include "sql/engine/engine.hpp"

namespace vorn::server {

inline constexpr std::string_view kRefusalProtocol = "Err: Protocol Error";
inline constexpr std::string_view kRefusalMalformed = "Err: Malformed Auth";
inline constexpr std::string_view kRefusalSignature = "Err: Client Software Unauthorized";
inline constexpr std::string_view kRefusalAuthFailed = "Err: Auth Failed";

struct LoginScreening {
  std::optional<protocol::LoginRequest> request;  // set when the password is to be checked next
  std::string refusal;                            // otherwise the text of the PACKET_ERROR answer
  std::string warning;                            // the WARN event logged with the refusal; may be empty
};

// `peer` is the peer's socket address text, for the event.
LoginScreening screen_login(const protocol::Packet& packet, std::string_view peer);

// Checks a stored PHC string (verify_password_hash; tests pass their own to look at the mutex).
using PasswordVerifier = std::function<bool(std::string_view phc, std::string_view password)>;

// False for an unknown user, a stored text that is no Argon2id hash and a wrong password alike. Runs
// `verify` exactly once, for an unknown user against dummy_password_hash().
bool check_password(sql::GuardedCatalog& catalog, std::string_view user, std::string_view password,
                    const PasswordVerifier& verify = verify_password_hash);

// The PHC string an unknown user's password is verified against: a fixed hash with the parameters of
// every stored hash (hash_password's), from a password nobody has and whose match is never taken as a
// success.
const std::string& dummy_password_hash();

// The WARN event text of a refused password.
std::string invalid_login_warning(std::string_view user, std::string_view peer);

}  // namespace vorn::server
