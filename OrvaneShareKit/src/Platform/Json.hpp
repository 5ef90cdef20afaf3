// JSON through Boost.JSON: compact output, strict input.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::json {

// Parses exactly one JSON text: no comments, no trailing commas, valid UTF-8
// only, bounded nesting. Absent on any error.
std::optional<boost::json::value> parse(std::string_view bytes) noexcept;

// Compact text (no spaces, no line breaks).
std::string serialize(const boost::json::value& value);

// Typed reads of one member of `object`, Codable style: `missing` when the
// member is absent or null, `wrongType` when present with another JSON type.
enum class Read { ok, missing, wrongType };
Read readString(const boost::json::object& object, std::string_view key, std::string& out);
// Accepts integral numbers that fit in a signed 64-bit integer.
Read readInt64(const boost::json::object& object, std::string_view key, std::int64_t& out);
// Accepts any finite number.
Read readDouble(const boost::json::object& object, std::string_view key, double& out);

}  // namespace orvane::json
