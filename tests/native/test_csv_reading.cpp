#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json_writer.hpp"
#include "drivers/serial/csv_reading.hpp"

using nlohmann::json;
using orvix::CsvField;

namespace {

// What read_csv_field() found, as the JSON value it is written as.
json csv_value(const std::string& field) {
    const CsvField value = orvix::read_csv_field(field);
    switch (value.kind) {
        case CsvField::Kind::integer: return value.integer;
        case CsvField::Kind::real: return value.real;
        case CsvField::Kind::text: break;
    }
    return field;
}

// The payload CsvWriter writes for one line.
std::string csv_payload(std::string_view line, std::vector<std::string> names) {
    orvix::CsvWriter writer(std::move(names));
    std::string buffer(512, '\0');
    orvix::JsonWriter out(buffer.data(), buffer.size());
    writer.write(line, out);
    buffer.resize(out.size());
    return buffer;
}

// What a field became when fields were read with std::stod and std::stoi in
// the "C" locale, which the reading must keep; except that a prefix read
// only as infinity or NaN (which came out as null, losing the text) now
// keeps the text.
json reference(const std::string& field) {
    try {
        if (field.find('.') != std::string::npos) {
            const double v = std::stod(field);
            return std::isfinite(v) ? json(v) : json(field);
        }
        return std::stoi(field, nullptr, 10);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return field;
}

TEST(CsvValue, FieldsReadAsTheyAlwaysWere) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {" 7", "7"},           {"+5", "5"},          {".5", "0.5"},        {"3.", "3.0"},
        {"1.2.3", "1.2"},      {"12abc", "12"},      {"0x1A", "0"},        {"0x1.8", "1.5"},
        {"1e3", "1"},          {"1e3.", "1000.0"},   {"-0.25", "-0.25"},   {"\t\n 4", "4"},
        {"2147483647", "2147483647"},                {"-2147483648", "-2147483648"},
        {"2147483648", "\"2147483648\""},            {"99999999999999999999", "\"99999999999999999999\""},
        {"1e999.", "\"1e999.\""},                    {"1e-400.", "\"1e-400.\""},
        {"", "\"\""},          {" ", "\" \""},       {".", "\".\""},       {"-", "\"-\""},
        {"abc.5", "\"abc.5\""},
        // a prefix that reads only as infinity or NaN is no number
        {"Nancy.Smith", "\"Nancy.Smith\""},          {"INFO.log", "\"INFO.log\""},
        {"infra.local", "\"infra.local\""},          {"nan.5", "\"nan.5\""},
        {"-inf.0", "\"-inf.0\""},                    {"inf", "\"inf\""},
        {"nan", "\"nan\""},                          {"infinity", "\"infinity\""},
    };
    for (const auto& [field, dumped] : cases) {
        EXPECT_EQ(csv_value(field).dump(), dumped) << json(field).dump();
        EXPECT_EQ(csv_value(field), reference(field)) << json(field).dump();
    }
}

// Fields made of the characters numbers are made of, at random (seeded):
// every one must read as the standard conversions read it.
TEST(CsvValue, RandomFieldsMatchTheStandardConversions) {
    const std::string alphabet = "0123456789.+-eExXpPaAfFnNiItTyY \t";
    std::mt19937 random(12345);
    std::uniform_int_distribution<std::size_t> length(0, 12), pick(0, alphabet.size() - 1);
    for (int i = 0; i < 100000; ++i) {
        std::string field(length(random), ' ');
        for (char& c : field) c = alphabet[pick(random)];
        ASSERT_EQ(csv_value(field), reference(field)) << json(field).dump();
    }
}

TEST(CsvWriter, FieldsAreNamedAndCut) {
    EXPECT_EQ(csv_payload("1.5,7,x,,", {"a", "b"}), R"({"a":1.5,"b":7,"field_2":"x","field_3":"","field_4":""})");
    EXPECT_EQ(csv_payload("1,2", {"x", "x"}), R"({"x":2})");
    EXPECT_EQ(csv_payload("", {}), R"({"field_0":""})");
    // a field at the line's end is read up to the end of the line only
    const std::string buffer = "1,\n2.5";
    EXPECT_EQ(csv_payload(std::string_view(buffer).substr(0, 2), {}), R"({"field_0":1,"field_1":""})");
}

}  // namespace
