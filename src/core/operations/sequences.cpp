// Pelorin::play_sequence: plays a sequence of the project at a path.

#include <string>
#include <utility>

#include "core/connect/pelorin.hpp"
#include "core/graphql/mutations/play_sequence.hpp"
#include "core/operations/run_operation.hpp"

namespace pelorin {
namespace {

using graphql::mutations::play_sequence::PlaySequence;

// Never fails: the operation's result is just the id moved out of the response's play_sequence, so
// each call that reaches here yields a PlayingSequence.
Result<PlayingSequence, PelorinError> playing_sequence_of(PlaySequence::ResponseData&& data) {
  return PlayingSequence{std::move(data.play_sequence.id)};
}

}  // namespace

void Pelorin::initiate_play_sequence(OrderedCall call, Handler<PlayingSequence> handler,
                                     std::string_view project_path) {
  // The path is copied into a std::string, so the variables own their text instead of viewing the
  // caller's.
  PlaySequence::Variables variables{{std::string(project_path)}};
  // start_operation gets the converter above, which turns the response into the result given to
  // the handler.
  operations::start_operation<PlaySequence>(std::move(call), client_, std::move(variables), playing_sequence_of,
                                            std::move(handler));
}

}  // namespace pelorin
