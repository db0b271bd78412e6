/*
 * Reads BasicSystemInfo's response data. Its system record holds serial, version and name, and
 * each of the three is read with json::read_string.
 */
#include "core/graphql/queries/basic_system_info.hpp"

#include "core/json/record.hpp"

namespace pelorin::graphql::queries::basic_system_info {
namespace {

Result<BasicSystemInfoSystem, std::string> read_system(const Json& value) {
  using R = BasicSystemInfoSystem;
  // name is the std::optional member of the three; serial and version are plain strings.
  return json::read_record<R>(value, "BasicSystemInfoSystem",
                              json::field("serial", &R::serial, json::read_string),
                              json::field("version", &R::version, json::read_string),
                              json::field("name", &R::name, json::read_string));
}

}  // namespace

// The parameter is unnamed because the empty Variables has nothing to write.
Json BasicSystemInfo::variables_to_json(const Variables&) { return nullptr; }

Result<ResponseData, std::string> BasicSystemInfo::decode_data(const Json& data) {
  return json::read_record<ResponseData>(data, "ResponseData",
                                         json::field("system", &ResponseData::system, read_system));
}

}  // namespace pelorin::graphql::queries::basic_system_info
