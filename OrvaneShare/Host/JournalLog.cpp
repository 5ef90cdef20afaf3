#include "JournalLog.hpp"

#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

// Entries carry no CODE_FILE, CODE_LINE or CODE_FUNC: no build paths.
#define SD_JOURNAL_SUPPRESS_LOCATION 1
#include <systemd/sd-journal.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace orvane::host {
namespace {

int priorityOf(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::info: return LOG_INFO;
    case LogLevel::notice: return LOG_NOTICE;
    case LogLevel::error: return LOG_ERR;
  }
  return LOG_NOTICE;
}

std::string_view nameOf(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
  }
  return "notice";
}

// One message is one line, whatever it holds.
std::string oneLine(std::string_view message) {
  std::string line(message);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

void writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void writeLine(const std::string& identifier, LogLevel level, std::string_view message) noexcept {
  try {
    std::string line = identifier;
    line += ": ";
    line += nameOf(level);
    line += ": ";
    line += oneLine(message);
    line += '\n';
    writeAll(STDERR_FILENO, line);
  } catch (...) {
  }
}

class StandardErrorLog final : public LogSink {
 public:
  explicit StandardErrorLog(std::string identifier) : identifier_(std::move(identifier)) {}
  bool accepts(LogLevel) const noexcept override { return true; }
  void write(LogLevel level, std::string_view, std::string_view, std::string_view message) noexcept override {
    writeLine(identifier_, level, message);
  }

 private:
  std::string identifier_;
};

// libsystemd reports success when the journal's socket is not there at all
// (it drops the entry on purpose); only a socket that takes a connection
// will take the entry.
bool journalListening() noexcept {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  constexpr std::string_view path = "/run/systemd/journal/socket";
  path.copy(address.sun_path, path.size());
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Standard error is the journal's stream here, so a message the journal's
// socket refuses, or that finds no socket, still reaches the journal (or
// whoever reads standard error), as a plain line.
class JournalLog final : public LogSink {
 public:
  explicit JournalLog(std::string identifier) : identifier_(std::move(identifier)) {}
  bool accepts(LogLevel) const noexcept override { return true; }
  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) noexcept override {
    int sent = -1;
    if (!journalListening()) {
      writeLine(identifier_, level, message);
      return;
    }
    try {
      const std::string text = oneLine(message);
      const std::string sub(subsystem);
      const std::string cat(category);
      sent = sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", priorityOf(level), "SYSLOG_IDENTIFIER=%s",
                             identifier_.c_str(), "SUBSYSTEM=%s", sub.c_str(), "CATEGORY=%s", cat.c_str(), nullptr);
    } catch (...) {
    }
    if (sent < 0) writeLine(identifier_, level, message);
  }

 private:
  std::string identifier_;
};

bool parseUnsigned(std::string_view text, unsigned long long& value) noexcept {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

const char* glibDomain(const GLogField* fields, gsize count) noexcept {
  for (gsize i = 0; i < count; ++i) {
    if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
      return static_cast<const char*>(fields[i].value);
    }
  }
  return nullptr;
}

// GLib's default writer sends info and debug messages to standard output,
// where the tools of this system print their results; this one keeps the
// default filter and writes to the journal or standard error only.
GLogWriterOutput writeGlibMessage(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer journal) {
  if (g_log_writer_default_would_drop(level, glibDomain(fields, count))) return G_LOG_WRITER_HANDLED;
  if (journal != nullptr && g_log_writer_journald(level, fields, count, nullptr) == G_LOG_WRITER_HANDLED) {
    return G_LOG_WRITER_HANDLED;
  }
  gchar* line = g_log_writer_format_fields(level, fields, count, FALSE);
  writeAll(STDERR_FILENO, line);
  writeAll(STDERR_FILENO, "\n");
  g_free(line);
  return G_LOG_WRITER_HANDLED;
}

void printToStandardError(const gchar* text) {
  writeAll(STDERR_FILENO, text);
}

}  // namespace

bool standardErrorIsJournal() noexcept {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  const std::string_view text(stream);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (!parseUnsigned(text.substr(0, colon), device) || !parseUnsigned(text.substr(colon + 1), inode)) return false;
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return false;
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

std::shared_ptr<LogSink> makeLog(std::string identifier) {
  if (standardErrorIsJournal()) return std::make_shared<JournalLog>(std::move(identifier));
  return std::make_shared<StandardErrorLog>(std::move(identifier));
}

void routeGlibMessages() noexcept {
  static int journal = 1;
  g_log_set_writer_func(writeGlibMessage, standardErrorIsJournal() ? &journal : nullptr, nullptr);
  g_set_print_handler(printToStandardError);
  g_set_printerr_handler(printToStandardError);
}

}  // namespace orvane::host
