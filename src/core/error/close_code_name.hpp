#pragma once
// The name of a WebSocket close code, as a person reads it beside the
// number: 1001 "going away", 4000 "private use".

#include <cstdint>
#include <string_view>

namespace pelorin {

// The registered name of the code, or the range it falls in.
std::string_view close_code_name(std::uint16_t code) noexcept;

}  // namespace pelorin
