// The extension context: what the host shared with the extension, and the
// one answer the extension gives back. The interface holds no platform
// library; the Linux host builds its context from the command line
// (Host/CommandLineContext.hpp), tests use in-process fakes.
#pragma once

#include "ItemProvider.hpp"

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// One shared input item: its attachments in order, and the text typed with
// the share (or supplied by the host), if any.
struct ExtensionItem {
  std::vector<std::shared_ptr<const ItemProvider>> attachments;
  std::optional<std::string> attributedContentText;
};

// The error a request is cancelled with.
struct ExtensionError {
  std::string domain;
  std::int64_t code = 0;

  // The platform's user-cancelled error: code 3072, no user information.
  static ExtensionError userCancelled();
  bool operator==(const ExtensionError&) const = default;
};

// One share's request from the host. Called on the main thread only.
class ExtensionContext {
 public:
  virtual ~ExtensionContext() = default;

  // The shared input items in the host's order. An element normally holds
  // an ExtensionItem; anything else in it is an item of another kind.
  virtual std::vector<std::any> inputItems() const = 0;

  // Ends the request as done, returning no items. The host closes the sheet.
  virtual void completeRequest() = 0;

  // Ends the request as cancelled with `error`. The host closes the sheet.
  virtual void cancelRequest(const ExtensionError& error) = 0;
};

}  // namespace orvane
