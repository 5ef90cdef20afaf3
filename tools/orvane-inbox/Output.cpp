/*
 * Builds the JSON lines as strings and leaves writing them, and the line break, to the caller.
 * Texts pass through shown(), which repairs ill-formed UTF-8, and items become objects through the
 * ItemValue visitor. Lines that contain seconds or need a fixed member order are joined by hand
 * from serialized pieces, while the rest are serialized whole by Boost.JSON.
 */
#include "Output.hpp"

#include <OrvaneShareKit/Platform/Text.hpp>

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace orvane::cli::output {
namespace {

namespace json = boost::json;

json::string shown(std::string_view text) { return json::string(text::repairedUtf8(text)); }

// One overload for each kind of item; the member name tells a reader of the output which kind it
// is.
struct ItemValue {
  json::object operator()(const ShareInbox::Item::File& file) const { return {{"file", shown(file.url.path())}}; }
  json::object operator()(const ShareInbox::Item::Link& link) const {
    return {{"url", shown(link.url.absoluteString())}};
  }
  json::object operator()(const ShareInbox::Item::Text& text) const { return {{"text", shown(text.text)}}; }
  json::object operator()(const ShareInbox::Item::TooLarge& tooLarge) const {
    return {{"tooLarge", shown(tooLarge.name)}, {"bytes", tooLarge.bytes}};
  }
  json::object operator()(const ShareInbox::Item::Unsupported& unsupported) const {
    return {{"unsupported", shown(unsupported.name)}};
  }
};

json::object itemValue(const ShareInbox::Item& item) { return std::visit(ItemValue{}, item.value); }

// Seconds as people read them (1797948650.960781, not 1.797948650960781E9),
// still the shortest text that reads back as the same double.
std::string seconds(double value) {
  // Without this check to_chars would write "inf" or "nan", which is not JSON.
  if (!std::isfinite(value)) throw std::invalid_argument("JSON cannot hold an infinite or NaN number");
  // Fixed notation can be long: the largest double has 309 digits, and the smallest positive one
  // takes 326 characters, so 400 leaves room for a sign as well.
  char text[400];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  if (error != std::errc()) throw std::invalid_argument("unprintable number");
  return std::string(text, end);
}

}  // namespace

std::string item(const ShareInbox::Item& item) { return json::serialize(itemValue(item)); }

std::string request(const ShareInbox::Request& request) {
  json::array items;
  for (const ShareInbox::Item& entry : request.items) items.push_back(itemValue(entry));
  // Joined by hand because the library would print the double in exponent form. Identifier "a",
  // created at 0.5 and without items, gives {"id":"a","created":0.5,"items":[]}.
  return "{\"id\":" + json::serialize(shown(request.id)) + ",\"created\":" + seconds(request.created) +
         ",\"items\":" + json::serialize(items) + "}";
}

std::string staged(const ShareInbox::Staged& staged) {
  return json::serialize(json::object{{"item", itemValue(staged.item)}, {"bytes", staged.bytes}});
}

std::string entry(std::string_view state, std::string_view name, double age) {
  return "{\"state\":" + json::serialize(shown(state)) + ",\"name\":" + json::serialize(shown(name)) +
         ",\"age\":" + seconds(age) + "}";
}

std::string identity(std::string_view linkScheme, std::string_view appGroup, const std::optional<Url>& inboxRoot,
                     const std::optional<Url>& snapshots) {
  // The return type is spelled out because the two branches differ: an absent folder becomes JSON
  // null, a present one a string.
  auto folder = [](const std::optional<Url>& url) -> json::value {
    if (!url) return nullptr;
    return shown(url->path());
  };
  // Members in this order, whatever order the JSON library keeps.
  return "{\"linkScheme\":" + json::serialize(shown(linkScheme)) + ",\"appGroup\":" +
         json::serialize(shown(appGroup)) + ",\"inboxRoot\":" + json::serialize(folder(inboxRoot)) +
         ",\"snapshots\":" + json::serialize(folder(snapshots)) + "}";
}

}  // namespace orvane::cli::output
