#include "CommandLine.hpp"

#include "ItemProviders.hpp"

#include <OrvaneShareKit/Platform/Text.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>

#include <filesystem>
#include <system_error>

namespace orvane::host {
namespace {

bool exists(std::string_view path) {
  std::error_code error;
  return std::filesystem::symlink_status(std::filesystem::path(path), error).type() !=
         std::filesystem::file_type::not_found && !error;
}

std::string absolutePath(std::string_view path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), error);
  return error ? std::string(path) : absolute.string();
}

std::variant<Attachment, std::string> attachmentOf(std::string_view argument) {
  if (argument.empty()) return std::string("an empty ATTACHMENT");
  if (!exists(argument)) {
    if (auto url = Url::parse(argument); url && url->scheme()) {
      if (!url->isFileUrl()) return Attachment{Attachment::Kind::url, std::string(argument)};
      std::string path = url->path();
      if (path.empty() || path.front() != '/') return "not a file URL with an absolute path: " + std::string(argument);
      return Attachment{Attachment::Kind::file, std::move(path)};
    }
  }
  return Attachment{Attachment::Kind::file, absolutePath(argument)};
}

}  // namespace

std::variant<Invocation, std::string> parseCommandLine(const std::vector<std::string_view>& arguments) {
  Invocation invocation;
  bool options = true;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string_view argument = arguments[index];
    if (options && argument.size() > 1 && argument.front() == '-') {
      if (argument == "--") {
        options = false;
      } else if (argument == "--help" || argument == "-h") {
        invocation.help = true;
      } else if (argument == "--no-sheet") {
        invocation.sheet = false;
      } else if (argument == "--comment" || argument == "--text") {
        if (index + 1 == arguments.size()) return std::string(argument) + " needs a value";
        const std::string_view value = arguments[++index];
        if (!text::isValidUtf8(value)) return std::string(argument) + " is not valid UTF-8";
        if (argument == "--comment") {
          invocation.comments.emplace_back(value);
        } else {
          invocation.attachments.push_back({Attachment::Kind::text, std::string(value)});
        }
      } else {
        return "unknown option " + std::string(argument);
      }
      continue;
    }
    auto attachment = attachmentOf(argument);
    if (auto* reason = std::get_if<std::string>(&attachment)) return *reason;
    invocation.attachments.push_back(std::get<Attachment>(std::move(attachment)));
  }
  return invocation;
}

std::string usage() {
  return "usage: orvane-share [--comment TEXT]... [--text TEXT]... [--no-sheet] [ATTACHMENT]...\n"
         "\n"
         "Shares the attachments with Orvane: audio and video files are copied into\n"
         "the inbox, links and texts are passed on, then Orvane is opened on the\n"
         "request. When no attachment gives anything, the comments are shared.\n"
         "\n"
         "  ATTACHMENT      a file (path or file URL) or a link, one attachment each\n"
         "  --text TEXT     one more attachment holding TEXT\n"
         "  --comment TEXT  the text typed with the share (one per input item)\n"
         "  --no-sheet      show no window while sharing\n"
         "  --help          show this help\n"
         "\n"
         "Exit status: 0 when the share was handed to Orvane, 1 when it was\n"
         "cancelled (nothing usable, no inbox, or Orvane could not be opened),\n"
         "2 for bad arguments. Messages go to the journal or standard error.\n";
}

std::vector<ExtensionItem> inputItems(const Invocation& invocation) {
  std::vector<ExtensionItem> items;
  if (invocation.attachments.empty() && invocation.comments.empty()) return items;
  ExtensionItem first;
  for (const Attachment& attachment : invocation.attachments) {
    switch (attachment.kind) {
      case Attachment::Kind::file:
        first.attachments.push_back(fileItemProvider(Url::fileUrl(attachment.value)));
        break;
      case Attachment::Kind::url:
        if (auto url = Url::parse(attachment.value)) first.attachments.push_back(urlItemProvider(*url));
        break;
      case Attachment::Kind::text:
        first.attachments.push_back(textItemProvider(attachment.value));
        break;
    }
  }
  if (!invocation.comments.empty()) first.attributedContentText = invocation.comments.front();
  items.push_back(std::move(first));
  for (std::size_t index = 1; index < invocation.comments.size(); ++index) {
    items.push_back(ExtensionItem{{}, invocation.comments[index]});
  }
  return items;
}

std::vector<std::any> CommandLineContext::inputItems() const {
  return std::vector<std::any>(items_.begin(), items_.end());
}

void CommandLineContext::end(Outcome outcome) {
  if (outcome_ != Outcome::pending) return;
  outcome_ = outcome;
  if (ended_) ended_();
}

}  // namespace orvane::host
