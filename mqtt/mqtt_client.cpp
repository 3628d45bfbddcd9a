/*
 * Carries records from an outbox (a spool or a memory queue) to an MQTT broker through one
 * libmosquitto handle, and collects incoming messages and state lines for the caller to take. A
 * loop thread connects, retries and runs the library's callbacks, while public calls append to the
 * outbox and hand records over under mutex_. mids_ ties each library message id to an outbox
 * serial, so that on_publish() can acknowledge the right record. calls_ is taken before mutex_,
 * and closing joins the thread before the handle is destroyed. At exit, stop_all() closes each
 * client still registered.
 */
#include "mqtt/mqtt_client.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include <mosquitto.h>
#include <spdlog/fmt/fmt.h>

#include "core/fd/descriptor.hpp"
#include "drivers/worker/thread_name.hpp"
#include "mqtt/memory_queue.hpp"
#include "mqtt/tls_files.hpp"

namespace orvix {

namespace {

using Clock = std::chrono::steady_clock;

// Values of a mids_ slot: 0 means nothing is expected, 1 and 2 are messages from outside the
// outbox, and from 3 on the value is a record's serial plus 3, so serial 0 is stored as 3.
constexpr std::uint64_t kOtherMid = 1;
constexpr std::uint64_t kOfflineMid = 2;
constexpr std::uint64_t kFirstRecordMid = 3;
// How long the thread may take to send DISCONNECT beyond the caller's wait.
constexpr auto kDisconnectGrace = std::chrono::milliseconds(500);
// Even a close with no time left gives the broker this long to acknowledge "offline".
constexpr auto kLeastOfflineWait = std::chrono::milliseconds(100);

// Every client this process made, so that stop_all() can reach them at
// exit; as the runtimes' registry (orvix_runtime.cpp): the mutex is held for
// a moment only, a forked child starts with a registry of its own.
struct LiveClients {
    std::mutex mutex;
    std::set<MqttClient*> clients;
    std::atomic<bool> exiting{false};
};

std::atomic<LiveClients*> live{nullptr};

// The old registry is left alone rather than deleted or cleared: another thread of the parent may
// have held its mutex at the fork, and in the child nobody would ever unlock it.
void renew_after_fork() { live.store(new LiveClients()); }

LiveClients& live_clients() {
    static const bool installed = [] {
        live.store(new LiveClients());
        ::pthread_atfork(nullptr, nullptr, &renew_after_fork);
        // Once per process: the library sets up its TLS library and its
        // random numbers (client ids).
        mosquitto_lib_init();
        return true;
    }();
    (void)installed;
    // Loaded anew at each call, because a fork replaces the pointer; a reference kept from before
    // it would lead to the parent's registry.
    return *live.load();
}

// Negative timeouts count as zero, so -1 means one look without waiting.
Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(value, 0.0)));
}

void check(bool ok, const std::string& what) {
    if (!ok) throw std::invalid_argument(what);
}

// The length limit is MQTT's own, as a string there carries a 16-bit length. The library's check
// refuses the wildcards + and #, which are for subscriptions only.
void check_topic(const std::string& topic, const char* what) {
    check(!topic.empty() && topic.size() <= 65535 && mosquitto_pub_topic_check(topic.c_str()) == MOSQ_ERR_SUCCESS &&
              mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) == MOSQ_ERR_SUCCESS,
          fmt::format("{} {:?} is not a topic one may publish to", what, topic));
}

// The library's words for `rc`, as a line's reason: its errno's where it
// has one, without the final full stop.
std::string reason_of(int rc, int err) {
    if (rc == MOSQ_ERR_ERRNO && err != 0) return std::system_category().message(err);
    if (rc == MOSQ_ERR_CONN_LOST) return "closed by the broker";
    std::string text = mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string without_full_stop(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// While a non-blocking connect is still under way the socket has no peer and getpeername() fails,
// which tells "connecting" from "connected but silent".
bool tcp_established(int fd) {
    if (fd < 0) return false;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

}  // namespace

MqttClient::MqttClient(MqttOptions options)
    : options_(std::move(options)),
      owner_pid_(::getpid()),
      topics_(options_.prefix) {
    LiveClients& registry = live_clients();
    if (registry.exiting.load()) throw std::runtime_error("the interpreter is exiting");
    check(!options_.host.empty(), "the broker's host is empty");
    check(options_.port >= 1 && options_.port <= 65535, fmt::format("port {} is not 1 to 65535", options_.port));
    check(options_.qos == 0 || options_.qos == 1, "the QoS must be 0 or 1");
    check(options_.keepalive >= 5 && options_.keepalive <= 65535, "the keepalive must be 5 to 65535 seconds");
    check(options_.spool || options_.queue_size >= 1, "the queue must hold at least one record");
    // The prefix is checked through a whole topic built from it, since that is the form in which
    // it gets published.
    check_topic(topic_for(options_.prefix, "x"), "the prefix's topic");
    if (options_.status_topic) check_topic(*options_.status_topic, "the status topic");
    check(options_.client_id.size() <= 65535, "the client id is too long");
    if (options_.tls) {
        check_tls_files(options_.ca_file, options_.ca_path, options_.cert, options_.key);
    } else {
        check(options_.ca_file.empty() && options_.ca_path.empty() && options_.cert.empty() && options_.key.empty(),
              "certificates need TLS");
    }
    name_ = options_.name.empty() ? fmt::format("mqtt {}:{}", options_.host, options_.port) : options_.name;
    // One slot for each 16-bit message id, so an index cast to uint16_t is in range whatever the
    // library returns.
    mids_.assign(65536, 0);

    if (options_.spool) {
        // The spool may report from inside a call made with mutex_ held; event() takes only
        // events_mutex_, so that cannot deadlock. name_ has to be set before this point.
        outbox_ = std::make_unique<Spool>(*options_.spool, [this](const std::string& line) { event(name_ + ": " + line); });
    } else {
        outbox_ = std::make_unique<MemoryQueue>(options_.queue_size);
    }

    // The session is a clean one, so the broker keeps no subscriptions for this client;
    // after_loop() sends them again on each connection. With no id given, the library makes up a
    // random one.
    mosq_ = mosquitto_new(options_.client_id.empty() ? nullptr : options_.client_id.c_str(), true, this);
    if (mosq_ == nullptr) throw std::system_error(errno ? errno : ENOMEM, std::system_category(), "mosquitto_new");
    // A constructor that throws runs no destructor, so this guard frees the handle until release()
    // below; from then on close_with() destroys it.
    std::unique_ptr<mosquitto, void (*)(mosquitto*)> made(mosq_, &mosquitto_destroy);
    const auto library = [](int rc, const char* what) {
        if (rc != MOSQ_ERR_SUCCESS) throw std::invalid_argument(fmt::format("{}: {}", what, without_full_stop(mosquitto_strerror(rc))));
    };
    // The handle is used by the loop thread and by callers at once, without the library's own
    // thread, so the library has to be told that threads are in play.
    library(mosquitto_threaded_set(mosq_, true), "threads");
    library(mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "protocol version");
    // The window is ours: the library never holds a record back.
    library(mosquitto_max_inflight_messages_set(mosq_, 0), "in-flight limit");
    if (options_.user)
        library(mosquitto_username_pw_set(mosq_, options_.user->c_str(), options_.password ? options_.password->c_str() : nullptr),
                "user and password");
    // The broker publishes this retained message itself if the connection breaks without a
    // DISCONNECT; 7 is the length of "offline".
    if (options_.status_topic)
        library(mosquitto_will_set(mosq_, options_.status_topic->c_str(), 7, "offline", 1, true), "will");
    if (options_.tls) {
        const bool given = !options_.ca_file.empty() || !options_.ca_path.empty();
        if (!given) library(mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1), "TLS");
        const auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        // The library accepts a certificate and a key only together. Without a key file the
        // certificate's file is named twice, as one PEM file can hold both; with neither given,
        // both become null.
        const std::string& key = options_.key.empty() ? options_.cert : options_.key;
        library(mosquitto_tls_set(mosq_, text(options_.ca_file), text(options_.ca_path), text(options_.cert), text(key), nullptr),
                "TLS");
    }
    mosquitto_connect_callback_set(mosq_, &MqttClient::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &MqttClient::on_disconnect);
    mosquitto_publish_callback_set(mosq_, &MqttClient::on_publish);
    mosquitto_message_callback_set(mosq_, &MqttClient::on_message);

    {
        // Asked again under the mutex because stop_all() sets exiting before it takes the same
        // mutex: either this client is listed in time for stop_all() to find it, or the flag is
        // seen here and construction fails.
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (registry.exiting.load()) throw std::runtime_error("the interpreter is exiting");
        registry.clients.insert(this);
    }
    made.release();
    // Started last, as the thread uses the handle, the outbox and the callbacks from its first
    // round.
    loop_ = std::make_unique<std::thread>([this] { run_loop(); });
}

MqttClient::~MqttClient() { shutdown(); }

// Takes the client off the registry first, then waits for the pin, then for running calls. The pin
// matters because stop_all() still touches the client after taking it off the list; without it the
// object could be destroyed under stop_all().
void MqttClient::shutdown() {
    if (foreign_process()) {
        // Its threads are not here; the library's handle and the outbox are
        // the parent's business: left as they are.
        (void)loop_.release();
        (void)outbox_.release();
        return;
    }
    {
        LiveClients& registry = live_clients();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.clients.erase(this);
    }
    // Not listed any more: stop_all() either never took it or holds the pin
    // until it is done with it.
    CallLock::wait_for(exit_pin_);
    // The pin is already locked here and is only taken over, so that it is released on return.
    std::lock_guard<std::mutex> pinned(exit_pin_, std::adopt_lock);
    std::lock_guard<CallLock> call(calls_);
    close_with(0);
}

bool MqttClient::foreign_process() const { return ::getpid() != owner_pid_; }

void MqttClient::refuse_in_foreign_process() const {
    if (!foreign_process()) return;
    throw std::runtime_error(fmt::format("This MQTT client was created in process {} and cannot be used in forked process "
                                         "{}: create a new one in the child",
                                         owner_pid_, ::getpid()));
}

// --- the library's callbacks, on the loop thread ------------------------

void MqttClient::on_connect(mosquitto*, void* self, int rc) {
    auto* client = static_cast<MqttClient*>(self);
    if (rc == 0) {
        std::lock_guard<std::mutex> lock(client->mutex_);
        // Handled once the library's loop returns: it sends the records
        // the last connection left unacknowledged after this callback, and
        // they must go before any new one.
        client->connack_ = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(client->mutex_);
        // Remembered so that connection_ended() does not follow the broker's own reason with the
        // general "cannot connect" line.
        client->refused_ = true;
    }
    client->state(fmt::format("the broker refused the connection: {}", without_full_stop(mosquitto_connack_string(rc))));
}

void MqttClient::on_disconnect(mosquitto*, void* self, int rc) {
    auto* client = static_cast<MqttClient*>(self);
    // Read before the lock is taken, since later calls may change errno.
    const int err = errno;
    std::lock_guard<std::mutex> lock(client->mutex_);
    client->disconnect_rc_ = rc;
    client->disconnect_errno_ = err;
}

// Comes once a QoS 0 message is written or a QoS 1 message is acknowledged. The slot is cleared
// first, as the library may use the id again; an id whose slot holds 0 or kOtherMid changes
// nothing else. With QoS 1 records the slots survive a lost connection, because the library
// resends those messages under the same ids.
void MqttClient::on_publish(mosquitto*, void* self, int mid) {
    auto* client = static_cast<MqttClient*>(self);
    std::lock_guard<std::mutex> lock(client->mutex_);
    std::uint64_t& slot = client->mids_[static_cast<std::uint16_t>(mid)];
    const std::uint64_t meaning = slot;
    slot = 0;
    if (meaning == kOfflineMid) {
        client->offline_acked_ = true;
        client->changed_.notify_all();
    } else if (meaning >= kFirstRecordMid) {
        --client->in_flight_;
        client->outbox_->acknowledged(meaning - kFirstRecordMid);
        // Wakes flush() and close_with(), which look at the outbox's counts again.
        client->changed_.notify_all();
    }
}

void MqttClient::on_message(mosquitto*, void* self, const mosquitto_message* message) {
    auto* client = static_cast<MqttClient*>(self);
    IncomingMessage copy;
    copy.topic = message->topic;
    copy.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    copy.retained = message->retain;
    std::lock_guard<std::mutex> lock(client->incoming_mutex_);
    // Counts each message that arrived, including those dropped later.
    ++client->incoming_count_;
    // When full, the oldest message makes room, so a caller who seldom takes them sees the latest
    // ones.
    if (client->incoming_.size() >= kIncomingLimit) {
        client->incoming_.pop_front();
        ++client->incoming_dropped_;
    }
    const bool was_empty = client->incoming_.empty();
    client->incoming_.push_back(std::move(copy));
    // One write is enough while messages wait: the descriptor stays readable until take_incoming()
    // reads it.
    if (was_empty && client->incoming_ready_) {
        const std::uint64_t one = 1;
        (void)!::write(client->incoming_ready_.get(), &one, sizeof one);
    }
}

// --- the loop thread ------------------------------------------------------

void MqttClient::run_loop() {
    name_this_thread("orvix:mqtt");
    bool first = true;
    bool connection = false;  // the library has a socket (connecting or connected)
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ && (!connection || Clock::now() >= stop_deadline_)) return;
        }
        if (!connection) {
            // The first call gives the library the host, port and keepalive; later ones reuse
            // them.
            const int rc = first ? mosquitto_connect_async(mosq_, options_.host.c_str(), options_.port, options_.keepalive)
                                 : mosquitto_reconnect_async(mosq_);
            first = false;
            connection = rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0;
            if (!connection) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    disconnect_rc_ = rc;
                    disconnect_errno_ = errno;
                }
                connection_ended(rc);
                wait_before_retry();
                continue;
            }
        }
        int timeout_ms = 1000;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop_deadline_ - Clock::now());
                // Keeps a round from outlasting the stop deadline: 300 ms left gives 300, 5 s
                // gives 1000, and a deadline already past gives 0.
                timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000));
            }
        }
        const int rc = mosquitto_loop(mosq_, timeout_ms, 1);
        const int err = errno;
        after_loop(Clock::now());
        if (mosquitto_socket(mosq_) < 0) {
            connection = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // A code from on_disconnect() is kept, being closer to the cause; the loop's own
                // is used only when the callback left none.
                if (disconnect_rc_ == 0 && rc != MOSQ_ERR_SUCCESS) {
                    disconnect_rc_ = rc;
                    disconnect_errno_ = err;
                }
            }
            connection_ended(rc);
            wait_before_retry();
        } else if (rc != MOSQ_ERR_SUCCESS) {
            // The round failed with the connection still there (its select
            // failed): not again at once.
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
        }
    }
}

// After each round of the library's loop: a new connection gets its status
// message and subscriptions, records are handed out while there is room,
// and a broker that took the connection but does not answer is said.
void MqttClient::after_loop(Clock::time_point now) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (connack_) {
        connack_ = false;
        // A connection that completes while the client is closing is not put to use: no "online"
        // is sent after close_with() has begun to stop.
        if (!stopping_) {
            connected_ = true;
            // Only a completed MQTT handshake shortens the retry wait again; a bare TCP connection
            // does not.
            retry_ = kFirstRetry;
            silence_said_ = false;
            tcp_open_since_.reset();
            if (options_.status_topic) {
                int mid = 0;
                if (mosquitto_publish(mosq_, &mid, options_.status_topic->c_str(), 6, "online", 1, true) == MOSQ_ERR_SUCCESS)
                    mids_[static_cast<std::uint16_t>(mid)] = kOtherMid;
            }
            for (const Subscription& s : subscriptions_) (void)mosquitto_subscribe(mosq_, nullptr, s.pattern.c_str(), s.qos);
            // state() needs only events_mutex_, so mutex_ is let go meanwhile. connected_ is read
            // again below, under the lock.
            lock.unlock();
            state("connected");
            lock.lock();
        }
    }
    // Also takes up the room that acknowledgements in this round made in the window.
    if (connected_) {
        pump(lock);
        return;
    }
    if (!tcp_open_since_) {
        // The wait for an answer is counted from the first round that finds TCP established, so a
        // slow connect does not count as silence.
        if (tcp_established(mosquitto_socket(mosq_))) tcp_open_since_ = now;
    } else if (!silence_said_ && now - *tcp_open_since_ >= kConnectAnswerWait) {
        // Stays set over reconnections until a broker answers, so a silent one is reported once
        // and not at each attempt.
        silence_said_ = true;
        lock.unlock();
        event(fmt::format("mqtt {}:{} accepted the connection but has not answered CONNECT for {} s", options_.host,
                          options_.port, kConnectAnswerWait.count()));
    }
}

// The connection (or the attempt at one) is over: said once per change,
// and QoS 0 records the library will not write go back to the outbox.
void MqttClient::connection_ended(int rc) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool was = connected_;
    connected_ = false;
    connack_ = false;
    tcp_open_since_.reset();
    // Both fields are read and cleared here, so a code from this connection cannot explain the
    // next one's end.
    const int code = disconnect_rc_ != 0 ? disconnect_rc_ : rc;
    const int err = disconnect_errno_;
    disconnect_rc_ = 0;
    disconnect_errno_ = 0;
    const bool refused = refused_;
    refused_ = false;
    // With QoS 0 the library does not resend after a reconnect, so records handed over but not
    // reported written go back to the outbox. Their ids must be forgotten in the same step: a
    // stale one would lower in_flight_ for a record no longer out. QoS 1 records stay in flight,
    // since the library sends them again.
    if (options_.qos == 0 && in_flight_ != 0) {
        outbox_->rewind();
        forget_record_mids();
    }
    if (stopping_) return;
    const char* where = options_.spool ? "spool" : "queue";
    lock.unlock();
    if (was)
        state(fmt::format("connection lost ({}); records wait in the {}", reason_of(code, err), where));
    else if (!refused)
        state(fmt::format("cannot connect to the broker; trying again, records wait in the {}", where));
}

void MqttClient::forget_record_mids() {
    for (std::uint64_t& meaning : mids_)
        if (meaning >= kFirstRecordMid) meaning = 0;
    in_flight_ = 0;
}

void MqttClient::wait_before_retry() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate matters: changed_ is also notified for acknowledgements, which must not cut
    // the wait short. Only stopping does.
    changed_.wait_for(lock, retry_, [this] { return stopping_; });
    // Doubles up to kLastRetry, so a wait of 2 s is followed by 4 s, then 8 s, as long as the
    // limit allows.
    retry_ = std::min<std::chrono::seconds>(retry_ * 2, kLastRetry);
}

// Hands records to the library while connected and the window has room.
// The library copies each at once; mutex_ is held throughout, so an
// acknowledgement always finds its record's id.
void MqttClient::pump(std::unique_lock<std::mutex>&) {
    // A failure is final: nothing more is handed out, publish_lines() throws it, and waits end
    // with false.
    if (!failure_.empty()) return;
    try {
        while (connected_ && !stop_handing_ && in_flight_ < kWindow) {
            Outbox::Handed handed;
            if (!outbox_->next(handed)) return;
            int mid = 0;
            const int rc = mosquitto_publish(mosq_, &mid, handed.topic, static_cast<int>(handed.payload.size()),
                                             handed.payload.data(), options_.qos, options_.retain);
            if (rc != MOSQ_ERR_SUCCESS) {
                // Not connected any more (the loop will say so), or out of
                // memory: handed out again later.
                outbox_->give_back();
                return;
            }
            // Set only after the library has chosen the id. The callback needs mutex_, so it
            // cannot look at the slot before this line.
            mids_[static_cast<std::uint16_t>(mid)] = handed.serial + kFirstRecordMid;
            ++in_flight_;
        }
    } catch (const std::exception& e) {
        failure_ = e.what();
        event(fmt::format("{}: {}", name_, failure_));
    }
}

// --- calls ----------------------------------------------------------------

std::size_t MqttClient::publish_lines(std::string_view lines) {
    refuse_in_foreign_process();
    std::lock_guard<CallLock> call(calls_);
    if (closed_) throw std::logic_error("the MQTT client is closed");
    // Only between batches, before any topic of this one is looked up.
    if (topics_.size() >= RecordTopics::kMaxKept) topics_.forget();
    // records_ is reused from call to call, guarded by calls_. Its payloads are views into the
    // caller's text, valid only during this call.
    records_.clear();
    std::size_t at = 0;
    while (at < lines.size()) {
        std::size_t end = lines.find('\n', at);
        if (end == std::string_view::npos) end = lines.size();
        const std::string_view line = lines.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        records_.push_back(TakenRecord{topics_.topic_of(line), line});
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!failure_.empty()) throw std::runtime_error(failure_);
    if (!records_.empty()) {
        outbox_->append(records_);
        if (connected_) pump(lock);
    }
    return records_.size();
}

// Goes straight to the library, past the outbox. The message is not counted in in_flight_, flush()
// does not wait for it, and after false the caller has to try again.
bool MqttClient::publish(const std::string& topic, std::string_view payload, int qos, bool retain) {
    refuse_in_foreign_process();
    std::lock_guard<CallLock> call(calls_);
    if (closed_) throw std::logic_error("the MQTT client is closed");
    check(qos == 0 || qos == 1, "the QoS must be 0 or 1");
    check_topic(topic, "topic");
    // 268435455 bytes, the largest remaining length an MQTT packet can state; it also keeps the
    // cast to int below in range.
    check(payload.size() <= 256u * 1024 * 1024 - 1, "the payload is too large");
    std::lock_guard<std::mutex> lock(mutex_);
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    // Replaces whatever the slot held, so this message's acknowledgement cannot be taken for a
    // record's.
    mids_[static_cast<std::uint16_t>(mid)] = kOtherMid;
    return true;
}

void MqttClient::subscribe(const std::string& pattern, int qos) {
    refuse_in_foreign_process();
    std::lock_guard<CallLock> call(calls_);
    if (closed_) throw std::logic_error("the MQTT client is closed");
    check(qos == 0 || qos == 1, "the QoS must be 0 or 1");
    check(!pattern.empty() && mosquitto_sub_topic_check(pattern.c_str()) == MOSQ_ERR_SUCCESS &&
              mosquitto_validate_utf8(pattern.data(), static_cast<int>(pattern.size())) == MOSQ_ERR_SUCCESS,
          fmt::format("{:?} is not a topic pattern one may subscribe to", pattern));
    // The list is what counts: offline, the pattern is only noted and sent on the next connection.
    // A pattern already listed gets the new QoS rather than a second entry.
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(subscriptions_.begin(), subscriptions_.end(), [&](const Subscription& s) { return s.pattern == pattern; });
    if (found != subscriptions_.end())
        found->qos = qos;
    else
        subscriptions_.push_back(Subscription{pattern, qos});
    if (connected_) (void)mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), qos);
}

void MqttClient::unsubscribe(const std::string& pattern) {
    refuse_in_foreign_process();
    std::lock_guard<CallLock> call(calls_);
    if (closed_) throw std::logic_error("the MQTT client is closed");
    std::lock_guard<std::mutex> lock(mutex_);
    // Must leave the list even while connected, or the next connection would subscribe to it
    // again.
    std::erase_if(subscriptions_, [&](const Subscription& s) { return s.pattern == pattern; });
    if (connected_) (void)mosquitto_unsubscribe(mosq_, nullptr, pattern.c_str());
}

std::vector<IncomingMessage> MqttClient::take_incoming() {
    refuse_in_foreign_process();
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    std::vector<IncomingMessage> taken(std::make_move_iterator(incoming_.begin()), std::make_move_iterator(incoming_.end()));
    incoming_.clear();
    // Resets the descriptor under the same lock that emptied the queue, so a message arriving
    // afterwards makes it readable again. It is non-blocking, so the read returns at once even if
    // nothing was signalled.
    if (incoming_ready_) {
        std::uint64_t count = 0;
        (void)!::read(incoming_ready_.get(), &count, sizeof count);
    }
    return taken;
}

// Makes the descriptor on first use and returns the same one afterwards. The client keeps
// ownership, so the caller may poll it but must not close it.
int MqttClient::incoming_fd() {
    refuse_in_foreign_process();
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    if (!incoming_ready_) {
        incoming_ready_.reset(keep_off_stdio(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)));
        if (!incoming_ready_) throw std::system_error(errno, std::generic_category(), "eventfd");
        // on_message() signals only when the queue stops being empty; messages that came before
        // the descriptor existed need their signal here.
        if (!incoming_.empty()) {
            const std::uint64_t one = 1;
            (void)!::write(incoming_ready_.get(), &one, sizeof one);
        }
    }
    return incoming_ready_.get();
}

std::vector<std::string> MqttClient::take_events() {
    refuse_in_foreign_process();
    std::lock_guard<std::mutex> lock(events_mutex_);
    std::vector<std::string> taken;
    taken.swap(events_);
    return taken;
}

void MqttClient::event(std::string line) {
    std::lock_guard<std::mutex> lock(events_mutex_);
    events_.push_back(std::move(line));
}

// A connection state, said when it differs from the last one said.
void MqttClient::state(const std::string& line) {
    std::lock_guard<std::mutex> lock(events_mutex_);
    if (line == last_state_) return;
    last_state_ = line;
    events_.push_back(name_ + ": " + line);
}

// True once no record is waiting or in flight, and nothing from earlier remains.
bool MqttClient::settled() const {
    const OutboxCounts counts = outbox_->counts();
    return counts.waiting == 0 && counts.earlier_waiting == 0;
}

// Needs mutex_ locked through `lock`, which the wait releases. The condition is tested first, so a
// past deadline still gives true if it already holds, and once more on timeout, in case it came
// true at the last moment.
bool MqttClient::wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, bool (MqttClient::*done)() const) {
    while (!(this->*done)()) {
        if (interrupted_ || !failure_.empty()) return false;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return (this->*done)();
    }
    return true;
}

bool MqttClient::flush(double timeout) {
    refuse_in_foreign_process();
    std::lock_guard<CallLock> call(calls_);
    if (closed_) throw std::logic_error("the MQTT client is closed");
    std::unique_lock<std::mutex> lock(mutex_);
    return wait_until(lock, Clock::now() + seconds(timeout), &MqttClient::settled);
}

void MqttClient::close(double timeout) {
    refuse_in_foreign_process();
    std::lock_guard<CallLock> call(calls_);
    close_with(timeout);
}

// Needs calls_ held, and does nothing the second time. The order matters: records settle, handing
// out stops, "offline" goes out, and only then is the thread told to stop.
void MqttClient::close_with(double timeout) {
    if (closed_) return;
    const Clock::time_point deadline = Clock::now() + seconds(timeout);
    std::unique_lock<std::mutex> lock(mutex_);
    wait_until(lock, deadline, &MqttClient::settled);
    // From here pump() hands out nothing, so no record is sent after "offline".
    stop_handing_ = true;
    if (options_.status_topic && connected_) {
        // A clean disconnect sends no will: say it here.
        int mid = 0;
        offline_acked_ = false;
        if (mosquitto_publish(mosq_, &mid, options_.status_topic->c_str(), 7, "offline", 1, true) == MOSQ_ERR_SUCCESS) {
            mids_[static_cast<std::uint16_t>(mid)] = kOfflineMid;
            // A timeout of 0 still allows 100 ms here, unless the wait is interrupted or a failure
            // is set.
            wait_until(lock, std::max(deadline, Clock::now() + kLeastOfflineWait), &MqttClient::offline_acknowledged);
        }
    }
    stopping_ = true;
    // With a timeout of 2 s and everything settled after 0.3 s, the thread has until 2.5 s after
    // the start; it returns sooner if the connection ends sooner.
    stop_deadline_ = std::max(deadline, Clock::now()) + kDisconnectGrace;
    // The loop thread needs mutex_ to notice stopping_, so joining it with the lock held would
    // never end.
    lock.unlock();
    changed_.notify_all();
    (void)mosquitto_disconnect(mosq_);
    if (loop_ && loop_->joinable()) loop_->join();
    // Only after the join, when the loop thread can no longer read from the spool.
    if (auto* spool = dynamic_cast<Spool*>(outbox_.get())) spool->close();
    lock.lock();
    // Later calls that would use the handle test closed_ first, under calls_, and so never reach
    // the null pointer.
    closed_ = true;
    connected_ = false;
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

MqttCounts MqttClient::counts() const {
    refuse_in_foreign_process();
    MqttCounts counts;
    {
        // The two mutexes are taken one after the other, never together; the incoming counts may
        // thus be slightly newer than the rest.
        std::lock_guard<std::mutex> lock(mutex_);
        counts.outbox = outbox_->counts();
        counts.in_flight = in_flight_;
        counts.connected = connected_;
    }
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    counts.incoming = incoming_count_;
    counts.incoming_dropped = incoming_dropped_;
    return counts;
}

void MqttClient::release_for_exit() {
    std::lock_guard<CallLock> call(calls_);
    close_with(0);
}

// Closes the clients one by one at exit. With exiting set no new client can register, so the list
// only shrinks and the loop below ends.
void MqttClient::stop_all() {
    LiveClients& registry = live_clients();
    registry.exiting.store(true);
    // Waits of calls still running end at once, so that their call locks
    // come free.
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        for (MqttClient* client : registry.clients) {
            std::lock_guard<std::mutex> state(client->mutex_);
            // Never reset: flush() returns false, and close_with() goes through its steps without
            // lingering in its waits.
            client->interrupted_ = true;
            client->changed_.notify_all();
        }
    }
    for (;;) {
        MqttClient* client = nullptr;
        {
            std::lock_guard<std::mutex> lock(registry.mutex);
            if (registry.clients.empty()) return;
            client = *registry.clients.begin();
            registry.clients.erase(registry.clients.begin());
            // Pinned before registry.mutex is released, so a shutdown() that comes later finds the
            // pin taken and waits. A client still listed has a free pin, as shutdown() locks it
            // only after unlisting.
            client->exit_pin_.lock();
        }
        // Runs without registry.mutex, since closing takes time and other clients must be able to
        // unlist themselves meanwhile.
        client->release_for_exit();
        // The last touch of the client: once the pin is free, its destructor may finish.
        client->exit_pin_.unlock();
    }
}

}  // namespace orvix
