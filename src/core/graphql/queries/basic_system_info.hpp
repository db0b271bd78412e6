#pragma once
// The query BasicSystemInfo: the remote system's serial, version and name.

#include <optional>
#include <string>
#include <string_view>

#include "core/graphql/response.hpp"
#include "core/result.hpp"

namespace pelorin::graphql::queries::basic_system_info {

// The query takes no variables; they are sent as {}.
struct Variables {};

struct BasicSystemInfoSystem {
  std::string serial;
  std::string version;
  std::optional<std::string> name;
  bool operator==(const BasicSystemInfoSystem&) const = default;
};

struct ResponseData {
  BasicSystemInfoSystem system;
  bool operator==(const ResponseData&) const = default;
};

struct BasicSystemInfo {
  using Variables = basic_system_info::Variables;
  using ResponseData = basic_system_info::ResponseData;

  static constexpr std::string_view document =
      "query BasicSystemInfo {\n"
      "    system {\n"
      "        serial\n"
      "        version\n"
      "        name\n"
      "    }\n"
      "}\n";

  // JSON null: an operation without variables.
  static Json variables_to_json(const Variables& variables);
  static Result<ResponseData, std::string> decode_data(const Json& data);
};

static_assert(BasicSystemInfo::document.size() == 89);

}  // namespace pelorin::graphql::queries::basic_system_info
