// The command line of orvane-share, and the extension context the Linux host
// builds from it:
//   orvane-share [--comment TEXT]... [--text TEXT]... [--no-sheet] [ATTACHMENT]...
//   orvane-share --help | --version
// Attachments (ATTACHMENT, --text and "-") keep their order on the command
// line.
#pragma once

#include "../ExtensionContext.hpp"
#include "ArgumentParser.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::host {

// Reads the arguments after the program name (parseArguments over the
// running system: the file system, GIO and standard input). An ATTACHMENT that begins with
// a URI scheme ("name:") is a location:
//   - "file:": the file at the URL's path when the URL names a local file
//     (Url::isFileUrl); another host's file is `unsupported` under its name;
//   - a scheme GIO's virtual file system serves as files (sftp, smb, trash,
//     mtp, ...): the local file GIO has for it (such as its FUSE path); else
//     the local file of its target (`standard::target-uri`, as the Trash
//     gives), of the location's content type and under its display name;
//     else `unsupported` under its display name; never a link;
//   - any other scheme: a link, the text made a URI (an IRI's spaces,
//     non-ASCII and other bytes a URI may not hold percent-encoded).
// Anything else is a path, made absolute against the working folder
// ("example.com/page" is a path; "./a:b" names a file "a:b"). "-" is one
// text: all of standard input (read here, at most 16 MiB). "--" ends the
// options. A path or file location must name an existing entry.
// Returns the reason, one line for a message, when the arguments are bad:
// an unknown option, an option without its value, an empty ATTACHMENT, no
// such file, a file that cannot be reached by its absolute path (the
// system's reason, such as a folder without search permission or a path too
// long, or a working folder that has no path), a link that is no URI even
// encoded, a file URL without an absolute path, a --comment, --text or
// standard input that is not valid UTF-8, "-" given twice, standard input
// unreadable or too long.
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
