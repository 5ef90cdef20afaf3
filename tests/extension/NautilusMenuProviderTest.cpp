// The installed GNOME Files menu module, loaded the way GNOME Files 43 loads
// it (a type module, its three entry points) and asked for its menu items
// with files of a file-info implementation of the extension interface: it
// offers "Share with Orvane" for audio and video only, and choosing it
// starts the installed orvane-share, which delivers the selection.
#include "support/Programs.hpp"
#include "support/TempDir.hpp"

#include <OrvaneShareKit/Config.hpp>

#include <gio/gio.h>
#include <gmodule.h>
#include <gtest/gtest.h>
#include <nautilus-extension.h>

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Finished;

// A file as GNOME Files describes it to its extensions: a location and its
// content type. Answers is_mime_type as GNOME Files does (the type or one
// it is a subclass of).
struct TestFile {
  // Has to stay the first member: GObject hands out pointers to the start of the instance, and the
  // casts between GObject, NautilusFileInfo and TestFile depend on that shared address.
  GObject parent;
  // Both strings belong to the object. GObject zero-fills a new instance, so they are null until
  // testFile sets them, and g_free accepts null if the object dies before that.
  char* uri;
  char* mime;
};
struct TestFileClass {
  GObjectClass parent;
};

// Frees the strings, then chains up so that GObject can finish its own cleanup. The parent class
// is looked up from the object's runtime class, which works while no type derives from this one:
// for a derived object the lookup would lead back to this function.
void testFileFinalize(GObject* object) {
  auto* file = reinterpret_cast<TestFile*>(object);
  g_free(file->uri);
  g_free(file->mime);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

// A GObject interface pointer is the instance pointer itself, so a plain cast reaches the fields.
TestFile* self(NautilusFileInfo* info) { return reinterpret_cast<TestFile*>(info); }

// Fills the interface's function table. The lambdas capture nothing, which lets them convert to C
// function pointers; what they need comes from the instance through self(). Returned strings and
// GFile objects are new, and the caller releases them.
void testFileInfoInit(NautilusFileInfoInterface* iface, gpointer) {
  iface->is_gone = [](NautilusFileInfo*) -> gboolean { return FALSE; };
  iface->get_name = [](NautilusFileInfo* info) -> char* {
    GFile* file = g_file_new_for_uri(self(info)->uri);
    char* name = g_file_get_basename(file);
    g_object_unref(file);
    return name;
  };
  iface->get_uri = [](NautilusFileInfo* info) -> char* { return g_strdup(self(info)->uri); };
  iface->get_activation_uri = [](NautilusFileInfo* info) -> char* { return g_strdup(self(info)->uri); };
  iface->get_uri_scheme = [](NautilusFileInfo* info) -> char* { return g_uri_parse_scheme(self(info)->uri); };
  iface->get_parent_uri = [](NautilusFileInfo*) -> char* { return nullptr; };
  iface->get_mime_type = [](NautilusFileInfo* info) -> char* { return g_strdup(self(info)->mime); };
  // Asks GIO's content type database, so a subtype also matches its parent type; comparing the
  // strings would accept exact matches only.
  iface->is_mime_type = [](NautilusFileInfo* info, const char* type) -> gboolean {
    return g_content_type_is_a(self(info)->mime, type);
  };
  iface->is_directory = [](NautilusFileInfo* info) -> gboolean {
    return g_strcmp0(self(info)->mime, "inode/directory") == 0;
  };
  iface->get_file_type = [](NautilusFileInfo* info) -> GFileType {
    return g_strcmp0(self(info)->mime, "inode/directory") == 0 ? G_FILE_TYPE_DIRECTORY : G_FILE_TYPE_REGULAR;
  };
  iface->get_location = [](NautilusFileInfo* info) -> GFile* { return g_file_new_for_uri(self(info)->uri); };
  iface->get_parent_location = [](NautilusFileInfo*) -> GFile* { return nullptr; };
  iface->get_parent_info = [](NautilusFileInfo*) -> NautilusFileInfo* { return nullptr; };
  iface->get_mount = [](NautilusFileInfo*) -> GMount* { return nullptr; };
  iface->can_write = [](NautilusFileInfo*) -> gboolean { return TRUE; };
  iface->add_emblem = [](NautilusFileInfo*, const char*) {};
  iface->get_string_attribute = [](NautilusFileInfo*, const char*) -> char* { return nullptr; };
  iface->add_string_attribute = [](NautilusFileInfo*, const char*, const char*) {};
  iface->invalidate_extension_info = [](NautilusFileInfo*) {};
}

GType testFileType() {
  // The static local makes registration happen once per process, however many files are created:
  // GObject refuses a second type of the same name.
  static const GType type = [] {
    const GType registered = g_type_register_static_simple(
        G_TYPE_OBJECT, "OrvaneTestFileInfo", sizeof(TestFileClass),
        [](gpointer klass, gpointer) { G_OBJECT_CLASS(klass)->finalize = testFileFinalize; }, sizeof(TestFile),
        nullptr, GTypeFlags{});
    // Added before the type is returned, so that each instance made through testFile can be passed
    // as a NautilusFileInfo.
    const GInterfaceInfo info{reinterpret_cast<GInterfaceInitFunc>(testFileInfoInit), nullptr, nullptr};
    g_type_add_interface_static(registered, NAUTILUS_TYPE_FILE_INFO, &info);
    return registered;
  }();
  return type;
}

// Returns the file with one reference, which the caller owns; files passed to labels() are
// released there.
GObject* testFile(const std::string& uri, const std::string& mime) {
  auto* file = reinterpret_cast<TestFile*>(g_object_new(testFileType(), nullptr));
  file->uri = g_strdup(uri.c_str());
  file->mime = g_strdup(mime.c_str());
  return G_OBJECT(file);
}

// The type module GNOME Files loads a module into; loading the file itself is
// the test's.
struct TestModule {
  GTypeModule parent;
};
struct TestModuleClass {
  GTypeModuleClass parent;
};

GType testModuleType() {
  static const GType type = g_type_register_static_simple(
      G_TYPE_TYPE_MODULE, "OrvaneTestTypeModule", sizeof(TestModuleClass),
      [](gpointer klass, gpointer) {
        // GTypeModule leaves load and unload to its subclasses. Returning TRUE is what lets
        // g_type_module_use succeed, although nothing is loaded here.
        G_TYPE_MODULE_CLASS(klass)->load = [](GTypeModule*) -> gboolean { return TRUE; };
        G_TYPE_MODULE_CLASS(klass)->unload = [](GTypeModule*) {};
      },
      sizeof(TestModule), nullptr, GTypeFlags{});
  return type;
}

// Percent-encodes the path, so "50%%.wav" ends as "50%25%25.wav" in the URI. A path that cannot be
// converted, such as a relative one, gives an empty string.
std::string uriOf(const fs::path& file) {
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

// Installs the module into a temporary prefix, opens it and creates its menu provider, which the
// tests then query through labels(). Each setup step relies on the one before it; a failed
// assertion ends SetUp, and the test body is then skipped while TearDown still runs.
class NautilusMenuProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "system");
    fs::create_directory_symlink("/usr/share/mime", dir / "system/mime");
    fs::create_directories(dir / "home/.local/share");
    {
      const test::BuildTreeInstalls installs;
      const Finished installed =
          installs.install(prefix(), environment(), dir.path(), {"extension", "reference-app", "extension-nautilus"});
      ASSERT_EQ(installed.exitCode, 0) << installed.err;
    }
    const fs::path module = prefix() / moduleFolder() / "liborvane-share-nautilus.so";
    ASSERT_TRUE(fs::exists(module)) << "not installed: " << module;
    modulePath = module;
    // Without the lazy flag, symbols are resolved at once, so an unresolved function fails here
    // with a message and not later in the middle of a call.
    library = g_module_open(module.c_str(), G_MODULE_BIND_LOCAL);
    ASSERT_NE(library, nullptr) << g_module_error();
    gpointer initialize = nullptr;
    gpointer listTypes = nullptr;
    ASSERT_TRUE(g_module_symbol(library, "nautilus_module_initialize", &initialize));
    ASSERT_TRUE(g_module_symbol(library, "nautilus_module_list_types", &listTypes));
    typeModule = G_TYPE_MODULE(g_object_new(testModuleType(), nullptr));
    // The use count is raised before the module registers its types and is not dropped again, so
    // the types stay usable for the provider.
    ASSERT_TRUE(g_type_module_use(typeModule));
    reinterpret_cast<void (*)(GTypeModule*)>(initialize)(typeModule);
    const GType* types = nullptr;
    int count = 0;
    reinterpret_cast<void (*)(const GType**, int*)>(listTypes)(&types, &count);
    ASSERT_EQ(count, 1);
    ASSERT_TRUE(g_type_is_a(types[0], NAUTILUS_TYPE_MENU_PROVIDER));
    provider = NAUTILUS_MENU_PROVIDER(g_object_new(types[0], nullptr));
  }

  void TearDown() override {
    // Null when SetUp stopped before creating the provider.
    if (provider) g_object_unref(provider);
    // The module stays loaded, as in GNOME Files: its types are registered.
  }

  // The folder GNOME Files' library names, below the install prefix.
  static fs::path moduleFolder() {
    const Finished folder =
        test::runProgram({"/usr/bin/pkg-config", "--variable=extensiondir", "libnautilus-extension-4"});
    const Finished root = test::runProgram({"/usr/bin/pkg-config", "--variable=prefix", "libnautilus-extension-4"});
    // Cuts the newline that pkg-config prints, which would otherwise become part of the path.
    const auto line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
    // Turns the system's absolute folder into one that fits any prefix:
    // /usr/lib/nautilus/extensions-4 below /usr becomes lib/nautilus/extensions-4.
    return fs::relative(line(folder.out), line(root.out));
  }

  fs::path prefix() const { return dir / "prefix"; }
  fs::path home() const { return dir / "home"; }
  fs::path container() const { return home() / ".local/share" / config::appGroup; }

  std::vector<std::string> environment() const {
    return test::homeEnvironment(home(), (prefix() / "share").string() + ":" + (dir / "system").string(),
                                 dir / "system");
  }

  // The labels of the items offered for `files` (which it releases).
  std::vector<std::string> labels(std::vector<GObject*> files, GList** kept = nullptr) {
    GList* list = nullptr;
    for (GObject* file : files) list = g_list_append(list, file);
    GList* items = nautilus_menu_provider_get_file_items(provider, list);
    // Releases the list and this function's references before the items are read or activated, so
    // an item must itself hold whatever it needs of the selection.
    g_list_free_full(list, g_object_unref);
    std::vector<std::string> found;
    for (GList* each = items; each != nullptr; each = each->next) {
      gchar* label = nullptr;
      g_object_get(each->data, "label", &label, nullptr);
      found.push_back(label ? label : "");
      g_free(label);
    }
    // With `kept`, the caller takes over the items and must free them; otherwise they are freed
    // here.
    if (kept) {
      *kept = items;
    } else {
      g_list_free_full(items, g_object_unref);
    }
    return found;
  }

  test::TempDir dir;
  fs::path modulePath;
  GModule* library = nullptr;
  GTypeModule* typeModule = nullptr;
  NautilusMenuProvider* provider = nullptr;
};

TEST_F(NautilusMenuProviderTest, OffersShareWithOrvaneForAudioAndVideoOnly) {
  const std::vector<std::string> offered{"Share with Orvane"};
  const std::vector<std::string> none;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // URI, content type
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"a WAV", {{"file:///m/a.wav", "audio/x-wav"}}, offered},
      {"an MP4", {{"file:///m/a.mp4", "video/mp4"}}, offered},
      {"a WAV and an MP4", {{"file:///m/a.wav", "audio/x-wav"}, {"file:///m/b.mp4", "video/mp4"}}, offered},
      {"a WAV in the Trash", {{"trash:///a.wav", "audio/x-wav"}}, offered},
      {"a text", {{"file:///m/a.txt", "text/plain"}}, none},
      {"a WAV and a text", {{"file:///m/a.wav", "audio/x-wav"}, {"file:///m/a.txt", "text/plain"}}, none},
      {"a playlist", {{"file:///m/a.m3u", "audio/x-mpegurl"}}, none},
      {"a folder", {{"file:///m/", "inode/directory"}}, none},
      {"nothing", {}, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GObject*> files;
    for (const auto& [uri, mime] : c.files) files.push_back(testFile(uri, mime));
    // The files are made anew for each case because labels() consumes them. The mixed cases show
    // that one unsuitable file withdraws the offer for the whole selection.
    EXPECT_EQ(labels(files), c.expected);
  }
  GObject* folder = testFile("file:///m/", "inode/directory");
  EXPECT_EQ(nautilus_menu_provider_get_background_items(provider, NAUTILUS_FILE_INFO(folder)), nullptr);
  // This file does not go through labels(), so its reference is dropped here.
  g_object_unref(folder);
}

TEST_F(NautilusMenuProviderTest, ChoosingItStartsTheInstalledExtensionWithoutWaitingAndDeliversTheSelection) {
  // The file manager's environment, which the share inherits.
  for (const std::string& entry : environment()) {
    // Splits at the first equals sign, so a value may contain more of them: "A=b=c" sets A to
    // "b=c".
    const std::size_t equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  const Finished login =
      test::runProgram({(prefix() / "bin/orvane-inbox").string(), "login", "demo-user"}, environment(), dir.path());
  ASSERT_EQ(login.exitCode, 0) << login.err;
  // Names that break if they pass through a shell or a desktop entry's Exec line unescaped:
  // quotes, a dollar sign, the field code %f, and %%, which such a line reduces to a single %.
  const std::vector<std::string> names{"it's $a \"tune\" %f.wav", "50%%.wav"};
  const std::vector<std::string> contents{test::wavBytes(450), test::wavBytes(550)};
  std::vector<GObject*> files;
  for (std::size_t i = 0; i < names.size(); ++i) {
    files.push_back(testFile(uriOf(dir.write("Music/" + names[i], contents[i])), "audio/x-wav"));
  }
  // A decoy that is not selected. If "50%%.wav" were reduced to "50%.wav", this file would be
  // delivered, and its different content would fail the comparison.
  dir.write("Music/50%.wav", test::wavBytes(900));
  GList* items = nullptr;
  ASSERT_EQ(labels(files, &items), std::vector<std::string>{"Share with Orvane"});
  nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(items->data));
  g_list_free_full(items, g_object_unref);
  // Nothing of the share is a child to wait for.
  errno = 0;
  // With WNOHANG, a running child would give 0 and a finished one its pid. Only -1 with ECHILD
  // means this process has no children at all, so the file manager would have nothing to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  std::map<int, std::string> delivered;
  const fs::path snapshots = container() / "tmp/orvane-inbox/ShareSnapshots";
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    // Each pass starts afresh, so a file read while still being written is replaced by a later
    // reading.
    delivered.clear();
    std::error_code error;
    // The error code overload yields an empty range while the folder does not exist yet, where the
    // other one would throw.
    for (const auto& request : fs::directory_iterator(snapshots, error)) {
      for (const auto& item : fs::directory_iterator(request.path(), error)) {
        for (const auto& file : fs::directory_iterator(item.path(), error)) {
          // The item folder's name is its number, which ties each file to its place in the
          // selection; a name that does not start with a number would make stoi throw.
          delivered[std::stoi(item.path().filename().string())] = test::readFile(file.path());
        }
      }
    }
    // The size is tested first because operator[] inserts missing keys. Comparing the contents
    // keeps the loop going past half-written files until both match or the deadline passes.
    if (delivered.size() == 2 && delivered[0] == contents[0] && delivered[1] == contents[1]) break;
  }
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0], contents[0]);
  EXPECT_EQ(delivered[1], contents[1]);
}

TEST_F(NautilusMenuProviderTest, LinksNeitherTheKitNorGtk) {
  const Finished dynamic = test::runProgram({"/usr/bin/readelf", "-d", modulePath.string()});
  ASSERT_EQ(dynamic.exitCode, 0) << dynamic.err;
  EXPECT_NE(dynamic.out.find("[libnautilus-extension.so.4]"), std::string::npos) << dynamic.out;
  // Searched for in the whole dynamic section, so a run path containing one of these words fails
  // the test just as a needed library does.
  for (const char* needed : {"gtk", "OrvaneShareKit", "libstdc++"}) {
    EXPECT_EQ(dynamic.out.find(needed), std::string::npos) << needed << "\n" << dynamic.out;
  }
}

}  // namespace
}  // namespace orvane
