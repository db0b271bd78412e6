#pragma once
// Captures the log lines written while it exists (it installs the sink and
// removes it again). Thread-safe: the client logs from runtime threads.
//
//   test::LogCapture logs;
//   ...
//   EXPECT_TRUE(logs.contains(log::Level::warn, "message handler error"));

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/log.hpp"

namespace pelorin::test {

class LogCapture {
 public:
  explicit LogCapture(log::Level max_level = log::Level::trace) {
    log::set_sink([this](log::Level level, std::string_view line) { add(level, line); }, max_level);
  }
  ~LogCapture() { log::set_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::pair<log::Level, std::string>> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> lines(log::Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [at, line] : lines_) {
      if (at == level) found.push_back(line);
    }
    return found;
  }
  // Some line at `level` contains `needle`.
  bool contains(log::Level level, std::string_view needle) const {
    for (const auto& line : lines(level)) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Some line at any level contains `needle`.
  bool anywhere(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    for (const auto& [level, line] : lines_) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  void add(log::Level level, std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(level, std::string(line));
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

}  // namespace pelorin::test
