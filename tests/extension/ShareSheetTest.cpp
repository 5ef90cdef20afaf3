// The host's sheet on a real X server (Xvfb): a window of 160 x 80 with the
// spinner drawn in it, taken from a screenshot; and the extension running
// with its sheet on that display. Skips when Xvfb cannot start.
#include "Host/GtkSheet.hpp"

#include "support/Processes.hpp"
#include "support/TempDir.hpp"

#include <OrvaneShareKit/Config.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A leak inside the font library GTK opens a display with: it is the
// library's, happens once per process, and would fail sanitizer builds. The
// extension run as a child gets the same list.
constexpr const char* thirdPartyLeaks = "leak:libfontconfig.so\n";
extern "C" const char* __lsan_default_suppressions() { return thirdPartyLeaks; }

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An Xvfb server of the test's own; it reports its display number when it is
// ready to take clients (-displayfd), so there is no guessing and no race.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ready[1], 3);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    std::string number;
    pollfd waiting{ready[0], POLLIN, 0};
    char c = 0;
    while (::poll(&waiting, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ready[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::optional<std::string>& display() const noexcept { return display_; }

  // Ends the server, as when the user's X session ends.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> display_;
};

// What a screenshot in X window dump format holds: the header's window size
// (big-endian words) and how many different pixel values the image has.
struct Screenshot {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t distinctPixels = 0;
};

std::optional<Screenshot> readWindowDump(const std::string& bytes) {
  auto word = [&](std::size_t index) -> std::uint32_t {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * index;
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  };
  if (bytes.size() < 100) return std::nullopt;
  const std::uint32_t headerSize = word(0);
  const std::uint32_t bitsPerPixel = word(11);
  const std::uint32_t bytesPerLine = word(12);
  const std::uint32_t colours = word(19);
  Screenshot shot{word(4), word(5), 0};
  const std::size_t start = std::size_t{headerSize} + std::size_t{colours} * 12;
  if (bitsPerPixel != 32 || bytes.size() < start + std::size_t{bytesPerLine} * shot.height) return std::nullopt;
  std::set<std::string> pixels;
  for (std::uint32_t y = 0; y < shot.height; ++y) {
    for (std::uint32_t x = 0; x < shot.width; ++x) pixels.insert(bytes.substr(start + y * bytesPerLine + x * 4, 3));
  }
  shot.distinctPixels = pixels.size();
  return shot;
}

class ShareSheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !ORVANE_WITH_GTK
    GTEST_SKIP() << "built without GTK: there is no sheet";
#endif
    if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xwd")) GTEST_SKIP() << "Xvfb or xwd is not installed";
    if (!display.display()) GTEST_SKIP() << "Xvfb could not start";
  }

  VirtualDisplay display;
  test::TempDir dir;
};

TEST_F(ShareSheetTest, ShowsA160By80WindowWithTheSpinnerDrawn) {
  ::setenv("DISPLAY", display.display()->c_str(), 1);
  ::setenv("GSK_RENDERER", "cairo", 1);  // no GL in a virtual frame buffer
  ::setenv("GDK_DEBUG", "gl-disable", 1);
  ::setenv("GTK_A11Y", "none", 1);       // no session bus here
  std::shared_ptr<SheetFactory> sheets = host::makeSheets(true);
  std::shared_ptr<View> sheet = sheets->makeSpinnerSheet({0, 0, 160, 80});

  std::optional<Screenshot> shot;
  const fs::path dump = dir / "sheet.xwd";
  std::string xwdError;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    for (auto turn = std::chrono::steady_clock::now() + 200ms; std::chrono::steady_clock::now() < turn;) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(5ms);
    }
    const test::Finished xwd = test::runProgram(
        {"/usr/bin/xwd", "-silent", "-display", *display.display(), "-name", host::sheetTitle, "-out", dump.string()});
    xwdError = xwd.err;
    if (xwd.exitCode == 0 && (shot = readWindowDump(test::readFile(dump))) && shot->distinctPixels > 1) break;
  }
  ASSERT_TRUE(shot.has_value()) << xwdError;
  EXPECT_EQ(shot->width, 160u);
  EXPECT_EQ(shot->height, 80u);
  EXPECT_GT(shot->distinctPixels, 1u) << "the sheet is blank: no spinner drawn";

  // The window names the extension's desktop entry.
  const test::Finished xprop =
      test::runProgram({"/usr/bin/xprop", "-display", *display.display(), "-name", host::sheetTitle, "WM_CLASS"});
  ASSERT_EQ(xprop.exitCode, 0) << xprop.err;
  EXPECT_EQ(xprop.out, "WM_CLASS(STRING) = \"orvane-share\", \"orvane-share\"\n");
}

// With the sheet shown, the launched application gets an activation token
// from the display, and none of the renderer settings the extension made for
// itself.
TEST_F(ShareSheetTest, TheLaunchedApplicationGetsATokenFromTheDisplayAndNoRendererSetting) {
  const std::string home = (dir / "home").string();
  fs::create_directories(home);
  const fs::path extension = dir / "Probe.app/Contents/PlugIns/OrvaneShare.appex/orvane-share";
  fs::create_directories(extension.parent_path());
  fs::copy_file(ORVANE_SHARE_EXECUTABLE, extension);
  dir.write("Probe.app/AppRun", "#!/bin/sh\nenv > \"$0.partial\" && mv \"$0.partial\" \"$0.seen\"\n");
  fs::permissions(dir / "Probe.app/AppRun", fs::perms::owner_all);
  const std::string suppressions = dir.write("leaks.supp", thirdPartyLeaks).string();
  std::vector<std::string> argv = {"/usr/bin/env", "-i", "DISPLAY=" + *display.display(), "GTK_A11Y=none",
                                   "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                   "XDG_CONFIG_HOME=" + home + "/config", "LSAN_OPTIONS=suppressions=" + suppressions,
                                   extension.string(), "https://example.com/page"};
  const test::Finished share = test::runProgram(argv);
  ASSERT_EQ(share.exitCode, 0) << share.err;
  const fs::path seen = dir / "Probe.app/AppRun.seen";
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !fs::exists(seen) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string environment = "\n" + test::readFile(seen);
  EXPECT_NE(environment.find("\nDESKTOP_STARTUP_ID=orvane-share"), std::string::npos) << environment;
  EXPECT_NE(environment.find("\nXDG_ACTIVATION_TOKEN="), std::string::npos) << environment;
  EXPECT_EQ(environment.find("\nGSK_RENDERER="), std::string::npos) << environment;
  EXPECT_EQ(environment.find("\nGDK_DEBUG="), std::string::npos) << environment;
}

TEST_F(ShareSheetTest, ExtensionRunsWithItsSheetOnTheDisplay) {
  const std::string home = (dir / "home").string();
  fs::create_directories(home);
  const std::string suppressions = dir.write("leaks.supp", thirdPartyLeaks).string();
  const std::vector<std::string> env = {"DISPLAY=" + *display.display(), "GSK_RENDERER=cairo", "GDK_DEBUG=gl-disable",
                                        "GTK_A11Y=none", "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                        "XDG_CONFIG_HOME=" + home + "/config", "XDG_STATE_HOME=" + home + "/state",
                                        "ORVANE_RECEIVED=" + home + "/received.json",
                                        "LSAN_OPTIONS=suppressions=" + suppressions};
  std::vector<std::string> argv = {"/usr/bin/env", "-i"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(ORVANE_SHARE_EXECUTABLE);
  argv.push_back("https://example.com/page");
  const test::Finished finished = test::runProgram(argv);
  EXPECT_EQ(finished.exitCode, 0) << finished.err;
  EXPECT_EQ(finished.out, "");
}

// The X server ends while the sheet shows and a large file is being staged:
// the share ends as it ends on a signal (cancelled, nothing written left, the
// staging folder gone), not at once with its work left behind.
TEST_F(ShareSheetTest, LosingTheDisplayMidShareCancelsItAsASignalDoes) {
  const fs::path home = dir / "home";
  fs::create_directories(home);
  // Large enough that staging is still copying when the display goes.
  dir.writeSized("Long take.wav", std::int64_t{160} << 20);
  dir.writeSized("Second take.wav", std::int64_t{160} << 20);
  const std::string suppressions = dir.write("leaks.supp", thirdPartyLeaks).string();
  const std::vector<std::string> environment = {
      "DISPLAY=" + *display.display(), "GTK_A11Y=none", "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
      "LSAN_OPTIONS=suppressions=" + suppressions};
  const std::vector<std::string> arguments = {ORVANE_SHARE_EXECUTABLE, (dir / "Long take.wav").string(),
                                              (dir / "Second take.wav").string()};
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err[1]);
  // The summary comes once the sheet is up; the share starts right after.
  // Held still meanwhile, the share meets a display that is gone when it
  // goes on.
  std::string output;
  char buffer[4096];
  while (output.find("share: ") == std::string::npos) {
    pollfd waiting{err[0], POLLIN, 0};
    if (::poll(&waiting, 1, 10000) != 1) break;
    const ssize_t got = ::read(err[0], buffer, sizeof buffer);
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::kill(pid, SIGSTOP);
  display.end();
  ::kill(pid, SIGCONT);
  for (ssize_t got = 0; (got = ::read(err[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(got));
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << output;
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_NE(output.find("orvane-share: notice: share: cancelled\n"), std::string::npos) << output;
  const fs::path container = home / "data" / config::appGroup;
  for (const char* folder : {"ShareInbox/pending", "ShareInbox/writing", "tmp/orvane-share"}) {
    std::error_code error;
    EXPECT_TRUE(fs::is_empty(container / folder, error) || error) << folder;
  }
}

}  // namespace
}  // namespace orvane
