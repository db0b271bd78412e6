#include "core/graphql/queries/basic_system_info.hpp"

#include "core/graphql/record_decoder.hpp"

namespace pelorin::graphql::queries::basic_system_info {
namespace {

using record::field;
using record::read_record;

Result<BasicSystemInfoSystem, std::string> read_system(const Json& value) {
  using R = BasicSystemInfoSystem;
  return read_record<R>(value, "BasicSystemInfoSystem",
                        field("serial", &R::serial, json::read_string),
                        field("version", &R::version, json::read_string),
                        field("name", &R::name, json::read_string));
}

}  // namespace

Json BasicSystemInfo::variables_to_json(const Variables&) { return nullptr; }

Result<ResponseData, std::string> BasicSystemInfo::decode_data(const Json& data) {
  return read_record<ResponseData>(data, "ResponseData",
                                   field("system", &ResponseData::system, read_system));
}

}  // namespace pelorin::graphql::queries::basic_system_info
