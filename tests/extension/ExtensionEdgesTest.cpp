// The real orvane-share started the way the desktop and shells start it at
// their edges: standard descriptors closed, standard error a pipe nobody
// reads, signals ignored (nohup), a path it may not enter, another host's file
// URL, a broken temporary folder, another program name, a file in the Trash.
#include "support/Programs.hpp"
#include "support/TempDir.hpp"

#include <OrvaneShareKit/Config.hpp>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Finished;

// Starts `argv` (argv[0] as given, the program at `program`) with exactly
// `environment` in `folder`; `setup` runs in the child just before exec.
pid_t start(const fs::path& program, const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const fs::path& folder, const std::function<void()>& setup) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    if (setup) setup();
    ::execve(program.c_str(), args.data(), env.data());
    ::_exit(127);
  }
  return pid;
}

int exitStatusOf(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool waitForFile(const fs::path& file) {
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The signals /proc/<pid>/status lists as ignored ("SigIgn", a mask).
std::uint64_t ignoredSignals(const std::string& status) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

constexpr std::uint64_t bit(int signal) { return std::uint64_t{1} << (signal - 1); }

class ExtensionEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("home");
    dir.mkdir("system");
    fs::create_directory_symlink("/usr/share/mime", dir / "system/mime");
  }

  std::vector<std::string> environment() const {
    return test::desktopUserEnvironment(dir.path(), dir / "received.json", true);
  }

  // The extension inside an application bundle whose launcher records the
  // link it got and the signals it ignores.
  fs::path probeExtension() const {
    const fs::path extension = dir / "Probe.app/Contents/PlugIns/OrvaneShare.appex/orvane-share";
    if (fs::exists(extension)) return extension;
    fs::create_directories(extension.parent_path());
    fs::copy_file(ORVANE_SHARE_EXECUTABLE, extension);
    dir.write("Probe.app/AppRun",
              "#!/bin/sh\n{ cat /proc/$$/status; printf 'link=%s\\n' \"$1\"; } > \"$0.partial\"\n"
              "mv \"$0.partial\" \"$0.seen\"\n");
    fs::permissions(dir / "Probe.app/AppRun", fs::perms::owner_all);
    return extension;
  }
  fs::path probeSeen() const { return dir / "Probe.app/AppRun.seen"; }

  // The extension outside any bundle, with no handler for the link scheme:
  // every written request is discarded again.
  fs::path looseExtension() const {
    const fs::path copy = dir / "bin/orvane-share";
    if (!fs::exists(copy)) {
      fs::create_directories(copy.parent_path());
      fs::copy_file(ORVANE_SHARE_EXECUTABLE, copy);
    }
    return copy;
  }

  fs::path container() const { return dir / "home/data" / config::appGroup; }
  std::vector<std::string> inbox(const std::string& state) const {
    return dir.tree("home/data/" + std::string(config::appGroup) + "/ShareInbox/" + state);
  }

  test::TempDir dir;
};

TEST_F(ExtensionEdges, WithEveryStandardDescriptorClosedTheShareCompletes) {
  const fs::path extension = probeExtension();
  const pid_t pid = start(extension, {extension.string(), "--no-sheet", "https://example.com/page"}, environment(),
                          dir.path(), [] {
                            ::close(STDIN_FILENO);
                            ::close(STDOUT_FILENO);
                            ::close(STDERR_FILENO);
                          });
  EXPECT_EQ(exitStatusOf(pid), 0);
  ASSERT_TRUE(waitForFile(probeSeen()));
  EXPECT_NE(test::readFile(probeSeen()).find("\nlink=" + std::string(config::linkScheme) + "://share/"),
            std::string::npos);
}

// `orvane-share … 2>&1 | head -1`: every log line meets a closed pipe, and
// the share still ends by its own rule, here discarding what it wrote.
TEST_F(ExtensionEdges, ALogLineIntoAClosedPipeNeitherEndsNorReordersTheShare) {
  dir.write("Song.wav", test::wavBytes());
  const fs::path extension = looseExtension();
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  ::close(pipe[0]);
  const int writeEnd = pipe[1];
  const pid_t pid = start(extension, {extension.string(), "--no-sheet", "Song.wav"}, environment(), dir.path(),
                          [writeEnd] { ::dup2(writeEnd, STDERR_FILENO); });
  ::close(writeEnd);
  EXPECT_EQ(exitStatusOf(pid), 1) << "cancelled, not ended by SIGPIPE";
  EXPECT_EQ(inbox("pending"), std::vector<std::string>{});
  EXPECT_EQ(inbox("writing"), std::vector<std::string>{});
  EXPECT_EQ(dir.tree("home/data/" + std::string(config::appGroup) + "/tmp/orvane-share"), std::vector<std::string>{});
}

// nohup: a signal ignored on entry never cancels the share, and the launched
// application ignores it too; a signal the share catches (and SIGPIPE, which
// it handles) reaches the application with its default action.
TEST_F(ExtensionEdges, SignalsIgnoredOnEntryStayIgnoredForTheShareAndTheApplication) {
  const fs::path extension = probeExtension();
  struct Case {
    const char* name;
    std::vector<int> ignored;
  };
  const std::vector<Case> cases{{"nohup", {SIGHUP}}, {"SIGINT and SIGPIPE ignored", {SIGINT, SIGPIPE}}, {"none", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(probeSeen());
    const std::vector<int> ignored = c.ignored;
    const pid_t pid = start(extension, {extension.string(), "--no-sheet", "https://example.com/page"}, environment(),
                            dir.path(), [ignored] {
                              for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) ::signal(signal, SIG_DFL);
                              for (int signal : ignored) ::signal(signal, SIG_IGN);
                            });
    // The ignored signal, again and again while the share runs.
    std::thread sender;
    if (!ignored.empty() && ignored.front() != SIGPIPE) {
      sender = std::thread([pid, signal = ignored.front()] {
        // Once the child ignores it: a signal between fork and the child's
        // setup would end the child by the test's own disposition.
        const fs::path status = "/proc/" + std::to_string(pid) + "/status";
        while (::kill(pid, 0) == 0 && (ignoredSignals(test::readFile(status)) & bit(signal)) == 0) {
          std::this_thread::sleep_for(100us);
        }
        while (::kill(pid, 0) == 0 && ::kill(pid, signal) == 0) std::this_thread::sleep_for(1ms);
      });
    }
    const int status = exitStatusOf(pid);
    if (sender.joinable()) sender.join();
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(waitForFile(probeSeen()));
    const std::uint64_t mask = ignoredSignals(test::readFile(probeSeen()));
    for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
      const bool wanted = std::find(ignored.begin(), ignored.end(), signal) != ignored.end();
      EXPECT_EQ((mask & bit(signal)) != 0, wanted) << "signal " << signal;
    }
  }
}

// Tests run as root: the folder is closed to an unprivileged user, who runs
// the share.
TEST_F(ExtensionEdges, APathThatCannotBeReachedSaysWhy) {
  dir.write("locked/Song.wav", test::wavBytes());
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_write);
  const std::string song = (dir / "locked/Song.wav").string();
  std::vector<std::string> argv{ORVANE_SHARE_EXECUTABLE, "--no-sheet", song};
  if (::geteuid() == 0) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const Finished shared = test::runProgram(argv, environment(), dir.path());
  EXPECT_EQ(shared.exitCode, 2);
  EXPECT_EQ(shared.err, "orvane-share: cannot reach " + song + ": Permission denied\nTry 'orvane-share --help'.\n");
}

TEST_F(ExtensionEdges, AFileUrlOfAnotherHostIsNeverTheLocalFileOfItsPath) {
  const Finished login = test::runProgram({ORVANE_INBOX_EXECUTABLE, "login", "demo-user"}, environment(), dir.path());
  ASSERT_EQ(login.exitCode, 0) << login.err;
  dir.write("music/x.wav", test::wavBytes());
  const std::string local = (dir / "music/x.wav").string();
  struct Case {
    std::string argument;
    bool local;
  };
  for (const Case& c : {Case{"file://evil.example.com" + local, false}, Case{"file://LOCALHOST" + local, true}}) {
    SCOPED_TRACE(c.argument);
    fs::remove(dir / "received.json");
    const Finished shared =
        test::runProgram({ORVANE_SHARE_EXECUTABLE, "--no-sheet", c.argument}, environment(), dir.path());
    EXPECT_EQ(shared.exitCode, 0) << shared.err;
    ASSERT_TRUE(waitForFile(dir / "received.json"));
    const boost::json::value request = boost::json::parse(test::readFile(dir / "received.json"));
    const boost::json::array& items = request.at("items").as_array();
    ASSERT_EQ(items.size(), 1u) << request;
    if (c.local) {
      EXPECT_EQ(test::readFile(std::string(items[0].at("file").as_string())), test::wavBytes());
    } else {
      EXPECT_EQ(items[0], (boost::json::object{{"unsupported", "x.wav"}}));
    }
  }
}

// The group container is there, its temporary folder is not a folder: the
// share has nothing to stage into.
TEST_F(ExtensionEdges, ABrokenTemporaryFolderLeavesNothingToUse) {
  dir.write("home/data/" + std::string(config::appGroup) + "/tmp", "not a folder");
  const Finished shared = test::runProgram({ORVANE_SHARE_EXECUTABLE, "--no-sheet", "https://example.com/page"},
                                           environment(), dir.path());
  EXPECT_EQ(shared.exitCode, 1);
  EXPECT_EQ(shared.err,
            "orvane-share: info: share: 1 attachments, types public.url; 0 texts\n"
            "orvane-share: notice: share: nothing Orvane can use\n");
  EXPECT_EQ(inbox("pending"), std::vector<std::string>{});
}

// Whatever name it is started under, the share stages in the extension's own
// temporary folder, and removes what an abandoned share left there.
TEST_F(ExtensionEdges, TheTemporaryFolderIsTheExtensionsWhateverItsNameOnTheCommandLine) {
  const fs::path extension = probeExtension();
  fs::create_symlink(extension, dir / "Probe.app/Contents/PlugIns/OrvaneShare.appex/share-link");
  const fs::path temporary = container() / "tmp/orvane-share";
  for (const std::string& argv0 : {std::string("share-link"), std::string(".."), std::string("")}) {
    SCOPED_TRACE("argv[0] \"" + argv0 + "\"");
    fs::remove(probeSeen());
    const std::string abandoned = "0B5A6B3C-1D2E-4F60-8A9B-0C1D2E3F4A5B";
    fs::create_directories(temporary / abandoned);
    dir.write("home/data/" + std::string(config::appGroup) + "/tmp/orvane-share/" + abandoned + "/partial.wav", "RI");
    const fs::path program = argv0 == "share-link" ? extension.parent_path() / "share-link" : extension;
    const pid_t pid = start(program, {argv0, "--no-sheet", "https://example.com/page"}, environment(), dir.path(), {});
    EXPECT_EQ(exitStatusOf(pid), 0);
    ASSERT_TRUE(waitForFile(probeSeen()));
    EXPECT_EQ(dir.tree("home/data/" + std::string(config::appGroup) + "/tmp"), std::vector<std::string>{"orvane-share/"});
  }
}

// A WAV in the Trash (GIO's trash of a throwaway data folder, served by the
// desktop's virtual file system on a session bus of its own), renamed there
// on a collision: shared as the trashed file, under its display name.
TEST_F(ExtensionEdges, AFileInTheTrashIsSharedAsItsTargetUnderItsDisplayName) {
  for (const char* needed : {"/usr/bin/dbus-run-session", "/usr/bin/gio", "/usr/libexec/gvfsd-trash"}) {
    if (!fs::exists(needed)) GTEST_SKIP() << needed << " is not installed (packages dbus-daemon, gvfs)";
  }
  std::vector<std::string> env = environment();
  for (std::string& entry : env) {
    if (entry.rfind("XDG_DATA_DIRS=", 0) == 0) entry += ":/usr/share";  // the bus's service files
  }
  dir.mkdir("runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  env.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());
  const Finished login = test::runProgram({ORVANE_INBOX_EXECUTABLE, "login", "demo-user"}, env, dir.path());
  ASSERT_EQ(login.exitCode, 0) << login.err;
  const std::string first = test::wavBytes(400);
  const std::string second = test::wavBytes(700);
  dir.write("one/Take 1.wav", first);
  dir.write("two/Take 1.wav", second);
  // Trashed twice under one name: the second is "Take 1.2.wav" in the
  // Trash, shown as "Take 1.wav".
  const std::string script =
      "gio trash 'one/Take 1.wav' && gio trash 'two/Take 1.wav' && gio list -u trash:/// >&2 && "
      "exec \"$0\" --no-sheet \"trash:///Take%201.2.wav\"";
  const Finished shared =
      test::runProgram({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script, ORVANE_SHARE_EXECUTABLE}, env,
                       dir.path());
  ASSERT_EQ(shared.exitCode, 0) << shared.err;
  EXPECT_NE(shared.err.find("share: 1 attachments, types audio/x-wav public.file-url; 0 texts"), std::string::npos)
      << shared.err;
  ASSERT_TRUE(waitForFile(dir / "received.json"));
  const boost::json::value request = boost::json::parse(test::readFile(dir / "received.json"));
  const boost::json::array& items = request.at("items").as_array();
  ASSERT_EQ(items.size(), 1u) << request;
  const fs::path copy = std::string(items[0].at("file").as_string());
  EXPECT_EQ(copy.filename(), "Take 1.wav");
  EXPECT_EQ(test::readFile(copy), second);
  // The trashed file itself stays where it is.
  EXPECT_EQ(test::readFile(dir / "home/data/Trash/files/Take 1.2.wav"), second);
}

// The list of media types the file-manager entries offer is made again when
// the MIME database changes.
TEST(MediaTypesList, IsRebuiltWhenTheMimeDatabaseChanges) {
  if (!fs::exists("/usr/share/mime/mime.cache")) GTEST_SKIP() << "no MIME database at /usr/share/mime";
  if (!fs::exists(fs::path(ORVANE_BUILD_DIR) / "build.ninja")) GTEST_SKIP() << "the build tree is not Ninja's";
  const Finished query = test::runProgram({"/usr/bin/env", "ninja", "-C", ORVANE_BUILD_DIR, "-t", "query",
                                           "packaging/media-types.txt"});
  ASSERT_EQ(query.exitCode, 0) << query.err;
  for (const char* file : {"/usr/share/mime/mime.cache", "/usr/share/mime/version"}) {
    if (fs::exists(file)) {
      EXPECT_NE(query.out.find(std::string("    ") + file + "\n"), std::string::npos) << query.out;
    }
  }
}

}  // namespace
}  // namespace orvane
