#pragma once
// What a person reads under an error's text (its exception's note), made
// from the error's values: the GraphQL errors' messages and paths, why the
// connection had ended with the close code's name, where connecting tried.
// The text itself stays as it is.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/pelorin_error.hpp"

namespace pelorin {

// Empty for an error whose text says all there is.
std::string note_of(const PelorinError& error);

// A failed call's connection had ended: `cause` why (none when nothing was
// recorded), the gateway's close code, and whether the request had left.
std::string connection_closed_note(const std::optional<std::string>& cause,
                                   std::optional<std::uint16_t> close_code, bool sent);

}  // namespace pelorin
