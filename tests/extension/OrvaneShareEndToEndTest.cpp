// The real orvane-share executable in a throwaway XDG environment: handing a
// share to the containing application through its AppRun, to the handler of
// the link scheme registered by a desktop entry, and to nobody at all.
#include "support/Programs.hpp"
#include "support/Processes.hpp"
#include "support/TempDir.hpp"

#include <OrvaneShareKit/Config.hpp>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Finished;

// Runs `argv` with exactly `environment` in `scratch`, standard input empty.
Finished runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const fs::path& scratch) {
  // The scratch folder becomes the child's working directory, so relative names in the tests'
  // arguments, such as Song.wav, resolve against it.
  return test::runProgram(argv, {.environment = environment, .directory = scratch});
}

// Waits for a file to appear (the launched application runs on its own).
bool waitForFile(const fs::path& file) {
  // Existence alone ends the wait. The scripts these tests write therefore fill a .partial file
  // and rename it, so that the awaited name appears with its whole content.
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string wavBytes() { return test::wavBytes(); }

// A home of its own: every XDG folder below the test's temporary folder, and
// system data folders that hold the MIME database and no applications.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("home");
    dir.mkdir("system");
    // A link to this one folder gives the child the machine's MIME database without its neighbours
    // in /usr/share, such as the installed applications.
    fs::create_directory_symlink("/usr/share/mime", dir / "system/mime");
  }

  // The install test passes false and then adds a HOME and XDG_DATA_HOME of its own; the "no group
  // container" case passes false and adds nothing.
  std::vector<std::string> environment(bool withHome = true) const {
    return test::desktopUserEnvironment(dir.path(), dir / "received.json", withHome);
  }

  Finished share(const fs::path& executable, std::vector<std::string> arguments,
                 std::vector<std::string> env = {}) const {
    // An empty list means the default environment, not an empty one. A list that is given replaces
    // the default, so callers with extra variables start from environment() and append.
    if (env.empty()) env = environment();
    // The arguments are taken by value, so putting the program name in front leaves the caller's
    // list, such as a Case's, unchanged.
    arguments.insert(arguments.begin(), executable.string());
    return runProgram(arguments, env, dir.path());
  }

  // The extension outside any application bundle.
  fs::path looseExtension() const {
    dir.mkdir("bin");
    const fs::path copy = dir / "bin/orvane-share";
    // A test may call this several times, as the loops over cases do. Without the check, the
    // second copy_file would throw because the target exists.
    if (!fs::exists(copy)) fs::copy_file(ORVANE_SHARE_EXECUTABLE, copy);
    return copy;
  }

  // Relative to the test folder, and valid while the data folder is home/data. The user-level
  // install keeps its data under home/.local/share and spells out its own path.
  std::string inboxFolder() const { return "home/data/" + std::string(config::appGroup) + "/ShareInbox"; }
  std::vector<std::string> pending() const { return dir.tree(inboxFolder() + "/pending"); }
  std::vector<std::string> staging() const {
    return dir.tree("home/data/" + std::string(config::appGroup) + "/tmp/orvane-share");
  }

  // GoogleTest builds a new fixture for each test, so no test meets the inbox, launchers or
  // received files of another.
  test::TempDir dir;
};

// The complete line with its newline, because the tests compare all of standard error for equality
// and so fail on an extra line too.
std::string summaryLine(const std::string& rest) { return "orvane-share: info: share: " + rest + "\n"; }

TEST_F(EndToEnd, HandsTheShareToTheContainingApplicationThroughAppRun) {
  // Child processes inherit the mask. Under 022 a file created with mode 0666 would end up as
  // 0644, so finding 0600 below shows that the writer restricted the mode itself.
  const mode_t previous = ::umask(022);
  // Logs in with the environment the share uses later, so both work on the same home.
  const Finished login = runProgram({ORVANE_INBOX_EXECUTABLE, "login", "demo-user"}, environment(), dir.path());
  ASSERT_EQ(login.exitCode, 0) << login.err;
  const std::string wav = wavBytes();
  dir.write("Song.wav", wav);

  const Finished shared = share(ORVANE_SHARE_EXECUTABLE,
                                {"--no-sheet", "--comment", "listen", "Song.wav", "https://example.com/page"});

  EXPECT_EQ(shared.exitCode, 0) << shared.err;
  EXPECT_EQ(shared.out, "");
  // Song.wav accounts for two types, audio/x-wav and public.file-url, and the link for public.url.
  // The --comment value is not an attachment: it is the one text.
  EXPECT_EQ(shared.err, summaryLine("2 attachments, types audio/x-wav public.file-url public.url; 1 texts"));
  ASSERT_TRUE(waitForFile(dir / "received.json"));
  // It holds paths and texts: private whatever the umask (022 here).
  EXPECT_EQ(fs::status(dir / "received.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const boost::json::value request = boost::json::parse(test::readFile(dir / "received.json"));
  const boost::json::array& items = request.at("items").as_array();
  ASSERT_EQ(items.size(), 2u) << request;
  const fs::path copy = std::string(items[0].at("file").as_string());
  EXPECT_EQ(copy.filename(), "Song.wav");
  EXPECT_EQ(test::readFile(copy), wav);
  EXPECT_EQ(items[1], (boost::json::object{{"url", "https://example.com/page"}}));
  // There is no further wait here: the request must have left the pending folder by the time
  // received.json exists.
  EXPECT_EQ(pending(), std::vector<std::string>{});
  EXPECT_EQ(staging(), std::vector<std::string>{});
  ::umask(previous);
}

TEST_F(EndToEnd, OpensTheLinkWithTheSchemeHandlerOfADesktopEntry) {
  // Run from a plain bin folder, the extension has no AppRun above it, which leaves the scheme's
  // handler as the way to deliver the link.
  const fs::path extension = looseExtension();
  // The script stores its first argument beside itself, as receiver.link. printf '%s' adds no
  // newline, so the link can be compared exactly.
  dir.write("receiver", "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.partial\" && mv \"$0.partial\" \"$0.link\"\n");
  fs::permissions(dir / "receiver", fs::perms::owner_all);
  // In Exec, %u stands for the URI being opened, which is how the link becomes the script's $1.
  dir.write("home/data/applications/orvane-test-receiver.desktop",
            "[Desktop Entry]\nType=Application\nName=Receiver\nExec=" + (dir / "receiver").string() +
                " %u\nMimeType=x-scheme-handler/" + config::linkScheme + ";\n");
  // GIO finds scheme handlers through the folder's MIME cache, as an
  // install leaves it.
  ASSERT_EQ(runProgram({"/usr/bin/update-desktop-database", (dir / "home/data/applications").string()}, environment(),
                       dir.path())
                .exitCode,
            0);

  const Finished shared = share(extension, {"--no-sheet", "https://example.com/page"});

  EXPECT_EQ(shared.exitCode, 0) << shared.err;
  EXPECT_EQ(shared.out, "");
  ASSERT_TRUE(waitForFile(dir / "receiver.link"));
  const std::string link = test::readFile(dir / "receiver.link");
  const std::string prefix = std::string(config::linkScheme) + "://share/";
  // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means the
  // link begins with the prefix.
  ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
  const std::string id = link.substr(prefix.size());
  // The rest of the link names the request's folder. The receiver merely records the link and
  // claims nothing, so the request must still be pending, unlike in the AppRun test.
  EXPECT_TRUE(fs::is_regular_file(dir / inboxFolder() / "pending" / id / "request.json"));
  EXPECT_EQ(staging(), std::vector<std::string>{});
}

TEST_F(EndToEnd, WithNoHandlerAtAllTheShareIsCancelledAndTheRequestDiscarded) {
  dir.write("Song.wav", wavBytes());
  // Outside any bundle, and inside one whose launcher is missing (which
  // falls back to the scheme's handler, of which there is none).
  const fs::path broken = dir / "Broken.app/Contents/PlugIns/OrvaneShare.appex/orvane-share";
  fs::create_directories(broken.parent_path());
  fs::copy_file(ORVANE_SHARE_EXECUTABLE, broken);
  std::vector<std::string> env = environment();
  // A stream that is not standard error's: lines still go to standard error.
  env.push_back("JOURNAL_STREAM=0:0");

  // Both runs share one home, so a leftover from the first would also be found after the second.
  for (const fs::path& extension : {looseExtension(), broken}) {
    SCOPED_TRACE(extension.string());
    const Finished shared = share(extension, {"--no-sheet", "--text", "hello", "Song.wav"}, env);

    EXPECT_EQ(shared.exitCode, 1);
    EXPECT_EQ(shared.out, "");
    // The summary comes before the failure, since the attachments are read before anything is
    // opened. Here --text counts as an attachment of type public.plain-text, and without a
    // --comment there are 0 texts.
    EXPECT_EQ(shared.err, summaryLine("2 attachments, types public.plain-text audio/x-wav public.file-url; 0 texts") +
                              "orvane-share: error: share: Orvane could not be opened\n");
    EXPECT_EQ(pending(), std::vector<std::string>{});
    EXPECT_EQ(dir.tree(inboxFolder() + "/writing"), std::vector<std::string>{});
    EXPECT_EQ(staging(), std::vector<std::string>{});
  }
}

// A user-level install (the prefix is the home's ~/.local): valid desktop
// entries, the desktop database refreshed, and a share from the installed
// extension reaches the installed reference application through the link
// scheme's handler.
TEST_F(EndToEnd, UserLevelInstallRegistersTheExtensionAndTheSchemeHandler) {
  const fs::path prefix = dir / "home/.local";
  {
    // The block limits how long the install lock is held: it is released before the share and its
    // wait of up to 30 seconds, so other tests that install need not wait for those.
    const test::BuildTreeInstalls installs;
    const Finished install = installs.install(prefix, environment(), dir.path());
    ASSERT_EQ(install.exitCode, 0) << install.err;
  }
  const fs::path applications = prefix / "share/applications";
  const Finished validated =
      runProgram({"/usr/bin/desktop-file-validate", (applications / "orvane-share.desktop").string(),
                  (applications / "orvane-inbox.desktop").string()},
                 environment(), dir.path());
  EXPECT_EQ(validated.exitCode, 0);
  // Both streams must be empty, so a warning that leaves the exit code at 0 still fails the test.
  EXPECT_EQ(validated.out + validated.err, "");
  const std::string cache = test::readFile(applications / "mimeinfo.cache");
  // Comparing the whole cache also shows that orvane-share.desktop registers no type or scheme of
  // its own.
  EXPECT_EQ(cache, "[MIME Cache]\nx-scheme-handler/" + std::string(config::linkScheme) + "=orvane-inbox.desktop;\n");

  // Starts without a home so that HOME and XDG_DATA_HOME can be set here. The data folder is the
  // prefix's share folder, where the install put the desktop entries, so the handler lookup finds
  // them there; the group container lands there as well.
  std::vector<std::string> env = environment(false);
  env.push_back("HOME=" + (dir / "home").string());
  env.push_back("XDG_DATA_HOME=" + (prefix / "share").string());
  const Finished login = runProgram({(prefix / "bin/orvane-inbox").string(), "login", "demo-user"}, env, dir.path());
  ASSERT_EQ(login.exitCode, 0) << login.err;
  const std::string wav = wavBytes();
  dir.write("Song.wav", wav);
  const Finished shared = share(prefix / "bin/orvane-share", {"--no-sheet", "Song.wav"}, env);
  EXPECT_EQ(shared.exitCode, 0) << shared.err;

  // The claimed copy appears in the snapshots once the application has run.
  const fs::path container = prefix / "share" / config::appGroup;
  // Looks for Song.wav on a path containing ShareSnapshots, and the first match decides. Comparing
  // the bytes makes a half-written copy count as not delivered yet.
  auto delivered = [&] {
    // The application may change the tree during the walk. With an error code, a missing or
    // vanished folder ends this attempt with false instead of throwing, and the next poll starts
    // afresh.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(container, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->path().filename() == "Song.wav" && it->path().string().find("ShareSnapshots") != std::string::npos) {
        return test::readFile(it->path()) == wav;
      }
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!delivered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Looks once more after the loop, so a copy that arrives just at the deadline still counts.
  EXPECT_TRUE(delivered());
  EXPECT_EQ(dir.tree("home/.local/share/" + std::string(config::appGroup) + "/ShareInbox/pending"),
            std::vector<std::string>{});
}

// The launched application is the user's: the environment the extension
// was started with (the sheet's renderer choice stays with the extension),
// the activation token the extension got, and standard streams of its own.
TEST_F(EndToEnd, TheLaunchedApplicationGetsTheUsersEnvironmentTheTokenAndItsOwnOutput) {
  const fs::path bundle = dir / "Probe.app";
  // The extension sits three folders below the bundle's root, where AppRun is.
  const fs::path extension = bundle / "Contents/PlugIns/OrvaneShare.appex/orvane-share";
  fs::create_directories(extension.parent_path());
  fs::copy_file(ORVANE_SHARE_EXECUTABLE, extension);
  // The stream targets are read before the group redirects standard output to the .partial file.
  // /proc/$$ names the script's own shell; inside $(...) readlink's own output is a pipe and would
  // say nothing about the script.
  dir.write("Probe.app/AppRun",
            "#!/bin/sh\nin=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
            "{ env; printf 'stdin=%s\\nstdout=%s\\nlink=%s\\n' \"$in\" \"$out\" \"$1\"; } > \"$0.partial\"\n"
            "mv \"$0.partial\" \"$0.seen\"\n");
  fs::permissions(bundle / "AppRun", fs::perms::owner_all);
  struct Case {
    std::string name;
    std::vector<std::string> extra;     // the user's environment beyond the home
    std::vector<std::string> expected;  // lines the application must see
    std::vector<std::string> absent;    // variables it must not have
  };
  const std::vector<Case> cases{
      {"no renderer chosen, tokens from the file manager",
       {"XDG_ACTIVATION_TOKEN=token-1", "DESKTOP_STARTUP_ID=startup-1"},
       {"XDG_ACTIVATION_TOKEN=token-1", "DESKTOP_STARTUP_ID=startup-1"},
       {"GSK_RENDERER", "GDK_DEBUG"}},
      {"the user's own renderer", {"GSK_RENDERER=ngl", "GDK_DEBUG=misc"}, {"GSK_RENDERER=ngl", "GDK_DEBUG=misc"},
       {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result of the previous case would end the wait at once and be checked in place of the
    // new one.
    fs::remove(bundle / "AppRun.seen");
    std::vector<std::string> env = environment();
    env.insert(env.end(), c.extra.begin(), c.extra.end());
    const Finished shared = share(extension, {"--no-sheet", "https://example.com/page"}, env);
    EXPECT_EQ(shared.exitCode, 0) << shared.err;
    EXPECT_EQ(shared.out, "");
    ASSERT_TRUE(waitForFile(bundle / "AppRun.seen"));
    const std::vector<std::string> seen = test::lines(test::readFile(bundle / "AppRun.seen"));
    auto has = [&](const std::string& line) { return std::find(seen.begin(), seen.end(), line) != seen.end(); };
    for (const std::string& line : c.expected) EXPECT_TRUE(has(line)) << line;
    for (const std::string& name : c.absent) {
      // The equals sign keeps a longer variable name with the same beginning from matching; a line
      // fails when the name and sign stand at its start.
      for (const std::string& line : seen) EXPECT_NE(line.rfind(name + "=", 0), 0u) << line;
    }
    EXPECT_TRUE(has("stdin=/dev/null"));
    EXPECT_TRUE(has("stdout=/dev/null"));
    EXPECT_TRUE(has("HOME=" + (dir / "home").string()));
  }
}

TEST_F(EndToEnd, EndsWithoutAGroupContainerOrAnythingUsable) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    bool withHome;
    std::string line;
  };
  // Blank and empty comments are accepted as arguments but give nothing to share, so they end just
  // like no arguments at all.
  const std::vector<Case> cases = {
      {"no group container", {"--no-sheet", "https://example.com/page"}, false,
       "orvane-share: error: share: no App Group container\n"},
      {"nothing at all", {"--no-sheet"}, true, "orvane-share: notice: share: nothing Orvane can use\n"},
      {"only blank comments", {"--no-sheet", "--comment", " ", "--comment", ""}, true,
       "orvane-share: notice: share: nothing Orvane can use\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished shared = share(looseExtension(), c.arguments, environment(c.withHome));
    // Exit code 1 means a valid command line whose share was not delivered; bad arguments give 2.
    EXPECT_EQ(shared.exitCode, 1);
    EXPECT_EQ(shared.out, "");
    // Searches for the line instead of comparing everything, so further output is tolerated here.
    EXPECT_NE(shared.err.find(c.line), std::string::npos) << shared.err;
    EXPECT_EQ(pending(), std::vector<std::string>{});
  }
}

TEST_F(EndToEnd, BadArgumentsExitTwoWithOneLineHelpAndVersionPrintOnStandardOutput) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;  // the one line before the hint
  };
  // The byte 0xff cannot occur in UTF-8. Without a scheme, example.com/page is taken as a file
  // name, not as a link.
  const std::vector<Case> cases = {
      {{"--bogus"}, "orvane-share: unknown option --bogus\n"},
      {{"--comment"}, "orvane-share: --comment needs a value\n"},
      {{"--text"}, "orvane-share: --text needs a value\n"},
      {{"--no-sheet", ""}, "orvane-share: an empty ATTACHMENT\n"},
      {{"--comment", "\xff"}, "orvane-share: --comment is not valid UTF-8\n"},
      {{"typo-report.pdf"}, "orvane-share: no such file: typo-report.pdf\n"},
      {{"example.com/page"}, "orvane-share: no such file: example.com/page\n"},
      {{"-", "-"}, "orvane-share: standard input (\"-\") can be shared only once\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Finished run = share(ORVANE_SHARE_EXECUTABLE, c.arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, c.message + "Try 'orvane-share --help'.\n");
    EXPECT_EQ(run.out, "");
  }
  const Finished help = share(ORVANE_SHARE_EXECUTABLE, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("usage: orvane-share [--comment TEXT]...", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  const Finished version = share(ORVANE_SHARE_EXECUTABLE, {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "orvane-share " + std::string(ORVANE_PROJECT_VERSION) + "\n");
  EXPECT_EQ(version.err, "");
  // Rejected arguments, help and version must all end before anything is stored, so not even the
  // inbox folder exists.
  EXPECT_FALSE(fs::exists(dir / inboxFolder()));
}

// What the command line delivers, through the containing application: a
// link as a URI, a WAV without extension as audio, a location of the
// desktop's virtual file system as a file that cannot be read, a text from
// standard input.
TEST_F(EndToEnd, EachKindOfArgumentArrivesAsTheItemItIs) {
  const Finished login = runProgram({ORVANE_INBOX_EXECUTABLE, "login", "demo-user"}, environment(), dir.path());
  ASSERT_EQ(login.exitCode, 0) << login.err;
  const std::string wav = wavBytes();
  dir.write("recording", wav);
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> input;
    boost::json::object item;  // the one item delivered; "file" is checked by name
    std::string stagedContents;
  };
  // Links arrive percent-encoded: ö is C3 B6 in UTF-8, so Köln becomes K%C3%B6ln. The name of the
  // unreadable file goes the other way, from %20 to a space, and the text loses its final newline.
  const std::vector<Case> cases = {
      {{"https://de.wikipedia.org/wiki/Köln"}, std::nullopt, {{"url", "https://de.wikipedia.org/wiki/K%C3%B6ln"}}, ""},
      {{"https://example.com/a b"}, std::nullopt, {{"url", "https://example.com/a%20b"}}, ""},
      {{"recording"}, std::nullopt, {{"file", "recording"}}, wav},
      {{"sftp://host.example/music/Song%20two.wav"}, std::nullopt, {{"unsupported", "Song two.wav"}}, ""},
      {{"-"}, std::string("hi\n"), {{"text", "hi"}}, ""},
  };
  std::vector<std::string> env = environment();
  // Keeps GIO to its local file system implementation, so the sftp location gives the same result
  // whether or not the machine runs a service for remote files.
  env.push_back("GIO_USE_VFS=local");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    // Otherwise the wait below would return at once with the previous case's request.
    fs::remove(dir / "received.json");
    std::vector<std::string> argv{ORVANE_SHARE_EXECUTABLE, "--no-sheet"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // Calls the helper directly because share() has no way to pass standard input. The empty
    // working folder stands for the scratch folder, so "recording" is still found.
    const Finished shared = test::runProgram(argv, env, dir.path(), {}, c.input);
    EXPECT_EQ(shared.exitCode, 0) << shared.err;
    ASSERT_TRUE(waitForFile(dir / "received.json"));
    const boost::json::value request = boost::json::parse(test::readFile(dir / "received.json"));
    const boost::json::array& items = request.at("items").as_array();
    ASSERT_EQ(items.size(), 1u) << request;
    // The path of a delivered copy is not known beforehand, so files are compared by name and
    // content and other items as a whole. If a file arrives where another kind was expected,
    // at("file") throws and the test fails.
    if (const boost::json::value* file = items[0].as_object().if_contains("file")) {
      const fs::path copy = std::string(file->as_string());
      EXPECT_EQ(copy.filename(), c.item.at("file").as_string().c_str());
      EXPECT_EQ(test::readFile(copy), c.stagedContents);
    } else {
      EXPECT_EQ(items[0], c.item);
    }
  }
}

}  // namespace
}  // namespace orvane
