#pragma once
// A text made at compile time and kept with static storage, for the names
// and docstrings that the C API holds on to as const char*: `Make` is a
// type with a static constexpr function make() returning the std::string.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

namespace pelorin::python {

template <class Make>
struct StaticText {
  static constexpr std::size_t size = Make::make().size();
  static constexpr std::array<char, size + 1> storage = [] {
    std::array<char, size + 1> text{};  // its last char stays '\0'
    const std::string made = Make::make();
    std::copy(made.begin(), made.end(), text.begin());
    return text;
  }();
  static constexpr const char* c_str() noexcept { return storage.data(); }
};

}  // namespace pelorin::python
