#pragma once
// The value builder behind the strict parser (reader.hpp): Boost.JSON's
// basic_parser handler that makes each value straight in its place, with a
// record of keys that occur twice in one object. Shared with readers that
// take a text apart themselves and build values only for parts of it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <sys/mman.h>

namespace pelorin::json::detail {

namespace bj = boost::json;
using bj::error_code;

// The member that lists the keys of an object that occurred more than once,
// as one string: each key followed by kEndOfKey. 0xFF never appears in
// UTF-8, and the parser rejects invalid UTF-8, so no input can make the
// member's key or the end of a key; sorted_members() leaves the member out.
// Short, so that many small objects with a repeated key stay small.
constexpr std::string_view kDuplicatesKey = "\xFF";
constexpr char kEndOfKey = '\xFF';

// Nesting deeper than this fails; keeps recursion in the readers, writers
// and destructors of values bounded.
constexpr std::size_t kMaxDepth = 128;

// The members an object of a text parsed once has room for from the start:
// as many as a gateway's answer puts in one object.
constexpr std::size_t kFirstMembers = 4;

// The parser's limits, the same in both passes over a text (see parse()).
struct Limits {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();
};

// What the building pass needs to know ahead: the final size of every
// container, and of every string or key that arrives in parts (escaped),
// in the order in which the building pass meets their beginnings. Every
// size fits in 32 bits (the limits above). A deque: it grows without
// copying, and gives back its blocks as the building pass consumes it.
using Sizes = std::deque<std::uint32_t>;

// Gives the memory of a text that is parsed for the last time back to the
// system as the parse passes it, whole pages only: a large text and the
// values made from it are then not held in full at once. What is given
// back reads as zeros afterwards; nothing reads it again (a text that fails
// fails in the first pass, which sees all of it).
class TextRelease {
 public:
  TextRelease(char* text, std::size_t size)
      // Clear of the allocator's own bookkeeping at the start of the block.
      : end_(text + size), released_(page_up(text + 64)), next_(released_ + kStep) {}

  // The parse has reached `at` (any pointer: those outside the text, into
  // the parser's own buffers, are no progress).
  void reached(const char* at) {
    if (at < next_ || at >= end_) return;
    // A page's margin behind the parse.
    char* until = page_down(const_cast<char*>(at)) - kPage;
    if (until > released_) {
#ifdef MADV_DONTNEED
      madvise(released_, static_cast<std::size_t>(until - released_), MADV_DONTNEED);
#endif
      released_ = until;
    }
    next_ = released_ + kStep;
  }

 private:
  static constexpr std::uintptr_t kPage = 4096;
  static constexpr std::ptrdiff_t kStep = std::ptrdiff_t{1} << 20;
  static char* page_down(char* p) {
    return reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(p) & ~(kPage - 1));
  }
  static char* page_up(char* p) { return page_down(p + kPage - 1); }

  char* end_;
  char* released_;
  char* next_;
};

// Builds the value in place, each container and string straight into its
// final place in `storage`: no stack of values in between. With the sizes
// of a first pass, each container and escaped string is allocated once at
// its final size; without them they grow as they fill. A key that occurs
// twice in one object keeps its first place and its last value, and the
// object gets a member that lists its repeated keys (kDuplicatesKey).
class Builder : public Limits {
 public:
  Builder(bj::storage_ptr storage, Sizes* sizes, TextRelease* release)
      : root_(std::move(storage)), sizes_(sizes), release_(release) {}

  bj::value release() { return std::move(root_); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    bj::value& array = slot();
    array.emplace_array();
    if (sizes_) array.get_array().reserve(next_size());
    open_[depth_++] = {&array, duplicates_.size(), 0};
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_object_begin(error_code&) {
    bj::value& object = slot();
    object.emplace_object();
    // Without a first pass, room for a few members at once: an object
    // grows by one member at a time while it is small, each time into a
    // new block of the arena.
    object.get_object().reserve(sizes_ ? next_size() : kFirstMembers);
    open_[depth_++] = {&object, duplicates_.size(), 0};
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    list_duplicates(open_[--depth_]);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    reached(s.data());
    if (!key_in_parts_) {
      key_in_parts_ = true;
      key_.clear();
      if (sizes_) key_.reserve(next_size());
    }
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code&) {
    reached(s.data());
    bj::string_view key = s;
    if (key_in_parts_) {
      key_.append(s.data(), s.size());
      key = key_;
      key_in_parts_ = false;
    }
    Open& object = open_[depth_ - 1];
    auto [member, inserted] = object.container->get_object().emplace(key, nullptr);
    member_ = &member->value();
    if (!inserted) {
      member_->emplace_null();  // the last value wins, in the first place
      note_duplicate(object, member->key());
    }
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    reached(s.data());
    if (string_ == nullptr) {
      string_ = &slot().emplace_string();
      if (sizes_) string_->reserve(next_size());
    }
    string_->append(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, error_code&) {
    reached(s.data());
    if (string_ != nullptr) {
      string_->append(s);
      string_ = nullptr;
    } else {
      slot().emplace_string().assign(s);
    }
    return true;
  }
  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view text, error_code&) {
    reached(text.data());
    slot().emplace_int64() = i;
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view text, error_code&) {
    reached(text.data());
    slot().emplace_uint64() = u;
    return true;
  }
  bool on_double(double d, bj::string_view text, error_code&) {
    reached(text.data());
    slot().emplace_double() = d;
    return true;
  }
  bool on_bool(bool b, error_code&) {
    slot().emplace_bool() = b;
    return true;
  }
  bool on_null(error_code&) {
    slot().emplace_null();
    return true;
  }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

 private:
  struct Open {
    bj::value* container;        // stays put: it grows only after it closes
    std::size_t first_duplicate;  // its repeated keys are duplicates_[first_duplicate...]
    std::size_t unique_duplicates;  // how many there were at the last sorting out
  };

  // Where the next value goes: the document, the end of the open array, or
  // the member of the key just read (again null when the key repeats).
  bj::value& slot() {
    if (depth_ == 0) return root_;
    bj::value& container = *open_[depth_ - 1].container;
    if (container.is_array()) return container.get_array().emplace_back(nullptr);
    return *member_;
  }

  void reached(const char* at) {
    if (release_ != nullptr) release_->reached(at);
  }

  std::size_t next_size() {
    const std::size_t n = sizes_->front();
    sizes_->pop_front();
    return n;
  }

  // Keys are noted at each repetition; an object that repeats a few keys
  // many times keeps the list short by sorting out the repeats now and then.
  void note_duplicate(Open& object, std::string_view key) {
    duplicates_.push_back(key);
    const std::size_t listed = duplicates_.size() - object.first_duplicate;
    if (listed >= 2 * object.unique_duplicates + 16) object.unique_duplicates = unique_duplicates(object);
  }

  std::size_t unique_duplicates(const Open& object) {
    const auto first = duplicates_.begin() + static_cast<std::ptrdiff_t>(object.first_duplicate);
    std::sort(first, duplicates_.end());
    duplicates_.erase(std::unique(first, duplicates_.end()), duplicates_.end());
    return duplicates_.size() - object.first_duplicate;
  }

  void list_duplicates(const Open& object) {
    if (duplicates_.size() == object.first_duplicate) return;
    const std::size_t count = unique_duplicates(object);
    std::size_t chars = count;
    for (std::size_t i = object.first_duplicate; i < duplicates_.size(); ++i) chars += duplicates_[i].size();
    // A repeated key left a free place in the object (a first pass sized it).
    bj::string& list =
        object.container->get_object().emplace(kDuplicatesKey, nullptr).first->value().emplace_string();
    list.reserve(chars);
    for (std::size_t i = object.first_duplicate; i < duplicates_.size(); ++i) {
      list.append(duplicates_[i]);
      list.push_back(kEndOfKey);
    }
    duplicates_.resize(object.first_duplicate);
  }

  bj::value root_;
  Sizes* sizes_;  // null: one pass, containers grow
  TextRelease* release_;  // null: the text stays as it is
  std::array<Open, kMaxDepth> open_;
  std::size_t depth_ = 0;
  bj::value* member_ = nullptr;      // the value of the key just read
  bj::string* string_ = nullptr;     // a string that arrives in parts
  std::string key_;                  // a key that arrives in parts
  bool key_in_parts_ = false;
  std::vector<std::string_view> duplicates_;  // of the open objects, innermost last
};

// The parser's options, the same for every reader of a text.
inline bj::parse_options parse_options() {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

// Storage for the values of one document (an arena freed with the last of
// them).
bj::storage_ptr new_document_storage();

}  // namespace pelorin::json::detail
