// JSON through Boost.JSON: compact output, strict input.
#pragma once

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::json {

// Deepest nesting of arrays and objects parse() accepts: far above anything a
// real record holds (the kit's need three levels; unknown members of any
// sane depth are read and ignored), low enough that a hostile document
// cannot exhaust the stack of whatever walks the parsed value.
inline constexpr std::size_t maxDepth = 1000;

// Parses exactly one JSON text (RFC 8259; surrounding white space allowed):
// no comments, no trailing commas, no byte-order mark, valid UTF-8 only, at
// most `maxDepth` levels, and no number too large for a double (1e309 is
// refused rather than read as infinity). Integers become int64, or uint64
// from 2^63 to 2^64-1, any other number a double. Duplicate member names are
// accepted and the last one wins (Boost.JSON's rule: the object holds one
// member per name). Absent on any error of the text; running out of memory
// throws std::bad_alloc, so that no caller takes a failure of the machine
// for a bad document (a claim would destroy the request).
std::optional<boost::json::value> parse(std::string_view bytes);

// Compact text (no spaces, no line breaks), UTF-8. A double is written in
// the shortest form that reads back as the same double (0.1 is "1E-1").
// Throws std::invalid_argument when `value` holds an infinite or NaN double,
// which JSON cannot express. Inside this namespace, call it qualified
// (json::serialize): argument-dependent lookup also finds
// boost::json::serialize and the unqualified call is ambiguous.
std::string serialize(const boost::json::value& value);

// Typed reads of one member of `object`: `missing` when the member is absent
// or null, `wrongType` when present with another JSON type or a number out
// of range; `out` is written only on `ok`.
enum class Read { ok, missing, wrongType };
Read readString(const boost::json::object& object, std::string_view key, std::string& out);
// Accepts integral numbers that fit in a signed 64-bit integer: int64, a
// uint64 up to 2^63-1, or a double with no fractional part in [-2^63, 2^63)
// (so 1.0 and 1e3 read as 1 and 1000, as a JSON number is one number type).
Read readInt64(const boost::json::object& object, std::string_view key, std::int64_t& out);
// Accepts any finite number; integers are converted to the nearest double.
Read readDouble(const boost::json::object& object, std::string_view key, double& out);

}  // namespace orvane::json
