// Hostile file-system objects at every name the kit opens: a link to
// outside (to the very object that belongs there, moved out, so following it
// would work), a dangling link, a FIFO, a character device, a socket, a
// folder where a file belongs and a file where a folder belongs. Each case
// runs the operations that open that name in a child with a one-second
// watchdog, and must end as the operations promise, without blocking and
// without changing anything outside the inbox.
#include "Evidence.hpp"
#include "support/Processes.hpp"

#include "support/TempDir.hpp"

#include <OrvaneShareKit/Platform/Clock.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t itemSize = 4096;

enum class Kind { linkOutside, danglingLink, fifo, characterDevice, socket, folderForFile, fileForFolder };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::linkOutside: return "link to outside";
    case Kind::danglingLink: return "dangling link";
    case Kind::fifo: return "FIFO";
    case Kind::characterDevice: return "character device";
    case Kind::socket: return "socket";
    case Kind::folderForFile: return "folder where a file belongs";
    case Kind::fileForFolder: return "file where a folder belongs";
  }
  return "";
}

// An inbox with an open account, a pending request (a text, then one file
// at index 1), leftovers in "writing", "claimed" and the snapshots, a
// staging folder and a source file to stage; beside it a folder "outside".
class World {
 public:
  World() {
    source = reliability::writePatternFile(dir / "sources", itemSize, 5);
    const fs::path item = reliability::writePatternFile(dir / "items", itemSize, 6);
    itemName = item.filename().string();
    epoch = *inbox.accountOpened("K");
    request = inbox.write({ShareInbox::Item::text("hello"), ShareInbox::Item::file(Url::fileUrl(item.string()))},
                          ShareInbox::Ticket{epoch}, clock::now());
    fs::remove_all(dir / "items");
    leftover = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
    dir.write("ShareInbox/writing/" + leftover + "/request.json", "{");
    dir.write("ShareInbox/claimed/" + leftover + "/request.json", "{");
    dir.write("ShareSnapshots/" + leftover + "/0/old.txt", "old");
    dir.mkdir("staging");
    dir.mkdir("outside");
  }

  fs::path pendingRequest() const { return dir / "ShareInbox" / "pending" / request; }
  // Whether the request is in the real "pending" folder (not one reached
  // through a link).
  bool requestPending() const {
    return fs::is_directory(fs::symlink_status(dir / "ShareInbox" / "pending")) &&
           fs::exists(fs::symlink_status(pendingRequest()));
  }

  test::TempDir dir;
  ShareInbox inbox{dir.url("ShareInbox"), dir.url("ShareSnapshots")};
  fs::path source;
  std::string itemName;
  std::string epoch;
  std::string request;
  std::string leftover;
};

// Puts an object of `kind` at `path`; false when the system refuses it
// (a device node without the privilege to make one).
bool plant(Kind kind, const fs::path& path, const fs::path& outside) {
  const bool wasFolder = fs::is_directory(fs::symlink_status(path));
  switch (kind) {
    case Kind::linkOutside: {
      const fs::path moved = outside / ("moved-" + path.filename().string());
      fs::rename(path, moved);
      fs::create_symlink(moved, path);
      return true;
    }
    case Kind::danglingLink:
      fs::remove_all(path);
      fs::create_symlink(outside / "missing", path);
      return true;
    case Kind::fifo:
      fs::remove_all(path);
      return ::mkfifo(path.c_str(), 0600) == 0;
    case Kind::characterDevice:
      fs::remove_all(path);
      return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    case Kind::socket: {
      fs::remove_all(path);
      // A socket's path must be short: bind beside the top, then move it.
      const fs::path shortPath = outside.parent_path() / "s";
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (shortPath.string().size() >= sizeof address.sun_path) return false;
      std::strcpy(address.sun_path, shortPath.c_str());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (bound) fs::rename(shortPath, path);
      return bound;
    }
    case Kind::folderForFile:
      if (wasFolder) return false;
      fs::remove_all(path);
      fs::create_directory(path);
      return true;
    case Kind::fileForFolder: {
      if (!wasFolder) return false;
      fs::remove_all(path);
      std::ofstream(path) << "not a folder";
      return true;
    }
  }
  return false;
}

// What a child reports: one token per operation.
using Operations = std::function<std::string(const World&)>;

std::string ticketToken(const World& world) { return "ticket=" + world.inbox.ticket().epoch + ";"; }

std::string claimToken(const World& world) {
  const std::optional<ShareInbox::Request> request = world.inbox.claim(world.request, world.epoch, clock::now());
  if (!request) return "claim=absent;";
  std::string out = "claim=";
  for (const ShareInbox::Item& item : request->items) {
    if (const auto* text = item.as<ShareInbox::Item::Text>()) out += "text:" + text->text + ",";
    if (const auto* file = item.as<ShareInbox::Item::File>()) {
      out += "file" + std::string(reliability::patternProblem(file->url.path()).empty() ? "" : "(torn)") + ",";
    }
  }
  return out + ";";
}

std::string writeToken(const World& world, std::vector<ShareInbox::Item> items) {
  try {
    (void)world.inbox.write(items, world.inbox.ticket(), clock::now());
    return "write=ok;";
  } catch (...) {
    return "write=threw;";
  }
}

std::string stageToken(const World& world) {
  const std::optional<ShareInbox::Staged> staged =
      world.inbox.stage(Url::fileUrl(world.source.string()), "movie.mkv", world.dir.url("staging"), 1 << 20);
  if (!staged) return "stage=absent;";
  const auto* file = staged->item.as<ShareInbox::Item::File>();
  return std::string("stage=") + (file ? "file" : "other") + ";";
}

struct Case {
  const char* name;
  std::function<fs::path(const World&)> where;
  Operations run;
  std::function<std::string(Kind)> expected;
  // Whether the pending request is still there afterwards.
  std::function<bool(Kind)> requestStays;
};

std::vector<Case> cases() {
  auto always = [](const char* outcome) { return [outcome](Kind) { return std::string(outcome); }; };
  auto stays = [](bool value) { return [value](Kind) { return value; }; };
  return {
      {"account", [](const World& w) { return w.dir / "ShareInbox" / "account"; },
       [](const World& w) {
         std::string out = ticketToken(w) + claimToken(w);
         const std::optional<std::string> epoch = w.inbox.accountOpened("K");
         return out + "accountOpened=" + (epoch ? "epoch" : "absent") + ";";
       },
       [](Kind kind) {
         // A rename replaces any entry but a folder.
         return std::string("ticket=;claim=absent;accountOpened=") +
                (kind == Kind::folderForFile ? "absent" : "epoch") + ";";
       },
       stays(true)},
      {"writing", [](const World& w) { return w.dir / "ShareInbox" / "writing"; },
       [](const World& w) {
         std::string out = writeToken(w, {ShareInbox::Item::text("x")});
         w.inbox.discard(w.leftover);
         w.inbox.accountClosed();
         return out + "closed;";
       },
       always("write=threw;closed;"), stays(false)},
      {"pending", [](const World& w) { return w.dir / "ShareInbox" / "pending"; },
       [](const World& w) {
         std::string out = writeToken(w, {ShareInbox::Item::text("x")}) + claimToken(w);
         w.inbox.discard(w.request);
         w.inbox.accountClosed();
         w.inbox.sweep(clock::now() + 2 * ShareInbox::maxAge);
         return out;
       },
       always("write=threw;claim=absent;"), stays(false)},
      {"claimed", [](const World& w) { return w.dir / "ShareInbox" / "claimed"; },
       [](const World& w) {
         std::string out = claimToken(w);
         w.inbox.discard(w.leftover);
         return out;
       },
       always("claim=absent;"), stays(true)},
      {"request folder", [](const World& w) { return w.pendingRequest(); }, claimToken, always("claim=absent;"),
       stays(false)},
      {"request.json", [](const World& w) { return w.pendingRequest() / "request.json"; }, claimToken,
       always("claim=absent;"), stays(false)},
      {"files", [](const World& w) { return w.pendingRequest() / "files"; }, claimToken,
       always("claim=text:hello,;"), stays(false)},
      {"item folder", [](const World& w) { return w.pendingRequest() / "files" / "1"; }, claimToken,
       always("claim=text:hello,;"), stays(false)},
      {"item file", [](const World& w) { return w.pendingRequest() / "files" / "1" / w.itemName; }, claimToken,
       always("claim=text:hello,;"), stays(false)},
      {"snapshots folder", [](const World& w) { return w.dir / "ShareSnapshots"; },
       [](const World& w) {
         std::string out = claimToken(w);
         w.inbox.sweep(clock::now() + 2 * ShareInbox::maxAge);
         return out;
       },
       always("claim=absent;"), stays(false)},
      {"staging source", [](const World& w) { return w.source; },
       [](const World& w) {
         return stageToken(w) + writeToken(w, {ShareInbox::Item::file(Url::fileUrl(w.source.string()))});
       },
       [](Kind kind) {
         // A source lies outside the kit's trees: a link there is followed.
         return std::string(kind == Kind::linkOutside ? "stage=file;write=ok;" : "stage=absent;write=threw;");
       },
       stays(true)},
      {"staging folder", [](const World& w) { return w.dir / "staging"; }, stageToken, always("stage=absent;"),
       stays(true)},
  };
}

TEST(HostileObjectTest, EveryNameEveryKind) {
  int ran = 0;
  std::vector<std::string> refused;
  for (const Case& entry : cases()) {
    for (Kind kind : {Kind::linkOutside, Kind::danglingLink, Kind::fifo, Kind::characterDevice, Kind::socket,
                      Kind::folderForFile, Kind::fileForFolder}) {
      SCOPED_TRACE(std::string(kindName(kind)) + " at " + entry.name);
      World world;
      const fs::path outside = world.dir / "outside";
      if (!plant(kind, entry.where(world), outside)) {
        if (kind == Kind::characterDevice) refused.push_back(entry.name);
        continue;
      }
      const std::string before = reliability::fingerprint(outside);
      test::Child child = test::spawn([&] { return entry.run(world); });
      const test::Ended ended = test::finish(child, 1000ms);
      ++ran;
      EXPECT_FALSE(ended.timedOut) << "blocked for more than a second";
      EXPECT_TRUE(ended.exitedCleanly()) << ended.describe();
      EXPECT_EQ(ended.output, entry.expected(kind));
      EXPECT_EQ(reliability::fingerprint(outside), before) << "something outside the inbox changed";
      EXPECT_EQ(world.requestPending(), entry.requestStays(kind));
      EXPECT_FALSE(fs::exists(fs::symlink_status(world.dir / "ShareInbox" / "claimed" / world.request)));
    }
  }
  std::cout << "hostile objects: " << ran << " cases\n";
  if (!refused.empty()) std::cout << "hostile objects: mknod refused, character devices skipped\n";
}

}  // namespace
}  // namespace orvane
