#pragma once
// Captures the log lines written while it exists (it installs the sink and
// removes it again). Thread-safe: the client logs from runtime threads.
// The lines live in a record that the sink shares: a runtime thread that
// took the sink just before the capture was removed may still write one
// line after the capture is gone, and that line goes there, not into freed
// memory.
//
//   test::LogCapture logs;
//   ...
//   EXPECT_TRUE(logs.contains(log::Level::warn, "message handler error"));

#include <memory>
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
    log::set_sink([record = record_](const log::Record& line) { record->add(line.level, line.text); },
                  max_level);
  }
  ~LogCapture() { log::set_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::pair<log::Level, std::string>> lines() const {
    std::lock_guard lock(record_->mutex);
    return record_->lines;
  }
  std::vector<std::string> lines(log::Level level) const {
    std::lock_guard lock(record_->mutex);
    std::vector<std::string> found;
    for (const auto& [at, line] : record_->lines) {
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
    std::lock_guard lock(record_->mutex);
    for (const auto& [level, line] : record_->lines) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(record_->mutex);
    record_->lines.clear();
  }

 private:
  struct Record {
    void add(log::Level level, std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(level, std::string(line));
    }
    std::mutex mutex;
    std::vector<std::pair<log::Level, std::string>> lines;
  };

  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace pelorin::test
