#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace orvix {

// One sensor reading: a fixed 624-byte plain record, copied by value at every
// hand-over and laid out byte for byte as each record of the shared-memory
// segment. Text fields are zero-terminated inside their arrays; only the first
// `payload_size` bytes of `payload` carry data.
struct SensorMessage {
    static constexpr std::size_t kSourceIdBytes = 64;
    static constexpr std::size_t kProtocolBytes = 32;
    static constexpr std::size_t kPayloadBytes = 512;

    char source_id[kSourceIdBytes] = {};
    char protocol[kProtocolBytes] = {};
    double timestamp = 0.0;
    std::uint8_t payload[kPayloadBytes] = {};
    std::uint32_t payload_size = 0;

    // Zero the field, then keep at most 63 (source_id) or 31 (protocol) bytes.
    // The cut is by bytes and may split a multi-byte character.
    void set_source_id(std::string_view text) noexcept { set_text(source_id, text); }
    void set_protocol(std::string_view text) noexcept { set_text(protocol, text); }

    // The bytes before the first zero byte of the field.
    std::string_view source_id_text() const noexcept { return text_of(source_id); }
    std::string_view protocol_text() const noexcept { return text_of(protocol); }

    // Copies at most 512 bytes and sets payload_size to the count; payload
    // bytes past the new size keep what they held.
    void set_payload(std::string_view bytes) noexcept {
        const std::size_t n = bytes.size() < kPayloadBytes ? bytes.size() : kPayloadBytes;
        if (n != 0) std::memcpy(payload, bytes.data(), n);
        payload_size = static_cast<std::uint32_t>(n);
    }

    // The meaningful payload bytes. payload_size can be set above 512 from
    // Python; the view is clamped so it never reaches past the array.
    std::string_view payload_view() const noexcept {
        const std::size_t n = payload_size < kPayloadBytes ? payload_size : kPayloadBytes;
        return {reinterpret_cast<const char*>(payload), n};
    }

private:
    template <std::size_t N>
    static void set_text(char (&field)[N], std::string_view text) noexcept {
        std::memset(field, 0, N);
        const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
        if (n != 0) std::memcpy(field, text.data(), n);
    }

    template <std::size_t N>
    static std::string_view text_of(const char (&field)[N]) noexcept {
        const void* end = std::memchr(field, 0, N);
        return {field, end ? static_cast<std::size_t>(static_cast<const char*>(end) - field) : N};
    }
};

// The record is also an external format (the shared-memory segment), so its
// layout is fixed and proven here rather than trusted to the compiler.
static_assert(std::is_standard_layout_v<SensorMessage>);
static_assert(std::is_trivially_copyable_v<SensorMessage>);
static_assert(std::is_trivially_destructible_v<SensorMessage>);
static_assert(sizeof(SensorMessage) == 624);
static_assert(alignof(SensorMessage) == 8);
static_assert(offsetof(SensorMessage, source_id) == 0);
static_assert(offsetof(SensorMessage, protocol) == 64);
static_assert(offsetof(SensorMessage, timestamp) == 96);
static_assert(offsetof(SensorMessage, payload) == 104);
static_assert(offsetof(SensorMessage, payload_size) == 616);

}  // namespace orvix
