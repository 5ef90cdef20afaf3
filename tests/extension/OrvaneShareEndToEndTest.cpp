// The real orvane-share executable in a throwaway XDG environment: handing a
// share to the containing application through its AppRun, to the handler of
// the link scheme registered by a desktop entry, and to nobody at all.
#include "support/Processes.hpp"
#include "support/TempDir.hpp"

#include <OrvaneShareKit/Config.hpp>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
  return test::runProgram(argv, {.environment = environment, .directory = scratch});
}

// Waits for a file to appear (the launched application runs on its own).
bool waitForFile(const fs::path& file) {
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A short mono 8 kHz 16-bit WAV file: a header and 400 samples.
std::string wavBytes() {
  auto le = [](std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
  };
  const std::uint32_t samples = 400;
  std::string wav = "RIFF" + le(36 + samples * 2, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) +
                    le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(samples * 2, 4);
  for (std::uint32_t i = 0; i < samples; ++i) wav += le((i % 40) * 800, 2);
  return wav;
}

// A home of its own: every XDG folder below the test's temporary folder, and
// system data folders that hold the MIME database and no applications.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("home");
    dir.mkdir("system");
    fs::create_directory_symlink("/usr/share/mime", dir / "system/mime");
  }

  std::vector<std::string> environment(bool withHome = true) const {
    std::vector<std::string> env{
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "XDG_DATA_DIRS=" + (dir / "system").string(),
        "XDG_CONFIG_DIRS=" + (dir / "system").string(),
        "XDG_STATE_HOME=" + (dir / "home/state").string(),
        "XDG_CONFIG_HOME=" + (dir / "home/config").string(),
        "XDG_CACHE_HOME=" + (dir / "home/cache").string(),
        "TMPDIR=" + (dir / "home").string(),
        "ORVANE_RECEIVED=" + (dir / "received.json").string(),
    };
    if (withHome) {
      env.push_back("HOME=" + (dir / "home").string());
      env.push_back("XDG_DATA_HOME=" + (dir / "home/data").string());
    }
    return env;
  }

  Finished share(const fs::path& executable, std::vector<std::string> arguments,
                 std::vector<std::string> env = {}) const {
    if (env.empty()) env = environment();
    arguments.insert(arguments.begin(), executable.string());
    return runProgram(arguments, env, dir.path());
  }

  // The extension outside any application bundle.
  fs::path looseExtension() const {
    dir.mkdir("bin");
    const fs::path copy = dir / "bin/orvane-share";
    if (!fs::exists(copy)) fs::copy_file(ORVANE_SHARE_EXECUTABLE, copy);
    return copy;
  }

  std::string inboxFolder() const { return "home/data/" + std::string(config::appGroup) + "/ShareInbox"; }
  std::vector<std::string> pending() const { return dir.tree(inboxFolder() + "/pending"); }
  std::vector<std::string> staging() const {
    return dir.tree("home/data/" + std::string(config::appGroup) + "/tmp/orvane-share");
  }

  test::TempDir dir;
};

std::string summaryLine(const std::string& rest) { return "orvane-share: info: share: " + rest + "\n"; }

TEST_F(EndToEnd, HandsTheShareToTheContainingApplicationThroughAppRun) {
  const Finished login = runProgram({ORVANE_INBOX_EXECUTABLE, "login", "demo-user"}, environment(), dir.path());
  ASSERT_EQ(login.exitCode, 0) << login.err;
  const std::string wav = wavBytes();
  dir.write("Song.wav", wav);

  const Finished shared = share(ORVANE_SHARE_EXECUTABLE,
                                {"--no-sheet", "--comment", "listen", "Song.wav", "https://example.com/page"});

  EXPECT_EQ(shared.exitCode, 0) << shared.err;
  EXPECT_EQ(shared.out, "");
  EXPECT_EQ(shared.err, summaryLine("2 attachments, types audio/x-wav public.file-url public.url; 1 texts"));
  ASSERT_TRUE(waitForFile(dir / "received.json"));
  const boost::json::value request = boost::json::parse(test::readFile(dir / "received.json"));
  const boost::json::array& items = request.at("items").as_array();
  ASSERT_EQ(items.size(), 2u) << request;
  const fs::path copy = std::string(items[0].at("file").as_string());
  EXPECT_EQ(copy.filename(), "Song.wav");
  EXPECT_EQ(test::readFile(copy), wav);
  EXPECT_EQ(items[1], (boost::json::object{{"url", "https://example.com/page"}}));
  EXPECT_EQ(pending(), std::vector<std::string>{});
  EXPECT_EQ(staging(), std::vector<std::string>{});
}

TEST_F(EndToEnd, OpensTheLinkWithTheSchemeHandlerOfADesktopEntry) {
  const fs::path extension = looseExtension();
  dir.write("receiver", "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.partial\" && mv \"$0.partial\" \"$0.link\"\n");
  fs::permissions(dir / "receiver", fs::perms::owner_all);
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
  ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
  const std::string id = link.substr(prefix.size());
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

  for (const fs::path& extension : {looseExtension(), broken}) {
    SCOPED_TRACE(extension.string());
    const Finished shared = share(extension, {"--no-sheet", "--text", "hello", "Song.wav"}, env);

    EXPECT_EQ(shared.exitCode, 1);
    EXPECT_EQ(shared.out, "");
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
  const Finished install =
      runProgram({ORVANE_CMAKE_COMMAND, "--install", ORVANE_BUILD_DIR, "--prefix", prefix.string()},
                 environment(), dir.path());
  ASSERT_EQ(install.exitCode, 0) << install.err;
  const fs::path applications = prefix / "share/applications";
  const Finished validated =
      runProgram({"/usr/bin/desktop-file-validate", (applications / "orvane-share.desktop").string(),
                  (applications / "orvane-inbox.desktop").string()},
                 environment(), dir.path());
  EXPECT_EQ(validated.exitCode, 0);
  EXPECT_EQ(validated.out + validated.err, "");
  const std::string cache = test::readFile(applications / "mimeinfo.cache");
  EXPECT_NE(cache.find("\nx-scheme-handler/" + std::string(config::linkScheme) + "=orvane-inbox.desktop;\n"),
            std::string::npos) << cache;
  for (const char* type : {"audio/mpeg", "audio/x-wav", "video/mp4", "text/plain", "text/x-uri"}) {
    EXPECT_NE(cache.find("\n" + std::string(type) + "=orvane-share.desktop;\n"), std::string::npos) << type;
  }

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
  auto delivered = [&] {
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
  EXPECT_TRUE(delivered());
  EXPECT_EQ(dir.tree("home/.local/share/" + std::string(config::appGroup) + "/ShareInbox/pending"),
            std::vector<std::string>{});
}

TEST_F(EndToEnd, EndsWithoutAGroupContainerOrAnythingUsable) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    bool withHome;
    std::string line;
  };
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
    EXPECT_EQ(shared.exitCode, 1);
    EXPECT_EQ(shared.out, "");
    EXPECT_NE(shared.err.find(c.line), std::string::npos) << shared.err;
    EXPECT_EQ(pending(), std::vector<std::string>{});
  }
}

TEST_F(EndToEnd, BadArgumentsExitTwoWithTheUsageAndHelpPrintsIt) {
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, ""},
      {{"--bogus"}, 2, "orvane-share: unknown option --bogus\n"},
      {{"--comment"}, 2, "orvane-share: --comment needs a value\n"},
      {{"--text"}, 2, "orvane-share: --text needs a value\n"},
      {{"--no-sheet", ""}, 2, "orvane-share: an empty ATTACHMENT\n"},
      {{"--comment", "\xff"}, 2, "orvane-share: --comment is not valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const Finished run = share(ORVANE_SHARE_EXECUTABLE, c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode);
    const std::string& usageStream = c.exitCode == 0 ? run.out : run.err;
    EXPECT_NE(usageStream.find("usage: orvane-share [--comment TEXT]..."), std::string::npos) << usageStream;
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
    if (c.exitCode != 0) {
      EXPECT_EQ(run.out, "");
    }
  }
  EXPECT_FALSE(fs::exists(dir / inboxFolder()));
}

}  // namespace
}  // namespace orvane
