// The command line of orvane-share, and the extension context the Linux host
// builds from it:
//   orvane-share [--comment TEXT]... [--text TEXT]... [--no-sheet] [ATTACHMENT]...
// Attachments (ATTACHMENT and --text) keep their order on the command line.
#pragma once

#include "../ExtensionContext.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::host {

struct Attachment {
  enum class Kind { file, url, text };
  Kind kind = Kind::text;
  // file: an absolute path; url: the link's text; text: the text (UTF-8).
  std::string value;
  bool operator==(const Attachment&) const = default;
};

struct Invocation {
  std::vector<std::string> comments;
  std::vector<Attachment> attachments;
  bool sheet = true;
  bool help = false;
  bool operator==(const Invocation&) const = default;
};

// Reads the arguments after the program name. An ATTACHMENT that names an
// existing file system entry is a file (relative paths made absolute against
// the working folder); otherwise a "file:" URL is the file at its path, any
// other absolute URL is a link, and anything else is a file path. "--" ends
// the options. Returns the reason when the arguments are bad: an unknown
// option, an option without its value, an empty ATTACHMENT, a --comment or
// --text that is not valid UTF-8, or a file URL without an absolute path.
std::variant<Invocation, std::string> parseCommandLine(const std::vector<std::string_view>& arguments);

// The usage text, ending in a newline.
std::string usage();

// The input items of an invocation: the first item holds every attachment
// (one item provider each, in order) and the first comment; every further
// comment is one more item without attachments. No items when there is
// neither an attachment nor a comment.
std::vector<ExtensionItem> inputItems(const Invocation& invocation);

// A context over fixed input items. The first completeRequest() or
// cancelRequest() is the outcome and calls `ended`; later calls are ignored.
class CommandLineContext final : public ExtensionContext {
 public:
  enum class Outcome { pending, completed, cancelled };

  CommandLineContext(std::vector<ExtensionItem> items, std::function<void()> ended)
      : items_(std::move(items)), ended_(std::move(ended)) {}

  std::vector<std::any> inputItems() const override;
  void completeRequest() override { end(Outcome::completed); }
  void cancelRequest(const ExtensionError&) override { end(Outcome::cancelled); }

  Outcome outcome() const noexcept { return outcome_; }

 private:
  void end(Outcome outcome);

  std::vector<ExtensionItem> items_;
  std::function<void()> ended_;
  Outcome outcome_ = Outcome::pending;
};

}  // namespace orvane::host
