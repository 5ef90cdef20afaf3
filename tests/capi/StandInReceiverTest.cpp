// Any application can be the receiver: a throwaway home with the extension
// alone (its install component, nothing of the reference application) and a
// stand-in main application built on the C interface, registered for the
// link scheme with its own desktop entry. A share of the installed
// orvane-share ends with the stand-in holding the claimed copy.
#include <OrvaneShareKit/Config.hpp>

#include "support/Programs.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Finished;

TEST(StandInReceiverTest, TheExtensionAloneHandsTheShareToAnotherApplication) {
  test::TempDir dir;
  dir.mkdir("home");
  dir.mkdir("system");
  fs::create_directory_symlink("/usr/share/mime", dir / "system/mime");
  const fs::path prefix = dir / "home/.local";
  const fs::path received = dir / "received";
  std::vector<std::string> env = test::desktopUserEnvironment(dir.path(), received, false);
  env.push_back("HOME=" + (dir / "home").string());
  env.push_back("XDG_DATA_HOME=" + (prefix / "share").string());
  // Held to the end: another test's uninstall removes what the last
  // installs of the build tree put in place, this prefix's files included.
  const test::BuildTreeInstalls installs;
  const Finished installed = installs.install(prefix, env, dir.path(), {"extension"});
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  std::vector<std::string> installedFiles;
  for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
    if (!entry.is_directory()) installedFiles.push_back(fs::relative(entry.path(), prefix).string());
  }
  ASSERT_FALSE(installedFiles.empty());
  for (const std::string& file : installedFiles) {
    EXPECT_EQ(file.find("orvane-inbox"), std::string::npos) << file;
  }

  const fs::path applications = prefix / "share/applications";
  dir.write(fs::relative(applications / "orvane-stand-in.desktop", dir.path()).string(),
            "[Desktop Entry]\nType=Application\nName=Stand-in\nExec=" ORVANE_STAND_IN_EXECUTABLE
            " %u\nMimeType=x-scheme-handler/" +
                std::string(config::linkScheme) + ";\nNoDisplay=true\n");
  ASSERT_EQ(test::runProgram({"/usr/bin/update-desktop-database", applications.string()}, env, dir.path()).exitCode,
            0);
  // First start: the stand-in opens its account before anything is shared.
  const Finished login = test::runProgram({ORVANE_STAND_IN_EXECUTABLE, "--login", "stand-in-user"}, env, dir.path());
  ASSERT_EQ(login.exitCode, 0) << login.err;

  const std::string wav = test::wavBytes();
  dir.write("song.wav", wav);
  const Finished shared = test::runProgram({(prefix / "bin/orvane-share").string(), "--no-sheet", "song.wav"}, env,
                                           dir.path());
  ASSERT_EQ(shared.exitCode, 0) << shared.err;

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(received) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(received));
  const std::string report = test::readFile(received);
  const std::string container = (prefix / "share" / config::appGroup).string();
  const std::string snapshots = container + "/tmp/orvane-stand-in/ShareSnapshots/";
  ASSERT_TRUE(report.starts_with("0\nfile " + snapshots)) << report;
  const std::string copy = report.substr(report.find(' ') + 1, report.size() - report.find(' ') - 2);
  EXPECT_TRUE(copy.ends_with("/0/song.wav")) << copy;
  EXPECT_EQ(test::readFile(copy), wav);
  EXPECT_EQ(dir.tree(fs::relative(fs::path(container) / "ShareInbox/pending", dir.path()).string()),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace orvane
