/*
 * Checks how a line of delimited text becomes a JSON object and how a header line is told from
 * readings. The value tests compare each field's reading with a reference built on the standard
 * conversions, first on hand-picked edge cases and then on seeded random text. The writer test
 * looks at whole payloads: naming, duplicate names and empty fields. The header tests replay
 * streams of lines, grouped by open, through one header finder and compare the ordered list of
 * headers and readings it reports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json_writer.hpp"
#include "drivers/serial/csv_header.hpp"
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
    // Text comes back as the whole field, with its blanks and signs, not as a trimmed or partly
    // read piece.
    return field;
}

// The payload CsvWriter writes for one line.
std::string csv_payload(std::string_view line, std::vector<std::string> names) {
    orvix::CsvWriter writer(std::move(names));
    std::string buffer(512, '\0');
    orvix::JsonWriter out(buffer.data(), buffer.size());
    writer.write(line, out);
    // Cuts off the unused NUL filler, which would otherwise be part of the string the tests
    // compare.
    buffer.resize(out.size());
    return buffer;
}

// What a field became when fields were read with std::stod and std::stoi in
// the "C" locale, which the reading must keep; except that a prefix read
// only as infinity or NaN (which came out as null, losing the text) now
// keeps the text.
json reference(const std::string& field) {
    try {
        // The point alone picks the conversion: "1e3" has none, so stoi stops at the "e" and gives
        // 1, while "1e3." goes to stod and gives 1000.0.
        if (field.find('.') != std::string::npos) {
            const double v = std::stod(field);
            // stod accepts a prefix such as the "INF" of "INFO.log" and returns infinity without
            // throwing, so the finite check is what keeps the text here.
            return std::isfinite(v) ? json(v) : json(field);
        }
        // Base 10 makes "0x1A" stop at the "x" and give 0, whereas stod above reads "0x1.8" as
        // hexadecimal, 1.5.
        return std::stoi(field, nullptr, 10);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    // Reached when a conversion threw: no leading number, as in "abc.5", or one out of range, as
    // 2147483648 is for a 32-bit int.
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
        // Comparing dumps tells 3 from 3.0, which == on two json values treats as equal; the check
        // against the reference below compares values only.
        EXPECT_EQ(csv_value(field).dump(), dumped) << json(field).dump();
        EXPECT_EQ(csv_value(field), reference(field)) << json(field).dump();
    }
}

// Fields made of the characters numbers are made of, at random (seeded):
// every one must read as the standard conversions read it.
TEST(CsvValue, RandomFieldsMatchTheStandardConversions) {
    // The letters can spell exponents, hexadecimal floats, "nan" and "infinity" in mixed case;
    // blank and tab exercise the skipping of leading white space.
    const std::string alphabet = "0123456789.+-eExXpPaAfFnNiItTyY \t";
    std::mt19937 random(12345);
    // Both bounds are inclusive, hence the size less one; length 0 brings in empty fields.
    std::uniform_int_distribution<std::size_t> length(0, 12), pick(0, alphabet.size() - 1);
    for (int i = 0; i < 100000; ++i) {
        std::string field(length(random), ' ');
        for (char& c : field) c = alphabet[pick(random)];
        ASSERT_EQ(csv_value(field), reference(field)) << json(field).dump();
    }
}

TEST(CsvWriter, FieldsAreNamedAndCut) {
    // Fields beyond the given names are called by their zero-based position, and a trailing comma
    // opens one more empty field, so this line has five.
    EXPECT_EQ(csv_payload("1.5,7,x,,", {"a", "b"}), R"({"a":1.5,"b":7,"field_2":"x","field_3":"","field_4":""})");
    // With a repeated name the later field wins and the key appears once.
    EXPECT_EQ(csv_payload("1,2", {"x", "x"}), R"({"x":2})");
    EXPECT_EQ(csv_payload("", {}), R"({"field_0":""})");
    // a field at the line's end is read up to the end of the line only
    const std::string buffer = "1,\n2.5";
    // The view ends after "1,", but the bytes behind it go on with a newline and 2.5. A conversion
    // that skipped white space past the view's end would give 2.5 instead of the empty text.
    EXPECT_EQ(csv_payload(std::string_view(buffer).substr(0, 2), {}), R"({"field_0":1,"field_1":""})");
}

// ---- finding the header among the lines ----

// What CsvHeader made of the lines of each open in turn ("header t,h",
// "reading 21.5,40 @3": a reading with the stamp it was given, each line
// stamped with its place in the whole stream).
std::vector<std::string> watched(const std::vector<std::vector<std::string>>& opens, char delimiter = ',') {
    // One object serves all the opens, so a header that outlives start_over() shows in the result.
    orvix::CsvHeader header(delimiter);
    std::vector<std::string> seen;
    // Not reset between opens, so a stamp identifies one line of the whole case.
    double stamp = 0;
    for (const auto& lines : opens) {
        header.start_over();
        for (const std::string& line : lines) {
            // A call can report an earlier line: in "1,2", "a,b,c", "3,4" the names are held until
            // "3,4" shows another width, then come out as a reading with their own stamp 2, ahead
            // of "3,4" with stamp 3.
            header.take(
                line, stamp++,
                [&](std::string_view reading, double at) {
                    seen.push_back("reading " + std::string(reading) + " @" + std::to_string(static_cast<int>(at)));
                },
                [&](std::string_view found) { seen.push_back("header " + std::string(found)); });
        }
    }
    return seen;
}

struct HeaderCase {
    const char* what;
    std::vector<std::vector<std::string>> opens;
    std::vector<std::string> seen;
    // Cases that leave this out are cut at commas; the last one passes a semicolon.
    char delimiter = ',';
};

class CsvHeaderLines : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(CsvHeaderLines, AreTakenForTheHeaderOnlyWhenTheyReadAsOne) {
    const HeaderCase& c = GetParam();
    // The whole sequence is compared, so a dropped line, a repeated header or a changed order
    // fails the case.
    EXPECT_EQ(watched(c.opens, c.delimiter), c.seen) << c.what;
}

// Tests are named by index because the descriptions hold spaces and punctuation, which test names
// may not; inserting a case renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvHeaderLines,
    ::testing::Values(
        HeaderCase{"opened while the device sends: the tail is dropped, no reading is a header",
                   {{"39,48", "18.40,49", "18.41,50"}},
                   {"reading 18.40,49 @1", "reading 18.41,50 @2"}},
        HeaderCase{"the board prints its header later: it names what follows and is no reading",
                   {{"39,48", "18.40,49", "t,h", "18.41,50", "t,h", "18.42,51"}},
                   {"reading 18.40,49 @1", "header t,h", "reading 18.41,50 @3", "reading 18.42,51 @5"}},
        HeaderCase{"a board that resets on open prints its header first", {{"t,h", "21.5,40"}},
                   {"header t,h", "reading 21.5,40 @1"}},
        HeaderCase{"a banner of another shape above the header is dropped as a first line",
                   {{"Booting", "t,h", "21.5,40"}}, {"header t,h", "reading 21.5,40 @2"}},
        HeaderCase{"the tail of a number is no name", {{".5,x", "21.5,y", "22.5,z"}},
                   {"reading 21.5,y @1", "reading 22.5,z @2"}},
        HeaderCase{"two lines of text: the first is no header above the second",
                   {{"a,b", "t,h", "21.5,40"}}, {"header t,h", "reading 21.5,40 @2"}},
        HeaderCase{"what a failed reading prints is no name, whatever its case",
                   {{"t,h", "1,2", "nan,NaN", "3,4", " -INF,ovf ", "5,6", "+Infinity,x", "7,8"}},
                   {"header t,h", "reading 1,2 @1", "reading nan,NaN @2", "reading 3,4 @3",
                    "reading  -INF,ovf  @4", "reading 5,6 @5", "reading +Infinity,x @6", "reading 7,8 @7"}},
        HeaderCase{"a line of names above a line of another width is a reading, with its own stamp",
                   {{"t,h", "1,2", "a,b,c", "3,4", "x,y", "p,q", "5,6"}},
                   {"header t,h", "reading 1,2 @1", "reading a,b,c @2", "reading 3,4 @3", "reading x,y @4",
                    "header p,q", "reading 5,6 @6"}},
        HeaderCase{"an empty field is no name", {{"t,h", "1,2", "t,,h", "3,,4"}},
                   {"header t,h", "reading 1,2 @1", "reading t,,h @2", "reading 3,,4 @3"}},
        HeaderCase{"a new header replaces the one known", {{"t,h", "1,2", "temp,hum", "3,4", "t,h", "5,6"}},
                   {"header t,h", "reading 1,2 @1", "header temp,hum", "reading 3,4 @3", "header t,h",
                    "reading 5,6 @5"}},
        HeaderCase{"the header is kept across opens; a line held at an open is forgotten",
                   {{"t,h", "1,2", "x,y"}, {"5,6", "7,8"}, {"t,h", "9,10"}},
                   {"header t,h", "reading 1,2 @1", "reading 7,8 @4", "reading 9,10 @6"}},
        HeaderCase{"one field", {{"7", "temp", "21.5", "temp", "22"}},
                   {"header temp", "reading 21.5 @2", "reading 22 @4"}},
        HeaderCase{"cut at the delimiter given", {{"12:00:01;99", "time;t;h", "2026-12-17T21:22:02;21.5;40"}},
                   {"header time;t;h", "reading 2026-12-17T21:22:02;21.5;40 @2"}, ';'}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

}  // namespace
