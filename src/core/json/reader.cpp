// The strict parser: Boost.JSON's basic_parser feeding its value_stack, plus
// a record of keys that occur twice in one object, and failure texts that say
// what went wrong and where.

#include "core/json/reader.hpp"

#include <algorithm>
#include <new>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

namespace pelorin::json {
namespace {

namespace bj = boost::json;
using bj::error_code;

// The member that lists the keys of an object that occurred more than once.
// 0xFF never appears in UTF-8, and the parser rejects invalid UTF-8, so no
// input can make it; sorted_members() leaves it out.
constexpr std::string_view kDuplicatesKey = "\xFF" "duplicate keys";

// Nesting deeper than this fails; keeps recursion in the readers, writers
// and destructors of values bounded.
constexpr std::size_t kMaxDepth = 128;

// Forwards to a value_stack like Boost's own handler, and keeps the keys of
// every open object so that repeated keys can be listed when it closes.
class Handler {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // The value stack starts in `buffer`, so small documents need no
  // allocation for it; the values are made in `storage`.
  Handler(unsigned char* buffer, std::size_t size, bj::storage_ptr storage) : stack({}, buffer, size) {
    stack.reset(std::move(storage));
    open_.clear();
  }

  bj::value_stack stack;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_object_begin(error_code&) {
    open_.starts.push_back(open_.keys.size());
    return true;
  }
  bool on_object_end(std::size_t n, error_code&) {
    const std::size_t first = open_.starts.back();
    open_.starts.pop_back();
    const std::size_t pushed = push_duplicates(first);
    open_.keys.resize(first);
    open_.chars.resize(open_.keys.empty() ? 0 : open_.keys.back().end);
    stack.push_object(n + pushed);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    stack.push_chars(s);
    open_.chars.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code&) {
    stack.push_key(s);
    open_.chars.append(s.data(), s.size());
    // open_.chars holds the listed keys back to back, then this one.
    open_.keys.push_back({open_.keys.empty() ? 0 : open_.keys.back().end, open_.chars.size()});
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, error_code&) {
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, error_code&) {
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view, error_code&) {
    stack.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

 private:
  struct KeySpan {
    std::size_t begin;
    std::size_t end;
  };

  std::string_view key(std::size_t i) const {
    return std::string_view(open_.chars).substr(open_.keys[i].begin, open_.keys[i].end - open_.keys[i].begin);
  }

  // Pushes the duplicates member for the object whose keys start at
  // open_.keys[first], if any key repeats; returns the number of members pushed.
  std::size_t push_duplicates(std::size_t first) {
    const std::size_t count = open_.keys.size() - first;
    if (count < 2) return 0;
    std::vector<std::string_view> duplicates;
    auto note = [&](std::string_view k) {
      if (std::find(duplicates.begin(), duplicates.end(), k) == duplicates.end()) duplicates.push_back(k);
    };
    if (count <= 8) {
      // Small records, the common case: compare pairwise, no allocation.
      for (std::size_t i = first + 1; i < open_.keys.size(); ++i) {
        for (std::size_t j = first; j < i; ++j) {
          if (key(i) == key(j)) {
            note(key(i));
            break;
          }
        }
      }
    } else {
      std::vector<std::string_view> sorted;
      sorted.reserve(count);
      for (std::size_t i = first; i < open_.keys.size(); ++i) sorted.push_back(key(i));
      std::sort(sorted.begin(), sorted.end());
      for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i] == sorted[i - 1] && (duplicates.empty() || duplicates.back() != sorted[i])) {
          duplicates.push_back(sorted[i]);
        }
      }
    }
    if (duplicates.empty()) return 0;
    stack.push_key(kDuplicatesKey);
    for (auto d : duplicates) stack.push_string(d);
    stack.push_array(duplicates.size());
    return 1;
  }

  // The bookkeeping of open objects keeps its storage on the thread from one
  // parse to the next (parses on one thread never overlap).
  struct OpenObjects {
    std::string chars;                    // key characters of all open objects
    std::vector<KeySpan> keys;            // keys of all open objects, in order
    std::vector<std::size_t> starts;      // index into keys per open object
    void clear() {
      chars.clear();
      keys.clear();
      starts.clear();
      // What one huge document needed is not kept for good.
      constexpr std::size_t kKeep = 64 * 1024;
      if (chars.capacity() > kKeep) chars.shrink_to_fit();
      if (keys.capacity() * sizeof(KeySpan) > kKeep) keys.shrink_to_fit();
      if (starts.capacity() * sizeof(std::size_t) > kKeep) starts.shrink_to_fit();
    }
  };
  static OpenObjects& open_objects() {
    thread_local OpenObjects objects;
    return objects;
  }
  OpenObjects& open_ = open_objects();
};

struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

// Line and column (1-based, in bytes) of text[offset].
Position position_of(std::string_view text, std::size_t offset) {
  Position p;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else {
      ++p.column;
    }
  }
  return p;
}

// What the parser was inside of at text[offset]; the text before is valid
// JSON up to there, so a plain scan of brackets and strings finds it.
struct Context {
  char container = 0;  // '{', '[' or 0 at the top level
  bool in_string = false;
  bool after_backslash = false;
};

Context context_at(std::string_view text, std::size_t offset) {
  std::vector<char> open;
  Context c;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const char ch = text[i];
    if (c.in_string) {
      if (c.after_backslash) c.after_backslash = false;
      else if (ch == '\\') c.after_backslash = true;
      else if (ch == '"') c.in_string = false;
    } else if (ch == '"') {
      c.in_string = true;
    } else if (ch == '{' || ch == '[') {
      open.push_back(ch);
    } else if ((ch == '}' || ch == ']') && !open.empty()) {
      open.pop_back();
    }
  }
  c.container = open.empty() ? 0 : open.back();
  return c;
}

std::string describe_syntax_error(std::string_view text, std::size_t offset) {
  const Context c = context_at(text, offset);
  const auto ch = static_cast<unsigned char>(text[offset]);
  if (c.in_string) {
    if (c.after_backslash) return "invalid escape in a string";
    if (ch < 0x20) return "control character in a string";
    if (ch >= 0x80) return "invalid UTF-8 in a string";
    // Plain characters fail only after a \u escape of a leading surrogate.
    return "lone surrogate in a \\u escape";
  }
  // The parser reports a broken literal at its first letter.
  for (std::string_view literal : {"true", "false", "null"}) {
    if (ch == static_cast<unsigned char>(literal.front())) {
      return "invalid literal, expected `" + std::string(literal) + "`";
    }
  }
  if (ch >= 0x21 && ch < 0x7F) return std::string("unexpected character `") + static_cast<char>(ch) + "`";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("unexpected byte 0x") + kHex[ch >> 4] + kHex[ch & 0xF];
}

std::string describe_eof(std::string_view text) {
  const Context c = context_at(text, text.size());
  if (c.in_string) return "EOF while parsing a string";
  if (c.container == '{') return "EOF while parsing an object";
  if (c.container == '[') return "EOF while parsing a list";
  return "EOF while parsing a value";
}

std::string describe(std::string_view text, std::size_t offset, const error_code& ec) {
  std::string what;
  if (ec == bj::error::incomplete) {
    what = describe_eof(text);
    offset = text.size();
  } else if (ec == bj::error::syntax && offset < text.size()) {
    what = describe_syntax_error(text, offset);
  } else if (ec == bj::error::extra_data) {
    what = "trailing characters";
  } else if (ec == bj::error::exponent_overflow) {
    what = "number out of range";
  } else if (ec == bj::error::too_deep) {
    what = "recursion limit exceeded";
  } else if (ec == bj::error::expected_hex_digit) {
    what = "invalid \\u escape in a string";
  } else if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate ||
             ec == bj::error::expected_utf16_escape) {
    what = "lone surrogate in a \\u escape";
  } else if (ec == bj::error::object_too_large || ec == bj::error::array_too_large ||
             ec == bj::error::key_too_large || ec == bj::error::string_too_large) {
    what = "value too large";
  } else {
    what = ec.message();
  }
  const Position p = position_of(text, offset);
  return what + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// The storage of one parsed document: every value of a message lives as
// long as the message, so its strings, objects and arrays are carved from
// one block (the first in the same allocation as the resource) instead of
// being allocated one by one. Freed when the last value made in it goes.
class Arena final : public bj::memory_resource {
 private:
  void* do_allocate(std::size_t size, std::size_t align) override { return blocks_.allocate(size, align); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }

  // Enough for a typical answer, and with the resource and the shared
  // count small enough for the allocator's per-thread cache (1 KiB).
  alignas(std::max_align_t) unsigned char first_block_[864];
  bj::monotonic_resource blocks_{first_block_, sizeof first_block_};
};
static_assert(sizeof(Arena) <= 960);

}  // namespace

Result<boost::json::value, std::string> parse(std::string_view text) {
  try {
    bj::parse_options options;
    options.max_depth = kMaxDepth;
    unsigned char buffer[4096];
    bj::basic_parser<Handler> parser(options, buffer, sizeof buffer, bj::make_shared_resource<Arena>());
    error_code ec;
    const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) return err(describe(text, consumed, ec));
    // The parser stops after the value and the white space that follows it.
    if (consumed < text.size()) return err(describe(text, consumed, bj::error::extra_data));
    return parser.handler().stack.release();
  } catch (const std::bad_alloc&) {
    return err(std::string("out of memory while parsing"));
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

std::vector<const boost::json::key_value_pair*> sorted_members(const boost::json::object& object) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) {
    // Keys from text are valid UTF-8: one that starts with 0xFF is ours.
    if (member.key().empty() || member.key().front() != '\xFF') members.push_back(&member);
  }
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  return members;
}

bool is_duplicated(const boost::json::object& object, std::string_view key) {
  const auto* duplicates = object.if_contains(kDuplicatesKey);
  if (duplicates == nullptr || !duplicates->is_array()) return false;
  for (const auto& d : duplicates->get_array()) {
    if (d.is_string() && d.get_string() == key) return true;
  }
  return false;
}

}  // namespace pelorin::json
