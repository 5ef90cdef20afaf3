// The host's log: which stream counts as the journal, and that neither the
// extension's messages nor GLib's ever reach standard output.
#include "Host/JournalLog.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace orvane {
namespace {

// Both strings are read only after the child has been reaped, so they hold all it wrote, including
// anything written before a failure.
struct Outputs {
  std::string out;
  std::string err;
};

// Runs `body` in a child whose standard output and error are files.
Outputs inChild(const test::TempDir& dir, const std::function<void()>& body) {
  const auto out = dir / "out";
  const auto err = dir / "err";
  // The body runs in a forked copy, so its environment changes and GLib handlers never touch the
  // test process. A gtest failure recorded there would be lost with the copy; what the body learns
  // has to come back through files, the two streams or the exit status.
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal fails here, and so does one that leaves early with another code,
  // such as the 3 for a failed bind below. An ASSERT cannot be used, since this function returns a
  // value.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return {test::readFile(out), test::readFile(err)};
}

TEST(HostLogTest, StandardErrorIsTheJournalOnlyWhenTheStreamNamesIt) {
  struct stat status {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &status), 0);
  // The stream is named by device and inode in decimal: device 12 and inode 3456 give "12:3456".
  // The other cases are bent from this value, so each tests one way of not matching.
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
    // No value removes the variable, while the empty string sets it to nothing; both must count as
    // "not the journal".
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
    // By default GLib sends info and debug messages, and g_print, to standard output. The routing
    // therefore has to be in place before the first of them.
    host::routeGlibMessages();
    const auto log = host::makeLog("orvane-share");
    log->write(LogLevel::info, "sub", "share", "share: 2 attachments, types a b; 1 texts");
    // The line break inside this message is expected to come out as a space, which keeps one
    // message on one line.
    log->write(LogLevel::notice, "sub", "share", "share: nothing\nOrvane can use");
    log->write(LogLevel::error, "sub", "share", "share: no App Group container");
    g_info("an info message");
    g_message("a message");
    g_debug("a debug message");
    g_print("printed\n");
  });
  EXPECT_EQ(outputs.out, "");
  // rfind at position 0 is a prefix test: the three log lines come first, in order and exactly.
  // GLib's own messages are only searched for by their text, as their layout is not fixed here.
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

// Standard error named by JOURNAL_STREAM, in a mount namespace of its own
// where /run is fresh: first with a journal socket the test reads, then
// without any. Entries carry their fields and no source location; without
// the socket the lines go to standard error.
TEST(HostLogTest, JournalEntriesCarryTheirFieldsAndFallBackToStandardErrorWithoutTheSocket) {
  test::TempDir dir;
  const auto received = dir / "received";
  const auto skipped = dir / "skipped";
  const Outputs outputs = inChild(dir, [&] {
    // The order matters: first a namespace of its own, then every mount made private so that
    // nothing propagates back, and only then the fresh /run. Otherwise the tmpfs could cover the
    // real /run.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      // The parent turns this file into a skip, because a GTEST_SKIP in the child would not count.
      std::ofstream(skipped) << "no private mount namespace here (needs root): errno " << errno;
      return;
    }
    std::filesystem::create_directories("/run/systemd/journal");
    const int journal = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/systemd/journal/socket");
    if (::bind(journal, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    struct stat status {};
    ::fstat(STDERR_FILENO, &status);
    // Computed in the child, where standard error is already the file "err"; the parent's numbers
    // would not match.
    const std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    const auto log = host::makeLog("orvane-share");

    log->write(LogLevel::notice, "org.example.Share", "share", "share: nothing Orvane can use");
    std::string entry(65536, '\0');
    // The datagram is already queued when write returns. Without waiting, a missing entry becomes
    // an empty string and failed checks instead of a hang.
    const ssize_t got = ::recv(journal, entry.data(), entry.size(), MSG_DONTWAIT);
    entry.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    std::ofstream(received, std::ios::binary) << entry;

    ::close(journal);
    ::unlink("/run/systemd/journal/socket");
    // The same log object is used after its socket is gone, so the fallback has to work for a
    // single write, not just when the log is made.
    log->write(LogLevel::error, "org.example.Share", "share", "share: Orvane could not be opened");
  });
  if (std::filesystem::exists(skipped)) GTEST_SKIP() << test::readFile(skipped);
  // The added line break lets the first field be matched at the start of a line like the others.
  const std::string entry = "\n" + test::readFile(received);
  for (const char* field : {"\nMESSAGE=share: nothing Orvane can use\n", "\nPRIORITY=5\n",
                            "\nSYSLOG_IDENTIFIER=orvane-share\n", "\nSUBSYSTEM=org.example.Share\n",
                            "\nCATEGORY=share\n"}) {
    EXPECT_NE(entry.find(field), std::string::npos) << field << " in " << entry;
  }
  EXPECT_EQ(entry.find("CODE_"), std::string::npos) << entry;
  EXPECT_EQ(outputs.out, "");
  // Equality also shows that the notice, which the socket took, was not repeated on standard
  // error.
  EXPECT_EQ(outputs.err, "orvane-share: error: share: Orvane could not be opened\n");
}

}  // namespace
}  // namespace orvane
