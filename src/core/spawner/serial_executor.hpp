#pragma once
// The executor of everything that must run one handler at a time: a
// connection's stream and loops, and a task. On a runtime that several
// threads run, it is a strand of the runtime; on a runtime that one thread
// runs, the handlers already run one at a time, and it is the runtime's
// executor itself. A strand there costs every completion a second trip
// through the scheduler (the handler is queued on the strand, and the strand
// is queued on the runtime), and its queue's lock, for nothing.

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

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

template <class Inner>
class SerialExecutor {
 public:
  using inner_executor_type = Inner;

  // Runs through `strand` when there is one, else straight on `inner`.
  SerialExecutor(Inner inner, std::optional<boost::asio::strand<Inner>> strand)
      : inner_(std::move(inner)), strand_(std::move(strand)) {}

  // A new serial executor of `inner`'s context: a new strand unless one
  // thread runs the context.
  static SerialExecutor of(const Inner& inner) {
    auto& context = boost::asio::query(inner, boost::asio::execution::context);
    if (boost::asio::has_service<SingleRunner>(context)) return SerialExecutor(inner, std::nullopt);
    return SerialExecutor(inner, boost::asio::strand<Inner>(inner));
  }

  // Executors copy without failing; std::optional does not say so itself.
  SerialExecutor(const SerialExecutor& other) noexcept : inner_(other.inner_), strand_(other.strand_) {}
  SerialExecutor(SerialExecutor&& other) noexcept
      : inner_(std::move(other.inner_)), strand_(std::move(other.strand_)) {}
  SerialExecutor& operator=(const SerialExecutor& other) noexcept {
    inner_ = other.inner_;
    strand_ = other.strand_;
    return *this;
  }
  SerialExecutor& operator=(SerialExecutor&& other) noexcept {
    inner_ = std::move(other.inner_);
    strand_ = std::move(other.strand_);
    return *this;
  }

  const Inner& get_inner_executor() const noexcept { return inner_; }

  template <class Property>
    requires boost::asio::can_query<const Inner&, Property>::value
  auto query(const Property& property) const noexcept
      -> decltype(boost::asio::query(std::declval<const boost::asio::strand<Inner>&>(), property)) {
    using Answer = decltype(boost::asio::query(std::declval<const boost::asio::strand<Inner>&>(), property));
    if (strand_) return static_cast<Answer>(boost::asio::query(*strand_, property));
    return static_cast<Answer>(boost::asio::query(inner_, property));
  }

  template <class Property>
    requires(boost::asio::can_require<const Inner&, Property>::value &&
             !std::is_convertible_v<Property, boost::asio::execution::blocking_t::always_t>)
  auto require(const Property& property) const {
    using Next = std::decay_t<typename boost::asio::require_result<const Inner&, Property>::type>;
    if (!strand_) return SerialExecutor<Next>(boost::asio::require(inner_, property), std::nullopt);
    boost::asio::strand<Next> strand = boost::asio::require(*strand_, property);
    Next inner = strand.get_inner_executor();
    return SerialExecutor<Next>(std::move(inner), std::move(strand));
  }

  template <class Property>
    requires(boost::asio::can_prefer<const Inner&, Property>::value &&
             !std::is_convertible_v<Property, boost::asio::execution::blocking_t::always_t>)
  auto prefer(const Property& property) const {
    using Next = std::decay_t<typename boost::asio::prefer_result<const Inner&, Property>::type>;
    if (!strand_) return SerialExecutor<Next>(boost::asio::prefer(inner_, property), std::nullopt);
    boost::asio::strand<Next> strand = boost::asio::prefer(*strand_, property);
    Next inner = strand.get_inner_executor();
    return SerialExecutor<Next>(std::move(inner), std::move(strand));
  }

  template <class Function>
  void execute(Function&& f) const {
    if (strand_) {
      strand_->execute(std::forward<Function>(f));
    } else {
      inner_.execute(std::forward<Function>(f));
    }
  }

  friend bool operator==(const SerialExecutor& a, const SerialExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.strand_ == b.strand_;
  }
  friend bool operator!=(const SerialExecutor& a, const SerialExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::optional<boost::asio::strand<Inner>> strand_;
};

}  // namespace pelorin::spawner
