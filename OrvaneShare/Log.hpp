// The extension's log: messages recorded under a subsystem and a category at
// one of three levels. The interface holds no platform library; the Linux
// host writes to the journal or to standard error (Host/JournalLog.hpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvane {

// The three levels the extension logs at. `notice` is the platform's default
// level: above info, below error.
enum class LogLevel { info, notice, error };

// Where messages end up. Implementations are safe to call from any thread.
class LogSink {
 public:
  virtual ~LogSink() = default;

  // False when a message of `level` would be dropped, so callers can skip
  // building it. Never throws.
  virtual bool accepts(LogLevel level) const noexcept = 0;

  // Records one message (one line, no trailing newline) under `subsystem`
  // and `category`. Never throws; a message that cannot be written is lost.
  virtual void write(LogLevel level, std::string_view subsystem, std::string_view category,
                     std::string_view message) noexcept = 0;
};

// A log handle: a subsystem and category bound to a sink. Copyable; copies
// share the sink.
class Logger {
 public:
  // Keeps `sink` (never null) for the handle's lifetime.
  Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink);

  const std::string& subsystem() const noexcept { return subsystem_; }
  const std::string& category() const noexcept { return category_; }

  bool accepts(LogLevel level) const noexcept { return sink_->accepts(level); }

  // Records `message` at the level named. All arguments in a message are
  // public: callers put nothing into one that may not be read by anyone who
  // reads the log (no shared text, link or key).
  void info(std::string_view message) const noexcept { write(LogLevel::info, message); }
  void notice(std::string_view message) const noexcept { write(LogLevel::notice, message); }
  void error(std::string_view message) const noexcept { write(LogLevel::error, message); }

  void write(LogLevel level, std::string_view message) const noexcept;

 private:
  std::string subsystem_;
  std::string category_;
  std::shared_ptr<LogSink> sink_;
};

}  // namespace orvane
