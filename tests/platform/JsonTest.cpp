/*
 * Tests the JSON layer over Boost.JSON values: strict parsing, compact serializing and typed reads
 * of object members. Bad text must give an empty result, while exhausted memory and non-finite
 * numbers must throw. To provoke the first of these, the program replaces the global allocation
 * functions with ones that a per-thread flag can make fail. The other tests are mostly tables of
 * inputs and expected outcomes, with a round trip that ties serializing to parsing.
 */
#include "Platform/Json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

// This program's allocations fail on request, to show what parsing does when
// memory runs out.
namespace {
// Per thread, so that a test refusing memory doesn't break allocations on other threads.
thread_local bool refuseAllocations = false;
}  // namespace

// Replaces the allocator for the whole program, test framework included. A size of 0 becomes 1
// because malloc(0) may return null, which would look like exhausted memory.
void* operator new(std::size_t size) {
  if (refuseAllocations) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Memory comes from malloc, so both the plain and the sized delete must hand it to free.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace orvane::json {
namespace {

// Running out of memory is no bad document: it is thrown, never answered
// with "absent", which would make a claim destroy a sound request.
TEST(JsonTest, ParseThrowsWhenMemoryRunsOut) {
  // Nothing but the parse may run while this is set: test macros and strings allocate too, and
  // would throw. Hence the outcome goes into a plain bool and is checked after the flag is
  // cleared.
  refuseAllocations = true;
  bool threw = false;
  try {
    (void)parse("{\"a\":[1,2,3],\"b\":\"text\"}");
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  refuseAllocations = false;
  EXPECT_TRUE(threw);
  // The same text parses once memory is back, so the throw came from the allocator and not from
  // the document.
  EXPECT_TRUE(parse("{\"a\":[1,2,3],\"b\":\"text\"}").has_value());
}

// Arrays within arrays, as deep as asked: a depth of 3 gives "[[[]]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonTest, ParseIsStrict) {
  struct Case {
    std::string text;
    bool parses;
  };
  // The limits are tested on both sides: maxDepth levels parse and one more does not; a number
  // beyond the range of a double, such as 1e309, is refused, while 1e-400 is accepted. The text of
  // 100000 levels must be refused as well, not exhaust the stack.
  const Case cases[] = {
      {"{\"a\":[1,2,{\"b\":null}]}", true},
      {" \n\t{} \r\n", true},
      {"\"caf\xC3\xA9\"", true},
      {"\"\\u0000\"", true},
      {"{} // comment", false},
      {"/* c */ {}", false},
      {"[1,2,]", false},
      {"{\"a\":1,}", false},
      {"\"\xFF\"", false},
      {"\"\xED\xA0\x80\"", false},            // encoded surrogate
      {"{\"\xC0\xAF\":1}", false},            // overlong in a member name
      {"\xEF\xBB\xBF{}", false},              // byte-order mark
      {"{} {}", false},
      {"", false},
      {"{'a':1}", false},
      {"[NaN]", false},
      {"[Infinity]", false},
      {"01", false},
      {"1e309", false},
      {"[-1e309]", false},
      {"{\"a\":{\"b\":1E400}}", false},
      {"1e-400", true},                       // underflow is zero, not an error
      {nested(maxDepth), true},
      {nested(maxDepth + 1), false},
      {nested(100000), false},
  };
  for (const auto& c : cases) {
    // Only the first 60 bytes, since the deepest text is 200000 bytes long; printing escapes the
    // malformed ones.
    SCOPED_TRACE(::testing::PrintToString(c.text.substr(0, 60)));
    EXPECT_EQ(parse(c.text).has_value(), c.parses);
  }
}

TEST(JsonTest, NumbersKeepTheirKind) {
  // An integer takes the first kind that holds it: int64 up to 2^63 - 1, uint64 up to 2^64 - 1,
  // and double from 2^64 on. Without a fraction or exponent "-0" is the integer 0, so only "-0.0"
  // keeps its sign.
  EXPECT_EQ(parse("9223372036854775807")->as_int64(), INT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808")->as_int64(), INT64_MIN);
  EXPECT_EQ(parse("9223372036854775808")->as_uint64(), 9223372036854775808ULL);
  EXPECT_TRUE(parse("18446744073709551616")->is_double());
  EXPECT_EQ(parse("-0")->as_int64(), 0);
  const double negativeZero = parse("-0.0")->as_double();
  EXPECT_EQ(negativeZero, 0.0);
  // The comparison above can't tell -0.0 from 0.0; the sign bit can.
  EXPECT_TRUE(std::signbit(negativeZero));
}

TEST(JsonTest, DuplicateMembersKeepTheLast) {
  const auto value = parse("{\"a\":1,\"b\":true,\"a\":\"two\"}");
  ASSERT_TRUE(value);
  // Three members in the text but two keys: the later "a" replaces the earlier one, even with
  // another type.
  EXPECT_EQ(value->as_object().size(), 2u);
  EXPECT_EQ(value->as_object().at("a").as_string(), "two");
}

TEST(JsonTest, SerializeIsCompactAndDoublesReadBackExactly) {
  boost::json::object object;
  object["name"] = "a \"b\"\n\xC3\xA9";
  object["list"] = boost::json::array{1, 2.5, nullptr, true};
  const std::string text = json::serialize(object);
  // Members keep insertion order, quotes and newlines are escaped, and UTF-8 bytes pass unescaped.
  // Doubles are written with an exponent, integers without.
  EXPECT_EQ(text, "{\"name\":\"a \\\"b\\\"\\n\xC3\xA9\",\"list\":[1,2.5E0,null,true]}");
  EXPECT_EQ(parse(text)->as_object(), object);

  const double doubles[] = {1766400000.123456789,
                            0.1,
                            -0.0,
                            1.0 / 3.0,
                            5e-324,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::min(),
                            -62135596800.0,
                            9007199254740993.0};
  for (const double d : doubles) {
    SCOPED_TRACE(::testing::PrintToString(d));
    const auto back = parse(json::serialize(boost::json::value(d)));
    ASSERT_TRUE(back);
    // A whole-valued double such as -62135596800.0 must not come back as an integer; the exponent
    // form keeps the kind.
    ASSERT_TRUE(back->is_double());
    const double read = back->as_double();
    // Compared byte by byte, because == would accept 0.0 for -0.0.
    EXPECT_EQ(std::memcmp(&read, &d, sizeof d), 0);
  }
}

TEST(JsonTest, SerializeRefusesNonFiniteNumbers) {
  // JSON has no notation for infinity or NaN. The cases below show that the check also reaches
  // into arrays and nested objects.
  EXPECT_THROW(json::serialize(boost::json::value(std::numeric_limits<double>::infinity())), std::invalid_argument);
  EXPECT_THROW(json::serialize(boost::json::array{1, std::numeric_limits<double>::quiet_NaN()}), std::invalid_argument);
  boost::json::object object;
  object["a"] = boost::json::object{{"b", -std::numeric_limits<double>::infinity()}};
  EXPECT_THROW(json::serialize(object), std::invalid_argument);
}

TEST(JsonTest, TypedReads) {
  const auto parsed = parse(
      "{\"s\":\"x\",\"n\":null,\"i\":-7,\"big\":9223372036854775808,\"f\":1.0,\"e\":1e3,\"half\":2.5,"
      "\"low\":-9223372036854775808.0,\"high\":9223372036854775808.0,\"b\":true,\"a\":[],\"o\":{}}");
  ASSERT_TRUE(parsed);
  boost::json::object object = parsed->as_object();
  // Put in by hand: parsing "42" would give an int64, and infinity can't be written in JSON text
  // at all.
  object["small"] = std::uint64_t{42};
  object["inf"] = std::numeric_limits<double>::infinity();

  struct Case {
    std::string key;
    Read string;
    Read int64;
    std::int64_t intValue;
    Read number;
    double doubleValue;
  };
  // A null member reads as missing. Whole-valued doubles pass as integers if they fit: 1e3 gives
  // 1000 and -2^63 gives INT64_MIN, but 2^63 is one too large and 2.5 has a fraction. As doubles,
  // integers of either signedness are accepted, infinity is not.
  const Case cases[] = {
      {"missing", Read::missing, Read::missing, 0, Read::missing, 0},
      {"n", Read::missing, Read::missing, 0, Read::missing, 0},
      {"s", Read::ok, Read::wrongType, 0, Read::wrongType, 0},
      {"i", Read::wrongType, Read::ok, -7, Read::ok, -7.0},
      {"small", Read::wrongType, Read::ok, 42, Read::ok, 42.0},
      {"big", Read::wrongType, Read::wrongType, 0, Read::ok, 9223372036854775808.0},
      {"f", Read::wrongType, Read::ok, 1, Read::ok, 1.0},
      {"e", Read::wrongType, Read::ok, 1000, Read::ok, 1000.0},
      {"half", Read::wrongType, Read::wrongType, 0, Read::ok, 2.5},
      {"low", Read::wrongType, Read::ok, INT64_MIN, Read::ok, -9223372036854775808.0},
      {"high", Read::wrongType, Read::wrongType, 0, Read::ok, 9223372036854775808.0},
      {"inf", Read::wrongType, Read::wrongType, 0, Read::wrongType, 0},
      {"b", Read::wrongType, Read::wrongType, 0, Read::wrongType, 0},
      {"a", Read::wrongType, Read::wrongType, 0, Read::wrongType, 0},
      {"o", Read::wrongType, Read::wrongType, 0, Read::wrongType, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Start values that no case expects, to show that a read which isn't ok leaves its output
    // alone.
    std::string text = "untouched";
    std::int64_t integer = 99;
    double number = 99.5;
    EXPECT_EQ(readString(object, c.key, text), c.string);
    EXPECT_EQ(text, c.string == Read::ok ? "x" : "untouched");
    EXPECT_EQ(readInt64(object, c.key, integer), c.int64);
    EXPECT_EQ(integer, c.int64 == Read::ok ? c.intValue : 99);
    EXPECT_EQ(readDouble(object, c.key, number), c.number);
    EXPECT_EQ(number, c.number == Read::ok ? c.doubleValue : 99.5);
  }
}

}  // namespace
}  // namespace orvane::json
