#pragma once

#include <string>

namespace orvix {

// Loads the TLS files an MqttClient is given into a throwaway TLS context,
// so that one that is missing, unreadable, of the wrong kind, or a key that
// does not match its certificate, is refused when the client is made (with
// the file and the reason), not at every connection attempt. Empty strings
// are files not given; an empty `key` means the key is in `cert`. Throws
// std::invalid_argument("cannot set up TLS: ...").
void check_tls_files(const std::string& ca_file, const std::string& ca_path, const std::string& cert,
                     const std::string& key);

}  // namespace orvix
