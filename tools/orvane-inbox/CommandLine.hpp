// The command line of orvane-inbox as values: a pure parse from the argument
// list to one command, or a usage error. Nothing here touches the file
// system, the environment or the clock, so a fuzz target can drive it.
#pragma once

#include <OrvaneShareKit/ShareInbox.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::cli {

// Options given before the command.
struct GlobalOptions {
  std::optional<std::string> root;       // --root DIR, as given
  std::optional<std::string> snapshots;  // --snapshots DIR, only with --root
  ShareInbox::Limits limits;             // standard, with every --limit applied
  std::optional<double> now;             // --now SECONDS, finite
};

// One ITEM of `write`. Paths, texts and names are kept byte for byte (paths
// are made absolute when the command runs; the kit repairs ill-formed UTF-8
// in texts and names); a link has parsed as a URL reference.
struct ItemArgument {
  struct File { std::string path; };
  using Value = std::variant<File, ShareInbox::Item>;
  Value value;
};

struct Write {
  std::optional<std::string> epoch;      // --epoch E; the inbox's ticket otherwise
  std::optional<std::string> consuming;  // --consuming DIR
  std::vector<ItemArgument> items;       // in order; may be empty
};
struct Stage {
  std::string source;
  std::string name;
  std::string into;
  std::optional<std::int64_t> budget;    // maxTotalBytes when absent
};
struct Claim { std::string id; std::string epoch; };
struct Discard { std::string id; };
struct TicketCommand {};
// KEY of account-opened and login: the key as given, or absent for "-",
// which reads it from standard input when the command runs (an argument is
// visible to every user of the machine; standard input is not).
using KeyArgument = std::optional<std::string>;

struct AccountOpened { KeyArgument key; std::optional<std::string> remembered; };
struct AccountClosed {};
struct Sweep {};
struct Link { std::string id; };
struct List {};
struct Login { KeyArgument key; };
struct Logout {};
struct Receive { std::optional<std::string> link; };  // absent: every request waiting
struct Help {};
struct Version {};

using Command = std::variant<Write, Stage, Claim, Discard, TicketCommand, AccountOpened, AccountClosed,
                             Sweep, Link, List, Login, Logout, Receive, Help, Version>;

struct Invocation {
  GlobalOptions global;
  Command command;
};

// A command line that does not follow the usage; `message` is one line.
struct UsageError {
  std::string message;
};

// Parses the arguments after the program name. `--help` and `--version`
// anywhere an option may stand give Help and Version. Every value (text, name,
// key, epoch, identifier, link) is kept exactly as given; only the messages
// of usage errors show arguments, with control characters escaped. Never
// throws for any input except std::bad_alloc.
std::variant<Invocation, UsageError> parse(const std::vector<std::string_view>& arguments);

// The usage text that --help prints, ending in a line break.
std::string_view usage() noexcept;

// What --version prints: "orvane-inbox VERSION" and a line break.
std::string versionLine();

}  // namespace orvane::cli
