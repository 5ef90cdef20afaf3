/*
 * Runs the argument parser over the real system and turns its result into what the extension works
 * on. parseCommandLine builds a SystemWorld for the one call; inputItems() then makes item
 * providers from the invocation's attachments, and a CommandLineContext hands the items out and
 * records how the request ended. The context's outcome changes once, from pending to completed or
 * cancelled.
 */
#include "CommandLine.hpp"

#include "GioLocations.hpp"
#include "ItemProviders.hpp"
#include "StandardInput.hpp"

#include <OrvaneShareKit/Platform/Url.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace orvane::host {
namespace {

// The running system: the file system, GIO and this process's standard input.
class SystemWorld final : public CommandLineWorld {
 public:
  int entryError(const std::string& path) override {
    struct stat status {};
    // stat follows links, so a link whose target is gone is reported as missing.
    return ::stat(path.c_str(), &status) == 0 ? 0 : errno;
  }
  std::string absolutePath(std::string_view path) override {
    std::error_code error;
    // This overload reports failure through `error` instead of throwing, for instance when the
    // working folder no longer exists; the path is then returned as typed.
    std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), error);
    return error ? std::string(path) : absolute.string();
  }
  bool servesAsFiles(const std::string& scheme) override { return gioServesScheme(scheme); }
  Location location(const std::string& uri) override { return gioLocation(uri); }
  std::variant<std::string, std::string> standardInput() override { return readStandardInput(); }
};

}  // namespace

std::variant<Invocation, std::string> parseCommandLine(const std::vector<std::string_view>& arguments) {
  SystemWorld world;
  return parseArguments(arguments, world);
}

std::string usage() {
  return "usage: orvane-share [--comment TEXT]... [--text TEXT]... [--no-sheet] [ATTACHMENT]...\n"
         "       orvane-share --help | --version\n"
         "\n"
         "Shares the attachments with Orvane: audio and video files are copied into\n"
         "the inbox, links and texts are passed on, then Orvane is opened on the\n"
         "request. When no attachment gives anything, the comments are shared.\n"
         "\n"
         "  ATTACHMENT      a file (a path, or a file, sftp, smb, trash, mtp, ... URL),\n"
         "                  a link (anything else with a scheme, such as https:), or\n"
         "                  - for one text read from standard input; a path must exist\n"
         "                  (write ./a:b for a file whose name looks like a scheme)\n"
         "  --text TEXT     one more attachment holding TEXT\n"
         "  --comment TEXT  the text typed with the share (one per input item)\n"
         "  --no-sheet      show no window while sharing\n"
         "  --help          show this help\n"
         "  --version       show the version\n"
         "\n"
         "Exit status: 0 when the share was handed to Orvane, 1 when it was\n"
         "cancelled (nothing usable, no inbox, or Orvane could not be opened),\n"
         "2 for bad arguments. Messages go to the journal or standard error.\n";
}

std::vector<ExtensionItem> inputItems(const Invocation& invocation) {
  std::vector<ExtensionItem> items;
  // Without this test an empty invocation would still yield one item with nothing in it.
  if (invocation.attachments.empty() && invocation.comments.empty()) return items;
  ExtensionItem first;
  for (const Attachment& attachment : invocation.attachments) {
    // There is no default case, so a new Kind without a case of its own here would add no
    // provider.
    switch (attachment.kind) {
      case Attachment::Kind::file:
        first.attachments.push_back(fileItemProvider(Url::fileUrl(attachment.value)));
        break;
      case Attachment::Kind::url:
        // attachmentOf() lets a link through only if it parses, so a link is dropped here only
        // when the invocation was built some other way.
        if (auto url = Url::parse(attachment.value)) first.attachments.push_back(urlItemProvider(*url));
        break;
      case Attachment::Kind::text:
        first.attachments.push_back(textItemProvider(attachment.value));
        break;
      case Attachment::Kind::unsupported:
        first.attachments.push_back(unreadableLocationItemProvider(attachment.value));
        break;
      case Attachment::Kind::target:
        first.attachments.push_back(
            targetFileItemProvider(Url::fileUrl(attachment.value), attachment.contentType, attachment.name));
        break;
    }
  }
  if (!invocation.comments.empty()) first.attributedContentText = invocation.comments.front();
  items.push_back(std::move(first));
  // Comment 0 already sits on the first item, so the loop starts at 1. Two attachments with the
  // comments "a" and "b" give two items: both attachments with "a", then "b" alone.
  for (std::size_t index = 1; index < invocation.comments.size(); ++index) {
    items.push_back(ExtensionItem{{}, invocation.comments[index]});
  }
  return items;
}

std::vector<std::any> CommandLineContext::inputItems() const {
  // Each item is copied into a std::any of its own; the copies share the item providers through
  // their shared pointers.
  return std::vector<std::any>(items_.begin(), items_.end());
}

void CommandLineContext::end(Outcome outcome) {
  if (outcome_ != Outcome::pending) return;
  // Stored before the callback runs, so that `ended_` can read it through outcome(), and a second
  // completeRequest() or cancelRequest() made from inside the callback returns at the test above.
  outcome_ = outcome;
  // Calling an empty std::function would throw, so a context without a callback just keeps the
  // outcome.
  if (ended_) ended_();
}

}  // namespace orvane::host
