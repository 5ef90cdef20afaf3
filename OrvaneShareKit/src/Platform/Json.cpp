/*
 * Turns JSON text into Boost.JSON values and back, and reads typed members out of parsed objects.
 * parse() drives Boost's event parser with a handler that stacks finished values, then refuses the
 * result when a number came out infinite; serialize() applies the same check before it writes. The
 * three typed readers share one lookup, and report a mismatch through their return value with the
 * output left untouched.
 */
#include "Platform/Json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <new>

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace orvane::json {

namespace {

// Builds values as Boost's own parser does, except that a double is re-read
// from its text with std::from_chars: Boost 1.81 rounds some decimal texts
// one unit in the last place off, and "created" must read back exactly.
struct PreciseHandler {
  // basic_parser takes these four limits from its handler and stops with an error beyond them; the
  // containers' own maxima add no tighter limit.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();
  // Finished values wait here until their container closes. For [1,2] two integers are pushed,
  // then push_array(2) replaces them with one array.
  boost::json::value_stack st;
  // Text of a number that arrives in pieces. It must be empty between numbers, so each of the
  // three number callbacks clears it.
  std::string number;
  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::json::error_code&) { st.push_object(n); return true; }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::json::error_code&) { st.push_array(n); return true; }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) { st.push_chars(s); return true; }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) { st.push_key(s); return true; }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) { st.push_chars(s); return true; }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) { st.push_string(s); return true; }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) { number.append(s.data(), s.size()); return true; }
  // An integer needs no second reading; only the gathered pieces must go, or they would become the
  // front of the next double's text.
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) { number.clear(); st.push_int64(i); return true; }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) { number.clear(); st.push_uint64(u); return true; }
  bool on_double(double d, boost::json::string_view s, boost::json::error_code&) {
    // `s` is just the last piece, so it joins what on_number_part gathered before the whole is
    // converted.
    number.append(s.data(), s.size());
    double exact = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), exact);
    // Boost's value stands unless the whole text converts. For 1e309 from_chars reports a range
    // error, `d` stays infinite and allFinite refuses it later.
    if (error == std::errc() && end == number.data() + number.size()) d = exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) { st.push_bool(b); return true; }
  bool on_null(boost::json::error_code&) { st.push_null(); return true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
};

// Boost.JSON reads a number beyond the double range as infinity (and would
// write it back as "Infinity", which is no JSON); both directions refuse it.
bool allFinite(const boost::json::value& value) noexcept {
  // Recurses once per nesting level, so for parsed text maxDepth bounds the stack used here.
  switch (value.kind()) {
    case boost::json::kind::double_:
      return std::isfinite(value.get_double());
    case boost::json::kind::array:
      for (const auto& element : value.get_array()) {
        if (!allFinite(element)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (const auto& member : value.get_object()) {
        if (!allFinite(member.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

// The member `key`, or nullptr when it is absent or null.
const boost::json::value* present(const boost::json::object& object, std::string_view key) {
  const boost::json::value* member = object.if_contains(key);
  return member && !member->is_null() ? member : nullptr;
}

// -2^63 and 2^63 are exact doubles; the range is half-open.
constexpr double kInt64Low = -9223372036854775808.0;
// INT64_MAX has no exact double and would round up to 2^63, so an inclusive test against it would
// admit 2^63 and overflow the cast.
constexpr double kInt64End = 9223372036854775808.0;

}  // namespace

std::optional<boost::json::value> parse(std::string_view bytes) {
  try {
    boost::json::parse_options options;
    options.max_depth = maxDepth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    boost::json::basic_parser<PreciseHandler> parser(options);
    // The stack must be reset before the first push; release() later hands over the one finished
    // top-level value.
    parser.handler().st.reset();
    boost::json::error_code error;
    // `false` says that no more input follows, so a text that breaks off, such as "[1,", is an
    // error rather than a pause.
    const std::size_t used = parser.write_some(false, bytes.data(), bytes.size(), error);
    // The parser stops after one complete value without an error: "{} x" leaves `used` at 3 of 5
    // bytes and is refused here.
    if (error || used != bytes.size()) return std::nullopt;
    boost::json::value value = parser.handler().st.release();
    if (!allFinite(value)) return std::nullopt;
    return value;
  } catch (const std::bad_alloc&) {
    // This handler has to precede the catch-all, which would turn memory exhaustion into an absent
    // result.
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

std::string serialize(const boost::json::value& value) {
  if (!allFinite(value)) throw std::invalid_argument("JSON cannot hold an infinite or NaN number");
  return boost::json::serialize(value);
}

Read readString(const boost::json::object& object, std::string_view key, std::string& out) {
  const auto* member = present(object, key);
  if (!member) return Read::missing;
  if (!member->is_string()) return Read::wrongType;
  // Copies by length, so a string with an embedded NUL character keeps what follows it.
  out.assign(member->get_string().data(), member->get_string().size());
  return Read::ok;
}

Read readInt64(const boost::json::object& object, std::string_view key, std::int64_t& out) {
  const auto* member = present(object, key);
  if (!member) return Read::missing;
  switch (member->kind()) {
    case boost::json::kind::int64:
      out = member->get_int64();
      return Read::ok;
    case boost::json::kind::uint64:
      // Compared as unsigned before the cast: 2^63 would otherwise come out as a negative number.
      if (member->get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return Read::wrongType;
      out = static_cast<std::int64_t>(member->get_uint64());
      return Read::ok;
    case boost::json::kind::double_: {
      const double number = member->get_double();
      // The range is tested before the cast, which is undefined for a double outside it, and the
      // negated form refuses NaN too. 1.5 fails the second test, as trunc gives 1.
      if (!(number >= kInt64Low && number < kInt64End) || std::trunc(number) != number) return Read::wrongType;
      out = static_cast<std::int64_t>(number);
      return Read::ok;
    }
    default:
      return Read::wrongType;
  }
}

Read readDouble(const boost::json::object& object, std::string_view key, double& out) {
  const auto* member = present(object, key);
  if (!member) return Read::missing;
  switch (member->kind()) {
    case boost::json::kind::int64:
      // Above 2^53 this can round: 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(member->get_int64());
      return Read::ok;
    case boost::json::kind::uint64:
      out = static_cast<double>(member->get_uint64());
      return Read::ok;
    case boost::json::kind::double_:
      if (!std::isfinite(member->get_double())) return Read::wrongType;
      out = member->get_double();
      return Read::ok;
    default:
      return Read::wrongType;
  }
}

}  // namespace orvane::json
