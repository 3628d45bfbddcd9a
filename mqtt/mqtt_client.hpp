#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fd/unique_fd.hpp"
#include "mqtt/mqtt_options.hpp"
#include "mqtt/outbox.hpp"
#include "mqtt/record_topics.hpp"
#include "runtime/call_lock.hpp"

struct mosquitto;
struct mosquitto_message;

namespace orvix {

// A message that arrived on a subscription.
struct IncomingMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
};

struct MqttCounts {
    OutboxCounts outbox;
    std::uint64_t in_flight = 0;   // records handed to the library, not yet acknowledged
    std::uint64_t incoming = 0;    // messages that arrived on subscriptions
    std::uint64_t incoming_dropped = 0;
    bool connected = false;
};

// An MQTT 3.1.1 client on libmosquitto that publishes records and takes
// messages of its subscriptions, with no call into its caller from its own
// threads.
//
// Records (JSON Lines objects, publish_lines) go to PREFIX/SOURCE_ID. They
// wait in an outbox (a MemoryQueue of options.queue_size, or the disk Spool)
// and are handed to the library only while connected, at most kWindow of
// them unacknowledged (QoS 1: the broker's PUBACK; QoS 0: written to the
// connection), oldest first. A record leaves the outbox once acknowledged:
// QoS 1 records unacknowledged when the connection drops are sent again by
// the library after the reconnect, QoS 0 records not yet written are handed
// out again. So after a drop a subscriber may see a QoS 1 record twice, and
// sees every record's first copy in order.
//
// The network runs on the client's own thread ("orvix:mqtt"), in the
// library's loop (mosquitto_loop, the library in threaded mode): it
// connects, reconnects after 1 s and then up to every kLastRetry (whatever
// the cause, a TLS failure or a name that does not resolve included), and
// runs the library's callbacks, which touch only this object. Lines for the
// caller (connection changes, a broker that does not answer CONNECT, the
// spool's notices) wait in take_events(); messages of subscriptions in
// take_incoming(), with incoming_fd() readable while any wait.
// Subscriptions are renewed at every connect (the session is clean).
//
// Calls run one after the other (a CallLock, as a runtime's). flush() and
// close() wait; interrupt_waits() ends those waits at once (the exit hook).
// A client belongs to the process that made it: in a forked child every
// call throws std::runtime_error, and the destructor leaves everything as
// it is (its threads are not there).
class MqttClient {
public:
    static constexpr std::size_t kWindow = 1000;
    static constexpr std::size_t kIncomingLimit = 10000;
    static constexpr std::chrono::seconds kConnectAnswerWait{10};
    static constexpr std::chrono::seconds kFirstRetry{1};
    static constexpr std::chrono::seconds kLastRetry{5};

    // Checks the options and the TLS files (std::invalid_argument), opens
    // the spool if one is asked for (its exceptions), and starts connecting
    // in the background. After stop_all() has begun: std::runtime_error.
    explicit MqttClient(MqttOptions options);
    virtual ~MqttClient();

    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Takes every line of `lines` (JSON Lines records, each ending in a
    // newline; a last one may lack it; empty lines are skipped) for
    // publishing and returns how many. A line that is no record
    // (std::invalid_argument) is refused before any is taken. A spool that
    // cannot write throws std::system_error; a closed client
    // std::logic_error; a failure of the spool found on the client's thread
    // std::runtime_error.
    std::size_t publish_lines(std::string_view lines);

    // Publishes one message now, outside the outbox (status, discovery,
    // answers): false when it could not be handed to the library (not
    // connected, QoS 0). At QoS 1 the library keeps it across a lost
    // connection. std::invalid_argument for a topic that is not one.
    bool publish(const std::string& topic, std::string_view payload, int qos, bool retain);

    // Subscribes to `pattern` at `qos` now (when connected) and at every
    // connect; unsubscribe() forgets it.
    void subscribe(const std::string& pattern, int qos);
    void unsubscribe(const std::string& pattern);

    // The messages that arrived since the last call, oldest first. At most
    // kIncomingLimit wait; past that the oldest are dropped and counted.
    std::vector<IncomingMessage> take_incoming();
    // Readable while messages wait (an eventfd, made on the first call;
    // owned by the client). std::system_error when it cannot be made.
    int incoming_fd();

    // Lines for the caller since the last call.
    std::vector<std::string> take_events();

    // Waits at most `seconds` until every record taken (and every record an
    // earlier run left in the spool) is acknowledged; true if so.
    bool flush(double seconds);

    // Waits as flush() does, publishes "offline" to the status topic (and
    // waits for its acknowledgement within the same time, at least 0.1 s),
    // disconnects and stops the thread. What is left stays counted as
    // waiting (and on disk with a spool). Idempotent.
    void close(double seconds);

    MqttCounts counts() const;
    const std::string& name() const noexcept { return name_; }

    // For process exit: closes every client of this process with no wait.
    // From its start on, construction throws std::runtime_error("the
    // interpreter is exiting").
    static void stop_all();

protected:
    // The destructor's work, done now (close with no wait): an embedding
    // that must drop locks of its own while the client waits calls it from
    // its destructor.
    void shutdown();

private:
    struct Subscription {
        std::string pattern;
        int qos = 0;
    };

    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_publish(mosquitto*, void* self, int mid);
    static void on_message(mosquitto*, void* self, const mosquitto_message* message);

    bool foreign_process() const;
    void refuse_in_foreign_process() const;
    void run_loop();
    void after_loop(std::chrono::steady_clock::time_point now);
    void connection_ended(int rc);
    void wait_before_retry();
    void pump(std::unique_lock<std::mutex>& lock);
    void forget_record_mids();
    bool settled() const;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline,
                    bool (MqttClient::*done)() const);
    bool offline_acknowledged() const { return offline_acked_; }
    void close_with(double seconds);
    void state(const std::string& line);
    void event(std::string line);
    void release_for_exit();

    MqttOptions options_;
    std::string name_;
    pid_t owner_pid_;
    mutable CallLock calls_;
    std::mutex exit_pin_;  // held by stop_all() while it closes this client
    RecordTopics topics_;
    std::vector<TakenRecord> records_;  // publish_lines()'s

    // The library's handle: made in the constructor, freed at close; between
    // the two used by the loop thread and by calls, as the library allows
    // in threaded mode.
    mosquitto* mosq_ = nullptr;
    std::unique_ptr<std::thread> loop_;

    // Guarded by mutex_: the outbox, the window, the connection's state.
    // The library's callbacks take it; a call may hold it while it calls
    // the library (publish, subscribe): the library runs no callback of
    // ours from those calls, and holds none of its locks that such a call
    // takes while it runs one.
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // acknowledgements, stop requests
    std::unique_ptr<Outbox> outbox_;
    // What each message id stands for: 0 nothing of ours, kOtherMid a
    // message that is no record, kOfflineMid the closing "offline", else a
    // record's serial + kFirstRecordMid.
    std::vector<std::uint64_t> mids_;
    std::size_t in_flight_ = 0;
    bool connected_ = false;       // a CONNACK accepted, and handled after the library's loop
    bool connack_ = false;         // accepted in the loop just run, not handled yet
    bool refused_ = false;         // the current attempt ended with a refusal (said)
    bool stop_handing_ = false;    // closing: no record is handed out any more
    bool stopping_ = false;        // the thread ends once disconnected or at stop_deadline_
    bool interrupted_ = false;     // waits end at once
    bool closed_ = false;
    bool offline_acked_ = false;
    int disconnect_rc_ = 0;
    int disconnect_errno_ = 0;
    std::chrono::steady_clock::time_point stop_deadline_;
    std::optional<std::chrono::steady_clock::time_point> tcp_open_since_;
    bool silence_said_ = false;
    std::chrono::seconds retry_{kFirstRetry};
    std::vector<Subscription> subscriptions_;
    std::string failure_;  // a spool failure on the loop thread, raised by the next call

    // Leaves: held for a moment, never while waiting for anything else.
    mutable std::mutex incoming_mutex_;
    std::deque<IncomingMessage> incoming_;
    UniqueFd incoming_ready_;
    std::uint64_t incoming_count_ = 0;
    std::uint64_t incoming_dropped_ = 0;
    mutable std::mutex events_mutex_;
    std::vector<std::string> events_;
    std::string last_state_;
};

}  // namespace orvix
