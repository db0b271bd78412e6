#pragma once
// The sequence every facade operation runs: wait for the call's turn,
// submit the catalogue operation and step aside once it is queued, await
// its answer at once, check it, GraphQL errors first and data second, make
// the operation's result record of the data and end the turn. Every failure
// of an operation leaves the facade here, with the caller's token redacted.
//
// The call is one object, started as an asynchronous operation
// (start_operation) and run with no coroutine: when the turn has come and
// the connection's queue has room, the request is written at once and the
// answer settles the call where it arrives; a call that must wait for its
// turn or for room is woken where the wait ends. A call started while calls
// are watched reports its request and its end (call_report.hpp).

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/client/client.hpp"
#include "core/client/token_redactor.hpp"
#include "core/connect/call_order.hpp"
#include "core/error/pelorin_error.hpp"
#include "core/graphql/operation.hpp"
#include "core/operations/call_report.hpp"
#include "core/operations/catalogue.hpp"
#include "core/result.hpp"
#include "core/spawner/task_spawner.hpp"

namespace pelorin::operations {

// What an operation yields.
template <class Descriptor>
using OperationResult = Result<typename Descriptor::Record, PelorinError>;

// The answer's part, which needs no turn: yields the record that the
// descriptor makes of the response's data, or fails with
//  - the client's error as a GenericError (waiting, decoding);
//  - GraphQLErrors when the response carries an error list, even an empty
//    one and even next to data (the data is dropped);
//  - "GraphQL response contained no data" (of kind protocol) when it carries neither;
//  - what the descriptor's record() fails with;
// each with the token redacted from every text and detail that the gateway
// can have filled (TokenRedactor::for_failures).
template <class Descriptor>
OperationResult<Descriptor> settle_operation(const client::GatewayGraphQLClient& client,
                                             const graphql::QueryOperation<typename Descriptor::Query>& operation,
                                             Result<graphql::RawOperationResponse, client::Error> raw) {
  auto fail = [&client](PelorinError error) { return err(client.failure_redactor().apply(std::move(error))); };
  if (!raw) return fail(PelorinError::from(raw.error()));
  auto decoded = operation.decode(std::move(raw).value());
  if (!decoded) return fail(PelorinError::from(client::Error::decode(std::move(decoded).error())));
  auto response = &decoded.value();
  if (response->errors) return fail(PelorinError(GraphQLErrors{std::move(*response->errors)}));
  if (!response->data) {
    return fail(PelorinError(GenericError{std::string("GraphQL response contained no data")})
                    .with_kind(ErrorKind::protocol)
                    .with_own_text());
  }
  OperationResult<Descriptor> record = Descriptor::record(std::move(*response->data));
  if (!record) return fail(std::move(record).error());
  return record;
}

// A failure of the client before the answer: submitting, queueing.
template <class R>
R client_failure(const client::GatewayGraphQLClient& client, const client::Error& error) {
  return err(client.failure_redactor().apply(PelorinError::from(error)));
}

// How a call completes: with the exception that ended it (operation_aborted
// when cancelled; null otherwise) and, when there is none, its result.
template <class R>
using CallSignature = void(std::exception_ptr, R);

namespace detail {

// The result a call completes with next to an exception: never read.
template <class R>
R unread_result() {
  return err(PelorinError(GenericError{std::string()}));
}

// A call in progress. It waits for its turn, then for room in the
// connection's queue, then for its answer, each only when it must, and owns
// itself meanwhile: the turn's and the queue's waits hold it, then the
// reply channel's notification. Every wait ends on the connection's strand,
// where the caller's cancellation (the handler's cancellation slot) must be
// emitted too. The handler's type is the call's own, so that calling it is
// a plain call.
template <class Descriptor, class Handler>
class OperationCall {
  using R = OperationResult<Descriptor>;
  using Self = std::unique_ptr<OperationCall>;

 public:
  OperationCall(OrderedCall place, client::GatewayGraphQLClient& client,
                typename Descriptor::Query::Variables variables, Handler&& handler)
      : client_(client),
        operation_(std::move(variables)),
        strand_(client.connection().strand().value()),
        place_(std::move(place)),
        handler_(std::move(handler)),
        cancel_slot_(boost::asio::get_associated_cancellation_slot(handler_)) {}
  OperationCall(const OperationCall&) = delete;
  OperationCall& operator=(const OperationCall&) = delete;
  // However the call goes (its end, or a wait dropped unrun), the caller's
  // cancellation no longer reaches it. Gone on the strand, or during the
  // initiation, or with the runtime stopped.
  ~OperationCall() {
    if (cancel_slot_.is_connected()) cancel_slot_.clear();
  }

  // In the initiation, on the thread that starts the call: the turn and
  // room are mostly there, and the request is written at once. An end
  // reached here reaches the caller through the strand, never inline.
  static void begin(Self self) {
    OperationCall* call = self.get();
    if (call->cancel_slot_.is_connected()) {
      call->cancel_slot_.assign([call](boost::asio::cancellation_type type) {
        if (type != boost::asio::cancellation_type::none) call->cancel(type);
      });
    }
    call->initiating_ = true;
    if (calls_watched()) {
      call->started_ = std::chrono::steady_clock::now();
      if (log::observed()) {
        call->start_observed_ = true;
        report_call_start(call->client_.peer(), Descriptor::name, call);
      }
    }
    if (std::optional<CallTurn> turn = call->place_->try_start()) {
      call->take(std::move(*turn));
      write(std::move(self));
    } else {
      call->place_->on_turn(Woken<&OperationCall::turn_came>{std::move(self)});
    }
    // The call may have ended above, and gone.
  }

 private:
  // The end of a wait, run on the strand with the call.
  template <void (*Step)(Self, boost::system::error_code)>
  struct Woken {
    Self call;
    using executor_type = spawner::Strand;
    executor_type get_executor() const noexcept { return call->strand_; }
    using cancellation_slot_type = boost::asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return call->wait_cancel_.slot(); }
    void operator()(boost::system::error_code ec) {
      call->initiating_ = false;
      Step(std::move(call), ec);
    }
  };

  void take(CallTurn turn) {
    turn_.emplace(std::move(turn));
    place_.reset();
  }

  static void turn_came(Self self, boost::system::error_code ec) {
    if (ec) return end_cancelled(std::move(self));  // the place is given up
    self->take(std::move(*self->place_).take_turn());
    if (self->cancelled_) return end_cancelled(std::move(self));
    write(std::move(self));
  }

  // With the turn: prepares the request and queues it, or waits for room.
  // What ends the call at once ends it after the steps' objects have gone
  // (the end may end the facade, and the client with it).
  static void write(Self self) {
    std::optional<R> refused;
    std::optional<Result<client::AwaitedReply, client::Error>> queued;
    try {
      auto& client = self->client_;
      auto& operation = self->operation_;
      auto request =
          client.prepare_request(operation.get_document(), operation.get_variables(), operation.get_document_json());
      if (!request) {
        refused.emplace(client_failure<R>(client, request.error()));
      } else {
        self->request_id_ = request->id();
        if (auto now = client.try_queue_request(*request)) {
          queued.emplace(std::move(*now));
        } else {
          client::OutgoingRequest& waiting = self->request_.emplace(std::move(*request));
          client.queue_request_then(waiting, Woken<&OperationCall::room_came>{std::move(self)});
          return;
        }
      }
    } catch (...) {
      // Out of memory, say; lost with the call if the wait had taken it.
      if (self) crash(std::move(self), std::current_exception());
      return;
    }
    if (refused) return end(std::move(self), std::move(*refused));
    sent(std::move(self), std::move(*queued));
  }

  static void room_came(Self self, boost::system::error_code ec) {
    if (ec == boost::asio::error::operation_aborted) return end_cancelled(std::move(self));
    auto queued = self->client_.after_waiting_to_queue(*self->request_, !ec);
    self->request_.reset();
    sent(std::move(self), std::move(queued));
  }

  // Queued, or refused: the next call may write, and this one stays in
  // flight until it ends.
  static void sent(Self self, Result<client::AwaitedReply, client::Error> queued) {
    self->turn_->step_aside();
    if (!queued) {
      R failure = client_failure<R>(self->client_, queued.error());
      return end(std::move(self), std::move(failure));
    }
    if (calls_watched()) {
      report_request(self->client_.peer(), Descriptor::name, *self->request_id_, self->operation_.get_document());
    }
    // A caller gone meanwhile: dropping the reply abandons the request.
    if (self->cancelled_) return end_cancelled(std::move(self));
    self->reply_.emplace(std::move(queued).value());
    await_answer(std::move(self));
  }

  static void await_answer(Self self) {
    OperationCall* call = self.get();
    call->awaiting_answer_ = true;
    if (!call->reply_->notify_when_ready(&OperationCall::answered, call)) {
      // Answered already (or never will be): settle now.
      call->awaiting_answer_ = false;
      settle(std::move(self));
      return;
    }
    (void)self.release();  // the reply channel's now, until it notifies
  }

  // The reply channel's notification, on the sender's thread under its lock:
  // the settling goes to the strand, where the caller's cancellation comes.
  static void answered(void* context) {
    auto* call = static_cast<OperationCall*>(context);
    boost::asio::defer(call->strand_, [self = Self(call)]() mutable {
      self->awaiting_answer_ = false;
      self->initiating_ = false;
      if (self->cancelled_) return end_cancelled(std::move(self));
      settle(std::move(self));
    });
  }

  static void settle(Self self) {
    std::optional<R> result;
    try {
      result.emplace(settle_operation<Descriptor>(self->client_, self->operation_, self->reply_->take()));
    } catch (...) {
      return crash(std::move(self), std::current_exception());  // as a coroutine's would be
    }
    end(std::move(self), std::move(*result));
  }

  // On the strand: the caller has gone. A call waiting for its turn or for
  // room ends when that wait, cancelled now, wakes it; a call waiting for its
  // answer takes itself back from the reply channel and ends, or, with the
  // answer on its way here, ends when that comes.
  void cancel(boost::asio::cancellation_type type) {
    cancelled_ = true;
    if (!awaiting_answer_) {
      wait_cancel_.emit(type);
      return;
    }
    if (reply_->cancel_notify()) end_cancelled(Self(this));
  }

  enum class Ending { settled, cancelled, crashed };

  // Reports the end of a call that was timed.
  void report_end(Ending how, const R& result) const noexcept {
    std::string_view outcome = how == Ending::cancelled ? kCancelled
                               : how == Ending::crashed ? kCrashed
                               : result                 ? kOk
                                                        : failure_outcome(result.error().kind());
    report_call_end({client_.peer(), Descriptor::name, request_id_, std::chrono::steady_clock::now() - *started_,
                     outcome, this, start_observed_});
  }

  // The call's objects go before its caller hears of it: the turn ends
  // first, and the outcome may end the facade, the client with it. The
  // handler runs on the strand: at once when the call ends there, through
  // it when the call ends in its initiation.
  static void finish(Self self, Ending how, std::exception_ptr failure, R&& result) {
    if (self->started_) self->report_end(how, result);
    Handler handler = std::move(self->handler_);
    if (!self->initiating_) {
      self.reset();  // clears the cancellation slot
      std::move(handler)(failure, std::move(result));
      return;
    }
    spawner::Strand strand = self->strand_;
    self.reset();
    boost::asio::post(strand, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
      std::move(handler)(failure, std::move(result));
    });
  }

  static void end(Self self, R&& result) { finish(std::move(self), Ending::settled, nullptr, std::move(result)); }
  static void crash(Self self, std::exception_ptr failure) {
    finish(std::move(self), Ending::crashed, failure, unread_result<R>());
  }
  static void end_cancelled(Self self) {
    finish(std::move(self), Ending::cancelled,
           std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
           unread_result<R>());
  }

  client::GatewayGraphQLClient& client_;
  graphql::QueryOperation<typename Descriptor::Query> operation_;
  spawner::Strand strand_;                      // the connection's
  std::optional<OrderedCall> place_;            // until the turn comes
  std::optional<CallTurn> turn_;                // from then until the call ends
  std::optional<client::OutgoingRequest> request_;  // while it waits for room
  std::optional<client::AwaitedReply> reply_;       // once queued
  boost::asio::cancellation_signal wait_cancel_;  // the turn's or the queue's wait's slot
  Handler handler_;
  boost::asio::cancellation_slot cancel_slot_;  // the caller's
  // On the strand (or in the initiation):
  bool cancelled_ = false;
  bool awaiting_answer_ = false;
  bool initiating_ = false;  // no wait has ended yet
  // Set when calls were watched as it started: it is reported.
  std::optional<std::chrono::steady_clock::time_point> started_;
  bool start_observed_ = false;  // its start went to the observer
  std::optional<std::uint64_t> request_id_;  // once its request is made
};

}  // namespace detail

// Starts the operation `Descriptor` with `variables` at the place `call`
// with `client`, as the initiation of an asynchronous operation with the
// signature CallSignature<Result<Record, PelorinError>>: `handler` gets the
// record that the descriptor makes, or the failure, once the call's turn
// has ended. It is called on the connection's strand, never inline.
// Cancellation comes through the handler's cancellation slot, emitted on
// the connection's strand: a call waiting for its turn gives up its place,
// a later one ends its time in flight. When the turn has come and the
// connection's queue has room, the request is prepared and queued here, on
// the calling thread; otherwise the call waits for them, and for its
// answer, with no coroutine.
template <class Descriptor, class Handler>
void start_operation(OrderedCall call, client::GatewayGraphQLClient& client,
                     typename Descriptor::Query::Variables variables, Handler handler) {
  using Call = detail::OperationCall<Descriptor, Handler>;
  using R = OperationResult<Descriptor>;
  std::unique_ptr<Call> begun;
  try {
    begun = std::make_unique<Call>(std::move(call), client, std::move(variables), std::move(handler));
  } catch (...) {
    // Out of memory, say: the call fails as a crashed coroutine would.
    std::exception_ptr failure = std::current_exception();
    auto executor = boost::asio::get_associated_executor(handler, client.connection().strand().value());
    boost::asio::post(executor, [handler = std::move(handler), failure]() mutable {
      std::move(handler)(failure, detail::unread_result<R>());
    });
    return;
  }
  Call::begin(std::move(begun));
}

}  // namespace pelorin::operations
