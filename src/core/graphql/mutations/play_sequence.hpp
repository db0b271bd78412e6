#pragma once
// The mutation PlaySequence: plays a sequence of a project, named by the
// project's path, and reports the playing sequence's id.

#include <string>
#include <string_view>

#include "core/graphql/response.hpp"
#include "core/result.hpp"

namespace pelorin::graphql::mutations::play_sequence {

struct PlaySequenceInput {
  std::string project_path;  // the project's path as the caller gave it
};

struct Variables {
  PlaySequenceInput input;
};

struct PlaySequencePlaySequence {
  std::string id;  // a JSON string, never a number
  bool operator==(const PlaySequencePlaySequence&) const = default;
};

struct ResponseData {
  PlaySequencePlaySequence play_sequence;
  bool operator==(const ResponseData&) const = default;
};

struct PlaySequence {
  using Variables = play_sequence::Variables;
  using ResponseData = play_sequence::ResponseData;

  static constexpr std::string_view document =
      "mutation PlaySequence($input: PlaySequenceInput!) {\n"
      "    playSequence(input: $input) {\n"
      "        id\n"
      "    }\n"
      "}\n";

  // {"input": {"projectPath": ...}}
  static Json variables_to_json(const Variables& variables);
  static Result<ResponseData, std::string> decode_data(const Json& data);
};

static_assert(PlaySequence::document.size() == 105);

}  // namespace pelorin::graphql::mutations::play_sequence
