// libFuzzer target: any bytes as the GraphQL response record of the
// mutation PlaySequence decode exactly as the record rules say, or fail with
// a text; never an exception or a crash. Build and run with tools/fuzz.sh.

#include "core/graphql/mutations/play_sequence.hpp"
#include "typed_response_checks.hpp"

using namespace pelorin;
using namespace pelorin::graphql::mutations::play_sequence;

namespace {

std::optional<ResponseData> expect(const fuzz::Json& data) {
  const auto* object = data.if_object();
  if (!object) return std::nullopt;
  const auto* play = fuzz::required_object(*object, "playSequence");
  if (!play) return std::nullopt;
  auto id = fuzz::required_string(*play, "id");
  if (!id) return std::nullopt;
  ResponseData expected;
  expected.play_sequence.id = *id;
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::run_one([&] {
    fuzz::check_typed_response<PlaySequence>(data, size, Variables{PlaySequenceInput{"/projects/p"}}, expect);
  });
}
