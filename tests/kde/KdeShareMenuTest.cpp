// "Share with Orvane" in KDE's Share menus, through the installed share
// framework itself (the model a share menu lists and runs plugins with, in
// share-menu-probe): installed into throwaway homes at the user level and at
// a system level on XDG_DATA_DIRS, offered for exactly the audio and video
// types, and its job, run by the framework as a process of its own over the
// framework's socket protocol, delivers a share end to end or reports how it
// ended.
#include "support/Programs.hpp"
#include "support/TempDir.hpp"

#include <OrvaneShareKit/Config.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Finished;

const std::string plugin = config::extensionId;

// A desktop user below `root`: a home of its own and system data folders
// holding the MIME database and, first on XDG_DATA_DIRS, the prefix of a
// system-level install. It holds the build tree's installs for its whole
// life: another test's uninstall reads the manifests its installs write.
class Desktop {
 public:
  explicit Desktop(fs::path root) : root_(std::move(root)) {
    fs::create_directories(home() / ".config");
    fs::create_directories(home() / ".local/share");
    fs::create_directories(root_ / "system");
    fs::create_directories(scratch());
    fs::create_directory_symlink("/usr/share/mime", root_ / "system/mime");
  }

  fs::path home() const { return root_ / "home"; }
  fs::path userPrefix() const { return home() / ".local"; }
  fs::path systemPrefix() const { return root_ / "system-prefix"; }
  fs::path container() const { return home() / ".local/share" / config::appGroup; }
  fs::path scratch() const { return root_ / "scratch"; }

  std::vector<std::string> environment() const {
    return test::homeEnvironment(home(), (systemPrefix() / "share").string() + ":" + (root_ / "system").string(),
                           root_ / "system");
  }

  Finished run(const std::vector<std::string>& argv) const { return test::runProgram(argv, environment(), scratch()); }

  void install(const fs::path& prefix, const std::vector<std::string>& components) const {
    const Finished installed = installs_.install(prefix, environment(), scratch(), components);
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  }

  void uninstall(const std::string& component) const {
    const Finished removed = installs_.uninstall(environment(), scratch(), component);
    ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
  }

  void login() const {
    const Finished login = run({ORVANE_INBOX_EXECUTABLE, "login", "demo-user"});
    ASSERT_EQ(login.exitCode, 0) << login.err;
  }

  // The media types the share framework offers the plugin for, among `types`.
  std::vector<std::string> offered(const std::vector<std::string>& types) const {
    std::vector<std::string> argv{ORVANE_SHARE_MENU_PROBE, "offered", plugin};
    argv.insert(argv.end(), types.begin(), types.end());
    const Finished listed = run(argv);
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    return test::lines(listed.out);
  }

  // Runs the plugin's job as a share menu does, for `urls` of `mimeType`:
  // what the job reported ("error=", "errorText=", "output=" lines).
  Finished share(const std::string& mimeType, const std::vector<std::string>& urls) const {
    std::vector<std::string> argv{ORVANE_SHARE_MENU_PROBE, "run", plugin, mimeType};
    argv.insert(argv.end(), urls.begin(), urls.end());
    return run(argv);
  }

 private:
  const test::BuildTreeInstalls installs_;
  fs::path root_;
};

// The file URL of `path`, every byte but the unreserved ones and "/"
// percent-encoded.
std::string fileUrl(const fs::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return url;
}

void write(const fs::path& file, const std::string& contents) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
}

std::vector<std::string> mediaTypes() {
  return test::lines(test::readFile(ORVANE_BUILD_DIR "/packaging/media-types.txt"));
}

// Snapshot folders below `container`: request → (file name, contents) of
// each item in index order.
using Delivered = std::vector<std::pair<std::string, std::string>>;
std::map<std::string, Delivered> snapshots(const fs::path& container) {
  std::map<std::string, Delivered> found;
  std::error_code error;
  for (const auto& request : fs::directory_iterator(container / "tmp/orvane-inbox/ShareSnapshots", error)) {
    std::map<int, std::pair<std::string, std::string>> items;
    for (const auto& item : fs::directory_iterator(request.path(), error)) {
      for (const auto& file : fs::directory_iterator(item.path(), error)) {
        items[std::stoi(item.path().filename().string())] = {file.path().filename().string(),
                                                             test::readFile(file.path())};
      }
    }
    for (const auto& [index, delivered] : items) found[request.path().filename().string()].push_back(delivered);
  }
  return found;
}

std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(KdeShareMenuTest, OfferedForEveryAudioAndVideoTypeAtEachInstallLevel) {
  const std::vector<std::string> media = mediaTypes();
  ASSERT_FALSE(media.empty());
  // What a share menu passes: the type of the selection when all its files
  // have the same, "*/*" for any other selection (a WAV with an MP4, a WAV
  // with a text file). A playlist's type is audio by name: it is offered.
  const std::vector<std::string> others{"text/plain", "*/*", "application/octet-stream", "inode/directory",
                                        "image/png", "application/ogg", "xaudio/x-wav"};
  const std::vector<std::string> playlists{"audio/x-mpegurl", "audio/x-scpls"};
  std::vector<std::string> asked = media;
  asked.insert(asked.end(), others.begin(), others.end());
  asked.insert(asked.end(), playlists.begin(), playlists.end());
  std::vector<std::string> expected = media;
  expected.insert(expected.end(), playlists.begin(), playlists.end());

  for (const bool userLevel : {true, false}) {
    SCOPED_TRACE(userLevel ? "user level" : "system level");
    test::TempDir dir;
    const Desktop desktop(dir / "desktop");
    EXPECT_EQ(desktop.offered({"audio/x-wav"}), std::vector<std::string>{}) << "offered before any install";
    desktop.install(userLevel ? desktop.userPrefix() : desktop.systemPrefix(), {"extension", "extension-kde"});
    EXPECT_EQ(desktop.offered(asked), expected);
    if (userLevel) {
      desktop.uninstall("extension-kde");
      EXPECT_EQ(desktop.offered({"audio/x-wav"}), std::vector<std::string>{}) << "offered after the uninstall";
    }
  }
}

#ifdef ORVANE_FILE_MANAGER_MENU_PROBE
// The Share submenu of KDE's file managers, built by the framework's own
// file-item plugin from real files: the type it asks for is the selection's
// common type, "*/*" for a selection of several types.
TEST(KdeShareMenuTest, TheFileManagersShareSubmenuOffersItForSelectionsOfOneAudioOrVideoType) {
  test::TempDir dir;
  const Desktop desktop(dir / "desktop");
  desktop.install(desktop.userPrefix(), {"extension", "extension-kde"});
  const fs::path folder = dir / "files";
  write(folder / "a.wav", test::wavBytes(400));
  write(folder / "b.wav", test::wavBytes(500));
  write(folder / "c.mp4", std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24));
  write(folder / "d.txt", "hello\n");
  write(folder / "e.m3u", "#EXTM3U\n" + (folder / "a.wav").string() + "\n");
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  std::vector<std::string> environment = desktop.environment();
  // Widgets without a display (the offscreen platform leaves its screen
  // behind at exit, which LeakSanitizer reports).
  environment.push_back("QT_QPA_PLATFORM=minimal");
  environment.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());

  struct Case {
    std::vector<std::string> selection;
    std::string mimeType;
    bool offered;
  };
  const std::vector<Case> cases{
      {{"a.wav"}, "audio/x-wav", true},
      {{"a.wav", "b.wav"}, "audio/x-wav", true},
      {{"c.mp4"}, "video/mp4", true},
      {{"a.wav", "c.mp4"}, "*/*", false},
      {{"a.wav", "d.txt"}, "*/*", false},
      {{"d.txt"}, "text/plain", false},
      {{"e.m3u"}, "audio/x-mpegurl", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection.size() == 1 ? c.selection[0] : c.selection[0] + " with " + c.selection[1]);
    std::vector<std::string> argv{ORVANE_FILE_MANAGER_MENU_PROBE};
    for (const std::string& name : c.selection) argv.push_back((folder / name).string());
    const Finished menu = test::runProgram(argv, environment, desktop.scratch());
    ASSERT_EQ(menu.exitCode, 0) << menu.err;
    const std::vector<std::string> entries = test::lines(menu.out);
    ASSERT_FALSE(entries.empty()) << "no Share submenu" << menu.err;
    EXPECT_EQ(entries.front(), "mimeType=" + c.mimeType);
    EXPECT_EQ(std::find(entries.begin(), entries.end(), "Share with Orvane") != entries.end(), c.offered) << menu.out;
  }
}
#endif

TEST(KdeShareMenuTest, SharingAwkwardNamesDeliversOneRequestWithEveryFile) {
  test::TempDir dir;
  const Desktop desktop(dir / "desktop");
  desktop.install(desktop.userPrefix(), {"extension", "reference-app", "extension-kde"});
  desktop.login();

  // A space, a line break, a percent sign, both quotes, a byte that is not
  // UTF-8 and a leading dash: a URL carries each of them.
  const fs::path folder = dir / "My Music";
  const std::vector<std::string> names{"50% 'live'\nTom's \"song\" \xff.wav", "-x.wav"};
  const Delivered expected{{names[0], test::wavBytes(400)}, {names[1], test::wavBytes(500)}};
  std::vector<std::string> urls;
  for (const auto& [name, contents] : expected) {
    write(folder / name, contents);
    urls.push_back(fileUrl(folder / name));
  }

  const Finished shared = desktop.share("audio/x-wav", urls);
  ASSERT_EQ(shared.exitCode, 0) << shared.err;
  EXPECT_EQ(shared.out, "error=0\nerrorText=\noutput={}\n") << "no URL for the menu to open" << shared.err;

  // The reference main application, opened on the link, claims the request
  // in its own time: a snapshot folder appears before its copies are done.
  std::vector<std::string> contents;
  for (const auto& [name, bytes] : expected) contents.push_back(bytes);
  std::map<std::string, Delivered> found;
  const auto contentsOf = [](const Delivered& delivered) {
    std::vector<std::string> bytes;
    for (const auto& [name, file] : delivered) bytes.push_back(file);
    return bytes;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    found = snapshots(desktop.container());
    if (found.size() == 1 && contentsOf(found.begin()->second) == contents) break;
  }
  ASSERT_EQ(found.size(), 1u) << "one share, one request" << shared.err;
  const Delivered& delivered = found.begin()->second;
  ASSERT_EQ(contentsOf(delivered), contents) << "every file, in order, complete";
  // Names are text in a request: the byte that is not UTF-8 is not kept.
  EXPECT_TRUE(delivered[0].first.starts_with("50% 'live'\nTom's \"song\" ")) << delivered[0].first;
  EXPECT_EQ(delivered[1].first, names[1]);
  EXPECT_EQ(entriesOf(desktop.container() / "ShareInbox/pending"), std::vector<std::string>{});
}

TEST(KdeShareMenuTest, TheJobReportsHowTheShareEnded) {
  test::TempDir dir;
  const Desktop desktop(dir / "desktop");
  // No main application to open: the extension cancels the share.
  desktop.install(desktop.userPrefix(), {"extension", "extension-kde"});
  desktop.login();
  write(dir / "song.wav", test::wavBytes());

  // Every end but a share handed over is the framework's user-cancelled
  // error, for which share menus show nothing, with no URL for them to open;
  // an end the extension did not choose is logged.
  struct Case {
    const char* name;
    std::string url;
    std::string logged;  // the job's own line on standard error, if any
  };
  const std::vector<Case> cases{
      {"cancelled", fileUrl(dir / "song.wav"), ""},
      {"refused", fileUrl(dir / "gone.wav"),
       "orvane-share-kde: " + (desktop.userPrefix() / "bin/orvane-share").string() + " ended with status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished shared = desktop.share("audio/x-wav", {c.url});
    EXPECT_EQ(shared.exitCode, 0) << shared.err;
    EXPECT_EQ(shared.out, "error=1\nerrorText=\noutput={}\n") << shared.err;
    std::string logged;
    for (const std::string& line : test::lines(shared.err)) {
      if (line.starts_with("orvane-share-kde: ")) logged = line;
    }
    EXPECT_EQ(logged, c.logged) << shared.err;
  }
  EXPECT_EQ(entriesOf(desktop.container() / "ShareInbox/pending"), std::vector<std::string>{});
  EXPECT_EQ(entriesOf(desktop.container() / "ShareInbox/writing"), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvane
