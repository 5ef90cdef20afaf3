#include "Output.hpp"

#include "Platform/Json.hpp"

#include <OrvaneShareKit/Platform/Text.hpp>

namespace orvane::cli::output {
namespace {

namespace json = boost::json;

json::string shown(std::string_view text) { return json::string(text::repairedUtf8(text)); }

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

}  // namespace

std::string item(const ShareInbox::Item& item) { return orvane::json::serialize(itemValue(item)); }

std::string request(const ShareInbox::Request& request) {
  json::array items;
  for (const ShareInbox::Item& entry : request.items) items.push_back(itemValue(entry));
  return orvane::json::serialize(
      json::object{{"id", shown(request.id)}, {"created", request.created}, {"items", std::move(items)}});
}

std::string staged(const ShareInbox::Staged& staged) {
  return orvane::json::serialize(json::object{{"item", itemValue(staged.item)}, {"bytes", staged.bytes}});
}

std::string entry(std::string_view state, std::string_view name, double age) {
  return orvane::json::serialize(json::object{{"state", shown(state)}, {"name", shown(name)}, {"age", age}});
}

}  // namespace orvane::cli::output
