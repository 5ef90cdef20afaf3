// Small probes the reliability scripts and tests run in places a test
// program cannot set up itself: on loop-mounted file systems, after a
// simulated power cut, and as an unprivileged user.
//
//   orvane-reliability-probe copy-path DIR         which copy the kit makes in DIR
//   orvane-reliability-probe birth-time DIR        the creation time the sweep judges by
//   orvane-reliability-probe write-requests DIR N  N requests of two files each
//   orvane-reliability-probe inspect DIR           what "pending" holds
//   orvane-reliability-probe claim-all DIR         claims every pending request
//   orvane-reliability-probe modes DIR UMASK       what the kit creates, with its modes
//   orvane-reliability-probe access DIR CASE       one case of denied permissions
//
// Every command prints "key value" lines; the exit status is 0 when the
// command could run and what it checks holds, 1 otherwise, 2 on bad usage.
#include "Evidence.hpp"

#include "SystemCalls/Syscalls.hpp"

#include <OrvaneShareKit/Platform/Clock.hpp>
#include <OrvaneShareKit/Platform/FileDescriptor.hpp>
#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;

Url folderUrl(const fs::path& path) { return Url::fileUrl(path.string(), true); }
ShareInbox inboxIn(const fs::path& top) { return ShareInbox(folderUrl(top / "ShareInbox"), folderUrl(top / "ShareSnapshots")); }

// How the kit copies a 2 MiB file in `folder`: "clone" when no byte of it
// passed through pread or copy_file_range.
int copyPath(const fs::path& folder) {
  const fs::path source = reliability::writePatternFile(folder, 2 << 20, 9);
  std::map<sys::Call, std::uint64_t> calls;
  for (sys::Call call : {sys::Call::pread, sys::Call::copyFileRange}) {
    const std::string name = "copy-" + std::to_string(static_cast<int>(call));
    FileDescriptor fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    const auto target = SafeFolder::open(folderUrl(folder), SafeFolder::Create::no);
    {
      const sys::fault::Armed counting = sys::fault::count({call});
      target->cloneFile(fd.get(), name, 4 << 20);
      calls[call] = counting.calls();
    }
    if (reliability::readFileBytes(folder / name) != reliability::readFileBytes(source)) {
      std::cout << "copy differs\n";
      return 1;
    }
  }
  const std::uint64_t bytes = calls[sys::Call::pread] + calls[sys::Call::copyFileRange];
  std::cout << "pread " << calls[sys::Call::pread] << "\ncopy_file_range " << calls[sys::Call::copyFileRange]
            << "\npath " << (bytes == 0 ? "clone" : "bytes") << "\n";
  return 0;
}

// Whether the file system records birth times, and that the sweep judges
// an entry by its birth time, or else by the older of its modification and
// status-change times: an entry whose modification time is set three days
// back is swept only where the stand-in is used. Also whether the time
// reported for a fresh entry is never earlier than its creation (a sweep
// may be late, never early); the entry is made in the second half of a
// second, so timestamps kept in whole seconds show it.
int birthTime(const fs::path& folder) {
  const fs::path pending = folder / "ShareInbox" / "pending";
  fs::create_directories(pending / "entry");
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(clock::now() - 3 * ShareInbox::maxAge), 0}};
  if (::utimensat(AT_FDCWD, (pending / "entry").c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return 1;
  struct statx status {};
  if (::statx(AT_FDCWD, (pending / "entry").c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME | STATX_CTIME,
              &status) != 0) {
    return 1;
  }
  const auto seconds = [](const statx_timestamp& time) { return time.tv_sec + time.tv_nsec / 1e9; };
  const bool hasBirth = (status.stx_mask & STATX_BTIME) != 0;
  // Whole seconds may be a cut-down time: the stand-in counts from the end
  // of that second.
  const auto standIn = [&](const statx_timestamp& time) { return seconds(time) + (time.tv_nsec == 0 ? 1 : 0); };
  const double expected =
      hasBirth ? seconds(status.stx_btime) : std::min(standIn(status.stx_mtime), standIn(status.stx_ctime));
  const auto safeFolder = SafeFolder::open(folderUrl(pending), SafeFolder::Create::no);
  const std::optional<double> reported = safeFolder->creationDate("entry");
  inboxIn(folder).sweep(clock::now());
  const bool swept = !fs::exists(fs::symlink_status(pending / "entry"));

  while (clock::now() - std::floor(clock::now()) < 0.6) ::usleep(10000);
  const double before = clock::now();
  fs::create_directory(pending / "fresh");
  const std::optional<double> fresh = safeFolder->creationDate("fresh");
  // The clock that stamps files may run a tick behind the one read here.
  const bool neverEarly = fresh && *fresh >= before - 0.05;

  std::cout << "birth " << (hasBirth ? "recorded" : "none") << "\ncreation " << (reported ? *reported : -1)
            << "\nexpected " << expected << "\nswept-by-stand-in " << (swept ? "yes" : "no") << "\nnever-early "
            << (neverEarly ? "yes" : "no") << "\nearly-by " << (fresh ? before - *fresh : 0) << "\n";
  const bool holds = reported && *reported == expected && swept == !hasBirth;
  return holds ? 0 : 1;
}

int writeRequests(const fs::path& top, int count) {
  const ShareInbox inbox = inboxIn(top);
  const std::optional<std::string> epoch = inbox.accountOpened("K");
  if (!epoch) return 1;
  std::vector<fs::path> sources;
  for (std::uint32_t seed = 0; seed < 4; ++seed) {
    sources.push_back(reliability::writePatternFile(top / "sources", 256 << 10, seed));
  }
  for (int i = 0; i < count; ++i) {
    (void)inbox.write({ShareInbox::Item::text("files 2"), ShareInbox::Item::file(Url::fileUrl(sources[i % 4].string())),
                       ShareInbox::Item::file(Url::fileUrl(sources[(i + 1) % 4].string()))},
                      ShareInbox::Ticket{*epoch}, clock::now());
  }
  std::cout << "written " << count << "\n";
  return 0;
}

// What "pending" holds, file by file: whole, empty, short or altered.
int inspect(const fs::path& top) {
  std::map<std::string, int> files;
  int requests = 0;
  int unreadable = 0;
  std::error_code missing;
  for (const fs::directory_entry& entry : fs::directory_iterator(top / "ShareInbox" / "pending", missing)) {
    ++requests;
    const std::string manifest = reliability::readFileBytes(entry.path() / "request.json");
    if (manifest.empty() || manifest.back() != '}') ++unreadable;
    for (const fs::path& file : reliability::regularFilesBelow(entry.path() / "files")) {
      const std::string problem = reliability::patternProblem(file);
      if (problem.empty()) {
        ++files["whole"];
      } else if (fs::file_size(file) == 0) {
        ++files["empty"];
      } else if (problem.starts_with("size")) {
        ++files["short"];
      } else {
        ++files["altered"];
      }
    }
  }
  std::cout << "requests " << requests << "\nmanifests-unreadable " << unreadable << "\n";
  for (const char* kind : {"whole", "empty", "short", "altered"}) std::cout << "files-" << kind << " " << files[kind] << "\n";
  return 0;
}

// Claims every pending request; the point is that none of them, however
// damaged, brings the claim down.
int claimAll(const fs::path& top) {
  const ShareInbox inbox = inboxIn(top);
  const std::string epoch = inbox.ticket().epoch;
  int delivered = 0;
  int absent = 0;
  int files = 0;
  int emptyFiles = 0;
  std::error_code missing;
  for (const fs::directory_entry& entry : fs::directory_iterator(top / "ShareInbox" / "pending", missing)) {
    const std::optional<ShareInbox::Request> request = inbox.claim(entry.path().filename().string(), epoch, clock::now());
    if (!request) {
      ++absent;
      continue;
    }
    ++delivered;
    for (const ShareInbox::Item& item : request->items) {
      if (const auto* file = item.as<ShareInbox::Item::File>()) {
        ++files;
        emptyFiles += fs::file_size(file->url.path()) == 0 ? 1 : 0;
      }
    }
  }
  std::cout << "delivered " << delivered << "\nabsent " << absent << "\nfiles " << files << "\nfiles-empty "
            << emptyFiles << "\n";
  return 0;
}

// Runs every operation that creates something under umask `mask`, then
// lists every entry below `top` (sources left out) with its mode.
int modes(const fs::path& top, mode_t mask) {
  ::umask(mask);
  const ShareInbox inbox = inboxIn(top);
  const fs::path located = reliability::writePatternFile(top / "sources", 3000, 1);
  const fs::path toStage = reliability::writePatternFile(top / "sources", 2000, 2);
  const std::optional<std::string> epoch = inbox.accountOpened("K");
  const std::optional<ShareInbox::Staged> staged =
      inbox.stage(Url::fileUrl(toStage.string()), "staged.bin", folderUrl(top / "staging"), 1 << 20);
  if (!epoch || !staged) return 1;
  // One request is claimed (its copies stay), one stays pending.
  const std::string claimed = inbox.write({ShareInbox::Item::file(Url::fileUrl(located.string())), staged->item},
                                          ShareInbox::Ticket{*epoch}, clock::now(), folderUrl(top / "staging"));
  (void)inbox.write({ShareInbox::Item::file(Url::fileUrl(located.string()))}, ShareInbox::Ticket{*epoch}, clock::now());
  if (!inbox.claim(claimed, *epoch, clock::now())) return 1;
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(top).string();
    if (relative.starts_with("sources")) continue;
    struct stat status {};
    ::lstat(it->path().c_str(), &status);
    char line[512];
    std::snprintf(line, sizeof line, "%s %s %04o", S_ISDIR(status.st_mode) ? "folder" : "file", relative.c_str(),
                  static_cast<unsigned>(status.st_mode & 07777));
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) std::cout << line << "\n";
  return 0;
}

// One case of permissions denied to the calling (unprivileged) user: the
// inbox is made by that user, one entry loses its permission bits, the
// operations that meet it run, and the bits are put back. Prints one token
// per operation.
int access(const fs::path& top, const std::string& which) {
  ::umask(022);
  const ShareInbox inbox = inboxIn(top);
  const fs::path root = top / "ShareInbox";
  const fs::path item = reliability::writePatternFile(top / "sources", 1000, 3);
  const std::optional<std::string> epoch = inbox.accountOpened("K");
  if (!epoch) return 1;
  const std::string id = inbox.write({ShareInbox::Item::text("hello"), ShareInbox::Item::file(Url::fileUrl(item.string()))},
                                     ShareInbox::Ticket{*epoch}, clock::now());
  fs::create_directories(root / "claimed");
  fs::create_directories(top / "ShareSnapshots");
  fs::create_directories(top / "staging");
  const fs::path request = root / "pending" / id;
  const fs::path stored = request / "files" / "1" / item.filename();

  struct Denial {
    fs::path path;
    mode_t mode;
  };
  const std::map<std::string, Denial> denials = {
      {"root-read-only", {root, 0500}},
      {"writing-read-only", {root / "writing", 0500}},
      {"pending-closed", {root / "pending", 0000}},
      {"claimed-read-only", {root / "claimed", 0500}},
      {"request-read-only", {request, 0500}},
      {"stored-file-unreadable", {stored, 0000}},
      {"account-unreadable", {root / "account", 0000}},
      {"snapshots-read-only", {top / "ShareSnapshots", 0500}},
      {"source-unreadable", {item, 0000}},
      {"staging-read-only", {top / "staging", 0500}},
  };
  const auto denial = denials.find(which);
  if (denial == denials.end()) return 2;
  struct stat status {};
  ::lstat(denial->second.path.c_str(), &status);
  ::chmod(denial->second.path.c_str(), denial->second.mode);

  // "hidden" when the user may not even look.
  const auto presence = [&request] {
    struct stat entry {};
    if (::lstat(request.c_str(), &entry) == 0) return "kept";
    return errno == ENOENT ? "gone" : "hidden";
  };
  const std::string ticket = inbox.ticket().epoch;
  std::string out = "ticket=" + std::string(ticket == *epoch ? "epoch" : ticket.empty() ? "empty" : "other") + ";";
  try {
    (void)inbox.write({ShareInbox::Item::text("x")}, ShareInbox::Ticket{*epoch}, clock::now());
    out += "write=ok;";
  } catch (...) {
    out += "write=threw;";
  }
  const std::optional<ShareInbox::Staged> staged =
      inbox.stage(Url::fileUrl(item.string()), "staged.bin", folderUrl(top / "staging"), 1 << 20);
  out += std::string("stage=") + (staged ? "file" : "absent") + ";";
  inbox.sweep(clock::now());
  const std::optional<ShareInbox::Request> claimedRequest = inbox.claim(id, *epoch, clock::now());
  out += "claim=" + std::string(!claimedRequest ? "absent" : claimedRequest->items.size() == 2 ? "whole" : "part") + ";";
  out += std::string("pending=") + presence() + ";";
  inbox.discard(id);
  inbox.sweep(clock::now() + 2 * ShareInbox::maxAge);
  out += std::string("after-removals=") + presence() + ";";
  out += std::string("accountOpened=") + (inbox.accountOpened("K2") ? "epoch" : "absent") + ";";
  ::chmod(denial->second.path.c_str(), status.st_mode & 07777);
  std::cout << out << "\n";
  return 0;
}

int usage() {
  std::cerr << "usage: orvane-reliability-probe copy-path|birth-time|inspect|claim-all DIR\n"
               "       orvane-reliability-probe write-requests DIR N | modes DIR UMASK | access DIR CASE\n";
  return 2;
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  using namespace orvane;
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::filesystem::path folder = argv[2];
  try {
    if (command == "copy-path") return copyPath(folder);
    if (command == "birth-time") return birthTime(folder);
    if (command == "inspect") return inspect(folder);
    if (command == "claim-all") return claimAll(folder);
    if (argc < 4) return usage();
    if (command == "write-requests") return writeRequests(folder, std::atoi(argv[3]));
    if (command == "modes") return modes(folder, static_cast<mode_t>(std::strtol(argv[3], nullptr, 8)));
    if (command == "access") return access(folder, argv[3]);
  } catch (const std::exception& error) {
    std::cerr << "orvane-reliability-probe " << command << ": " << error.what() << "\n";
    return 1;
  }
  return usage();
}
