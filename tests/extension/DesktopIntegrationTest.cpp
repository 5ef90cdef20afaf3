// The install as a desktop user meets it, in throwaway homes with a stand-in
// player and editor: installing leaves every default as it was, each level
// provides its file-manager entries, each entry's command shares files with
// awkward names the way its file manager runs it, and the uninstall takes
// every installed file away again.
#include "Host/MimeTypeSystem.hpp"
#include "support/Programs.hpp"
#include "support/TempDir.hpp"

#include <OrvaneShareKit/Config.hpp>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Finished;
using test::runProgram;

const std::string scheme = config::linkScheme;

std::vector<std::string> mediaTypes() { return host::MimeTypeSystem::shared().mediaTypes(); }

std::string joined(const std::vector<std::string>& types) {
  std::string list;
  for (const std::string& type : types) list += type + ";";
  return list;
}

// One desktop below `root`: a home, configuration folders of its own, and a
// system data folder with the MIME database, a stand-in player for every
// media type and a stand-in editor for text. A system-level install goes to
// `root`/system-prefix, which is first on XDG_DATA_DIRS (before and after).
class Desktop {
 public:
  explicit Desktop(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_ / "system/applications");
    fs::create_directories(root_ / "etc-xdg");
    fs::create_directories(home() / ".config");
    fs::create_directories(home() / ".local/share");
    fs::create_directories(root_ / "scratch");
    fs::create_directory_symlink("/usr/share/mime", root_ / "system/mime");
    // GIO offers only applications whose program exists.
    for (const char* program : {"player", "editor"}) {
      write(root_ / "system/bin" / program, "#!/bin/sh\nexit 0\n");
      fs::permissions(root_ / "system/bin" / program, fs::perms::owner_all);
    }
    write(root_ / "system/applications/player.desktop",
          "[Desktop Entry]\nType=Application\nName=Player\nExec=" + (root_ / "system/bin/player").string() +
              " %U\nMimeType=" + joined(mediaTypes()) + "\n");
    write(root_ / "system/applications/editor.desktop",
          "[Desktop Entry]\nType=Application\nName=Editor\nExec=" + (root_ / "system/bin/editor").string() +
              " %F\nMimeType=text/plain;\n");
    const Finished updated =
        run({"/usr/bin/update-desktop-database", (root_ / "system/applications").string()});
    EXPECT_EQ(updated.exitCode, 0) << updated.err;
  }

  fs::path home() const { return root_ / "home"; }
  fs::path userPrefix() const { return home() / ".local"; }
  fs::path systemPrefix() const { return root_ / "system-prefix"; }
  fs::path dataHome() const { return home() / ".local/share"; }
  fs::path container() const { return dataHome() / config::appGroup; }
  fs::path scratch() const { return root_ / "scratch"; }

  std::vector<std::string> environment() const {
    return test::homeEnvironment(home(), (systemPrefix() / "share").string() + ":" + (root_ / "system").string(),
                           root_ / "etc-xdg");
  }

  Finished run(const std::vector<std::string>& argv, const fs::path& workingFolder = {}) const {
    return runProgram(argv, environment(), scratch(), workingFolder);
  }

  // What `gio mime` says of each type: the default and every application
  // registered or recommended for it.
  std::map<std::string, std::string> associations(const std::vector<std::string>& types) const {
    std::map<std::string, std::string> said;
    for (const std::string& type : types) {
      const Finished answer = run({"/usr/bin/gio", "mime", type});
      said[type] = std::to_string(answer.exitCode) + "\n" + answer.out + answer.err;
    }
    return said;
  }

  static void write(const fs::path& file, const std::string& contents) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
  }

 private:
  fs::path root_;
};

// Every file below `folder`, relative to it, sorted; executables end in "*".
std::vector<std::string> filesBelow(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    std::string name = fs::relative(it->path(), folder).string();
    if (::access(it->path().c_str(), X_OK) == 0) name += "*";
    files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string defaultFor(const std::string& said) {
  const std::size_t start = said.find("Default application for");
  if (start == std::string::npos) return "";
  return said.substr(start, said.find('\n', start) - start);
}

TEST(DesktopIntegrationTest, InstallingChangesNoDefaultOfAnyContentType) {
  test::TempDir dir;
  std::vector<std::string> types = mediaTypes();
  types.push_back("text/plain");
  struct Case {
    const char* name;
    bool userLevel;
    bool withMimeappsList;
  };
  const std::vector<Case> cases{
      {"user level", true, false},
      {"user level, existing mimeapps.list", true, true},
      {"system level", false, false},
      {"system level, existing mimeapps.list", false, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Desktop desktop(dir / ("desktop-" + std::to_string(index++)));
    if (c.withMimeappsList) {
      Desktop::write(desktop.home() / ".config/mimeapps.list",
                     "[Default Applications]\nvideo/mp4=editor.desktop;\naudio/x-wav=player.desktop;\n"
                     "[Added Associations]\ntext/plain=player.desktop;\n");
    }
    const std::map<std::string, std::string> before = desktop.associations(types);
    ASSERT_EQ(defaultFor(before.at("audio/x-wav")), "Default application for “audio/x-wav”: player.desktop");
    ASSERT_NE(defaultFor(before.at("text/plain")), "");

    {
      const test::BuildTreeInstalls installs;
      const Finished installed =
          installs.install(c.userLevel ? desktop.userPrefix() : desktop.systemPrefix(), desktop.environment(),
                           desktop.scratch());
      ASSERT_EQ(installed.exitCode, 0) << installed.err;
    }

    const std::map<std::string, std::string> after = desktop.associations(types);
    for (const std::string& type : types) {
      EXPECT_EQ(after.at(type), before.at(type)) << type;
    }
    // The one default an install may set: the reference main application
    // for the link scheme.
    EXPECT_EQ(defaultFor(desktop.associations({"x-scheme-handler/" + scheme}).begin()->second),
              "Default application for “x-scheme-handler/" + scheme + "”: orvane-inbox.desktop");
    if (c.withMimeappsList) {
      EXPECT_EQ(test::readFile(desktop.home() / ".config/mimeapps.list"),
                "[Default Applications]\nvideo/mp4=editor.desktop;\naudio/x-wav=player.desktop;\n"
                "[Added Associations]\ntext/plain=player.desktop;\n");
    }
  }
}

TEST(DesktopIntegrationTest, EachLevelInstallsItsValidFileManagerEntries) {
  test::TempDir dir;
  const std::vector<std::string> extension{
      "Thunar/sendto/orvane-share.desktop",
      "applications/orvane-share.desktop",
      "kio/servicemenus/orvane-share.desktop*",
      "nemo/actions/orvane-share.nemo_action",
  };
  struct Case {
    const char* name;
    bool userLevel;
    std::vector<std::string> components;
    std::vector<std::string> extra;  // beside the extension's entries, below share/
    const char* cache;               // applications/mimeinfo.cache
  };
  const std::string handler = "[MIME Cache]\nx-scheme-handler/" + scheme + "=orvane-inbox.desktop;\n";
  // GNOME Files reads scripts from the user's data folder only. A main
  // application's own install takes the extension alone: nothing of the
  // reference main application, no handler of the scheme.
  const std::vector<Case> cases{
      {"user level", true, test::desktopComponents,
       {"nautilus/scripts/Share with Orvane*", "applications/orvane-inbox.desktop"}, handler.c_str()},
      {"system level", false, test::desktopComponents, {"applications/orvane-inbox.desktop"}, handler.c_str()},
      {"user level, the extension alone", true, {"extension"}, {"nautilus/scripts/Share with Orvane*"},
       "[MIME Cache]\n"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Desktop desktop(dir / ("desktop-" + std::to_string(index++)));
    const fs::path prefix = c.userLevel ? desktop.userPrefix() : desktop.systemPrefix();
    {
      const test::BuildTreeInstalls installs;
      const Finished installed = installs.install(prefix, desktop.environment(), desktop.scratch(), c.components);
      ASSERT_EQ(installed.exitCode, 0) << installed.err;
    }
    const fs::path data = prefix / "share";
    // Every file below the prefix: the programs, their manual pages and the
    // entries; no library, header or development file.
    std::vector<std::string> expected{"bin/orvane-share*", "share/man/man1/orvane-share.1"};
    if (c.components != std::vector<std::string>{"extension"}) {
      expected.insert(expected.end(), {"bin/orvane-inbox*", "share/man/man1/orvane-inbox.1"});
    }
    for (const std::string& entry : extension) expected.push_back("share/" + entry);
    for (const std::string& entry : c.extra) expected.push_back("share/" + entry);
    expected.push_back("share/applications/mimeinfo.cache");
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> installedFiles;
    for (const std::string& file : filesBelow(prefix)) {
      if (file.rfind("share/" + std::string(config::appGroup), 0) != 0) installedFiles.push_back(file);
    }
    EXPECT_EQ(installedFiles, expected);
    // No entry in applications/ lists a content type; only the scheme.
    EXPECT_EQ(test::readFile(data / "applications/mimeinfo.cache"), c.cache);
    if (c.components == std::vector<std::string>{"extension"}) continue;

    const Finished validated = desktop.run({"/usr/bin/desktop-file-validate",
                                            (data / "applications/orvane-share.desktop").string(),
                                            (data / "applications/orvane-inbox.desktop").string(),
                                            (data / "Thunar/sendto/orvane-share.desktop").string()});
    EXPECT_EQ(validated.exitCode, 0);
    EXPECT_EQ(validated.out + validated.err, "");

    // The entries that filter by type offer exactly the media types.
    struct Listed {
      const char* file;
      const char* group;
      const char* key;
    };
    for (const Listed& listed : {Listed{"nemo/actions/orvane-share.nemo_action", "Nemo Action", "Mimetypes"},
                                 Listed{"kio/servicemenus/orvane-share.desktop", "Desktop Entry", "MimeType"},
                                 Listed{"Thunar/sendto/orvane-share.desktop", "Desktop Entry", "MimeType"}}) {
      SCOPED_TRACE(listed.file);
      GKeyFile* keys = g_key_file_new();
      ASSERT_TRUE(g_key_file_load_from_file(keys, (data / listed.file).c_str(), G_KEY_FILE_NONE, nullptr));
      gsize count = 0;
      gchar** values = g_key_file_get_string_list(keys, listed.group, listed.key, &count, nullptr);
      const std::vector<std::string> offered(values, values + count);
      g_strfreev(values);
      g_key_file_free(keys);
      EXPECT_EQ(offered, mediaTypes());
    }
  }
}

TEST(DesktopIntegrationTest, TheMediaTypesAreEveryAudioAndVideoTypeOfTheDatabaseButPlaylists) {
  const std::vector<std::string> types = mediaTypes();
  const std::set<std::string> listed(types.begin(), types.end());
  for (const char* type : {"audio/mpeg", "audio/x-wav", "audio/flac", "video/mp4", "video/mp2t", "video/3gpp2",
                           "audio/x-aifc", "video/dv", "audio/basic"}) {
    EXPECT_EQ(listed.count(type), 1u) << type;
  }
  for (const char* type : {"audio/x-mpegurl", "audio/x-scpls", "audio/x-ms-asx", "video/vnd.mpegurl", "text/plain",
                           "application/ogg", "inode/directory"}) {
    EXPECT_EQ(listed.count(type), 0u) << type;
  }
  for (const std::string& type : types) {
    EXPECT_TRUE(type.rfind("audio/", 0) == 0 || type.rfind("video/", 0) == 0) << type;
  }
}

// How each file manager starts its entry, as it documents it, for files in
// `folder`.
using Launch = std::function<Finished(const Desktop&, const fs::path& data, const fs::path& folder,
                                      const std::vector<std::string>& names)>;

// Runs `info` with `uris` through GIO, which expands the Exec line as the
// Desktop Entry Specification says (the way Thunar launches, and the
// expansion KIO follows), and waits for the program.
Finished launchDesktopEntry(const Desktop& desktop, GDesktopAppInfo* info, const std::vector<std::string>& uris,
                            const std::vector<std::string>& extraEnvironment = {}) {
  GAppLaunchContext* context = g_app_launch_context_new();
  gchar** inherited = g_get_environ();
  for (gchar** entry = inherited; *entry != nullptr; ++entry) {
    const std::string variable(*entry, std::strchr(*entry, '=') - *entry);
    g_app_launch_context_unsetenv(context, variable.c_str());
  }
  g_strfreev(inherited);
  std::vector<std::string> environment = desktop.environment();
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  for (const std::string& entry : environment) {
    const std::size_t equals = entry.find('=');
    g_app_launch_context_setenv(context, entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str());
  }
  GList* list = nullptr;
  for (const std::string& uri : uris) list = g_list_append(list, const_cast<char*>(uri.c_str()));
  const fs::path out = desktop.scratch() / "launched.out";
  const fs::path err = desktop.scratch() / "launched.err";
  const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  GPid pid = 0;
  GError* error = nullptr;
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
      info, list, context, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid child, gpointer data) { *static_cast<GPid*>(data) = child; }, &pid, -1, outFd,
      errFd, &error);
  g_list_free(list);
  g_object_unref(context);
  ::close(outFd);
  ::close(errFd);
  Finished finished;
  if (!launched) {
    finished.err = error ? error->message : "launch failed";
    if (error) g_error_free(error);
    return finished;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) finished.exitCode = WEXITSTATUS(status);
  finished.out = test::readFile(out);
  finished.err = test::readFile(err);
  return finished;
}

std::string uriOf(const fs::path& file) {
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

// Whether `key` of `group` lists a type the WAV file is (or is below).
bool offersWav(GKeyFile* keys, const char* group, const char* key) {
  gsize count = 0;
  gchar** types = g_key_file_get_string_list(keys, group, key, &count, nullptr);
  bool offered = false;
  for (gsize i = 0; i < count; ++i) offered = offered || g_content_type_is_a("audio/x-wav", types[i]);
  g_strfreev(types);
  return offered;
}

GKeyFile* loadKeys(const fs::path& file) {
  GKeyFile* keys = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) << file;
  return keys;
}

std::string shellQuoted(const std::string& text) {
  gchar* quoted = g_shell_quote(text.c_str());
  std::string word = quoted;
  g_free(quoted);
  return word;
}

// GNOME Files 43 runs a script as a desktop-entry command line it builds:
// the script and the selected files' names relative to the folder shown
// (which it makes the working folder), each shell-quoted, so GLib expands
// the "%" field codes in the names ("%%" becomes "%", "%u" nothing). The
// exact selection is in NAUTILUS_SCRIPT_SELECTED_URIS, one URI a line.
const Launch nautilusScript = [](const Desktop& desktop, const fs::path& data, const fs::path& folder,
                                 const std::vector<std::string>& names) {
  std::string command = shellQuoted((data / "nautilus/scripts/Share with Orvane").string());
  std::string uris;
  std::string paths;
  for (const std::string& name : names) {
    command += " " + shellQuoted(name);
    uris += uriOf(folder / name) + "\n";
    paths += (folder / name).string() + "\n";
  }
  GError* error = nullptr;
  GAppInfo* info = g_app_info_create_from_commandline(command.c_str(), nullptr, G_APP_INFO_CREATE_NONE, &error);
  if (info == nullptr) {
    Finished failed{.exitCode = -1, .status = 0, .out = {}, .err = error ? error->message : "no application"};
    if (error) g_error_free(error);
    return failed;
  }
  const fs::path previous = fs::current_path();
  fs::current_path(folder);
  Finished finished = launchDesktopEntry(desktop, G_DESKTOP_APP_INFO(info), {},
                                         {"NAUTILUS_SCRIPT_SELECTED_URIS=" + uris,
                                          "NAUTILUS_SCRIPT_SELECTED_FILE_PATHS=" + paths,
                                          "NAUTILUS_SCRIPT_CURRENT_URI=" + uriOf(folder)});
  fs::current_path(previous);
  g_object_unref(info);
  return finished;
};

// The same script run from a shell (or by a file manager that sets no
// selection variable): the arguments, relative to the working folder.
const Launch scriptFromAShell = [](const Desktop& desktop, const fs::path& data, const fs::path& folder,
                                   const std::vector<std::string>& names) {
  std::vector<std::string> argv{(data / "nautilus/scripts/Share with Orvane").string()};
  argv.insert(argv.end(), names.begin(), names.end());
  return desktop.run(argv, folder);
};

const Launch nemoAction = [](const Desktop& desktop, const fs::path& data, const fs::path& folder,
                             const std::vector<std::string>& names) {
  GKeyFile* keys = loadKeys(data / "nemo/actions/orvane-share.nemo_action");
  EXPECT_TRUE(offersWav(keys, "Nemo Action", "Mimetypes"));
  gchar* exec = g_key_file_get_string(keys, "Nemo Action", "Exec", nullptr);
  gchar* quote = g_key_file_get_string(keys, "Nemo Action", "Quote", nullptr);
  gchar* selection = g_key_file_get_string(keys, "Nemo Action", "Selection", nullptr);
  EXPECT_STREQ(selection, "notnone");
  std::string command = exec ? exec : "";
  const std::string q = quote == nullptr ? "" : std::string(quote) == "double" ? "\"" : std::string(quote) == "single" ? "'" : "`";
  g_free(exec);
  g_free(quote);
  g_free(selection);
  g_key_file_free(keys);
  // %U becomes the selected files' URIs, each in the quote, separated by a
  // space; the line is then split as GLib splits a shell command line.
  std::string uris;
  for (const std::string& name : names) uris += (uris.empty() ? "" : " ") + q + uriOf(folder / name) + q;
  const std::size_t token = command.find("%U");
  EXPECT_NE(token, std::string::npos) << command;
  if (token != std::string::npos) command.replace(token, 2, uris);
  gint argc = 0;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(command.c_str(), &argc, &argv, nullptr)) return Finished{.exitCode = -1, .status = 0, .out = {}, .err = "unparsable: " + command};
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return desktop.run(args);
};

const Launch kioServiceMenu = [](const Desktop& desktop, const fs::path& data, const fs::path& folder,
                                 const std::vector<std::string>& names) {
  const fs::path entry = data / "kio/servicemenus/orvane-share.desktop";
  EXPECT_EQ(::access(entry.c_str(), X_OK), 0) << "user-level service menus must be executable";
  GKeyFile* keys = loadKeys(entry);
  EXPECT_TRUE(offersWav(keys, "Desktop Entry", "MimeType"));
  gchar* actions = g_key_file_get_string(keys, "Desktop Entry", "Actions", nullptr);
  const std::string action = std::string(actions ? actions : "").substr(0, std::string(actions ? actions : "").find(';'));
  g_free(actions);
  gchar* exec = g_key_file_get_string(keys, ("Desktop Action " + action).c_str(), "Exec", nullptr);
  std::string command = exec ? exec : "";
  g_free(exec);
  g_key_file_free(keys);
  // KIO expands the action's Exec by the Desktop Entry Specification and
  // hands local files over as paths; the same Exec with %F makes GIO do so.
  const std::size_t token = command.find("%U");
  EXPECT_NE(token, std::string::npos) << command;
  if (token != std::string::npos) command.replace(token, 2, "%F");
  GKeyFile* application = g_key_file_new();
  g_key_file_set_string(application, "Desktop Entry", "Type", "Application");
  g_key_file_set_string(application, "Desktop Entry", "Name", "Service menu action");
  g_key_file_set_string(application, "Desktop Entry", "Exec", command.c_str());
  GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(application);
  g_key_file_free(application);
  if (info == nullptr) return Finished{.exitCode = -1, .status = 0, .out = {}, .err = "no application from " + command};
  std::vector<std::string> uris;
  for (const std::string& name : names) uris.push_back(uriOf(folder / name));
  Finished finished = launchDesktopEntry(desktop, info, uris);
  g_object_unref(info);
  return finished;
};

const Launch thunarSendTo = [](const Desktop& desktop, const fs::path& data, const fs::path& folder,
                               const std::vector<std::string>& names) {
  const fs::path entry = data / "Thunar/sendto/orvane-share.desktop";
  GKeyFile* keys = loadKeys(entry);
  EXPECT_TRUE(offersWav(keys, "Desktop Entry", "MimeType"));
  g_key_file_free(keys);
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return Finished{.exitCode = -1, .status = 0, .out = {}, .err = "no application from " + entry.string()};
  std::vector<std::string> uris;
  for (const std::string& name : names) uris.push_back(uriOf(folder / name));
  Finished finished = launchDesktopEntry(desktop, info, uris);
  g_object_unref(info);
  return finished;
};

// The files of every snapshot below `container`: request folder → contents
// of its files in index order.
std::map<std::string, std::vector<std::string>> snapshots(const fs::path& container) {
  std::map<std::string, std::vector<std::string>> found;
  std::error_code error;
  for (const auto& request : fs::directory_iterator(container / "tmp/orvane-inbox/ShareSnapshots", error)) {
    std::map<int, std::string> files;
    for (const auto& item : fs::directory_iterator(request.path(), error)) {
      for (const auto& file : fs::directory_iterator(item.path(), error)) {
        files[std::stoi(item.path().filename().string())] = test::readFile(file.path());
      }
    }
    for (const auto& [index, contents] : files) found[request.path().filename().string()].push_back(contents);
  }
  return found;
}

TEST(DesktopIntegrationTest, EachFileManagerEntrySharesEverySelectedFileExactly) {
  test::TempDir dir;
  const Desktop desktop(dir / "desktop");
  {
    const test::BuildTreeInstalls installs;
    const Finished installed = installs.install(desktop.userPrefix(), desktop.environment(), desktop.scratch());
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
  }
  const fs::path data = desktop.userPrefix() / "share";
  const Finished login = desktop.run({(desktop.userPrefix() / "bin/orvane-inbox").string(), "login", "demo-user"});
  ASSERT_EQ(login.exitCode, 0) << login.err;

  // Names a file manager passes on as they are: spaces, a line break, bytes
  // that are not UTF-8, quotes, shell syntax, a leading dash, a colon that
  // would read as a scheme, and "%" sequences that a desktop-entry command
  // line expands ("50%%.wav" would become its neighbour "50%.wav", which is
  // not selected).
  const fs::path folder = dir / "My Music";
  const std::vector<std::string> names{"Tom's song\nlive \xff.wav", "-x \"$HOME\" `id`.wav", "take:2.wav",
                                       "50%%.wav", "100% real.wav", "a %u b.wav", "it's $a \"tune\" %f.wav"};
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < names.size(); ++i) {
    contents.push_back(test::wavBytes(400 + 100 * static_cast<unsigned>(i)));
    Desktop::write(folder / names[i], contents[i]);
  }
  Desktop::write(folder / "50%.wav", test::wavBytes(2000));

  const std::vector<std::pair<const char*, Launch>> entries{
      {"GNOME Files script", nautilusScript},
      {"GNOME Files script from a shell", scriptFromAShell},
      {"Nemo action", nemoAction},
      {"Dolphin service menu", kioServiceMenu},
      {"Thunar Send To", thunarSendTo},
  };
  std::set<std::string> seen;
  for (const auto& [name, launch] : entries) {
    SCOPED_TRACE(name);
    const Finished shared = launch(desktop, data, folder, names);
    EXPECT_EQ(shared.exitCode, 0) << shared.err;
    EXPECT_EQ(shared.out, "");
    // The reference main application, opened on the link through the
    // scheme's handler, claims the request on its own, in its own time: a
    // snapshot folder appears before its copies are complete.
    std::map<std::string, std::vector<std::string>> found;
    std::vector<std::string> fresh;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      found = snapshots(desktop.container());
      fresh.clear();
      for (const auto& [id, files] : found) {
        if (!seen.contains(id)) fresh.push_back(id);
      }
      if (fresh.size() == 1 && found[fresh.front()] == contents) break;
    }
    ASSERT_EQ(fresh.size(), 1u) << shared.err;
    EXPECT_EQ(found[fresh.front()], contents) << "every selected file, in order, complete";
    seen.insert(fresh.front());
  }
  EXPECT_EQ(filesBelow(desktop.container() / "ShareInbox/pending"), std::vector<std::string>{});
}

TEST(DesktopIntegrationTest, UninstallRemovesEveryInstalledFileAndRefreshesTheDatabase) {
  test::TempDir dir;
  const Desktop desktop(dir / "desktop");
  const test::BuildTreeInstalls installs;
  const Finished installed = installs.install(desktop.userPrefix(), desktop.environment(), desktop.scratch());
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  ASSERT_FALSE(filesBelow(desktop.userPrefix() / "bin").empty());

  // One component first: the reference main application and its handler go,
  // the extension stays.
  const Finished one = installs.uninstall(desktop.environment(), desktop.scratch(), "reference-app");
  ASSERT_EQ(one.exitCode, 0) << one.out << one.err;
  const std::vector<std::string> left = filesBelow(desktop.userPrefix());
  EXPECT_TRUE(std::find(left.begin(), left.end(), "bin/orvane-share*") != left.end());
  EXPECT_TRUE(std::find(left.begin(), left.end(), "bin/orvane-inbox*") == left.end());
  EXPECT_TRUE(std::find(left.begin(), left.end(), "share/applications/orvane-inbox.desktop") == left.end());
  EXPECT_EQ(defaultFor(desktop.associations({"x-scheme-handler/" + scheme}).begin()->second), "");

  const Finished removed = installs.uninstall(desktop.environment(), desktop.scratch());
  ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;

  EXPECT_EQ(filesBelow(desktop.userPrefix()), std::vector<std::string>{"share/applications/mimeinfo.cache"});
  EXPECT_EQ(test::readFile(desktop.userPrefix() / "share/applications/mimeinfo.cache"), "[MIME Cache]\n");
  // Nothing is left to remove: saying so is a failure, not a silent success.
  EXPECT_NE(installs.uninstall(desktop.environment(), desktop.scratch()).exitCode, 0);
}

// CMake's lists split at ";" and join across "[" and "]"; its own manifest
// writes a path holding ";" as several lines.
TEST(DesktopIntegrationTest, UninstallRemovesTheFilesOfAPrefixWithListSyntaxAndNothingElse) {
  test::TempDir dir;
  {
    const Desktop desktop(dir / "odd[1 desktop");
    const test::BuildTreeInstalls installs;
    ASSERT_EQ(installs.install(desktop.userPrefix(), desktop.environment(), desktop.scratch()).exitCode, 0);
    const Finished removed = installs.uninstall(desktop.environment(), desktop.scratch());
    ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
    EXPECT_EQ(filesBelow(desktop.userPrefix()), std::vector<std::string>{"share/applications/mimeinfo.cache"});
  }
  // The manifest names dir/"semi" and a relative path: neither is removed.
  const Desktop desktop(dir / "semi;colon");
  Desktop::write(dir / "semi", "the user's");
  const test::BuildTreeInstalls installs;
  ASSERT_EQ(installs.install(desktop.userPrefix(), desktop.environment(), desktop.scratch()).exitCode, 0);
  const std::vector<std::string> installed = filesBelow(desktop.userPrefix());
  EXPECT_NE(installs.uninstall(desktop.environment(), desktop.scratch()).exitCode, 0);
  EXPECT_EQ(test::readFile(dir / "semi"), "the user's");
  EXPECT_EQ(filesBelow(desktop.userPrefix()), installed);
}

// GIO looks for an entry's program before it turns "%%" into "%".
TEST(DesktopIntegrationTest, NothingIsInstalledWhereNoEntryCouldStartItsProgram) {
  test::TempDir dir;
  const Desktop desktop(dir / "100% desktop");
  const test::BuildTreeInstalls installs;
  EXPECT_NE(installs.install(desktop.userPrefix(), desktop.environment(), desktop.scratch()).exitCode, 0);
  EXPECT_EQ(filesBelow(desktop.userPrefix()), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvane
