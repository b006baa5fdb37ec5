#pragma once
// The server's self-signed certificate. When the certificate file or the key file is missing, a new pair
// is made: an ECDSA P-256 key, an X.509 v3 certificate with an empty subject, the subject alternative names
// DNS "localhost" and IP 127.0.0.1, valid for 3650 days from now, signed with ECDSA-SHA256. Both files are
// PEM with CRLF line ends; the key (PKCS#8, unencrypted) is readable by its owner only.
//
// Runs once at start-up, before any connection; no state stays in memory.
#include <filesystem>
#include <iostream>

#include "types/status.hpp"

namespace vorn::security {

// Does nothing when both files exist (their contents are not looked at). Otherwise writes both, creating
// the certificate's folder when missing (not the key's), and prints the two "INFO: " lines on `console`.
// The error is the generator's or the I/O error; a key that could not be written leaves the new
// certificate in place, so the next start generates both again.
Status ensure_certificates(const std::filesystem::path& cert_path, const std::filesystem::path& key_path,
                           std::ostream& console = std::cout);

}  // namespace vorn::security
