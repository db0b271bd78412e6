#pragma once
// The facade's operations, one template over the catalogue's descriptors:
//
//   using namespace pelorin::operations;
//   auto script = co_await call<StartScript>(facade, {"scripts/intro"}, use_awaitable);
//
// Each call takes its place in the order of the facade's calls when it is
// made (or at the place given), writes its request during its turn, then
// lets the next place have it and stays in flight while it waits for the
// answer and makes its result record; it ends before the caller sees the
// record. Cancellation comes through the completion handler's cancellation
// slot, emitted on the connection's strand (OrderedCall::strand()): a call
// waiting for its turn gives up its place; one cancelled later ends its
// time in flight. Either way it completes with operation_aborted.
//
// In a coroutine, name the texts before the co_await rather than bracing
// them inside it: GCC 12 copies such a braced temporary of strings bit by
// bit into the coroutine's frame.

#include <exception>
#include <utility>

#include <boost/asio/async_result.hpp>

#include "core/connect/pelorin.hpp"
#include "core/operations/catalogue.hpp"
#include "core/operations/run_operation.hpp"
#include "core/spawner/on_own_executor.hpp"

namespace pelorin::operations {

template <class Descriptor>
using Signature = CallSignature<OperationResult<Descriptor>>;

// For a caller with a handler in hand, from any thread: `handler` runs on
// the connection's strand, never inline, and its cancellation slot is to be
// emitted there.
template <class Descriptor, class Handler>
void initiate(Pelorin& facade, OrderedCall place, Handler&& handler, Texts<Descriptor>&& texts) {
  start_operation<Descriptor>(std::move(place), facade.client(), Descriptor::variables(std::move(texts)),
                              std::forward<Handler>(handler));
}

// With a completion token (a handler, or boost::asio::use_awaitable in a
// coroutine), at the place `place`: the handler runs on its own executor,
// else on the connection's strand.
template <class Descriptor, class Token>
auto call(Pelorin& facade, OrderedCall place, Texts<Descriptor> texts, Token&& token) {
  return boost::asio::async_initiate<Token, Signature<Descriptor>>(
      [&facade](auto handler, OrderedCall place, Texts<Descriptor> texts) {
        spawner::Strand strand = place.strand().value();
        using Own = spawner::OnOwnExecutor<decltype(handler)>;
        initiate<Descriptor>(facade, std::move(place), Own(std::move(handler), std::move(strand)),
                             std::move(texts));
      },
      token, std::move(place), std::move(texts));
}

// The same, taking its place when called (not when awaited).
template <class Descriptor, class Token>
auto call(Pelorin& facade, Texts<Descriptor> texts, Token&& token) {
  return call<Descriptor>(facade, facade.reserve(), std::move(texts), std::forward<Token>(token));
}

}  // namespace pelorin::operations
