#include "core/spawner/task_spawner.hpp"

#include <string>
#include <typeinfo>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/log/log.hpp"

namespace pelorin::spawner {

void report_task_failure(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return;  // cancelled
    if (log::enabled(log::Level::error)) log::write(log::Level::error, std::string("task failed: ") + e.what(), {"task"});
  } catch (const std::exception& e) {
    if (log::enabled(log::Level::error)) log::write(log::Level::error, std::string("task failed: ") + e.what(), {"task"});
  } catch (...) {
    log::write(log::Level::error, "task failed with an unknown exception", {"task"});
  }
}

boost::asio::awaitable<TaskSpawner> TaskSpawner::current() {
  auto executor = co_await boost::asio::this_coro::executor;
  // Every task of this system runs on an io_context (the runtime's, or a
  // test's own), directly or through a strand of one.
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  co_return TaskSpawner(static_cast<boost::asio::io_context&>(context).get_executor());
}

}  // namespace pelorin::spawner
