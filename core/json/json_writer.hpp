#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace orvix {

// Writes compact JSON text into a fixed buffer, byte for byte what
// nlohmann::json::dump() (no indent, error_handler_t::replace) writes for the
// same value, and keeps its first `capacity` bytes: a payload is built
// straight into its record, with no JSON value in between.
//
// The forms it shares with the library:
//   - integers in plain decimal;
//   - doubles as nlohmann's own formatting writes them (its Grisu2 digits,
//     "1.0" for a whole number, "1e+20" past 15 digits, "-0.0"), and
//     `null` for NaN and the infinities;
//   - strings quoted, with \" \\ \b \f \n \r \t and \u00xx (lower-case hex)
//     for the other control characters; every other byte as is, except
//     invalid UTF-8, which becomes U+FFFD exactly where the library's
//     replace handler puts one (see string());
//   - no spaces.
// Objects are written member by member with JsonObjectWriter, which holds
// the caller to the library's key order.
//
// Once the buffer is full the rest is dropped: the text kept is the first
// `capacity` bytes of the whole, as a record's 512-byte payload cut keeps.
// Never allocates and never throws. The buffer is the caller's and must
// outlive the writer; one thread at a time (a worker writing its record).
class JsonWriter {
public:
    JsonWriter(char* buffer, std::size_t capacity) noexcept
        : begin_(buffer), at_(buffer), end_(buffer + capacity) {}

    // The text kept so far, size() bytes.
    const char* data() const noexcept { return begin_; }
    // Bytes kept so far (at most the capacity).
    std::size_t size() const noexcept { return static_cast<std::size_t>(at_ - begin_); }
    // Whether something was dropped at the end.
    bool cut() const noexcept { return cut_; }
    // Starts again from an empty buffer.
    void reset() noexcept {
        if (at_ > reached_) reached_ = at_;
        at_ = begin_;
        cut_ = false;
    }
    // Drops what was written after the first `size` bytes (at most size()).
    void rewind(std::size_t size) noexcept {
        if (at_ > reached_) reached_ = at_;
        at_ = begin_ + size;
        cut_ = false;
    }
    // How far into the buffer anything was written since the writer was
    // made, text dropped by reset() included: the bytes a caller that
    // keeps the buffer clean must clear again.
    std::size_t reach() const noexcept { return static_cast<std::size_t>((at_ > reached_ ? at_ : reached_) - begin_); }

    // Text that is already compact JSON (or part of it), as is.
    void text(std::string_view json) noexcept { put(json.data(), json.size()); }
    void character(char c) noexcept {
        if (at_ < end_) {
            *at_++ = c;
        } else {
            cut_ = true;
        }
    }

    // A quoted string. Bytes that are not UTF-8 are replaced as the library
    // replaces them: a sequence that cannot go on is one U+FFFD for the
    // bytes read up to (not including) the byte that broke it, and that
    // byte is read again as the start of what follows; a stray byte alone
    // is one U+FFFD; a sequence cut short by the end is one U+FFFD.
    void string(std::string_view s) noexcept;

    void boolean(bool value) noexcept { value ? text("true") : text("false"); }
    void null() noexcept { text("null"); }

    // Integers of any width (bool excluded) in decimal.
    template <class Int>
        requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
    void number(Int value) noexcept {
        if constexpr (std::is_signed_v<Int>) {
            integer(static_cast<std::int64_t>(value));
        } else {
            integer(static_cast<std::uint64_t>(value));
        }
    }
    void number(double value) noexcept;

private:
    void put(const char* bytes, std::size_t n) noexcept {
        const auto room = static_cast<std::size_t>(end_ - at_);
        if (n > room) {
            n = room;
            cut_ = true;
        }
        if (n != 0) std::memcpy(at_, bytes, n);
        at_ += n;
    }
    void integer(std::int64_t value) noexcept;
    void integer(std::uint64_t value) noexcept;

    char* begin_;
    char* at_;
    char* end_;
    char* reached_ = begin_;  // the furthest at_ went before a reset()
    bool cut_ = false;
};

// One JSON object, member by member. nlohmann::json keeps an object's
// members sorted by key in byte order ("T" before "h", "byte_10" before
// "byte_2"), one member per key, so the members must be given in that order,
// each key once (checked by assert).
//
//     JsonObjectWriter reading(out);
//     reading.field("accel_x", 1.0);
//     reading.field("accel_y", -0.5);
//     reading.end();                 // {"accel_x":1.0,"accel_y":-0.5}
class JsonObjectWriter {
public:
    explicit JsonObjectWriter(JsonWriter& out) noexcept : out_(out) { out_.character('{'); }

    // `"key":` then the value: anything JsonWriter::number() takes, a bool,
    // or text (written as a JSON string).
    template <class Value>
    JsonObjectWriter& field(std::string_view key, const Value& value) noexcept {
        this->key(key);
        if constexpr (std::is_same_v<Value, bool>) {
            out_.boolean(value);
        } else if constexpr (std::is_convertible_v<const Value&, std::string_view>) {
            out_.string(std::string_view(value));
        } else {
            out_.number(value);
        }
        return *this;
    }

    // `"key":` alone, for a value the caller writes to the JsonWriter itself.
    void key(std::string_view key) noexcept {
        assert(first_ || last_key_ < key);  // byte order, each key once
        if (!first_) out_.character(',');
        first_ = false;
        last_key_ = key;
        out_.string(key);
        out_.character(':');
    }

    // The closing brace.
    void end() noexcept { out_.character('}'); }

private:
    JsonWriter& out_;
    bool first_ = true;
    std::string_view last_key_;  // for the order check
};

}  // namespace orvix
