// The orvane-share argument parser over a made-up system: any argument list
// (the first byte picks the system's answers, then the arguments,
// NUL-separated) gives an invocation or a one-line usage error, never a
// crash; on success every argument is exactly one attachment or comment,
// in order, and a text, a comment, standard input and a path are carried
// byte for byte.
#include "FuzzCheck.hpp"

#include "ArgumentParser.hpp"
#include "Iri.hpp"

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using orvane::host::Attachment;
using orvane::host::Location;

constexpr std::string_view stdinText = "standard\0input \xC3\xA9\n";

// A system that answers from the mode byte and the question alone.
class MadeUpWorld final : public orvane::host::CommandLineWorld {
 public:
  explicit MadeUpWorld(std::uint8_t mode) : mode_(mode) {}

  int entryError(const std::string& path) override {
    static constexpr int errors[] = {0, ENOENT, EACCES, ENOTDIR};
    return (mode_ & 1) != 0 ? 0 : errors[path.size() % 4];
  }
  std::string absolutePath(std::string_view path) override {
    return path.front() == '/' ? std::string(path) : "/work folder/" + std::string(path);
  }
  bool servesAsFiles(const std::string& scheme) override { return (mode_ & 2) != 0 && scheme.size() % 2 == 0; }
  Location location(const std::string& uri) override {
    Location location;
    switch ((mode_ >> 2) & 3) {
      case 0: location.localPath = "/run/gvfs/" + uri; break;
      case 1: location.target = Attachment{Attachment::Kind::target, "/target/" + uri, uri, "text/plain"}; break;
      case 2: location.baseName = uri.substr(uri.size() / 2); break;
      default: break;
    }
    return location;
  }
  std::variant<std::string, std::string> standardInput() override {
    ++stdinReads;
    if ((mode_ & 16) != 0) return std::variant<std::string, std::string>(std::in_place_index<1>, "refused");
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::string(stdinText));
  }

  int stdinReads = 0;

 private:
  std::uint8_t mode_;
};

// What one argument (or option with its value) must become.
struct Expected {
  enum class Kind { comment, text, standardInput, path, location } kind;
  std::string_view value;
};

// The arguments' items in order, read with the command line's own grammar:
// "--" ends the options, --comment and --text take the next argument, "-"
// is standard input, any other option makes no item.
std::vector<Expected> expectedItems(const std::vector<std::string_view>& arguments) {
  std::vector<Expected> expected;
  bool options = true;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string_view argument = arguments[index];
    if (options && argument.size() > 1 && argument.front() == '-') {
      if (argument == "--") options = false;
      if ((argument == "--comment" || argument == "--text") && index + 1 < arguments.size()) {
        expected.push_back({argument == "--comment" ? Expected::Kind::comment : Expected::Kind::text,
                            arguments[++index]});
      }
      continue;
    }
    if (options && argument == "-") {
      expected.push_back({Expected::Kind::standardInput, argument});
    } else {
      expected.push_back(
          {orvane::host::schemeOf(argument).empty() ? Expected::Kind::path : Expected::Kind::location, argument});
    }
  }
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  MadeUpWorld world(data[0]);
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string_view> arguments = orvane::fuzz::arguments(bytes);
  auto result = orvane::host::parseArguments(arguments, world);
  ORVANE_FUZZ_CHECK(world.stdinReads <= 1);
  if (const auto* reason = std::get_if<std::string>(&result)) {
    ORVANE_FUZZ_CHECK(!reason->empty());
    ORVANE_FUZZ_CHECK(reason->find('\n') == std::string::npos);
    return 0;
  }
  const auto& invocation = std::get<orvane::host::Invocation>(result);
  std::size_t attachment = 0;
  std::size_t comment = 0;
  for (const Expected& item : expectedItems(arguments)) {
    if (item.kind == Expected::Kind::comment) {
      ORVANE_FUZZ_CHECK(comment < invocation.comments.size());
      ORVANE_FUZZ_CHECK(invocation.comments[comment++] == item.value);
      continue;
    }
    ORVANE_FUZZ_CHECK(attachment < invocation.attachments.size());
    const Attachment& got = invocation.attachments[attachment++];
    switch (item.kind) {
      case Expected::Kind::text:
        ORVANE_FUZZ_CHECK(got.kind == Attachment::Kind::text && got.value == item.value);
        break;
      case Expected::Kind::standardInput:
        ORVANE_FUZZ_CHECK(got.kind == Attachment::Kind::text && got.value == stdinText);
        break;
      case Expected::Kind::path:
        ORVANE_FUZZ_CHECK(got.kind == Attachment::Kind::file && got.value == world.absolutePath(item.value));
        break;
      case Expected::Kind::location:
        ORVANE_FUZZ_CHECK(got.kind != Attachment::Kind::text && !got.value.empty());
        break;
      case Expected::Kind::comment:
        break;
    }
  }
  ORVANE_FUZZ_CHECK(attachment == invocation.attachments.size());
  ORVANE_FUZZ_CHECK(comment == invocation.comments.size());
  return 0;
}
