#include "core/error/pelorin_error.hpp"

#include <type_traits>

namespace pelorin {

PelorinError PelorinError::from(const client::Error& error) {
  PelorinError converted(GenericError{error.display()});
  converted.cause_ = error.cause();
  return converted;
}

std::string PelorinError::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, CommunicationError>) {
          return "Communication error: " + v.text;
        } else if constexpr (std::is_same_v<V, GenericError>) {
          return v.text;
        } else {
          static_assert(std::is_same_v<V, GraphQLErrors>);
          return "GraphQL errors: " + graphql::text_form(v.errors);
        }
      },
      v_);
}

}  // namespace pelorin
