#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "mqtt/spool/spool.hpp"

namespace orvix {

// How an MqttClient connects and publishes. Empty strings stand for "not
// given".
struct MqttOptions {
    std::string host;
    int port = 1883;
    bool tls = false;
    // TLS: the CA certificates the broker is checked against (a file, a
    // folder of hashed certificates, or both). With neither, the CA
    // locations the TLS library was built with.
    std::string ca_file;
    std::string ca_path;
    std::string cert;  // a client certificate (PEM)
    std::string key;   // its key (PEM); none: the key is in the cert file
    std::string client_id;  // none: a random one
    std::optional<std::string> user;
    std::optional<std::string> password;
    int qos = 1;  // of records: 0 or 1
    bool retain = false;
    std::string prefix = "orvix";  // records go to PREFIX/SOURCE_ID
    // "online" at every connect, "offline" as the will and at a clean close.
    std::optional<std::string> status_topic;
    std::size_t queue_size = 100000;  // records waiting in memory (without a spool)
    int keepalive = 60;               // seconds
    std::string name;                 // how the client's lines name it; none: "mqtt HOST:PORT"
    std::optional<SpoolOptions> spool;
};

}  // namespace orvix
