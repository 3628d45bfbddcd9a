#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvix {

// Finds the header a device prints among its csv lines ("csv_header"). A
// port may be opened while the device is already sending (a service that
// restarts, a board that does not reset on open), and a board may print its
// header at any time (every reset), so any line may be the header, and no
// line is taken for one unless it reads as one:
//   - every field is a name: not empty, not made only of what a number is
//     made of (digits, signs, '.', 'e', 'E', spaces: so no tail of a
//     number), and not a number's word ("nan", "inf", "infinity", "ovf",
//     any case, signed: what a microcontroller prints for a failed reading);
//   - the line after it has as many fields, and at least one of them is a
//     whole number (is_whole_number()), so it is a reading.
// A line of names is therefore held until the next line says what it is.
//
// What take() makes of each line, in stream order:
//   - the header: not a reading; it names the lines after it (on_header);
//   - a line equal to the header known (the device printed it again): not
//     a reading;
//   - the first line after an open that is not the header: dropped, as it
//     may be the tail of a line sent before the open;
//   - anything else: a reading (on_reading), named by the header once one
//     is known, else as if there were none.
// The header known stays known across opens (start_over()) for the life of
// the object, until another one is seen; recall() hands it to the object
// that serves the same device next (see remembered_csv_header()). One
// thread at a time.
class CsvHeader {
public:
    explicit CsvHeader(char delimiter = ',') : delimiter_(delimiter) {}

    // Knows `header` as if it had been seen.
    void recall(std::string header) {
        header_ = std::move(header);
        known_ = true;
    }

    // An open: the next line may be the tail of one the device was sending.
    // A line held from before is forgotten.
    void start_over() {
        first_line_ = true;
        holding_ = false;
    }

    // Takes the next line, stamped `timestamp`. Calls on_header(header) for
    // a header found, and on_reading(line, timestamp) for each reading now
    // known: a line held before this one (with its own stamp) and this one,
    // in that order. The views live until the callback returns.
    template <class OnReading, class OnHeader>
    void take(std::string_view line, double timestamp, OnReading&& on_reading, OnHeader&& on_header);

    // Whether a header has been seen.
    bool known() const { return known_; }

private:
    // Every field of `line` a name (see above); `count` gets the fields.
    bool all_names(std::string_view line, std::size_t& count) const;
    // `line` has `count` fields, one of them a whole number.
    bool reading_of(std::string_view line, std::size_t count) const;

    char delimiter_;
    bool first_line_ = true;  // the next line is the first since an open
    bool known_ = false;
    std::string header_;
    bool holding_ = false;    // held_ waits for the next line
    bool held_first_ = false; // held_ was the first line since an open
    std::size_t held_fields_ = 0;
    double held_at_ = 0.0;
    std::string held_;
};

// The header last seen under `key` (a source and its port) in this process,
// so that a source built again (a runtime stopped and started) names its
// first lines as before. Any thread; held for a moment. A forked child
// starts with none.
std::optional<std::string> remembered_csv_header(const std::string& key);
void remember_csv_header(const std::string& key, std::string_view header);

template <class OnReading, class OnHeader>
void CsvHeader::take(std::string_view line, double timestamp, OnReading&& on_reading, OnHeader&& on_header) {
    if (holding_) {
        holding_ = false;
        if (reading_of(line, held_fields_)) {
            header_ = held_;
            known_ = true;
            on_header(std::string_view(header_));
        } else if (!held_first_) {
            on_reading(std::string_view(held_), held_at_);
        }
        // Either way `line` is taken on its own below. After a header it is
        // no line of names (it holds a number), so it is a reading.
    }
    const bool first = first_line_;
    first_line_ = false;
    if (known_ && line == header_) return;
    if (std::size_t fields = 0; all_names(line, fields)) {
        held_.assign(line);
        held_fields_ = fields;
        held_at_ = timestamp;
        held_first_ = first;
        holding_ = true;
        return;
    }
    if (first) return;
    on_reading(line, timestamp);
}

}  // namespace orvix
