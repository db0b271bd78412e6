#pragma once
// The sequence every facade operation runs: wait for the call's turn,
// submit the catalogue operation and step aside once it is queued, await
// its answer at once, check it, GraphQL errors first and data second, make
// the operation's result record of the data and end the turn. Every failure
// of an operation leaves the facade here, with the caller's token redacted.
//
// Two ways to run it: run_operation() is a coroutine for a caller that
// awaits; begin_operation() hands the record to a completion instead, and
// mostly runs with no coroutine at all: when the turn has come and the
// connection's queue has room, the request is written at once and the
// answer settles the call where it arrives. Only a call that must wait for
// its turn or for room goes on as a coroutine.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/client/client.hpp"
#include "core/client/token_redactor.hpp"
#include "core/connect/call_order.hpp"
#include "core/error/pelorin_error.hpp"
#include "core/graphql/operation.hpp"
#include "core/result.hpp"
#include "core/spawner/task_spawner.hpp"

namespace pelorin::operations {

// What an operation yields: Result<Record, PelorinError>.
template <class Q, class MakeRecord>
using OperationResult = std::invoke_result_t<MakeRecord&, typename Q::ResponseData&&>;

// The answer's part, which needs no turn: yields the record that
// `make_record` (Result<Record, PelorinError> of the response's data, as an
// rvalue) makes, or fails with
//  - the client's error as a GenericError (waiting, decoding);
//  - GraphQLErrors when the response carries an error list, even an empty
//    one and even next to data (the data is dropped);
//  - "GraphQL response contained no data" (of kind protocol) when it carries neither;
//  - what `make_record` fails with;
// each with the token redacted from every text and detail that the gateway
// can have filled (TokenRedactor::for_failures).
template <class Q, class MakeRecord>
OperationResult<Q, MakeRecord> settle_operation(const client::GatewayGraphQLClient& client,
                                                const graphql::QueryOperation<Q>& operation,
                                                Result<graphql::RawOperationResponse, client::Error> raw,
                                                MakeRecord& make_record) {
  auto fail = [&client](PelorinError error) { return err(client.failure_redactor().apply(std::move(error))); };
  if (!raw) return fail(PelorinError::from(raw.error()));
  auto decoded = operation.decode(std::move(raw).value());
  if (!decoded) return fail(PelorinError::from(client::Error::decode(std::move(decoded).error())));
  auto response = &decoded.value();
  if (response->errors) return fail(PelorinError(GraphQLErrors{std::move(*response->errors)}));
  if (!response->data) {
    return fail(PelorinError(GenericError{std::string("GraphQL response contained no data")})
                    .with_kind(ErrorKind::protocol));
  }
  auto record = make_record(std::move(*response->data));
  if (!record) return fail(std::move(record).error());
  return record;
}

// A failure of the client before the answer: submitting, queueing.
template <class R>
R client_failure(const client::GatewayGraphQLClient& client, const client::Error& error) {
  return err(client.failure_redactor().apply(PelorinError::from(error)));
}

// GCC 12 warns, once the coroutines below are inlined, that Asio's frame
// allocator frees with a mismatched function: its operator new takes the
// frame from aligned_alloc and its operator delete gives it back with
// free(), which match; the warning pairs the inlined aligned_alloc with the
// class's operator delete instead.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The rest of a call whose request is made but found the connection's
// queue full: waits for room, steps aside once queued, awaits the answer.
// Everything by value: the frame owns what it uses.
template <class Q, class MakeRecord>
boost::asio::awaitable<OperationResult<Q, MakeRecord>> queue_and_settle(
    CallTurn turn, client::OutgoingRequest request, graphql::QueryOperation<Q> operation,
    client::GatewayGraphQLClient& client, MakeRecord make_record) {
  bool queued_now = co_await client.wait_to_queue_request(request);
  auto queued = client.after_waiting_to_queue(request, queued_now);
  turn.step_aside();
  if (!queued) co_return client_failure<OperationResult<Q, MakeRecord>>(client, queued.error());
  client::AwaitedReply& reply = queued.value();
  auto [parked] = co_await reply.wait();
  if (parked) throw boost::system::system_error(parked);
  co_return settle_operation(client, operation, reply.take(), make_record);
}

// Runs the operation at the place `call` with `client`: sends only during
// the call's turn, before stepping aside (the answer, and the redactor,
// need no turn); the turn has ended when the caller gets the result.
template <class Q, class MakeRecord>
boost::asio::awaitable<OperationResult<Q, MakeRecord>> run_operation(
    OrderedCall call, client::GatewayGraphQLClient& client, typename Q::Variables variables,
    MakeRecord make_record) {
  using R = OperationResult<Q, MakeRecord>;
  // Mostly the turn has come already: no suspension, no frame. The turn
  // ends with this body's scope, on every way out, before the caller
  // resumes with the result.
  std::optional<CallTurn> turn = call.try_start();
  if (!turn) turn.emplace(co_await std::move(call).wait());
  // The client's steps, taken one by one in this frame: the whole call is
  // this one coroutine (and the park of its answer's wait) unless it has to
  // wait for its turn or for room in the connection's queue.
  graphql::QueryOperation<Q> operation(std::move(variables));
  auto request =
      client.prepare_request(operation.get_document(), operation.get_variables(), operation.get_document_json());
  if (!request) {
    // Refused: the next call may write.
    turn->step_aside();
    co_return client_failure<R>(client, request.error());
  }
  std::optional<Result<client::AwaitedReply, client::Error>> queued = client.try_queue_request(*request);
  if (!queued) {
    co_return co_await queue_and_settle(std::move(*turn), std::move(*request), std::move(operation), client,
                                        std::move(make_record));
  }
  // Queued, or refused: the next call may write, and this one stays in
  // flight until it ends.
  turn->step_aside();
  if (!*queued) co_return client_failure<R>(client, queued->error());
  client::AwaitedReply& reply = queued->value();
  auto [parked] = co_await reply.wait();
  if (parked) throw boost::system::system_error(parked);
  co_return settle_operation(client, operation, reply.take(), make_record);
}

namespace detail {

// The completion of a task that runs as a coroutine: the result goes to it
// from the frame; an exception, through the link's `done`.
template <class R>
boost::asio::awaitable<void> complete_with(boost::asio::awaitable<R> task, spawner::Completion<R>* done) {
  done->complete(co_await std::move(task));
}

#pragma GCC diagnostic pop

template <class R>
struct FailWith {
  std::unique_ptr<spawner::Completion<R>> done;
  void operator()(std::exception_ptr failure) {
    if (failure) done->fail(failure);
  }
};

// Hands `task` and `done` to `link` as its coroutine.
template <class R>
void continue_as_task(const spawner::TaskLink& link, boost::asio::awaitable<R> task,
                      std::unique_ptr<spawner::Completion<R>> done) {
  spawner::Completion<R>* completion = done.get();
  link.spawn(complete_with(std::move(task), completion), FailWith<R>{std::move(done)});
}

// A call whose request is queued and whose answer is to come, with no
// coroutine: it owns itself while the reply channel holds its notification,
// and settles on the link's strand, where a cancellation comes too.
template <class Q, class MakeRecord>
class InFlight {
  using R = OperationResult<Q, MakeRecord>;

 public:
  InFlight(client::GatewayGraphQLClient& client, CallTurn turn, graphql::QueryOperation<Q> operation,
           MakeRecord make_record, spawner::TaskLink link, std::unique_ptr<spawner::Completion<R>> done,
           client::AwaitedReply reply)
      : client_(client),
        turn_(std::move(turn)),
        operation_(std::move(operation)),
        make_record_(std::move(make_record)),
        link_(std::move(link)),
        done_(std::move(done)),
        reply_(std::move(reply)) {}

  // Waits for the answer. Before the link's handle is given out: no
  // cancellation can come yet.
  static void await(std::unique_ptr<InFlight> self) {
    InFlight* call = self.get();
    // Cancellation arrives on the strand, while the answer is awaited.
    call->link_.slot().assign([call](boost::asio::cancellation_type type) {
      if (type != boost::asio::cancellation_type::none) call->cancel();
    });
    if (!call->reply_.notify_when_ready(&InFlight::answered, call)) {
      // Answered already (or never will be): settle now.
      call->link_.slot().clear();
      call->settle();
      return;
    }
    self.release();  // the reply channel's now, until it notifies
  }

 private:
  // The reply channel's notification, on the sender's thread under its lock:
  // the settling goes to the strand, where the caller's cancellation comes.
  static void answered(void* context) {
    boost::asio::defer(static_cast<InFlight*>(context)->link_.strand(),
                       [call = std::unique_ptr<InFlight>(static_cast<InFlight*>(context))] {
                         if (call->cancelled_) {
                           call->end_cancelled();
                         } else {
                           call->settle();
                         }
                       });
  }

  void settle() {
    link_.mark_finished();
    std::optional<R> result;
    std::exception_ptr crash;
    try {
      result.emplace(settle_operation(client_, operation_, reply_.take(), make_record_));
    } catch (...) {
      crash = std::current_exception();  // as a coroutine's would be
    }
    turn_.unlock();  // the call ends before its caller sees the result
    if (crash) {
      done_->fail(crash);
    } else {
      done_->complete(std::move(*result));
    }
  }

  // On the strand: the caller has gone. A call still waiting takes itself
  // back from the reply channel and ends; one whose answer is on its way
  // here ends when that comes.
  void cancel() {
    link_.mark_finished();
    if (!reply_.cancel_notify()) {
      cancelled_ = true;
      return;
    }
    std::unique_ptr<InFlight>(this)->end_cancelled();
  }

  void end_cancelled() {
    turn_.unlock();
    done_->fail(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)));
  }

  client::GatewayGraphQLClient& client_;
  CallTurn turn_;
  graphql::QueryOperation<Q> operation_;
  MakeRecord make_record_;
  spawner::TaskLink link_;
  std::unique_ptr<spawner::Completion<R>> done_;
  client::AwaitedReply reply_;
  bool cancelled_ = false;  // on the strand
};

}  // namespace detail

namespace detail {

// begin_operation's steps. `done` stays the caller's until a step takes it.
template <class Q, class MakeRecord>
void begin_steps(OrderedCall call, client::GatewayGraphQLClient& client, typename Q::Variables variables,
                 MakeRecord make_record, const spawner::TaskLink& link,
                 std::unique_ptr<spawner::Completion<OperationResult<Q, MakeRecord>>>& done) {
  using R = OperationResult<Q, MakeRecord>;
  std::optional<CallTurn> turn = call.try_start();
  if (!turn) {
    continue_as_task(link, run_operation<Q>(std::move(call), client, std::move(variables), std::move(make_record)),
                     std::move(done));
    return;
  }
  // What ends the call at once; it ends after the steps' objects have gone
  // (a failure may end the facade with it).
  std::optional<R> ended;
  {
    graphql::QueryOperation<Q> operation(std::move(variables));
    auto request =
        client.prepare_request(operation.get_document(), operation.get_variables(), operation.get_document_json());
    if (!request) {
      ended.emplace(client_failure<R>(client, request.error()));
    } else if (auto queued = client.try_queue_request(*request); !queued) {
      // The connection's queue is full: the rest waits for room, as the
      // link's coroutine.
      continue_as_task(link,
                       queue_and_settle(std::move(*turn), std::move(*request), std::move(operation), client,
                                        std::move(make_record)),
                       std::move(done));
      return;
    } else if (!*queued) {
      ended.emplace(client_failure<R>(client, queued->error()));
    } else {
      turn->step_aside();
      auto in_flight = std::make_unique<InFlight<Q, MakeRecord>>(client, std::move(*turn), std::move(operation),
                                                                 std::move(make_record), link, std::move(done),
                                                                 std::move(queued->value()));
      InFlight<Q, MakeRecord>::await(std::move(in_flight));
      return;
    }
  }
  link.mark_finished();
  turn.reset();
  std::exchange(done, nullptr)->complete(std::move(*ended));
}

}  // namespace detail

// run_operation() begun without a coroutine: the result goes to `done`, on a
// runtime thread, and `link` (whose handle the caller gives out only after
// this returns) cancels the call. Without its turn now, the call goes on as
// the link's coroutine; with it, the request is prepared and queued here,
// on the calling thread, and the call then waits with no coroutine unless
// the connection's queue is full.
template <class Q, class MakeRecord>
void begin_operation(OrderedCall call, client::GatewayGraphQLClient& client, typename Q::Variables variables,
                     MakeRecord make_record, const spawner::TaskLink& link,
                     std::unique_ptr<spawner::Completion<OperationResult<Q, MakeRecord>>> done) {
  try {
    detail::begin_steps<Q>(std::move(call), client, std::move(variables), std::move(make_record), link, done);
  } catch (...) {
    // Out of memory, say: the call fails as a crashed coroutine would,
    // unless a step has taken `done` on meanwhile.
    if (done) {
      link.mark_finished();
      done->fail(std::current_exception());
    }
  }
}

}  // namespace pelorin::operations
