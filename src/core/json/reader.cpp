// The strict parser: Boost.JSON's basic_parser building values in place,
// with a record of keys that occur twice in one object, and failure texts
// that say what went wrong and where.

#include "core/json/reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "core/json/value_builder.hpp"

namespace pelorin::json {
namespace {

using namespace detail;

// The first pass over a large text: checks it (every failure comes from
// here) and records the sizes.
class SizeScan : public Limits {
 public:
  explicit SizeScan(Sizes& sizes) : sizes_(sizes) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return open(); }
  bool on_array_end(std::size_t n, error_code&) { return close(n); }
  bool on_object_begin(error_code&) { return open(); }
  bool on_object_end(std::size_t n, error_code&) { return close(n); }
  bool on_key_part(bj::string_view, std::size_t, error_code&) { return part(); }
  bool on_key(bj::string_view, std::size_t n, error_code&) { return whole(n); }
  bool on_string_part(bj::string_view, std::size_t, error_code&) { return part(); }
  bool on_string(bj::string_view, std::size_t n, error_code&) { return whole(n); }
  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, error_code&) { return true; }
  bool on_double(double, bj::string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

 private:
  bool open() {
    open_[depth_++] = sizes_.size();
    sizes_.push_back(0);
    return true;
  }
  bool close(std::size_t n) {
    sizes_[open_[--depth_]] = static_cast<std::uint32_t>(n);
    return true;
  }
  bool part() {
    if (!in_parts_) {
      in_parts_ = true;
      parts_at_ = sizes_.size();
      sizes_.push_back(0);
    }
    return true;
  }
  bool whole(std::size_t n) {
    if (in_parts_) sizes_[parts_at_] = static_cast<std::uint32_t>(n);
    in_parts_ = false;
    return true;
  }

  Sizes& sizes_;
  std::array<std::size_t, kMaxDepth> open_;  // the parser fails deeper nesting
  std::size_t depth_ = 0;
  bool in_parts_ = false;
  std::size_t parts_at_ = 0;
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
// blocks (the first in the same allocation as the resource) instead of
// being allocated one by one. Freed when the last value made in it goes.
// The blocks grow to 1 MiB and no further, and a large request gets a
// block of its own, so that what is allocated stays close to what the
// document needs.
class Arena final : public bj::memory_resource {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() override {
    while (blocks_ != nullptr) {
      Block* next = blocks_->next;
      ::operator delete(blocks_);
      blocks_ = next;
    }
  }

 private:
  struct alignas(std::max_align_t) Block {
    Block* next;
  };
  static constexpr std::size_t kLargestBlock = std::size_t{1} << 20;

  void* do_allocate(std::size_t size, std::size_t align) override {
    if (void* p = take(size, align)) return p;
    if (size + align > next_block_ / 4) {
      // The current block stays in use for what comes after.
      void* p = new_block(size + align);
      std::size_t space = size + align;
      return std::align(align, size, p, space);
    }
    free_ = new_block(next_block_);
    left_ = next_block_;
    next_block_ = std::min(next_block_ * 2, kLargestBlock);
    return take(size, align);
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }

  // Room for `size` bytes in the current block, or null.
  void* take(std::size_t size, std::size_t align) {
    void* p = free_;
    if (std::align(align, size, p, left_) == nullptr) return nullptr;
    free_ = static_cast<unsigned char*>(p) + size;
    left_ -= size;
    return p;
  }

  // The usable bytes of a new block.
  void* new_block(std::size_t bytes) {
    auto* block = static_cast<Block*>(::operator new(sizeof(Block) + bytes));
    block->next = blocks_;
    blocks_ = block;
    return block + 1;
  }

  // Enough for a typical answer, and with the resource and the shared
  // count small enough for the allocator's per-thread cache (1 KiB).
  alignas(std::max_align_t) unsigned char first_block_[864];
  void* free_ = first_block_;
  std::size_t left_ = sizeof first_block_;
  std::size_t next_block_ = 4096;
  Block* blocks_ = nullptr;
};
static_assert(sizeof(Arena) <= 960);

// Texts up to this size are parsed once, their containers growing as they
// fill. Larger ones are parsed twice: a first pass checks the text and
// measures every container, and the second builds each at its final size,
// so that a hostile answer costs a bounded multiple of its size (a value
// takes 16 bytes, its text as little as 2) and never a growing copy.
constexpr std::size_t kMeasuredFrom = 64 * 1024;

}  // namespace

namespace {

// `writable` is the text itself when it may be given back as it is parsed.
Result<boost::json::value, std::string> parse_text(std::string_view text, char* writable) {
  try {
    const bj::parse_options options = parse_options();
    error_code ec;
    std::optional<Sizes> sizes;  // a deque allocates even when empty
    std::optional<TextRelease> release;
    if (text.size() >= kMeasuredFrom) {
      bj::basic_parser<SizeScan> scan(options, sizes.emplace());
      const std::size_t consumed = scan.write_some(false, text.data(), text.size(), ec);
      if (ec) return err(describe(text, consumed, ec));
      if (consumed < text.size()) return err(describe(text, consumed, bj::error::extra_data));
      if (writable != nullptr) release.emplace(writable, text.size());
    }
    bj::basic_parser<Builder> parser(options, new_document_storage(), sizes ? &*sizes : nullptr,
                                     release ? &*release : nullptr);
    const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) return err(describe(text, consumed, ec));
    // The parser stops after the value and the white space that follows it.
    if (consumed < text.size()) return err(describe(text, consumed, bj::error::extra_data));
    return parser.handler().release();
  } catch (const std::bad_alloc&) {
    return err(std::string("out of memory while parsing"));
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

}  // namespace

boost::json::storage_ptr detail::new_document_storage() { return bj::make_shared_resource<Arena>(); }

Result<boost::json::value, std::string> parse(std::string_view text) { return parse_text(text, nullptr); }

Result<boost::json::value, std::string> parse_discarding(std::string&& text) {
  auto parsed = parse_text(text, text.data());
  std::string().swap(text);
  return parsed;
}

boost::json::value plain_copy(const boost::json::value& value) {
  if (const auto* object = value.if_object()) {
    boost::json::object copy;
    copy.reserve(object->size());
    for (const auto& member : *object) {
      if (member.key() != kDuplicatesKey) copy.emplace(member.key(), plain_copy(member.value()));
    }
    return copy;
  }
  if (const auto* array = value.if_array()) {
    boost::json::array copy;
    copy.reserve(array->size());
    for (const auto& item : *array) copy.push_back(plain_copy(item));
    return copy;
  }
  return value;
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
  // The list is the last member, added when its object ended; members are
  // only ever added, never erased or reordered, after that.
  if (object.empty()) return false;
  const auto& last = *(object.end() - 1);
  if (last.key() != kDuplicatesKey || !last.value().is_string()) return false;
  std::string_view listed = last.value().get_string();
  for (std::size_t end; (end = listed.find(kEndOfKey)) != std::string_view::npos; listed.remove_prefix(end + 1)) {
    if (listed.substr(0, end) == key) return true;
  }
  return false;
}

}  // namespace pelorin::json
