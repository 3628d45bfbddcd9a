/*
 * Tries out a client's TLS files by loading them into an OpenSSL context that is discarded on
 * return. Each path is first checked with stat(), which gives a plain message for a missing file
 * or a wrong kind, and then OpenSSL loads it and supplies the reason if it cannot. The first
 * problem found ends the check with an exception.
 */
#include "mqtt/tls_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spdlog/fmt/fmt.h>

namespace orvix {

namespace {

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("cannot set up TLS: " + what); }

// The OpenSSL reason of the last failure (its queue emptied).
std::string tls_reason() {
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ::ERR_get_error()) != 0) last = code;
    // The last error queued is the one reported. OpenSSL has no text for some codes and returns
    // null for them, hence the fallback.
    const char* reason = last != 0 ? ::ERR_reason_error_string(last) : nullptr;
    return reason != nullptr ? reason : "not what was expected";
}

// Asks stat() for existence and kind, not for permission: a file that may not be read passes here
// and is refused when OpenSSL loads it.
void check_readable(const std::string& path, bool folder) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) refuse(fmt::format("{}: {}", path, std::system_category().message(errno)));
    if (folder && !S_ISDIR(st.st_mode)) refuse(fmt::format("{}: not a folder", path));
    if (!folder && S_ISDIR(st.st_mode)) refuse(fmt::format("{}: a folder, not a file", path));
}

}  // namespace

void check_tls_files(const std::string& ca_file, const std::string& ca_path, const std::string& cert,
                     const std::string& key) {
    // Owned by a unique_ptr because refuse() throws from many places below, and the context has to
    // be freed on those paths too.
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(::SSL_CTX_new(::TLS_client_method()), &::SSL_CTX_free);
    if (!context) refuse(tls_reason());
    // An encrypted key is refused here: the library would ask for its
    // passphrase on the terminal at each connection.
    ::SSL_CTX_set_default_passwd_cb(context.get(), [](char*, int, int, void*) { return 0; });
    ::ERR_clear_error();
    if (!ca_file.empty()) {
        check_readable(ca_file, false);
        if (::SSL_CTX_load_verify_locations(context.get(), ca_file.c_str(), nullptr) != 1)
            refuse(fmt::format("{}: {}", ca_file, tls_reason()));
    }
    // The folder is checked for being one; the certificates in it are not loaded here.
    if (!ca_path.empty()) check_readable(ca_path, true);
    if (!cert.empty()) {
        check_readable(cert, false);
        if (::SSL_CTX_use_certificate_chain_file(context.get(), cert.c_str()) != 1)
            refuse(fmt::format("{}: {}", cert, tls_reason()));
        // Without a key of its own, the certificate's file is read a second time, now for the
        // private key.
        const std::string& key_file = key.empty() ? cert : key;
        check_readable(key_file, false);
        if (::SSL_CTX_use_PrivateKey_file(context.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            refuse(fmt::format("{}: {}", key_file, tls_reason()));
        // Compares the pair held by the context, so both loads have to come before it.
        if (::SSL_CTX_check_private_key(context.get()) != 1)
            refuse(fmt::format("{} does not belong to {}: {}", key_file, cert, tls_reason()));
    } else if (!key.empty()) {
        refuse("a key without its certificate");
    }
}

}  // namespace orvix
