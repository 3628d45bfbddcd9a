#include "drivers/serial/csv_header.hpp"

#include <pthread.h>

#include <atomic>
#include <map>
#include <mutex>

#include "drivers/serial/csv_reading.hpp"

namespace orvix {

namespace {

bool same_word(std::string_view field, std::string_view word) {
    if (field.size() != word.size()) return false;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != word[i]) return false;
    }
    return true;
}

// "nan", "-inf", " Infinity", "ovf": what printf and Arduino's print() write
// for a value that is no number, or too big to print.
bool number_word(std::string_view field) {
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    if (!field.empty() && (field.front() == '+' || field.front() == '-')) field.remove_prefix(1);
    return same_word(field, "nan") || same_word(field, "inf") || same_word(field, "infinity") ||
           same_word(field, "ovf");
}

bool name(std::string_view field) {
    return field.find_first_not_of(" 0123456789+-.eE") != std::string_view::npos && !number_word(field);
}

struct Remembered {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> headers;
};

// Never destroyed: a driver may still be built during exit.
std::atomic<Remembered*> remembered{nullptr};

// The inherited one may have been locked by a thread the child does not
// have; it is left as it is.
void renew_after_fork() { remembered.store(new Remembered()); }

Remembered& remembered_headers() {
    static const bool installed = [] {
        remembered.store(new Remembered());
        ::pthread_atfork(nullptr, nullptr, &renew_after_fork);
        return true;
    }();
    (void)installed;
    return *remembered.load();
}

}  // namespace

std::optional<std::string> remembered_csv_header(const std::string& key) {
    Remembered& memory = remembered_headers();
    const std::lock_guard lock(memory.mutex);
    const auto found = memory.headers.find(key);
    if (found == memory.headers.end()) return std::nullopt;
    return found->second;
}

void remember_csv_header(const std::string& key, std::string_view header) {
    Remembered& memory = remembered_headers();
    const std::lock_guard lock(memory.mutex);
    memory.headers.insert_or_assign(key, std::string(header));
}

bool CsvHeader::all_names(std::string_view line, std::size_t& count) const {
    // Most lines are readings: the first field that is no name ends the look.
    bool names = true;
    count = for_each_csv_field(line, delimiter_,
                               [&](std::string_view field) -> bool { return names = name(field); });
    return names;
}

bool CsvHeader::reading_of(std::string_view line, std::size_t count) const {
    bool number = false;
    const std::size_t fields = for_each_csv_field(
        line, delimiter_, [&](std::string_view field) { number = number || is_whole_number(field); });
    return number && fields == count;
}

}  // namespace orvix
