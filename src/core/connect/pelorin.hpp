#pragma once
// The core facade: the core library's handle on one connected remote
// system, and connect(), the only way to make one. The four operations are
// defined in core/operations/{system,scripts,sequences}.cpp.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/client/client.hpp"
#include "core/error/pelorin_error.hpp"
#include "core/result.hpp"

namespace pelorin {

enum class ScriptStatus { LOADED = 0, RUNNING = 1, ERROR = 2 };

struct PelorinSystemInfo {
  std::string serial;
  std::string version;
  std::optional<std::string> name;
};

struct Script {
  std::optional<ScriptStatus> status;
};

struct PlayingSequence {
  std::string id;
};

class Pelorin {
 public:
  explicit Pelorin(client::GatewayGraphQLClient client) : client_(std::move(client)) {}
  static Pelorin new_(client::GatewayGraphQLClient client) { return Pelorin(std::move(client)); }
  Pelorin(Pelorin&&) noexcept = default;
  Pelorin& operator=(Pelorin&&) noexcept = default;
  Pelorin(const Pelorin&) = delete;
  Pelorin& operator=(const Pelorin&) = delete;

  // Each needs exclusive access to the facade until it yields.
  boost::asio::awaitable<Result<PelorinSystemInfo, PelorinError>> query_basic_system_info();
  boost::asio::awaitable<Result<Script, PelorinError>> start_script(std::string_view script_path);
  boost::asio::awaitable<Result<Script, PelorinError>> stop_script(std::string_view script_path);
  boost::asio::awaitable<Result<PlayingSequence, PelorinError>> play_sequence(std::string_view project_path);

  // Closing and watching the connection; needs no exclusive access.
  client::ConnectionHandle connection() const { return client_.connection(); }

 private:
  client::GatewayGraphQLClient client_;
};

// Opens the gateway connection and wraps its client in a new facade. Must
// run as a task of the background runtime: the client's loops start there.
// A failure has the token redacted (TokenRedactor::for_failures), as have
// those of the operations (operations::run_operation).
boost::asio::awaitable<Result<Pelorin, PelorinError>> connect(std::string_view url,
                                                              std::string_view auth_token,
                                                              client::ConnectOptions options = {});

}  // namespace pelorin
