// Modbus TCP: one connection, requests told apart by their transaction id.
// Only the request in flight can be answered: what the connection holds
// before a request is sent is dropped unseen by it.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "core/fd/descriptor.hpp"
#include "core/fd/unique_fd.hpp"
#include "drivers/modbus/modbus_line.hpp"
#include "drivers/worker/stop_signal.hpp"

namespace orvix {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_reason(int err) { return std::system_category().message(err); }

// Where a connection's transaction ids start. A server or gateway may still
// hold an answer meant for an earlier connection (a request that timed out
// before a reconnect, a diagnostic read made a moment ago), and those count
// from 1 as often as not: a fixed start would let such an answer match.
std::uint16_t first_transaction() {
    try {
        return static_cast<std::uint16_t>(std::random_device{}());
    } catch (const std::exception&) {
        return static_cast<std::uint16_t>(Clock::now().time_since_epoch().count());
    }
}

class TcpLine final : public ModbusLine {
public:
    TcpLine(const std::string& host, std::int32_t port)
        : ModbusLine(host + ":" + std::to_string(port)), host_(host), port_(port), transaction_(first_transaction()) {}

    bool is_open() const override { return static_cast<bool>(fd_); }

    void close() override {
        fd_.reset();
        size_ = 0;
        stale_head_ = false;
    }

    LineOpen open(std::chrono::milliseconds timeout, const StopSignal& stop) override {
        close();
        const auto deadline = Clock::now() + timeout;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int resolved = ::getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found);
        if (resolved != 0) {
            return {LineOpen::Failure::open,
                    resolved == EAI_SYSTEM ? os_reason(errno) : std::string(::gai_strerror(resolved))};
        }
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
        std::string reason = "no address";
        for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
            UniqueFd fd(keep_off_stdio(::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                                at->ai_protocol)));
            if (!fd) {
                reason = os_reason(errno);
                continue;
            }
            if (::connect(fd.get(), at->ai_addr, at->ai_addrlen) != 0) {
                if (errno != EINPROGRESS) {
                    reason = os_reason(errno);
                    continue;
                }
                short revents = 0;
                const auto woken = stop.wait_until(fd.get(), POLLOUT, revents, deadline);
                if (woken == StopSignal::Woken::stop) return {LineOpen::Failure::stopped, "stopped"};
                if (!woken) {
                    reason = "no connection within " + std::to_string(timeout.count()) + " ms";
                    continue;
                }
                int err = 0;
                socklen_t len = sizeof err;
                if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                if (err != 0) {
                    reason = os_reason(err);
                    continue;
                }
            }
            const int one = 1;
            // Requests are single small segments that must leave at once.
            (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = std::move(fd);
            size_ = 0;
            stale_head_ = false;
            return {};
        }
        return {LineOpen::Failure::open, reason};
    }

    void transact(const ModbusRead& read, std::chrono::milliseconds timeout, const StopSignal& stop,
                  Exchange& out) override {
        out.discarded = 0;
        out.reason.clear();
        if (!drop_waiting(out)) return;
        const std::uint16_t transaction = ++transaction_;
        std::uint8_t request[12];
        write_tcp_request(read, transaction, request);
        const auto sent_at = Clock::now();
        const ssize_t sent = ::send(fd_.get(), request, sizeof request, MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(sizeof request)) {
            lose(out, sent < 0 ? os_reason(errno) : "request cut short");
            return;
        }
        const auto deadline = sent_at + timeout;
        for (;;) {
            // Whole frames first: one that began before the request went out
            // may complete only now.
            while (size_ >= kMbapBytes) {
                const std::size_t frame = whole_frame(out);
                if (frame == kBroken) return;
                if (frame == 0) break;
                const std::span<const std::uint8_t> pdu(in_ + kMbapBytes, frame - kMbapBytes);
                const MbapHeader header = read_mbap(in_);
                const bool ours = !stale_head_ && header.transaction == transaction && header.unit == read.unit &&
                                  (pdu[0] & 0x7Fu) == read.function();
                stale_head_ = false;
                if (ours) {
                    std::memcpy(out.bytes.data(), pdu.data(), pdu.size());
                    out.answer = parse_answer_pdu({out.bytes.data(), pdu.size()}, read);
                    out.round_trip = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent_at);
                }
                std::memmove(in_, in_ + frame, size_ - frame);
                size_ -= frame;
                if (!ours) {
                    ++out.discarded;
                    continue;
                }
                if (out.answer.kind == ModbusAnswer::Kind::bad) {
                    out.status = Exchange::Status::bad_frame;
                    out.reason = out.answer.reason;
                } else {
                    out.status = Exchange::Status::answered;
                }
                return;
            }
            short revents = 0;
            const auto woken = stop.wait_until(fd_.get(), POLLIN, revents, deadline);
            if (!woken) {
                out.status = Exchange::Status::timeout;
                return;
            }
            if (*woken == StopSignal::Woken::stop) {
                out.status = Exchange::Status::stopped;
                return;
            }
            const ssize_t got = ::recv(fd_.get(), in_ + size_, sizeof in_ - size_, 0);
            if (got > 0) {
                size_ += static_cast<std::size_t>(got);
            } else if (got == 0) {
                lose(out, "closed by the peer");
                return;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                lose(out, os_reason(errno));
                return;
            }
        }
    }

private:
    static constexpr std::size_t kBroken = static_cast<std::size_t>(-1);

    // The size of the whole frame at the head of what was received; 0 while
    // it is still arriving, kBroken (the line lost, `out` says why) for a
    // header no Modbus stream has.
    std::size_t whole_frame(Exchange& out) {
        const MbapHeader header = read_mbap(in_);
        if (!header.sane()) {
            lose(out, "desynchronised stream (protocol id " + std::to_string(header.protocol) + ", length " +
                          std::to_string(header.length) + ")");
            return kBroken;
        }
        const std::size_t frame = kMbapBytes - 1 + header.length;
        return size_ < frame ? 0 : frame;
    }

    // Reads what the connection holds without waiting and drops every whole
    // frame of it, one `discarded` each. A frame still arriving stays, marked
    // stale, and is dropped once whole: cutting it would leave the rest of
    // its bytes to be read as a header. False when the line is lost.
    bool drop_waiting(Exchange& out) {
        for (;;) {
            while (size_ >= kMbapBytes) {
                const std::size_t frame = whole_frame(out);
                if (frame == kBroken) return false;
                if (frame == 0) break;
                std::memmove(in_, in_ + frame, size_ - frame);
                size_ -= frame;
                ++out.discarded;
            }
            // At most one partial frame is left, so there is room for more.
            const ssize_t got = ::recv(fd_.get(), in_ + size_, sizeof in_ - size_, MSG_DONTWAIT);
            if (got > 0) {
                size_ += static_cast<std::size_t>(got);
            } else if (got == 0) {
                lose(out, "closed by the peer");
                return false;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                stale_head_ = size_ > 0;
                return true;
            } else if (errno != EINTR) {
                lose(out, os_reason(errno));
                return false;
            }
        }
    }

    void lose(Exchange& out, std::string reason) {
        close();
        out.status = Exchange::Status::lost;
        out.reason = std::move(reason);
    }

    std::string host_;
    std::int32_t port_;
    UniqueFd fd_;
    std::uint16_t transaction_;
    // Received and not yet used: room for two whole frames.
    std::uint8_t in_[2 * 260] = {};
    std::size_t size_ = 0;
    // The frame at the head of in_ began before the request in flight was
    // sent, so it answers none.
    bool stale_head_ = false;
};

}  // namespace

std::unique_ptr<ModbusLine> make_tcp_line(const std::string& host, std::int32_t port) {
    return std::make_unique<TcpLine>(host, port);
}

}  // namespace orvix
