/*
 * Passes messages to a shared sink under the handle's own subsystem and category.
 */
#include "Log.hpp"

#include <utility>

namespace orvane {

Logger::Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), sink_(std::move(sink)) {}

// Does not check accepts() first, so a caller skips costly message building only by asking it.
void Logger::write(LogLevel level, std::string_view message) const noexcept {
  sink_->write(level, subsystem_, category_, message);
}

}  // namespace orvane
