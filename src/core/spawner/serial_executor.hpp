#pragma once
// The executor of everything that must run one handler at a time: a
// connection's stream and loops, and a task. On a runtime that several
// threads run, it is a strand of the runtime; on a runtime that one thread
// runs, the handlers already run one at a time, and it is the runtime's
// executor itself. A strand there costs every completion a second trip
// through the scheduler (the handler is queued on the strand, and the strand
// is queued on the runtime), and its queue's lock, for nothing.

#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/version.hpp>

// The executor below drives asio::detail::strand_executor_service, the
// implementation behind asio::strand, directly. A detail interface may
// change in any release: this was written against Boost 1.81's.
#if BOOST_VERSION / 100 != 1081
#error "serial_executor.hpp uses asio::detail::strand_executor_service as Boost 1.81 has it: check it against this Boost's boost/asio/detail/strand_executor_service.hpp, then update this version check"
#endif

namespace pelorin::spawner {

// Present in an io_context that exactly one thread runs, for its whole life.
class SingleRunner : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit SingleRunner(boost::asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {}
};

// Declares that only one thread will ever run `context`. Call before any
// serial executor of it is made.
inline void mark_single_runner(boost::asio::io_context& context) {
  if (!boost::asio::has_service<SingleRunner>(context)) boost::asio::make_service<SingleRunner>(context);
}

// Small enough (three words) for asio::any_io_executor to hold in place:
// larger, every conversion to one (each coroutine's executor) allocates.
// Holds the strand's implementation directly for that reason; with it, it
// does what asio::strand does.
template <class Inner>
class SerialExecutor {
  using Impl = boost::asio::detail::strand_executor_service::implementation_type;

 public:
  using inner_executor_type = Inner;

  // A new serial executor of `inner`'s context: a new strand unless one
  // thread runs the context.
  static SerialExecutor of(const Inner& inner) {
    auto& context = boost::asio::query(inner, boost::asio::execution::context);
    if (boost::asio::has_service<SingleRunner>(context)) return SerialExecutor(inner, nullptr);
    return SerialExecutor(
        inner, boost::asio::use_service<boost::asio::detail::strand_executor_service>(context).create_implementation());
  }

  template <class Other>
  friend class SerialExecutor;

  const Inner& get_inner_executor() const noexcept { return inner_; }

  template <class Property>
    requires boost::asio::can_query<const Inner&, Property>::value
  auto query(const Property& property) const noexcept
      -> std::conditional_t<std::is_convertible_v<Property, boost::asio::execution::blocking_t>,
                            boost::asio::execution::blocking_t,
                            typename boost::asio::query_result<const Inner&, Property>::type> {
    if constexpr (std::is_convertible_v<Property, boost::asio::execution::blocking_t>) {
      // A strand never runs a function inside the call that submits it
      // unless it runs on that strand already: at most "possibly".
      boost::asio::execution::blocking_t blocking = boost::asio::query(inner_, property);
      return impl_ && blocking == boost::asio::execution::blocking.always ? boost::asio::execution::blocking.possibly
                                                                            : blocking;
    } else {
      return boost::asio::query(inner_, property);
    }
  }

  template <class Property>
    requires(boost::asio::can_require<const Inner&, Property>::value &&
             !std::is_convertible_v<Property, boost::asio::execution::blocking_t::always_t>)
  auto require(const Property& property) const {
    return on(boost::asio::require(inner_, property));
  }

  template <class Property>
    requires(boost::asio::can_prefer<const Inner&, Property>::value &&
             !std::is_convertible_v<Property, boost::asio::execution::blocking_t::always_t>)
  auto prefer(const Property& property) const {
    return on(boost::asio::prefer(inner_, property));
  }

  template <class Function>
  void execute(Function&& f) const {
    if (impl_) {
      boost::asio::detail::strand_executor_service::execute(impl_, inner_, std::forward<Function>(f));
    } else {
      inner_.execute(std::forward<Function>(f));
    }
  }

  friend bool operator==(const SerialExecutor& a, const SerialExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.impl_ == b.impl_;
  }
  friend bool operator!=(const SerialExecutor& a, const SerialExecutor& b) noexcept { return !(a == b); }

 private:
  SerialExecutor(Inner inner, Impl impl) noexcept : inner_(std::move(inner)), impl_(std::move(impl)) {}

  // The same strand (or none) over another form of the inner executor.
  template <class Next>
  SerialExecutor<std::decay_t<Next>> on(Next&& inner) const {
    return SerialExecutor<std::decay_t<Next>>(std::forward<Next>(inner), impl_);
  }

  Inner inner_;
  Impl impl_;  // null: the context's one thread serialises
};

static_assert(sizeof(SerialExecutor<boost::asio::io_context::executor_type>) <= 3 * sizeof(void*),
              "held in place by asio::any_io_executor");

}  // namespace pelorin::spawner
