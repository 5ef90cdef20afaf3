// Fault loops: every system call an inbox operation makes is failed in turn,
// once and then from there on, with each error the platform can give, until
// the operation runs through without meeting the fault. After every run the
// result must be one the operation may give, "pending" may hold no torn
// request, the tree may differ only where the operation works, and no
// descriptor may stay open.
#include "Evidence.hpp"

#include "Account.hpp"
#include "Manifest.hpp"
#include "SystemCalls/Syscalls.hpp"
#include "support/TempDir.hpp"

#include <OrvaneShareKit/Platform/Clock.hpp>
#include "FreshIdentifier.hpp"
#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using reliability::entryPath;
using reliability::patternName;
using reliability::patternProblem;
using sys::Call;

// Two chunks of the byte copy, so a fault can land between them.
constexpr std::int64_t bigSize = 1536 * 1024;
constexpr std::int64_t smallSize = 777;
constexpr std::uint32_t bigSeed = 1;
constexpr std::uint32_t smallSeed = 2;
constexpr std::uint32_t stagedSeed = 3;
constexpr double writtenAt = 1767225600.0;

// One run's world: an open account, one published request (a text and two
// files), leftovers in "writing", "claimed" and the snapshots, a staged
// file, and the source files outside the inbox.
class World {
 public:
  World() {
    const fs::path sources = dir / "sources";
    big = reliability::writePatternFile(sources, bigSize, bigSeed);
    small = reliability::writePatternFile(sources, smallSize, smallSeed);
    const fs::path toStage = reliability::writePatternFile(sources, smallSize, stagedSeed);
    epoch = *inbox.accountOpened("K");
    request = inbox.write({ShareInbox::Item::text("hello"), ShareInbox::Item::file(Url::fileUrl(big.string())),
                           ShareInbox::Item::file(Url::fileUrl(small.string()))},
                          ShareInbox::Ticket{epoch}, writtenAt);
    staged = inbox.stage(Url::fileUrl(toStage.string()), toStage.filename().string(), dir.url("staging"),
                          1 << 20);
    dir.write("ShareInbox/writing/" + uuid::freshIdentifier() + "/request.json", "{\"vers");
    dir.writeSized("ShareInbox/claimed/" + uuid::freshIdentifier() + "/files/0/left.bin", 10);
    dir.writeSized("ShareSnapshots/" + uuid::freshIdentifier() + "/0/old.bin", 20);
  }

  fs::path root() const { return dir / "ShareInbox"; }
  std::optional<account::AccountState> record() const {
    return account::readAccount(*SafeFolder::open(dir.url("ShareInbox"), SafeFolder::Create::no));
  }
  // The published request also in "writing" and "claimed", as a discard may find it.
  void spreadRequest() const {
    for (const char* state : {"writing", "claimed"}) {
      fs::copy(root() / "pending" / request, root() / state / request, fs::copy_options::recursive);
    }
  }

  test::TempDir dir;
  ShareInbox inbox{dir.url("ShareInbox"), dir.url("ShareSnapshots")};
  fs::path big;
  fs::path small;
  std::string epoch;
  std::string request;
  std::optional<ShareInbox::Staged> staged;
};

// What an operation handed back, whichever it was.
struct Outcome {
  std::optional<std::string> id;
  std::string thrown;
  std::optional<ShareInbox::Request> request;
  std::optional<ShareInbox::Staged> staged;
  std::optional<std::string> epoch;
};

// What is known about one run when it is judged.
struct Run {
  const World& world;
  const Outcome& outcome;
  reliability::TreeDiff diff;
  bool faulted = false;
  // A removal may have met the fault: leftovers of the operation's own work
  // are then allowed (removals are best effort).
  bool removalMayFail = false;
  // One failure of the machine wherever it arose (ENOSPC, EMFILE ...): no
  // item may be dropped for it, the operation succeeds whole or fails.
  bool strict = false;
  // The fault was persistent. A single fault that fails an operation is spent
  // on the call that failed it, so the operation's own undoing after it runs
  // clean; only a persistent one can also reach that undoing.
  bool persistent = false;
  std::vector<std::string>& problems;
  const std::vector<std::string>& before;
  // A finer name of the outcome for the tally, when the judge knows one.
  std::string& label;

  int linesUnder(const std::string& prefix) const {
    int count = 0;
    for (const std::string& line : before) count += entryPath(line).starts_with(prefix) ? 1 : 0;
    return count;
  }
  void expect(bool holds, const std::string& problem) const {
    if (!holds) problems.push_back(problem);
  }
};

std::string relativeToWorld(const Run& run, const std::string& path) {
  return fs::path(path).lexically_relative(run.world.dir.path()).string();
}

bool under(const std::string& line, const std::string& prefix) { return entryPath(line).starts_with(prefix); }

bool stateFolderChild(const std::string& line, std::string_view state) {
  return under(line, "ShareInbox/" + std::string(state) + "/");
}

// What a removal cut short leaves: the request renamed aside in its folder.
bool asideIn(const std::string& line, std::string_view folder) {
  return under(line, std::string(folder) + "/removing.");
}

// Every added and removed entry must satisfy the operation's rule.
void expectOnlyAllowedChanges(const Run& run, const std::function<bool(const std::string&)>& mayAdd,
                              const std::function<bool(const std::string&)>& mayRemove) {
  for (const std::string& line : run.diff.added) run.expect(mayAdd(line), "added " + line);
  for (const std::string& line : run.diff.removed) run.expect(mayRemove(line), "removed " + line);
}

bool isAccountRecordLine(const std::string& line) { return entryPath(line) == "ShareInbox/account"; }
bool isAccountTemporary(const std::string& line) { return under(line, "ShareInbox/account."); }

// The names directly below `folder` under which the run added entries.
std::set<std::string> newTopEntries(const Run& run, const std::string& folder) {
  std::set<std::string> out;
  for (const std::string& line : run.diff.added) {
    const std::string path = entryPath(line);
    if (!path.starts_with(folder)) continue;
    out.insert(path.substr(folder.size(), path.find('/', folder.size()) - folder.size()));
  }
  return out;
}

void expectNoRemnantsWhenClean(const Run& run, const reliability::RequestCheck& pending) {
  run.expect(run.faulted || pending.remnants == 0, "a clean run left a half-removed request");
}

bool deliveredFileIsWhole(const Run& run, const ShareInbox::Item& item) {
  const auto* file = item.as<ShareInbox::Item::File>();
  if (!file) return true;
  const std::string problem = patternProblem(file->url.path());
  run.expect(problem.empty(), "delivered " + file->url.path() + ": " + problem);
  return problem.empty();
}

// ---- the operations and their rules

Outcome runWrite(const World& world) {
  Outcome outcome;
  try {
    outcome.id = world.inbox.write(
        {ShareInbox::Item::text("hello"), ShareInbox::Item::url(*Url::parse("https://example.org/a")),
         ShareInbox::Item::file(Url::fileUrl(world.big.string())), world.staged->item},
        ShareInbox::Ticket{world.epoch}, writtenAt, world.dir.url("staging"));
  } catch (const ShareInbox::Failure& failure) {
    outcome.thrown = std::string("inbox ") + failure.what();
  } catch (const ShareInbox::MachineFault& failure) {
    outcome.thrown = std::string("machine ") + failure.what();
  } catch (const std::exception& failure) {
    outcome.thrown = std::string("unexpected ") + failure.what();
  }
  return outcome;
}

void judgeWrite(const Run& run) {
  const Outcome& out = run.outcome;
  run.expect(out.id || !out.thrown.empty(), "write neither returned nor threw");
  run.expect(!out.thrown.starts_with("unexpected"), "write threw " + out.thrown);
  run.expect(!run.strict || out.id || !out.thrown.starts_with("inbox"),
             "a machine fault was reported as a fault of the items: " + out.thrown);
  run.expect(run.faulted || out.id, "a clean write failed: " + out.thrown);
  const std::string stagedFile = relativeToWorld(run, run.world.staged->item.as<ShareInbox::Item::File>()->url.path());
  const std::set<std::string> leftovers = newTopEntries(run, "ShareInbox/writing/");
  // A failed write undoes its request folder after the fault was met.
  run.expect(leftovers.empty() || (run.removalMayFail && run.persistent), "write left ShareInbox/writing/" +
                                                          (leftovers.empty() ? "" : *leftovers.begin()));
  // A request whose flush after the rename failed is withdrawn, unless the
  // removal fails too.
  expectOnlyAllowedChanges(
      run,
      [&](const std::string& line) {
        return (out.id && under(line, "ShareInbox/pending/" + *out.id)) || stateFolderChild(line, "writing") ||
               (!out.id && run.removalMayFail && stateFolderChild(line, "pending"));
      },
      [&](const std::string& line) { return entryPath(line) == stagedFile; });
  if (!out.id) return;
  const fs::path published = run.world.root() / "pending" / *out.id;
  const std::optional<manifest::StoredRequest> stored =
      manifest::read(*SafeFolder::open(Url::fileUrl(published.string(), true), SafeFolder::Create::no), ShareInbox::Limits::standard);
  if (!stored) return;  // reported by the check of "pending"
  int files = 0;
  for (const manifest::StoredItem& item : stored->items) files += item.file ? 1 : 0;
  run.expect(stored->items.size() >= 2 && stored->items[0].text == "hello" && stored->items[1].url,
             "the text or the link was lost");
  run.expect(run.faulted || files == 2, "a clean write stored " + std::to_string(files) + " files");
  run.expect(!run.strict || files == 2, "a machine fault dropped a file and the write succeeded");
  if (files < 2) run.label = "returned an id, a file skipped";
}

Outcome runClaim(const World& world) {
  Outcome outcome;
  outcome.request = world.inbox.claim(world.request, world.epoch, writtenAt + 5);
  return outcome;
}

void judgeClaim(const Run& run) {
  const Outcome& out = run.outcome;
  const std::string request = run.world.request;
  const std::string pendingPrefix = "ShareInbox/pending/" + request;
  const std::string snapshotPrefix = "ShareSnapshots/" + request;
  int pendingRemoved = 0;
  for (const std::string& line : run.diff.removed) pendingRemoved += under(line, pendingPrefix) ? 1 : 0;
  run.expect(pendingRemoved == 0 || pendingRemoved == run.linesUnder(pendingPrefix),
             "the claim took part of the pending request");
  run.expect(run.faulted || out.request, "a clean claim delivered nothing");
  std::set<std::string> delivered;
  if (out.request) {
    run.expect(pendingRemoved > 0, "delivered a request still pending");
    run.expect(out.request->id == request && out.request->created == writtenAt, "wrong request header");
    run.expect(!out.request->items.empty() &&
                   out.request->items.front() == ShareInbox::Item::text("hello"),
               "the text was lost");
    for (const ShareInbox::Item& item : out.request->items) {
      if (deliveredFileIsWhole(run, item) && item.as<ShareInbox::Item::File>()) {
        delivered.insert(item.as<ShareInbox::Item::File>()->url.path());
      }
    }
    run.expect(run.faulted || out.request->items.size() == 3, "a clean claim dropped an item");
    if (out.request->items.size() < 3) run.label = "delivered with a file dropped";
  }
  expectOnlyAllowedChanges(
      run,
      [&](const std::string& line) {
        // A give-back that failed leaves the request whole in "claimed" for
        // a takeover; a removal cut short leaves it renamed aside.
        if (under(line, "ShareInbox/claimed/" + request)) return run.faulted;
        if (asideIn(line, "ShareInbox/claimed")) return run.removalMayFail;
        if (!under(line, snapshotPrefix)) return false;
        if (line.back() == '/') return out.request.has_value() || run.removalMayFail;
        return delivered.contains((run.world.dir / entryPath(line)).string()) || run.removalMayFail;
      },
      [&](const std::string& line) { return under(line, pendingPrefix); });
  if (out.request) {
    run.expect(!run.strict || out.request->items.size() == 3, "a machine fault dropped an item of a delivery");
    return;
  }
  // A request left pending, given back or never taken, or left in "claimed"
  // by a give-back that failed, is whole: a clean claim delivers all of it.
  const bool pending = fs::exists(fs::symlink_status(run.world.root() / "pending" / request));
  const bool claimed = fs::exists(fs::symlink_status(run.world.root() / "claimed" / request));
  run.expect(pending || claimed || !run.strict, "a machine fault destroyed the request");
  if (!pending && !claimed) return;
  if (pendingRemoved == 0) run.label = "absent, request pending";
  if (claimed) run.label = "absent, request left for a takeover";
  const std::optional<ShareInbox::Request> again = run.world.inbox.claim(request, run.world.epoch, writtenAt + 5);
  run.expect(again && again->items.size() == 3, "the request left pending is not delivered whole");
  if (again) {
    for (const ShareInbox::Item& item : again->items) deliveredFileIsWhole(run, item);
  }
}

Outcome runStage(const World& world) {
  Outcome outcome;
  outcome.staged = world.inbox.stage(Url::fileUrl(world.big.string()), "movie.mkv", world.dir.url("staging"),
                                     std::int64_t{1} << 30);
  return outcome;
}

void judgeStage(const Run& run) {
  const Outcome& out = run.outcome;
  run.expect(run.faulted || out.staged, "a clean staging failed");
  std::string stagedPath;
  if (out.staged) {
    const auto* file = out.staged->item.as<ShareInbox::Item::File>();
    run.expect(file && out.staged->bytes == bigSize, "staging returned the wrong item");
    if (file) {
      stagedPath = file->url.path();
      run.expect(test::readFile(stagedPath) == test::readFile(run.world.big), "the staged copy differs");
    }
  }
  expectOnlyAllowedChanges(
      run,
      [&](const std::string& line) {
        if (!under(line, "staging/")) return false;
        if (run.removalMayFail) return true;
        const std::string path = (run.world.dir / entryPath(line)).string();
        if (line.back() == '/') return !stagedPath.empty() && stagedPath.starts_with(path);
        return path == stagedPath;
      },
      [](const std::string&) { return false; });
}

Outcome runAccountOpened(const World& world, std::string key, std::optional<std::string> remembered) {
  Outcome outcome;
  outcome.epoch = world.inbox.accountOpened(key, remembered);
  return outcome;
}

// The record must read whole, as the old one or as one the call may write.
void judgeRecord(const Run& run, const std::function<bool(const account::AccountState&)>& newRecord) {
  const std::optional<account::AccountState> record = run.world.record();
  const account::AccountState old{run.world.epoch, std::string("K")};
  run.expect(record.has_value(), "the account record does not read");
  if (record) run.expect(*record == old || newRecord(*record), "the account record holds another record");
  for (const std::string& line : run.diff.added) {
    run.expect(!isAccountTemporary(line) || run.removalMayFail, "a temporary record stayed: " + line);
  }
}

void judgeAccountOpenedWithNewKey(const Run& run) {
  const Outcome& out = run.outcome;
  run.expect(run.faulted || out.epoch, "a clean accountOpened failed");
  if (out.epoch) {
    run.expect(ShareInbox::isRequestId(*out.epoch) && *out.epoch != run.world.epoch, "not a fresh epoch");
    run.expect(run.world.record() == account::AccountState{*out.epoch, std::string("K2")},
               "the record is not the returned epoch");
  }
  judgeRecord(run, [](const account::AccountState& record) { return record.key == "K2"; });
  expectOnlyAllowedChanges(
      run, [](const std::string& line) { return isAccountRecordLine(line) || isAccountTemporary(line); },
      isAccountRecordLine);
}

void judgeAccountOpenedRemembered(const Run& run) {
  const Outcome& out = run.outcome;
  run.expect(run.faulted || out.epoch == run.world.epoch, "a clean accountOpened did not keep the epoch");
  if (out.epoch && *out.epoch != run.world.epoch) {
    run.expect(run.world.record() == account::AccountState{*out.epoch, std::string("K")},
               "the record is not the returned epoch");
  }
  judgeRecord(run, [](const account::AccountState& record) { return record.key == "K"; });
  expectOnlyAllowedChanges(
      run, [](const std::string& line) { return isAccountRecordLine(line) || isAccountTemporary(line); },
      isAccountRecordLine);
}

Outcome runAccountClosed(const World& world) {
  world.inbox.accountClosed();
  return {};
}

void judgeAccountClosed(const Run& run) {
  // Closed: a fresh keyless record, or none where it could not be written.
  // The open record stays only where its removal may fail too, or where the
  // inbox root could not be opened at all (then nothing changed).
  const std::optional<account::AccountState> record = run.world.record();
  if (record) {
    const bool closed = !record->key && record->epoch != run.world.epoch && ShareInbox::isRequestId(record->epoch);
    const bool untouched = run.diff.added.empty() && run.diff.removed.empty();
    run.expect(closed || ((run.removalMayFail || untouched) && record->key == "K" && record->epoch == run.world.epoch),
               "the account was left open, or holds another record");
  }
  for (const std::string& line : run.diff.added) {
    run.expect(!isAccountTemporary(line) || run.removalMayFail, "a temporary record stayed: " + line);
  }
  if (!run.faulted) {
    run.expect(!run.world.record()->key, "a clean accountClosed left the key");
    run.expect(run.world.dir.tree("ShareInbox/writing").empty() && run.world.dir.tree("ShareInbox/pending").empty(),
               "a clean accountClosed left requests");
  }
  expectOnlyAllowedChanges(
      run,
      [&](const std::string& line) {
        return isAccountRecordLine(line) || isAccountTemporary(line) ||
               (run.faulted && (asideIn(line, "ShareInbox/writing") || asideIn(line, "ShareInbox/pending")));
      },
      [](const std::string& line) {
        return isAccountRecordLine(line) || stateFolderChild(line, "writing") || stateFolderChild(line, "pending");
      });
}

Outcome runSweep(const World& world) {
  world.inbox.sweep(clock::now() + 3 * ShareInbox::maxAge);
  return {};
}

void judgeSweep(const Run& run) {
  if (!run.faulted) {
    for (const char* folder : {"ShareInbox/writing", "ShareInbox/pending", "ShareInbox/claimed", "ShareSnapshots"}) {
      run.expect(run.world.dir.tree(folder).empty(), std::string("a clean sweep left entries in ") + folder);
    }
  }
  expectOnlyAllowedChanges(
      run,
      [&](const std::string& line) {
        return run.faulted && (asideIn(line, "ShareInbox/writing") || asideIn(line, "ShareInbox/pending") ||
                               asideIn(line, "ShareInbox/claimed") || asideIn(line, "ShareSnapshots"));
      },
      [](const std::string& line) {
        return stateFolderChild(line, "writing") || stateFolderChild(line, "pending") ||
               stateFolderChild(line, "claimed") || under(line, "ShareSnapshots/");
      });
}

Outcome runDiscard(const World& world) {
  world.inbox.discard(world.request);
  return {};
}

void judgeDiscard(const Run& run) {
  const std::string request = run.world.request;
  if (!run.faulted) {
    for (const char* state : {"writing", "pending", "claimed"}) {
      run.expect(!fs::exists(fs::symlink_status(run.world.root() / state / request)),
                 std::string("a clean discard left the request in ") + state);
    }
  }
  expectOnlyAllowedChanges(
      run,
      [&](const std::string& line) {
        return run.faulted && (asideIn(line, "ShareInbox/writing") || asideIn(line, "ShareInbox/pending") ||
                               asideIn(line, "ShareInbox/claimed"));
      },
      [&](const std::string& line) {
        return under(line, "ShareInbox/writing/" + request) || under(line, "ShareInbox/pending/" + request) ||
               under(line, "ShareInbox/claimed/" + request);
      });
}

struct Operation {
  const char* name;
  std::function<Outcome(const World&)> run;
  std::function<void(const Run&)> judge;
  bool removesRequests = false;
  std::function<void(const World&)> prepare = [](const World&) {};
  // Also every other error of the machine, once at each call: for the
  // operations that take items, where such a fault must not drop one.
  bool everyMachineError = false;
};

// ---- the loop

struct Plan {
  int error;
  bool persistent;
  std::optional<Call> only;
};

// The machine's fault wherever it arises (see SafeFolder::Failure).
bool faultAnywhere(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOSPC || error == EDQUOT ||
         error == EFBIG || error == EROFS;
}

// Calls through which a removal can fail: then what the operation built may
// stay behind.
bool removalCall(std::optional<Call> call) {
  return !call || *call == Call::unlinkat || *call == Call::openat || *call == Call::dup ||
         *call == Call::fdopendir || *call == Call::readdir;
}

// Each error with the kinds of call that can give it.
struct ErrorSource {
  int error;
  std::vector<Call> calls;
  bool persistentToo = true;
};
const std::vector<ErrorSource>& errorSources() {
  using enum Call;
  static const std::vector<ErrorSource> sources = {
      {EIO, {open, openat, close, dup, mkdirat, unlinkat, renameat, fstat, statx, read, pread, write, fdopendir,
             readdir, clone, copyFileRange, fsync, fdatasync, syncFileRange}},
      {ENOSPC, {openat, mkdirat, renameat, write, clone, copyFileRange, fsync, fdatasync}},
      {EMFILE, {open, openat, dup}},
      {EROFS, {openat, mkdirat, unlinkat, renameat, clone}},
      {EACCES, {open, openat, mkdirat, unlinkat, renameat, statx}},
      {EXDEV, {renameat, clone, copyFileRange}},
      {EINTR, {open, openat, close, read, pread, write, clone, copyFileRange, flock}},
      {EOPNOTSUPP, {clone}},
      // Once at every call that can give them: ENOMEM, the machine's fault
      // at calls no other error here reaches; EPERM and ENOENT, whose fault
      // depends on where they arise. (EDQUOT, EFBIG and ENFILE are judged
      // like ENOSPC and EMFILE; the unit tests hold their rows.)
      {ENOMEM, {open, openat, dup, mkdirat, renameat, fstat, statx, read, pread, write, fdopendir, readdir, clone,
                copyFileRange}, false},
      {EPERM, {openat, mkdirat, unlinkat, renameat, clone, fchmod}, false},
      {ENOENT, {openat, mkdirat, renameat}, false},
  };
  return sources;
}

// A single failure of every call, kind by kind (which names the failed
// call), for each error that kind of call can give; and a failure of every
// call from the N-th on, for each error (the refused clone only on clones).
std::vector<Plan> plans(bool everyMachineError) {
  std::vector<Plan> out;
  for (const ErrorSource& source : errorSources()) {
    if (!source.persistentToo && !everyMachineError) continue;
    for (Call call : source.calls) out.push_back({source.error, false, call});
    if (!source.persistentToo) continue;
    if (source.error == EOPNOTSUPP) {
      out.push_back({source.error, true, Call::clone});
    } else {
      out.push_back({source.error, true, std::nullopt});
    }
  }
  return out;
}

const char* callName(Call call) {
  static constexpr std::array names = {"open", "openat", "close", "dup", "mkdirat", "unlinkat", "renameat", "fstat",
                                       "statx", "read", "pread", "write", "fdopendir", "readdir", "clone",
                                       "copy_file_range", "fchmod", "lseek", "ftruncate", "getrandom", "fsync",
                                       "fdatasync", "sync_file_range", "flock"};
  return names[static_cast<std::size_t>(call)];
}

std::string describe(const Plan& plan, std::uint64_t nth) {
  std::ostringstream out;
  out << ::strerrorname_np(plan.error) << (plan.persistent ? " from call " : " at call ") << nth;
  if (plan.only) out << " of the " << callName(*plan.only) << " calls";
  return out.str();
}

struct Tally {
  int runs = 0;
  int faulted = 0;
  int problems = 0;
  int leftovers = 0;
  int remnants = 0;
  std::map<std::string, int> outcomes;
};

std::string outcomeName(const Outcome& outcome) {
  if (outcome.id) return "returned an id";
  if (!outcome.thrown.empty()) return "threw";
  if (outcome.request) return "delivered";
  if (outcome.staged) return "staged";
  if (outcome.epoch) return "returned an epoch";
  return "absent/nothing";
}

// Runs `operation` once under `plan` failing call `nth`; true when the fault
// was met, so the next call number must be tried.
bool runOnce(const Operation& operation, const Plan& plan, std::uint64_t nth, Tally& tally,
             std::vector<std::string>& report) {
  World world;
  operation.prepare(world);
  const std::vector<std::string> before = world.dir.tree();
  const int descriptors = test::openDescriptorCount();
  // The loop's own numbering: the nth call (of one kind, or of any).
  sys::fault::Armed armed =
      sys::fault::arm({.at = {plan.only, {}, nth}, .error = plan.error, .persistent = plan.persistent});
  const Outcome outcome = operation.run(world);
  const bool faulted = armed.failures() > 0;
  armed.end();

  std::vector<std::string> problems;
  std::string label = outcomeName(outcome);
  Run run{world, outcome, reliability::diff(before, world.dir.tree()), faulted,
          faulted && (plan.persistent || removalCall(plan.only)), faulted && !plan.persistent && faultAnywhere(plan.error),
          plan.persistent, problems, before, label};
  run.expect(test::openDescriptorCount() == descriptors, "a descriptor leaked");
  const reliability::RequestCheck pending =
      reliability::checkRequests(world.root() / "pending", ShareInbox::Limits::standard);
  for (const std::string& violation : pending.violations) problems.push_back("pending: " + violation);
  run.expect(pending.remnants == 0, "a request lost pieces in pending");
  expectNoRemnantsWhenClean(run, pending);
  operation.judge(run);

  ++tally.runs;
  tally.faulted += faulted ? 1 : 0;
  tally.remnants += pending.remnants > 0 ? 1 : 0;
  ++tally.outcomes[label + (faulted ? "" : " (clean)")];
  if (!problems.empty()) {
    ++tally.problems;
    if (report.size() < 30) {
      for (const std::string& problem : problems) report.push_back(describe(plan, nth) + ": " + problem);
    }
  }
  return faulted;
}

void loop(const Operation& operation) {
  Tally tally;
  std::vector<std::string> report;
  for (const Plan& plan : plans(operation.everyMachineError)) {
    for (std::uint64_t nth = 1;; ++nth) {
      if (!runOnce(operation, plan, nth, tally, report)) break;
      ASSERT_LT(nth, 100000u) << operation.name << " never completes: " << describe(plan, nth);
    }
  }
  std::cout << "fault loop " << operation.name << ": " << tally.runs << " runs, " << tally.faulted
            << " met the fault, " << tally.problems << " with problems, " << tally.remnants
            << " left a half-removed request;";
  for (const auto& [name, count] : tally.outcomes) std::cout << " " << name << " " << count << ";";
  std::cout << "\n";
  EXPECT_EQ(tally.problems, 0);
  for (const std::string& line : report) ADD_FAILURE() << operation.name << ": " << line;
}

Operation withEveryMachineError(Operation operation) {
  operation.everyMachineError = true;
  return operation;
}

TEST(FaultLoopTest, Write) { loop(withEveryMachineError({"write", runWrite, judgeWrite})); }

TEST(FaultLoopTest, Claim) { loop(withEveryMachineError({"claim", runClaim, judgeClaim})); }

TEST(FaultLoopTest, Stage) { loop(withEveryMachineError({"stage", runStage, judgeStage})); }

TEST(FaultLoopTest, AccountOpenedWithAnotherKey) {
  loop({"accountOpened (new key)", [](const World& world) { return runAccountOpened(world, "K2", std::nullopt); },
        judgeAccountOpenedWithNewKey});
}

TEST(FaultLoopTest, AccountOpenedRemembered) {
  loop({"accountOpened (remembered)",
        [](const World& world) { return runAccountOpened(world, "K", world.epoch); }, judgeAccountOpenedRemembered});
}

TEST(FaultLoopTest, AccountClosed) { loop({"accountClosed", runAccountClosed, judgeAccountClosed, true}); }

TEST(FaultLoopTest, Sweep) { loop({"sweep", runSweep, judgeSweep, true}); }

TEST(FaultLoopTest, Discard) {
  loop({"discard", runDiscard, judgeDiscard, true, [](const World& world) { world.spreadRequest(); }});
}

// A removal cut short (a failing call, or a process killed mid-way) must
// not leave in "pending" a request with some of its files gone and its
// manifest still there: the next claim would deliver what is left as if it
// were whole. Removals rename the request aside first.
TEST(FaultLoopTest, ARemovalCutShortLeavesNothingAClaimDeliversInPart) {
  int partial = 0;
  for (std::uint64_t nth = 1;; ++nth) {
    World world;
    sys::fault::Armed armed = sys::fault::arm({.at = {Call::unlinkat, {}, nth}, .error = EIO, .persistent = true});
    world.inbox.discard(world.request);
    const bool faulted = armed.failures() > 0;
    armed.end();
    if (!faulted) break;
    const std::optional<ShareInbox::Request> request = world.inbox.claim(world.request, world.epoch, writtenAt + 5);
    if (request && request->items.size() < 3) ++partial;
  }
  EXPECT_EQ(partial, 0) << "claims delivered part of a request a discard had begun to remove";
}

}  // namespace
}  // namespace orvane
