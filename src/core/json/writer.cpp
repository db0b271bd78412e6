/*
 * Writes boost::json values as compact JSON text, with object members in the order
 * sorted_members() gives them. append_value walks the value recursively and stops at the first
 * non-finite double by returning false. write_sorted then copies the value, turns those doubles
 * into null and writes the copy again. Strings are escaped by a per-byte table, with an eight-byte
 * word test that skips plain runs.
 */
#include "core/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <boost/json/object.hpp>

#include "core/json/reader.hpp"

namespace pelorin::json {
namespace {

// 0: written as is; otherwise the character after the backslash ('u' for
// the \u00xx form).
constexpr std::array<char, 256> kEscapes = [] {
  // Zero-initialised, so any byte not set below is written as is, including DEL and bytes of 0x80
  // and above. The five control characters with a short form then overwrite their 'u': '\n' (0x0A)
  // maps to 'n' rather than 'u'.
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  return table;
}();

template <class Int>
void append_integer(std::string& out, Int i) {
  // 24 characters hold any 64-bit integer: the longest, the most negative int64, is 20 with its
  // sign.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, end);
}

// Declared ahead because append_object and append_value call each other.
bool append_value(std::string& out, const boost::json::value& value);

bool append_object(std::string& out, const boost::json::object& object) {
  out += '{';
  bool first = true;
  for (const auto* member : sorted_members(object)) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, member->key());
    out += ':';
    // A failure deep inside a member stops the whole write at once; the caller treats `out` as
    // incomplete.
    if (!append_value(out, member->value())) return false;
  }
  out += '}';
  return true;
}

bool append_value(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; return true;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return true;
    case boost::json::kind::int64: append_integer(out, value.get_int64()); return true;
    case boost::json::kind::uint64: append_integer(out, value.get_uint64()); return true;
    case boost::json::kind::double_:
      // Infinity and NaN have no JSON form; returning false lets write_sorted retry with them as
      // null.
      if (!std::isfinite(value.get_double())) return false;
      append_double(out, value.get_double());
      return true;
    case boost::json::kind::string: append_json_string(out, value.get_string()); return true;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        if (!append_value(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case boost::json::kind::object: return append_object(out, value.get_object());
  }
  return false;
}

}  // namespace

// True when one of the eight bytes in `w` is below 0x20, '"' or '\\'. Exact
// as a yes/no answer: a borrow can only spill past a byte that matched.
inline bool any_to_escape(std::uint64_t w) noexcept {
  // For a quote byte, the XOR with the repeated '"' gives 0x00, and subtracting 1 turns it into
  // 0xFF, which keeps its high bit under ~quote. A byte of 0x1F minus 0x20 wraps to 0xFF in the
  // same way. The & ~w term drops bytes of 0x80 and above, whose own high bit is set.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  return (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
}

// `run` marks the start of plain bytes not yet copied, so each plain stretch goes out in one
// append.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  const char* p = run;
  while (p != end) {
    // Skip eight plain bytes at a time: documents and tokens are mostly plain.
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      // When a word has a byte to escape, the code falls through to the one-byte test, then tries
      // a whole word again from the next byte.
      if (!any_to_escape(w)) {
        p += 8;
        continue;
      }
    }
    // The cast keeps bytes of 0x80 and above at indexes 128 to 255 rather than negative ones.
    const char escape = kEscapes[static_cast<unsigned char>(*p)];
    if (escape == 0) {
      ++p;
      continue;
    }
    out.append(run, p);
    run = p + 1;
    if (escape == 'u') {
      const auto c = static_cast<unsigned char>(*p);
      const char form[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(form, sizeof form);
    } else {
      const char form[] = {'\\', escape};
      out.append(form, sizeof form);
    }
    ++p;
  }
  out.append(run, end);
  out += '"';
}

bool append_sorted(std::string& out, const boost::json::value& value) {
  return append_value(out, value);
}

void append_double(std::string& out, double d) {
  char buf[32];
  // to_chars with no format gives the shortest round-trip text: 2.0 comes out as "2" and gets
  // ".0", while 1e+300 already has an 'e'. Non-finite values get no suffix.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  if (std::isfinite(d) && text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

std::string format_double(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

std::string write_sorted(const boost::json::value& value) {
  std::string out;
  if (!append_value(out, value)) {
    // Only numbers outside JSON fail; write the value with them as null.
    out.clear();
    // A full copy, so the caller's value is left as it is.
    boost::json::value copy = value;
    struct Scrub {
      static void run(boost::json::value& v) {
        if (v.is_double() && !std::isfinite(v.get_double())) v = nullptr;
        else if (v.is_array()) for (auto& e : v.get_array()) run(e);
        else if (v.is_object()) for (auto& m : v.get_object()) run(m.value());
      }
    };
    Scrub::run(copy);
    // The copy no longer holds non-finite doubles, the only failure append_value has for known
    // kinds.
    append_value(out, copy);
  }
  return out;
}

}  // namespace pelorin::json
