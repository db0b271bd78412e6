// Pelorin::play_sequence: plays a sequence of the project at a path.

#include <string>
#include <utility>

#include "core/connect/pelorin.hpp"
#include "core/graphql/mutations/play_sequence.hpp"
#include "core/operations/run_operation.hpp"

namespace pelorin {

boost::asio::awaitable<Result<PlayingSequence, PelorinError>> Pelorin::play_sequence(
    OrderedCall call, std::string_view project_path) {
  using graphql::mutations::play_sequence::PlaySequence;
  PlaySequence::Variables variables{{std::string(project_path)}};
  return operations::run_operation<PlaySequence>(
      std::move(call), client_, std::move(variables),
      [](PlaySequence::ResponseData&& data) -> Result<PlayingSequence, PelorinError> {
        return PlayingSequence{std::move(data.play_sequence.id)};
      });
}

}  // namespace pelorin
