#pragma once
// Compact JSON writing: no white space, object members in ascending key
// order, standard string escaping (\" \\ \b \f \n \r \t, \u00xx for the other
// control characters; '/', DEL and non-ASCII written as they are).

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace pelorin::json {

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

// Appends `value` compactly with sorted members. Returns false when the value
// holds a number that JSON cannot express (infinity, NaN); `out` is then
// incomplete.
bool append_sorted(std::string& out, const boost::json::value& value);
// The same as a text, with numbers that JSON cannot express written as null.
std::string write_sorted(const boost::json::value& value);

// A floating point number in its shortest round-trip form, always with a
// fraction or an exponent so that it reads as one: 2.0, 0.1, 1e+300.
std::string format_double(double d);
void append_double(std::string& out, double d);

}  // namespace pelorin::json
