#pragma once
// A gateway answer read in one pass: the envelope and the GraphQL response
// go straight into the record, and only the response's data is made a JSON
// value. For an ordinary answer only: any other text (one that fails, one
// with GraphQL errors or extensions, an escaped or repeated key of the
// record, a large one) is left to decode_message's full reading, which
// says what is wrong, so that every text reads the same either way.

#include <optional>
#include <string_view>

#include "core/protocol/message.hpp"

namespace pelorin::protocol {

// The answer, or nothing when the full reading is to decide.
std::optional<RawMessageFromGateway> scan_answer(std::string_view text);

}  // namespace pelorin::protocol
