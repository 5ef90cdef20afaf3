/*
 * Turns the argument list into an Invocation, or into a UsageError that says what was wrong. One
 * Cursor runs over the arguments from left to right: globalOptions reads up to the first argument
 * without a leading dash, command looks that name up in the table of commands, gather sorts the
 * rest into positionals and options by the table's entry, and the entry's build function makes the
 * typed command. Helpers at every depth stop the parse by throwing, and parse alone catches.
 * Nothing here carries a command out or reads standard input.
 */
#include "CommandLine.hpp"

#include <OrvaneShareKit/Config.hpp>
#include <OrvaneShareKit/Platform/Text.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

namespace orvane::cli {
namespace {

// Written by hand and not derived from the tables below: a new command, option or limit has to be
// added both here and in commands(), globalOptions or applyLimit.
constexpr std::string_view usageText =
    "usage: orvane-inbox [GLOBAL OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Global options (before the command):\n"
    "  --root DIR             use the inbox in DIR (default: the inbox of this installation)\n"
    "  --snapshots DIR        put claimed copies in DIR (only with --root;\n"
    "                         default: ShareSnapshots beside DIR)\n"
    "  --limit NAME=VALUE     override one limit (repeatable): maxItems, maxTextLength,\n"
    "                         maxURLLength, maxFileBytes, maxTotalBytes, maxManifestBytes\n"
    "  --now SECONDS          the current time in seconds since 1970 (default: the clock)\n"
    "  --help                 print this text\n"
    "  --version              print the version\n"
    "\n"
    "Commands:\n"
    "  write [--epoch E] [--consuming DIR] ITEM...\n"
    "                         write one request; prints its identifier\n"
    "      ITEM: --file PATH | --url TEXT | --text TEXT | --too-large NAME BYTES\n"
    "            | --unsupported NAME   (kept in the order given)\n"
    "  stage SOURCE --name NAME --into DIR [--budget N]\n"
    "                         copy SOURCE into the staging folder DIR;\n"
    "                         prints {\"item\":ITEM,\"bytes\":N}\n"
    "  claim ID --epoch E     claim request ID; prints the request as JSON\n"
    "  discard ID             remove request ID from the inbox\n"
    "  ticket                 print the account epoch in force (empty line: none)\n"
    "  account-opened KEY [--remembered E]\n"
    "                         record that account KEY is open; prints the epoch\n"
    "                         (KEY \"-\": read the key from standard input, one line)\n"
    "  account-closed         record that no account is open\n"
    "  sweep                  remove what is older than a day\n"
    "  link ID                print the link that opens the main application on ID\n"
    "  list                   one JSON line per request folder:\n"
    "                         {\"state\":S,\"name\":N,\"age\":SECONDS}\n"
    "  login KEY              open account KEY with the remembered epoch and keep the\n"
    "                         session; prints the epoch (KEY \"-\": from standard input)\n"
    "  logout                 close the account and forget the session\n"
    "  receive [LINK]         claim the request LINK names with the session's epoch;\n"
    "                         prints the request as JSON; without LINK, every\n"
    "                         request waiting, one JSON line each\n"
    "  info                   print this build's identity as JSON: {\"linkScheme\":S,\n"
    "                         \"appGroup\":G,\"inboxRoot\":DIR,\"snapshots\":DIR}\n"
    "\n"
    "JSON: a request is {\"id\":ID,\"created\":SECONDS,\"items\":[ITEM,...]}; an item is\n"
    "{\"file\":PATH}, {\"url\":TEXT}, {\"text\":TEXT}, {\"tooLarge\":NAME,\"bytes\":N} or\n"
    "{\"unsupported\":NAME}.\n"
    "\n"
    "Exit status: 0 on success; 1 when the operation gave nothing or failed (a reason\n"
    "on standard error); 2 on a usage error.\n";

// Thrown inside the parser only; parse() turns it into a UsageError.
struct Refusal {
  std::string message;
};

// Internal to parse(): the command line asked for the usage text or the
// version.
struct HelpRequested {};
struct VersionRequested {};

// Being noreturn, it lets callers use an optional right after the check that refuses an empty one.
[[noreturn]] void refuse(std::string message) { throw Refusal{std::move(message)}; }

// Text from the command line passes through this before a message quotes it. Names that have
// already matched one of the tables are quoted as they stand.
std::string shown(std::string_view argument) { return text::shownInMessage(argument); }

// A path as given; only the empty text is refused (it names nothing).
std::string path(std::string_view what, std::string_view text) {
  if (text.empty()) refuse(std::string(what) + ": empty path");
  return std::string(text);
}

// Reports failure by nullopt and does not refuse, so each caller can word its own message.
std::optional<std::int64_t> signedNumber(std::string_view text) noexcept {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // The whole text has to be the number: "12x" stops early, " 12" and "+12" do not start as a
  // number for from_chars, and a value beyond 64 bits sets the error. "-5" is accepted.
  if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

// Negative numbers pass; applyLimit, which has a lower bound to keep, calls signedNumber itself.
std::int64_t wholeNumber(std::string_view what, std::string_view text) {
  std::optional<std::int64_t> value = signedNumber(text);
  if (!value) refuse(std::string(what) + ": not a whole number");
  return *value;
}

double finiteSeconds(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // from_chars also reads "inf" and "nan", which only the isfinite test turns away. "1767225600"
  // and "1.5e9" pass, while "0x10" stops at the x and is refused.
  if (text.empty() || error != std::errc{} || stop != end || !std::isfinite(value)) {
    refuse("--now: not a finite number of seconds");
  }
  return value;
}

void applyLimit(ShareInbox::Limits& limits, std::string_view assignment) {
  // Pairs each name with a pointer to its member, so one assignment at the end serves all the
  // limits.
  static constexpr std::pair<std::string_view, std::int64_t ShareInbox::Limits::*> fields[] = {
      {"maxItems", &ShareInbox::Limits::maxItems},
      {"maxTextLength", &ShareInbox::Limits::maxTextLength},
      {"maxURLLength", &ShareInbox::Limits::maxURLLength},
      {"maxFileBytes", &ShareInbox::Limits::maxFileBytes},
      {"maxTotalBytes", &ShareInbox::Limits::maxTotalBytes},
      {"maxManifestBytes", &ShareInbox::Limits::maxManifestBytes},
  };
  // Split at the first equals sign: "maxItems=10" sets maxItems to 10, while "maxItems=" and
  // "maxItems=1=2" leave "" and "1=2" as the value, and neither is a number. When a limit is given
  // twice, the later value stands.
  const std::size_t equals = assignment.find('=');
  if (equals == std::string_view::npos) refuse("--limit: expected NAME=VALUE");
  const std::string_view name = assignment.substr(0, equals);
  const auto field = std::find_if(std::begin(fields), std::end(fields),
                                  [&](const auto& entry) { return entry.first == name; });
  if (field == std::end(fields)) refuse("--limit: unknown limit '" + shown(name) + "'");
  std::optional<std::int64_t> value = signedNumber(assignment.substr(equals + 1));
  if (!value || *value < 0) {
    refuse("--limit " + std::string(name) + ": not a whole number from 0 to 9223372036854775807");
  }
  limits.*(field->second) = *value;
}

// The arguments left to read, one at a time.
class Cursor {
 public:
  explicit Cursor(const std::vector<std::string_view>& arguments) : arguments_(arguments) {}
  bool done() const noexcept { return next_ == arguments_.size(); }
  // peek and take do no bounds check, so callers ask done() first, as valueOf does.
  std::string_view peek() const { return arguments_[next_]; }
  std::string_view take() { return arguments_[next_++]; }
  // Whether one of the arguments already read is `text`.
  bool took(std::string_view text) const {
    // Looks only at the arguments before next_, whether they were read as options, as values or as
    // names.
    return std::find(arguments_.begin(), arguments_.begin() + static_cast<std::ptrdiff_t>(next_), text) !=
           arguments_.begin() + static_cast<std::ptrdiff_t>(next_);
  }
  // The argument after `option`, refused when there is none.
  std::string_view valueOf(std::string_view option) {
    if (done()) refuse(std::string(option) + ": missing argument");
    // The argument is taken whatever it looks like, so "--root --help" names a folder called
    // "--help" and does not ask for the usage text.
    return take();
  }

 private:
  // Held by reference: the caller's vector, and the text its views point to, have to outlive the
  // cursor and the views taken from it.
  const std::vector<std::string_view>& arguments_;
  // Index of the next unread argument; equal to the size once all are read.
  std::size_t next_ = 0;
};

bool isHelp(std::string_view argument) noexcept { return argument == "--help" || argument == "-h"; }

// --help and --version end the parse wherever an option may stand.
void answerAtOnce(std::string_view option) {
  if (isHelp(option)) throw HelpRequested{};
  if (option == "--version") throw VersionRequested{};
}

KeyArgument key(std::string_view argument) {
  // No value stands for a key that is still to come from standard input. An empty argument is
  // different: it becomes an empty key.
  if (argument == "-") return std::nullopt;
  return std::string(argument);
}

GlobalOptions globalOptions(Cursor& cursor) {
  GlobalOptions global;
  // The loop leaves the first argument without a leading dash unread, for command() to take as the
  // name. A lone "-" or "--" does start with a dash, so here it is refused as an unknown option.
  while (!cursor.done() && cursor.peek().starts_with("-")) {
    const std::string_view option = cursor.take();
    answerAtOnce(option);
    if (option == "--root") {
      // An option given again replaces the earlier value; only options after the command's name go
      // through single(), which refuses a repeat.
      global.root = path(option, cursor.valueOf(option));
    } else if (option == "--snapshots") {
      global.snapshots = path(option, cursor.valueOf(option));
    } else if (option == "--limit") {
      applyLimit(global.limits, cursor.valueOf(option));
    } else if (option == "--now") {
      global.now = finiteSeconds(cursor.valueOf(option));
    } else {
      refuse("unknown option '" + shown(option) + "'");
    }
  }
  // Checked after the loop, so the two options may come in either order.
  if (global.snapshots && !global.root) refuse("--snapshots needs --root");
  return global;
}

// What follows a command's name: its positional arguments and its options in
// the order given, each option with as many values as it takes.
struct Given {
  struct Option {
    std::string_view name;
    // Holds exactly as many values as the option's arity, since gather refuses the command line
    // when one is missing.
    std::vector<std::string_view> values;
  };
  std::vector<std::string_view> positionals;
  std::vector<Option> options;

  // The value of an option given at most once.
  std::optional<std::string_view> single(std::string_view name) const {
    std::optional<std::string_view> found;
    for (const Option& option : options) {
      if (option.name != name) continue;
      // A repeat is noticed only when a build function asks for the option by this call. The item
      // options of write may be repeated because buildWrite walks the list for them.
      if (found) refuse(std::string(name) + ": given more than once");
      // Relies on an arity of at least one; an option without values would need another way to be
      // read.
      found = option.values.front();
    }
    return found;
  }
  std::string_view required(std::string_view command, std::string_view name) const {
    std::optional<std::string_view> value = single(name);
    if (!value) refuse(std::string(command) + ": missing " + std::string(name));
    return *value;
  }
};

struct OptionSpec {
  std::string_view name;
  // How many arguments after the option belong to it.
  int arity;
};

// Describes one command to gather and command(). The table fills the members by position, so their
// order matters; optionalPositionals comes last with a default, so that only an entry that needs
// it has to name it.
struct CommandSpec {
  std::string_view name;
  std::vector<std::string_view> positionals;  // their names, for messages
  std::vector<OptionSpec> options;
  // Arguments of this command may be the account key: never shown back.
  bool secretArguments = false;
  // Called after gather has checked the number of positionals, so it may index the required ones
  // without a test; an optional one has to be tested first.
  std::function<Command(const Given&)> build;
  // How many of the last positionals may be left out.
  std::size_t optionalPositionals = 0;
};

// Positionals and options may be mixed freely. The result holds views of the caller's arguments,
// and the build functions make strings of them.
Given gather(const CommandSpec& spec, Cursor& cursor) {
  Given given;
  bool optionsEnded = false;
  while (!cursor.done()) {
    const std::string_view argument = cursor.take();
    // A lone "-" counts as a positional, which lets it stand for KEY. After "--" everything does,
    // so a key that begins with a dash can still be given.
    if (optionsEnded || !argument.starts_with("-") || argument == "-") {
      given.positionals.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    // Comes before the table lookup, so every command answers --help and --version without listing
    // them. After "--" they are plain positionals.
    answerAtOnce(argument);
    const auto option = std::find_if(spec.options.begin(), spec.options.end(),
                                     [&](const OptionSpec& o) { return o.name == argument; });
    if (option == spec.options.end()) {
      // With secretArguments the text is left out, because a key that begins with a dash would
      // land here.
      refuse(std::string(spec.name) + ": unknown option" +
             (spec.secretArguments ? std::string() : " '" + shown(argument) + "'"));
    }
    // The name comes from the table, which lives as long as the program; the values are taken
    // unexamined, so "--text --url" gives the text "--url".
    Given::Option taken{option->name, {}};
    for (int i = 0; i < option->arity; ++i) taken.values.push_back(cursor.valueOf(option->name));
    given.options.push_back(std::move(taken));
  }
  // For receive without LINK the sum is 0 + 1 against 1, which is enough; for stage without SOURCE
  // it is 0 + 0 against 1. The count of those given is then the index of the first one missing.
  if (given.positionals.size() + spec.optionalPositionals < spec.positionals.size()) {
    refuse(std::string(spec.name) + ": missing " + std::string(spec.positionals[given.positionals.size()]));
  }
  if (given.positionals.size() > spec.positionals.size()) {
    refuse(std::string(spec.name) + ": unexpected argument" +
           (spec.secretArguments ? std::string() : " '" + shown(given.positionals.back()) + "'"));
  }
  return given;
}

std::optional<std::string> ifGiven(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return std::string(*value);
}

// Handles the options of write that describe an item; buildWrite keeps the other two away.
ItemArgument itemArgument(const Given::Option& option) {
  const std::string_view value = option.values.front();
  if (option.name == "--file") return {ItemArgument::File{path("--file", value)}};
  if (option.name == "--url") {
    std::optional<Url> url = Url::parse(value);
    if (!url) refuse("--url: not a URL reference");
    return {ShareInbox::Item::url(std::move(*url))};
  }
  if (option.name == "--text") return {ShareInbox::Item::text(std::string(value))};
  if (option.name == "--too-large") {
    // The table gives this option two values: "--too-large a.zip 5000" has the name in the first
    // and the size in the second.
    return {ShareInbox::Item::tooLarge(std::string(value), wholeNumber("--too-large", option.values[1]))};
  }
  // Only --unsupported is left by now. A new item option needs its own branch above, or it would
  // be taken for this one.
  return {ShareInbox::Item::unsupported(std::string(value))};
}

Command buildWrite(const Given& given) {
  Write write;
  write.epoch = ifGiven(given.single("--epoch"));
  if (std::optional<std::string_view> consuming = given.single("--consuming")) {
    write.consuming = path("--consuming", *consuming);
  }
  // Walks the options in the order given, which is what keeps the items in that order.
  for (const Given::Option& option : given.options) {
    if (option.name != "--epoch" && option.name != "--consuming") write.items.push_back(itemArgument(option));
  }
  return write;
}

Command buildStage(const Given& given) {
  // Braces evaluate from left to right, so with both options absent the message names --name, and
  // --into only once --name is there.
  Stage stage{path("SOURCE", given.positionals[0]), std::string(given.required("stage", "--name")),
              path("--into", given.required("stage", "--into")), std::nullopt};
  if (std::optional<std::string_view> budget = given.single("--budget")) {
    stage.budget = wholeNumber("--budget", *budget);
  }
  return stage;
}

const std::vector<CommandSpec>& commands() {
  // Built on first use and then shared. An entry whose arguments may hold the key has to set
  // secretArguments: gather then stops quoting them, and command() watches for the entry's name
  // among the arguments already read.
  static const std::vector<CommandSpec> specs = {
      {"write", {}, {{"--epoch", 1}, {"--consuming", 1}, {"--file", 1}, {"--url", 1}, {"--text", 1},
                     {"--too-large", 2}, {"--unsupported", 1}}, false, buildWrite},
      {"stage", {"SOURCE"}, {{"--name", 1}, {"--into", 1}, {"--budget", 1}}, false, buildStage},
      {"claim", {"ID"}, {{"--epoch", 1}}, false,
       [](const Given& g) -> Command { return Claim{std::string(g.positionals[0]), std::string(g.required("claim", "--epoch"))}; }},
      {"discard", {"ID"}, {}, false, [](const Given& g) -> Command { return Discard{std::string(g.positionals[0])}; }},
      {"ticket", {}, {}, false, [](const Given&) -> Command { return TicketCommand{}; }},
      {"account-opened", {"KEY"}, {{"--remembered", 1}}, true,
       [](const Given& g) -> Command {
         return AccountOpened{key(g.positionals[0]), ifGiven(g.single("--remembered"))};
       }},
      {"account-closed", {}, {}, false, [](const Given&) -> Command { return AccountClosed{}; }},
      {"sweep", {}, {}, false, [](const Given&) -> Command { return Sweep{}; }},
      {"link", {"ID"}, {}, false, [](const Given& g) -> Command { return Link{std::string(g.positionals[0])}; }},
      {"list", {}, {}, false, [](const Given&) -> Command { return List{}; }},
      {"login", {"KEY"}, {}, true, [](const Given& g) -> Command { return Login{key(g.positionals[0])}; }},
      {"logout", {}, {}, false, [](const Given&) -> Command { return Logout{}; }},
      {"receive", {"LINK"}, {}, false,
       [](const Given& g) -> Command { return Receive{ifGiven(g.positionals.empty() ? std::nullopt : std::optional(g.positionals[0]))}; },
       1},
      {"info", {}, {}, false, [](const Given&) -> Command { return Info{}; }},
  };
  return specs;
}

Command command(Cursor& cursor) {
  if (cursor.done()) refuse("missing command");
  const std::string_view name = cursor.take();
  const auto& specs = commands();
  const auto spec = std::find_if(specs.begin(), specs.end(), [&](const CommandSpec& s) { return s.name == name; });
  if (spec == specs.end()) {
    // A global option missing its value took the name of a command whose
    // argument is the key: what stands here may be that key, never shown.
    const bool afterSecretCommand = std::any_of(specs.begin(), specs.end(), [&](const CommandSpec& s) {
      return s.secretArguments && cursor.took(s.name);
    });
    // For "--root login KEY", --root takes "login" as its folder and KEY arrives here as the
    // command's name. took("login") is then true, and the message leaves the text out.
    refuse("unknown command" + (afterSecretCommand ? std::string() : " '" + shown(name) + "'"));
  }
  // gather reads to the end of the arguments, so nothing is left unread after a command.
  return spec->build(gather(*spec, cursor));
}

}  // namespace

// The first thing that ends the parse decides the result: --help hides mistakes after it, but a
// mistake before it is still refused.
std::variant<Invocation, UsageError> parse(const std::vector<std::string_view>& arguments) {
  Cursor cursor(arguments);
  try {
    GlobalOptions global = globalOptions(cursor);
    Command parsed = command(cursor);
    return Invocation{std::move(global), std::move(parsed)};
  } catch (const HelpRequested&) {
    // Global options read before --help are dropped with the rest of the parse, so Help and
    // Version come with default ones.
    return Invocation{GlobalOptions{}, Help{}};
  } catch (const VersionRequested&) {
    return Invocation{GlobalOptions{}, Version{}};
  } catch (Refusal& refusal) {
    return UsageError{std::move(refusal.message)};
  }
}

std::string_view usage() noexcept { return usageText; }

std::string versionLine() { return std::string("orvane-inbox ") + config::version + "\n"; }

}  // namespace orvane::cli
