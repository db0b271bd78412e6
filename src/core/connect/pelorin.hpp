#pragma once
// The core facade: the core library's handle on one connected remote
// system, and connect(), the only way to make one. The four operations are
// defined in core/operations/{system,scripts,sequences}.cpp.
//
// The facade's calls take turns on its connection (call_order.hpp): a call
// takes its place when it is made and writes its request when its turn
// comes; up to `max_in_flight` calls await their answers at once.
//
//   Pelorin::OrderedCall call = facade.reserve();   // at call time, in order
//   ... start a task on call.strand() ...
//   auto script = co_await facade.start_script(std::move(call), path, use_awaitable);

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/client/client.hpp"
#include "core/connect/call_order.hpp"
#include "core/error/pelorin_error.hpp"
#include "core/result.hpp"
#include "core/spawner/on_own_executor.hpp"
#include "core/spawner/task_spawner.hpp"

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
  using OrderedCall = pelorin::OrderedCall;

  explicit Pelorin(client::GatewayGraphQLClient client, std::size_t max_in_flight = 1)
      : client_(std::move(client)), order_(max_in_flight) {}
  static Pelorin new_(client::GatewayGraphQLClient client, std::size_t max_in_flight = 1) {
    return Pelorin(std::move(client), max_in_flight);
  }
  Pelorin(Pelorin&&) noexcept = default;
  Pelorin& operator=(Pelorin&&) noexcept = default;
  Pelorin(const Pelorin&) = delete;
  Pelorin& operator=(const Pelorin&) = delete;

  // Takes the next place in the order of this facade's calls: at once,
  // without suspending, on any thread. The call it is for writes its
  // request when every place taken before it has been used or given up and
  // fewer than max_in_flight calls await their answers.
  OrderedCall reserve() { return order_.reserve(client_.connection().strand()); }

  // The operations, each at the place `call`, each an asynchronous
  // operation with the signature Signature<Record>: pass a completion
  // handler, or boost::asio::use_awaitable in a coroutine. Each writes its
  // request during its turn, then lets the next place have it and stays in
  // flight while it waits for the answer and makes its result record; it
  // ends before the caller sees the record. The handler runs on its
  // associated executor, and its cancellation slot, emitted on the
  // connection's strand (OrderedCall::strand()), cancels the call: one
  // waiting for its turn gives up its place; one cancelled later ends its
  // time in flight. Either way it completes with operation_aborted.
  // The texts are copied when the operation is called.
  template <class T>
  using Signature = void(std::exception_ptr, Result<T, PelorinError>);
  template <class T>
  using Handler = boost::asio::any_completion_handler<Signature<T>>;

  template <class Token>
  auto query_basic_system_info(OrderedCall call, Token&& token) {
    return initiate_as(&Pelorin::initiate_query_basic_system_info, std::move(call), std::forward<Token>(token));
  }
  template <class Token>
  auto start_script(OrderedCall call, std::string_view script_path, Token&& token) {
    return initiate_as(&Pelorin::initiate_start_script, std::move(call), std::forward<Token>(token),
                       std::string(script_path));
  }
  template <class Token>
  auto stop_script(OrderedCall call, std::string_view script_path, Token&& token) {
    return initiate_as(&Pelorin::initiate_stop_script, std::move(call), std::forward<Token>(token),
                       std::string(script_path));
  }
  template <class Token>
  auto play_sequence(OrderedCall call, std::string_view project_path, Token&& token) {
    return initiate_as(&Pelorin::initiate_play_sequence, std::move(call), std::forward<Token>(token),
                       std::string(project_path));
  }

  // The same, each taking its place when called (not when awaited).
  template <class Token>
  auto query_basic_system_info(Token&& token) {
    return query_basic_system_info(reserve(), std::forward<Token>(token));
  }
  template <class Token>
  auto start_script(std::string_view script_path, Token&& token) {
    return start_script(reserve(), script_path, std::forward<Token>(token));
  }
  template <class Token>
  auto stop_script(std::string_view script_path, Token&& token) {
    return stop_script(reserve(), script_path, std::forward<Token>(token));
  }
  template <class Token>
  auto play_sequence(std::string_view project_path, Token&& token) {
    return play_sequence(reserve(), project_path, std::forward<Token>(token));
  }

  // The initiations of the operations above (operations::start_operation),
  // for a caller with a handler in hand: from any thread. The handler runs
  // on the connection's strand, never inline, and its cancellation slot is
  // to be emitted there.
  void initiate_query_basic_system_info(OrderedCall call, Handler<PelorinSystemInfo> handler);
  void initiate_start_script(OrderedCall call, Handler<Script> handler, std::string_view script_path);
  void initiate_stop_script(OrderedCall call, Handler<Script> handler, std::string_view script_path);
  void initiate_play_sequence(OrderedCall call, Handler<PlayingSequence> handler, std::string_view project_path);

  // Closing and watching the connection; takes no turn.
  client::ConnectionHandle connection() const { return client_.connection(); }

  // The token of the calls that start from now on: each call reads the
  // token when its turn comes, so one started before carries either. Takes
  // no turn; from any thread. The failures of the operations hide every
  // token the facade has carried (TokenRedactor::kTokensKept at most).
  void set_auth_token(std::string_view token) { client_.set_auth_token(token); }

 private:
  // An operation with a completion token: `initiate` at the place `call`,
  // with copies of the texts, its handler run on its own executor.
  template <class T, class... Views, class Token, class... Texts>
  auto initiate_as(void (Pelorin::*initiate)(OrderedCall, Handler<T>, Views...), OrderedCall call, Token&& token,
                   Texts... texts) {
    return boost::asio::async_initiate<Token, Signature<T>>(
        [this, initiate](auto handler, OrderedCall call, const Texts&... texts) {
          auto strand = call.strand();
          (this->*initiate)(std::move(call), on_own_executor(std::move(handler), strand), texts...);
        },
        token, std::move(call), std::move(texts)...);
  }

  // A token's handler, run on its own executor (else on the connection's
  // strand).
  template <class Handler>
  static spawner::OnOwnExecutor<std::decay_t<Handler>> on_own_executor(Handler&& handler,
                                                                      const std::optional<spawner::Strand>& strand) {
    return {std::forward<Handler>(handler), strand.value()};
  }

  client::GatewayGraphQLClient client_;
  CallOrder order_;
};

// Opens the gateway connection and wraps its client in a new facade. Must
// run as a task of the background runtime: the client's loops start there.
// A failure has the token redacted (TokenRedactor::for_failures), as have
// those of the operations (operations::start_operation).
boost::asio::awaitable<Result<Pelorin, PelorinError>> connect(std::string_view url,
                                                              std::string_view auth_token,
                                                              client::ConnectOptions options = {});

}  // namespace pelorin
