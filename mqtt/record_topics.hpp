#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvix {

// PREFIX/SOURCE_ID with the characters a topic name may not hold (the
// wildcards + and #, NUL, and the control characters a broker refuses in a
// topic, U+0001 to U+001F and U+007F to U+009F) as _.
std::string topic_for(std::string_view prefix, std::string_view source_id);

// Decodes the body of a JSON string (the text between its quotes) into
// UTF-8: the two-character escapes and \uXXXX, surrogate pairs included.
// False for a malformed body (a bad escape, a lone surrogate, a control
// character or a quote that was not escaped).
bool decode_json_string(std::string_view body, std::string& out);

// The topic of each JSON Lines record as `orvix run` writes them (an object
// whose first member is "source_id", written without spaces):
// PREFIX/SOURCE_ID. Sources are few and repeat, so each id is decoded once
// and its topic kept; a caller that sends endless new ids calls forget()
// now and then (between batches: the topics returned stay valid until
// then), so that they cost time, not memory.
class RecordTopics {
public:
    static constexpr std::size_t kMaxKept = 4096;

    explicit RecordTopics(std::string prefix);

    // The topic of `line` (one record, without its newline). Throws
    // std::invalid_argument naming what is wrong for a line that does not
    // open with the source id, or whose topic is not valid UTF-8.
    const std::string& topic_of(std::string_view line);

    const std::string& prefix() const noexcept { return prefix_; }
    std::size_t size() const noexcept { return topics_.size(); }
    void forget() noexcept;

private:
    std::string prefix_;
    std::unordered_map<std::string, std::string> topics_;  // the id as the line writes it -> topic
    std::string last_key_;
    const std::string* last_topic_ = nullptr;
    std::string scratch_;
};

}  // namespace orvix
