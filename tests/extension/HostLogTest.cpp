// The host's log: which stream counts as the journal, and that neither the
// extension's messages nor GLib's ever reach standard output.
#include "Host/Log.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace orvane {
namespace {

struct Outputs {
  std::string out;
  std::string err;
};

// Runs `body` in a child whose standard output and error are files.
Outputs inChild(const test::TempDir& dir, const std::function<void()>& body) {
  const auto out = dir / "out";
  const auto err = dir / "err";
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return {test::readFile(out), test::readFile(err)};
}

TEST(HostLogTest, StandardErrorIsTheJournalOnlyWhenTheStreamNamesIt) {
  struct stat status {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &status), 0);
  const std::string mine = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  const struct {
    const char* name;
    std::optional<std::string> stream;
    bool journal;
  } cases[] = {
      {"unset", std::nullopt, false},
      {"standard error's device and inode", mine, true},
      {"another inode", std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1), false},
      {"no colon", std::to_string(status.st_dev), false},
      {"trailing text", mine + "x", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stream) {
      ::setenv("JOURNAL_STREAM", c.stream->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    EXPECT_EQ(host::standardErrorIsJournal(), c.journal);
  }
  ::unsetenv("JOURNAL_STREAM");
}

TEST(HostLogTest, MessagesAreOneLineEachOnStandardErrorNeverOnStandardOutput) {
  test::TempDir dir;
  const Outputs outputs = inChild(dir, [] {
    ::unsetenv("JOURNAL_STREAM");
    ::setenv("G_MESSAGES_DEBUG", "all", 1);
    host::routeGlibMessages();
    const auto log = host::makeLog("orvane-share");
    log->write(LogLevel::info, "sub", "share", "share: 2 attachments, types a b; 1 texts");
    log->write(LogLevel::notice, "sub", "share", "share: nothing\nOrvane can use");
    log->write(LogLevel::error, "sub", "share", "share: no App Group container");
    g_info("an info message");
    g_message("a message");
    g_debug("a debug message");
    g_print("printed\n");
  });
  EXPECT_EQ(outputs.out, "");
  EXPECT_EQ(outputs.err.rfind("orvane-share: info: share: 2 attachments, types a b; 1 texts\n"
                              "orvane-share: notice: share: nothing Orvane can use\n"
                              "orvane-share: error: share: no App Group container\n",
                              0),
            0u)
      << outputs.err;
  for (const char* text : {"an info message", "a message", "a debug message", "printed"}) {
    EXPECT_NE(outputs.err.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace orvane
