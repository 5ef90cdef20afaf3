// The item provider of one shared attachment: which types it offers and the
// asynchronous loads of its representations. The interface holds no platform
// library; the Linux host's providers are in Host/ItemProviders.hpp, tests use
// in-process fakes.
#pragma once

#include "TypeSystem.hpp"

#include <OrvaneShareKit/Platform/Url.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane {

// Implementations are immutable after construction; every member may be
// called from any thread at once.
class ItemProvider {
 public:
  // What a load of an item delivers: nothing, a URL, bytes, a string (UTF-8),
  // an attributed string (its plain characters), or a value of some other
  // kind (described for diagnostics only).
  struct Item {
    struct None { bool operator==(const None&) const = default; };
    struct Data { std::string bytes; bool operator==(const Data&) const = default; };
    struct AttributedString { std::string string; bool operator==(const AttributedString&) const = default; };
    struct Other { std::string description; bool operator==(const Other&) const = default; };

    std::variant<None, Url, Data, std::string, AttributedString, Other> value;

    template <class Kind> const Kind* as() const noexcept { return std::get_if<Kind>(&value); }
    bool operator==(const Item&) const = default;
  };

  // An error reported alongside (or instead of) a value.
  struct Error {
    enum Code : std::int64_t {
      unknown = -1,
      itemUnavailable = -1000,
      unexpectedValueClass = -1100,
      unavailableCoercion = -1200,
    };
    std::int64_t code = unknown;
    std::string message;
    bool operator==(const Error&) const = default;
  };

  // Receives the item and an error; either may be empty.
  using ItemHandler = std::function<void(Item item, std::optional<Error> error)>;
  // Receives the URL of a file and an error; either may be empty. The file
  // exists only until the handler returns: whatever is kept of it must be
  // copied inside the handler.
  using FileHandler = std::function<void(std::optional<Url> file, std::optional<Error> error)>;

  virtual ~ItemProvider() = default;

  // The identifiers of the types the provider offers, most faithful first.
  virtual std::vector<std::string> registeredTypeIdentifiers() const = 0;

  // True when the provider offers `typeIdentifier` or a type below it in
  // typeSystem(). Never throws.
  virtual bool hasItemConformingTo(std::string_view typeIdentifier) const noexcept = 0;

  // Starts loading the item of `typeIdentifier` and returns at once. The
  // handler is called once, on a thread of the provider's own (never on the
  // caller's thread), possibly before this call returns. A type the provider does not offer gives no item and
  // an error.
  virtual void loadItem(std::string_view typeIdentifier, ItemHandler handler) const = 0;

  // Starts loading a file representation of `typeIdentifier` and returns at
  // once; the handler is called as for loadItem(). No file and an error when
  // the provider has no file representation of that type.
  virtual void loadFileRepresentation(std::string_view typeIdentifier, FileHandler handler) const = 0;

  // A display name for the content (UTF-8), or absent.
  virtual std::optional<std::string> suggestedName() const = 0;

  // The type hierarchy the provider's identifiers belong to; the reader looks
  // up file-name extensions in it. Lives at least as long as the provider.
  virtual const TypeSystem& typeSystem() const noexcept = 0;
};

}  // namespace orvane
