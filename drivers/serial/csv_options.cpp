/*
 * Reads a source's JSON options into CsvOptions, with a default for each absent one. Only the
 * first problem is described: a text already in `error` stays, and reading goes on.
 */
#include "drivers/serial/csv_options.hpp"

#include <optional>

namespace orvix {

namespace {

// "strict" is no name here: it comes only from csv_strict, as the default for untyped fields.
std::optional<CsvType> type_named(std::string_view name) {
    if (name == "auto") return CsvType::automatic;
    if (name == "number") return CsvType::number;
    if (name == "integer") return CsvType::integer;
    if (name == "text") return CsvType::text;
    return std::nullopt;
}

// A JSON string for the message, any bytes allowed.
std::string quoted(const std::string& text) {
    // Without the replace handler, dump() throws on invalid UTF-8.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CsvOptions read_csv_options(const nlohmann::json& options, std::string& error) {
    CsvOptions read;
    const auto types = options.value("csv_types", std::map<std::string, std::string>());
    read.default_type = options.value("csv_strict", false) ? CsvType::strict : CsvType::automatic;
    const auto delimiter = options.value("csv_delimiter", std::string(","));
    read.header = options.value("csv_header", false);
    for (const auto& [field, name] : types) {
        if (const std::optional<CsvType> type = type_named(name)) {
            // An explicit "auto" is stored too, so that field stays automatic even under
            // csv_strict.
            read.types.emplace(field, *type);
        } else if (error.empty()) {
            error = quoted(name) + R"( is not a csv type ("number", "integer", "text" or "auto") for field )" +
                    quoted(field);
        }
    }
    // size() counts bytes: an empty string or a two-byte UTF-8 character is refused, and the
    // delimiter stays ','.
    if (delimiter.size() != 1 || delimiter[0] == '\n' || delimiter[0] == '\r') {
        if (error.empty()) {
            error = R"("csv_delimiter" must be one byte other than a line end, not )" + quoted(delimiter);
        }
    } else {
        read.delimiter = delimiter[0];
    }
    return read;
}

}  // namespace orvix
