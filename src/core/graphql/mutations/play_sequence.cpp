/*
 * Builds the PlaySequence variables object from the caller's project path, and decodes the
 * response data. Within that data, playSequence is read as a record whose only field, id, is read
 * by json::read_string.
 */
#include "core/graphql/mutations/play_sequence.hpp"

#include "core/json/record.hpp"

namespace pelorin::graphql::mutations::play_sequence {
namespace {

Result<PlaySequencePlaySequence, std::string> read_play_sequence(const Json& value) {
  using R = PlaySequencePlaySequence;
  return json::read_record<R>(value, "PlaySequencePlaySequence",
                              json::field("id", &R::id, json::read_string));
}

}  // namespace

Json PlaySequence::variables_to_json(const Variables& variables) {
  boost::json::object input;
  // The project path is copied in exactly as given, with no normalising.
  input.emplace("projectPath", variables.input.project_path);
  boost::json::object json;
  json.emplace("input", std::move(input));
  return json;
}

Result<ResponseData, std::string> PlaySequence::decode_data(const Json& data) {
  return json::read_record<ResponseData>(
      data, "ResponseData",
      json::field("playSequence", &ResponseData::play_sequence, read_play_sequence));
}

}  // namespace pelorin::graphql::mutations::play_sequence

