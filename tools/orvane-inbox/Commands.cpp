#include "Commands.hpp"

#include "Output.hpp"
#include "Session.hpp"

#include <OrvaneShareKit/Config.hpp>
#include <OrvaneShareKit/InboxListing.hpp>
#include <OrvaneShareKit/Platform/Text.hpp>
#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane::cli {
namespace {

// Names this application's own temporary folder, where its snapshots go.
constexpr std::string_view programName = "orvane-inbox";

constexpr int success = 0;
// The operation gave nothing, or failed.
constexpr int nothing = 1;

// Resolves against the current directory at the time of the call, so the result depends on where
// the command runs. The path need not exist, and symbolic links are not resolved.
std::string absolute(const std::string& path) { return std::filesystem::absolute(path).string(); }
Url folderUrl(const std::string& path) { return Url::fileUrl(absolute(path), true); }
Url fileUrl(const std::string& path) { return Url::fileUrl(absolute(path)); }

// "system error ENOENT (2)"
std::string systemError(int error) {
  // The name is null for a number the C library does not know, so 9999 gives "system error E?
  // (9999)".
  const char* name = strerrorname_np(error);
  return "system error " + std::string(name ? name : "E?") + " (" + std::to_string(error) + ")";
}

// The state as `list` prints it: the name of its folder.
std::string_view stateName(RequestState state) {
  switch (state) {
    case RequestState::writing: return "writing";
    case RequestState::pending: return "pending";
    case RequestState::claimed: return "claimed";
  }
  // Reached only by a value outside the three enumerators.
  return "?";
}

// What a failed operation says on standard error.
std::string describe(const ShareInbox::Failure& failure) {
  return failure.kind() == ShareInbox::Failure::Kind::empty ? "empty" : "tooLarge";
}
std::string describe(const SafeFolder::Failure& failure) {
  return failure.kind() == SafeFolder::Failure::Kind::system ? systemError(failure.error()) : failure.what();
}
std::string describe(const ShareInbox::MachineFault& failure) {
  return failure.error() != 0 ? systemError(failure.error()) : failure.what();
}
std::string describe(const std::filesystem::filesystem_error& failure) {
  const std::error_category& category = failure.code().category();
  if (category == std::generic_category() || category == std::system_category()) {
    return systemError(failure.code().value());
  }
  return failure.what();
}

// Raised when the installation has no inbox or no state home, or a key cannot
// be read; the reason is already on standard error.
struct Unavailable {};

// Far above any key an account record can hold; only keeps an endless input
// from filling memory.
constexpr std::size_t maxKeyBytes = 1 << 20;

// One line of `in` without its line feed (every other byte is part of the
// key). Absent when the input ends before any byte, or the line is too long.
std::optional<std::string> keyLine(std::istream& in) {
  // Reads byte by byte so that the length is checked before each append. A line of exactly 1048576
  // bytes is accepted, and one more byte makes the result absent. A line feed as the first byte
  // gives an empty key, not an absent one.
  std::string line;
  for (std::istream::int_type c = in.get(); c != std::istream::traits_type::eof(); c = in.get()) {
    if (c == '\n') return line;
    if (line.size() == maxKeyBytes) return std::nullopt;
    line += std::istream::traits_type::to_char_type(c);
  }
  // The input ended without a line feed: "abc" at the end of input is still the key "abc", while
  // no bytes at all means no key.
  if (line.empty()) return std::nullopt;
  return line;
}

class Runner {
 public:
  // The time is fixed once here, --now before the clock, so every step of one command works with
  // the same instant.
  Runner(const GlobalOptions& global, const Context& context)
      : global_(global), context_(context), now_(global.now.value_or(context.clockNow)) {}

  int operator()(const Write& command) {
    std::vector<ShareInbox::Item> items;
    for (const ItemArgument& argument : command.items) items.push_back(item(argument));
    const ShareInbox inbox = this->inbox();
    std::optional<Url> consuming;
    if (command.consuming) consuming = folderUrl(*command.consuming);
    try {
      // A record the machine failed to read fails the write: the empty epoch
      // would make a request that no claim delivers.
      const ShareInbox::Ticket ticket = command.epoch ? ShareInbox::Ticket{*command.epoch} : inbox.ticketOrThrow();
      const std::string id = inbox.write(items, ticket, now_, consuming);
      // A request nobody learns of would wait for a day, and a retry would
      // make it twice: one that cannot be reported is taken back.
      if (!(context_.out << id << '\n' << std::flush)) {
        inbox.discard(id);
        return fail("orvane-inbox: write: standard output could not be written; the request was discarded");
      }
      return success;
    } catch (const ShareInbox::Failure& failure) {
      return fail(describe(failure));
    } catch (const ShareInbox::MachineFault& failure) {
      return fail(describe(failure));
    }
  }

  int operator()(const Stage& command) {
    const ShareInbox inbox = this->inbox();
    // Without a budget of its own, the command falls back to the total limit of the inbox, which
    // already includes any --limit option.
    std::optional<ShareInbox::Staged> staged = inbox.stage(fileUrl(command.source), command.name,
                                                          folderUrl(command.into),
                                                          command.budget.value_or(inbox.limits().maxTotalBytes));
    if (!staged) return fail("orvane-inbox: nothing was staged");
    context_.out << output::staged(*staged) << '\n';
    return success;
  }

  int operator()(const Claim& command) {
    const ShareInbox inbox = this->inbox();
    const ShareInbox::ClaimOutcome outcome = inbox.claimWithReason(command.id, command.epoch, now_);
    if (!outcome.request) return notDelivered("claim", command.id, outcome);
    return printDelivered("claim", inbox, *outcome.request) ? success : nothing;
  }

  int operator()(const Discard& command) {
    inbox().discard(command.id);
    return success;
  }

  // A record the machine cannot read is no "no account": it fails.
  int operator()(const TicketCommand&) {
    try {
      context_.out << inbox().ticketOrThrow().epoch << '\n';
    } catch (const ShareInbox::MachineFault& failure) {
      return fail("orvane-inbox: ticket: the account record could not be read: " + describe(failure));
    }
    return success;
  }

  int operator()(const AccountOpened& command) {
    // The key is settled before the inbox is looked up, so a missing key ends the command before
    // anything is recorded.
    const std::string key = this->key(command.key, "account-opened");
    std::optional<std::string> epoch = inbox().accountOpened(key, command.remembered);
    if (!epoch) return fail("orvane-inbox: the account could not be recorded");
    context_.out << *epoch << '\n';
    return success;
  }

  int operator()(const AccountClosed&) {
    try {
      inbox().accountClosedOrThrow();
    } catch (const ShareInbox::MachineFault& failure) {
      return fail("orvane-inbox: account-closed: the account stays open: " + describe(failure));
    }
    return success;
  }

  int operator()(const Sweep&) {
    inbox().sweep(now_);
    return success;
  }

  int operator()(const Link& command) {
    context_.out << ShareInbox::link(command.id).absoluteString() << '\n';
    return success;
  }

  int operator()(const List&) {
    const std::optional<std::vector<InboxEntry>> entries = listed("list", inbox());
    if (!entries) return nothing;
    for (const InboxEntry& entry : *entries) {
      context_.out << output::entry(stateName(entry.state), entry.name, now_ - entry.created) << '\n';
    }
    return success;
  }

  int operator()(const Login& command) {
    const Url stateHome = requireStateHome();
    const std::string key = this->key(command.key, "login");
    std::optional<session::Session> earlier;
    try {
      earlier = session::load(stateHome);
    } catch (const SafeFolder::Failure& failure) {
      return fail("orvane-inbox: login: the session could not be read: " + describe(failure));
    }
    std::optional<std::string> remembered;
    if (earlier && text::canonicallyEqual(earlier->key, key)) remembered = earlier->epoch;
    std::optional<std::string> epoch = inbox().accountOpened(key, remembered);
    if (!epoch) return fail("orvane-inbox: login: the account could not be recorded");
    try {
      session::save(stateHome, session::Session{key, *epoch}, now_);
    } catch (const SafeFolder::Failure& failure) {
      return fail("orvane-inbox: login: the session could not be kept: " + describe(failure));
    } catch (const std::filesystem::filesystem_error& failure) {
      return fail("orvane-inbox: login: the session could not be kept: " + describe(failure));
    }
    context_.out << *epoch << '\n';
    return success;
  }

  // The session goes even when the account stays open: it holds the key.
  int operator()(const Logout&) {
    std::optional<std::string> stillOpen;
    try {
      inbox().accountClosedOrThrow();
    } catch (const ShareInbox::MachineFault& failure) {
      stillOpen = describe(failure);
    }
    if (context_.stateHome && !session::forget(*context_.stateHome)) {
      return fail("orvane-inbox: logout: the session could not be removed");
    }
    if (stillOpen) return fail("orvane-inbox: logout: the account stays open: " + *stillOpen);
    return success;
  }

  int operator()(const Receive& command) {
    std::optional<std::string> id;
    if (command.link) {
      const std::optional<Url> link = Url::parse(*command.link);
      id = link ? ShareInbox::requestId(*link) : std::nullopt;
      if (!id) return fail("orvane-inbox: receive: not a link to a request");
    }
    std::optional<session::Session> current;
    try {
      if (context_.stateHome) current = session::load(*context_.stateHome);
    } catch (const SafeFolder::Failure& failure) {
      return fail("orvane-inbox: receive: the session could not be read: " + describe(failure));
    }
    if (!current) return fail("orvane-inbox: receive: no session (log in first)");
    const ShareInbox inbox = this->inbox();
    if (!id) return receiveWaiting(inbox, current->epoch);
    const ShareInbox::ClaimOutcome outcome = inbox.claimWithReason(*id, current->epoch, now_);
    if (!outcome.request) return notDelivered("receive", *id, outcome);
    return printDelivered("receive", inbox, *outcome.request) ? success : nothing;
  }

  // The identity this build was made with, and the folders it uses: what an
  // application must agree on to receive this extension's shares. Without an
  // inbox the folders are null; that is an answer, not a failure.
  int operator()(const Info&) {
    std::optional<Url> root;
    std::optional<Url> snapshots;
    if (global_.root) {
      const ShareInbox inbox = this->inbox();
      root = inbox.root();
      snapshots = inbox.snapshots();
    } else if (std::optional<ShareInbox> shared = ShareInbox::shared(programName)) {
      root = shared->root();
      snapshots = shared->snapshots();
    }
    context_.out << output::identity(config::linkScheme, config::appGroup, root, snapshots) << '\n';
    return success;
  }

  int operator()(const Help&) {
    context_.out << usage();
    return success;
  }

  int operator()(const Version&) {
    context_.out << versionLine();
    return success;
  }

 private:
  // With --root the inbox is built from the given folders alone and the shared installation is not
  // consulted. Otherwise the shared inbox supplies only its two folders, and a new one is built
  // around them so that the --limit options apply in both cases.
  ShareInbox inbox() const {
    if (global_.root) {
      std::optional<Url> snapshots;
      if (global_.snapshots) snapshots = folderUrl(*global_.snapshots);
      return ShareInbox(folderUrl(*global_.root), snapshots, global_.limits);
    }
    std::optional<ShareInbox> shared = ShareInbox::shared(programName);
    if (!shared) {
      context_.err << "orvane-inbox: this installation has no inbox (no group container under "
                      "$XDG_DATA_HOME or $HOME, or no private temporary folder)\n";
      throw Unavailable{};
    }
    return ShareInbox(shared->root(), shared->snapshots(), global_.limits);
  }

  // The key as given, or read from standard input for "-".
  std::string key(const KeyArgument& argument, std::string_view command) const {
    if (argument) return *argument;
    // An empty line counts as a key here; only an absent one is an error.
    if (std::optional<std::string> line = keyLine(context_.in)) return std::move(*line);
    context_.err << "orvane-inbox: " << command << ": no key on standard input (one line of at most "
                 << maxKeyBytes << " bytes)\n";
    throw Unavailable{};
  }

  Url requireStateHome() const {
    if (context_.stateHome) return *context_.stateHome;
    context_.err << "orvane-inbox: no state folder: neither $XDG_STATE_HOME nor $HOME is an absolute path\n";
    throw Unavailable{};
  }

  // Only file arguments need work, since their paths are made absolute at this point. Links and
  // texts were already built as items by the parser and are copied unchanged.
  static ShareInbox::Item item(const ItemArgument& argument) {
    if (const auto* file = std::get_if<ItemArgument::File>(&argument.value)) {
      return ShareInbox::Item::file(fileUrl(file->path));
    }
    return std::get<ShareInbox::Item>(argument.value);
  }

  // The listing of `inbox`, or nothing after saying on standard error why
  // the machine could not list it (never an empty inbox).
  std::optional<std::vector<InboxEntry>> listed(std::string_view command, const ShareInbox& inbox) {
    try {
      return listInbox(inbox);
    } catch (const ShareInbox::MachineFault& failure) {
      fail("orvane-inbox: " + std::string(command) + ": the inbox could not be listed: " + describe(failure));
      return std::nullopt;
    }
  }

  // The start-up routine of a main application: claims every request
  // waiting in "pending" or "claimed" (one that a claim which ended left
  // there is taken over), printing each delivered one. 0 unless a request
  // still waits afterwards (its reason is printed) or the output failed.
  // An inbox that could not be listed may hold requests: 1 as well.
  int receiveWaiting(const ShareInbox& inbox, const std::string& epoch) {
    const std::optional<std::vector<InboxEntry>> entries = listed("receive", inbox);
    if (!entries) return nothing;
    bool leftWaiting = false;
    for (const InboxEntry& entry : *entries) {
      if (entry.state == RequestState::writing || !ShareInbox::isRequestId(entry.name)) continue;
      const ShareInbox::ClaimOutcome outcome = inbox.claimWithReason(entry.name, epoch, now_);
      if (!outcome.request) {
        notDelivered("receive", entry.name, outcome);
        leftWaiting = leftWaiting || outcome.stillWaits;
      } else if (!printDelivered("receive", inbox, *outcome.request)) {
        return nothing;  // the rest waits for a receive that can report it
      }
    }
    return leftWaiting ? nothing : success;
  }

  // Prints a delivered request. A delivery cannot be taken back: when
  // standard output fails, the request is gone from the inbox all the same
  // and its copies stay in the snapshots folder (until the sweep), which the
  // line on standard error names. False then.
  bool printDelivered(std::string_view command, const ShareInbox& inbox, const ShareInbox::Request& request) {
    if (context_.out << output::request(request) << '\n' << std::flush) return true;
    fail("orvane-inbox: " + std::string(command) + ": " + request.id +
         ": delivered, but standard output could not be written; its copies stay in " +
         text::shownInMessage(inbox.snapshots().appending(request.id, true).path()));
    return false;
  }

  // "orvane-inbox: claim: ID: REASON", with "; it still waits" when the
  // request is left for a later claim.
  int notDelivered(std::string_view command, std::string_view id, const ShareInbox::ClaimOutcome& outcome) const {
    // The identifier comes from the user, so it goes through shownInMessage rather than raw into
    // the one-line reason.
    return fail("orvane-inbox: " + std::string(command) + ": " + text::shownInMessage(id) + ": " +
                std::string(ShareInbox::describe(outcome.reason)) + (outcome.stillWaits ? "; it still waits" : ""));
  }

  // Returns the status so that a caller can report and leave in one statement. The reason is
  // written as given: a caller that wants the program name in front must include it, and write
  // does not, printing for example just "empty".
  int fail(std::string_view reason) const {
    context_.err << reason << '\n';
    return nothing;
  }

  // Both are references, so the invocation and the context must outlive the Runner; run() keeps it
  // as a local for that reason.
  const GlobalOptions& global_;
  const Context& context_;
  const double now_;
};

}  // namespace

int run(const Invocation& invocation, const Context& context) {
  Runner runner(invocation.global, context);
  try {
    // Only Unavailable is caught here, because its reason is already written. Other exceptions
    // still need a message and are left to the caller.
    return std::visit(runner, invocation.command);
  } catch (const Unavailable&) {
    return nothing;
  }
}

}  // namespace orvane::cli
