#include "drivers/serial/csv_reading.hpp"

#include <locale.h>
#include <stdlib.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>
#include <new>

namespace orvix {

namespace {

// Made once and never freed: the conversions below must not follow the
// process's numeric locale, which the host program may change at any time.
locale_t c_locale() {
    static const locale_t locale = [] {
        const locale_t made = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        if (made == static_cast<locale_t>(0)) throw std::bad_alloc();
        return made;
    }();
    return locale;
}

}  // namespace

nlohmann::json csv_value(std::string_view field) {
    // The C conversions read up to a NUL: a short field is copied to the
    // stack for them, a long one to the heap.
    char small[64];
    std::string large;
    const char* begin = small;
    if (field.size() < sizeof small) {
        std::memcpy(small, field.data(), field.size());
        small[field.size()] = '\0';
    } else {
        large.assign(field);
        begin = large.c_str();
    }
    char* end = nullptr;
    const int saved_errno = errno;
    errno = 0;
    nlohmann::json value;
    if (field.find('.') != std::string_view::npos) {
        const double number = ::strtod_l(begin, &end, c_locale());
        if (end != begin && errno != ERANGE && std::isfinite(number)) value = number;
    } else {
        const long number = ::strtol_l(begin, &end, 10, c_locale());
        if (end != begin && errno != ERANGE && number >= INT_MIN && number <= INT_MAX)
            value = static_cast<int>(number);
    }
    errno = saved_errno;
    if (value.is_null()) value = field;
    return value;
}

nlohmann::json csv_reading(std::string_view line, const std::vector<std::string>& names) {
    nlohmann::json reading;
    for (std::size_t i = 0;; ++i) {
        const std::size_t comma = line.find(',');
        const std::string_view field = line.substr(0, comma);
        if (i < names.size()) {
            reading[names[i]] = csv_value(field);
        } else {
            reading["field_" + std::to_string(i)] = csv_value(field);
        }
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
    }
    return reading;
}

}  // namespace orvix
