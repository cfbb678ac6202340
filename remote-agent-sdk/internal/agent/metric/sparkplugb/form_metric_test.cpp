/*
 * Checks the metric conversion in two ways. Table tests push values through FormMetric and
 * ReadWrittenValue and compare kind and content as text, using FieldValue to lift the protobuf
 * field into a Value and Show to print it with its kind. Wire tests serialize whole payloads and
 * have an external protoc decode them without a schema, so field numbers and encodings are checked
 * independently of the generated classes. The wire tests therefore need a protoc that can be
 * started on the machine running them.
 */
#include "remote-agent-sdk/internal/agent/metric/sparkplugb/form_metric.h"

#include <cmath>
#include <limits>
#include <functional>
#include <optional>
#include <string>
#include <typeinfo>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "remote-agent-sdk/internal/agent/proto/payload.h"

namespace orvel::sdk::metric::sparkplugb {
namespace {

using Case = SchemaMetric::ValueCase;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// What the schema metric's value field holds, in the kind of that field.
Value FieldValue(const SchemaMetric& pb) {
  // The returned kind shows which field was set: 5 in int_value comes back as uint32_t and 5 in
  // long_value as uint64_t, so a value put in the wrong field fails the comparison even when the
  // number is right.
  switch (pb.value_case()) {
    case Case::kIntValue: return pb.int_value();
    case Case::kLongValue: return pb.long_value();
    case Case::kFloatValue: return pb.float_value();
    case Case::kDoubleValue: return pb.double_value();
    case Case::kBooleanValue: return pb.boolean_value();
    case Case::kStringValue: return pb.string_value();
    case Case::kBytesValue: return Bytes(pb.bytes_value().begin(), pb.bytes_value().end());
    default: return std::monostate{};
  }
}

// Puts the kind in front of the value so that equal numbers of different kinds give different
// texts. The kind names come from typeid and depend on the compiler, so these texts are only fit
// for comparison with each other, not with fixed strings.
std::string Show(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<none>";
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // The doubled braces print as literal ones: Bytes{0x01, 0x02} becomes bytes{01 02}, and
          // an empty value becomes bytes{}.
          return fmt::format("bytes{{{:02x}}}", fmt::join(x, " "));
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>) {
          // The 8-bit kinds are character types in C++, so they are cast to int to print as
          // numbers, with the signedness kept in the prefix.
          return fmt::format("#{}:{}", std::is_signed_v<T> ? "i8" : "u8", static_cast<int>(x));
        } else {
          return fmt::format("#{}:{}", typeid(T).name(), x);
        }
      },
      v);
}

// Every type word: the value in, the datatype and value field out, and the value a
// write of that schema metric delivers back to a handler.
TEST(FormMetric, EveryTypeWordAndBack) {
  // back_type stands apart from type because an unknown word does not survive the trip: "Int32" is
  // sent as datatype 8 and therefore reads back as "uint64".
  struct Row {
    std::string type;
    Value in;
    std::uint32_t datatype;
    Value field;  // the field's kind tells which field is set
    std::string back_type;
    Value back;
  };
  // Some rows traced: "int8" 300 is sent whole as 300 and loses its upper bits only on reading,
  // where 0x12C becomes 0x2C, or 44. "int32" 0x100000005 already loses its upper half on sending
  // and leaves 5. "uint64" 1e19 lies above the int64_t maximum, so it proves that positive doubles
  // take the unsigned path. "bytearray" "102" has an odd number of digits and is expected to read
  // as 01 02.
  const Row rows[] = {
      // int_value words: any integer kind, cut to 32 bits; floating truncated.
      {"int8", std::int32_t{-1}, 1, std::uint32_t{4294967295}, "int8", std::int8_t{-1}},
      {"int8", std::int32_t{300}, 1, std::uint32_t{300}, "int8", std::int8_t{44}},  // no range check
      {"int16", std::int32_t{-2}, 2, std::uint32_t{4294967294}, "int16", std::int16_t{-2}},
      {"int16", std::int8_t{-2}, 2, std::uint32_t{4294967294}, "int16", std::int16_t{-2}},
      {"int32", 41.9, 3, std::uint32_t{41}, "int32", std::int32_t{41}},
      {"int32", -1.5f, 3, std::uint32_t{4294967295}, "int32", std::int32_t{-1}},
      {"int32", std::int64_t{-2}, 3, std::uint32_t{4294967294}, "int32", std::int32_t{-2}},
      {"int32", std::uint64_t{0x100000005}, 3, std::uint32_t{5}, "int32", std::int32_t{5}},
      {"int32", true, 3, std::uint32_t{0}, "int32", std::int32_t{0}},
      {"int32", std::string("5"), 3, std::uint32_t{0}, "int32", std::int32_t{0}},
      {"int32", std::monostate{}, 3, std::uint32_t{0}, "int32", std::int32_t{0}},
      {"uint8", std::int32_t{300}, 5, std::uint32_t{300}, "uint8", std::uint8_t{44}},
      {"uint8", std::uint8_t{255}, 5, std::uint32_t{255}, "uint8", std::uint8_t{255}},
      {"uint16", std::uint16_t{65535}, 6, std::uint32_t{65535}, "uint16", std::uint16_t{65535}},
      {"uint32", std::uint32_t{4294967295}, 7, std::uint32_t{4294967295}, "uint32", std::uint32_t{4294967295}},
      {"uint32", std::int16_t{-1}, 7, std::uint32_t{4294967295}, "uint32", std::uint32_t{4294967295}},
      // long_value words: signed kinds sign-extended, unsigned zero-extended.
      {"int64", std::int32_t{-2}, 4, std::uint64_t{18446744073709551614u}, "int64", std::int64_t{-2}},
      {"int64", std::uint32_t{4294967295}, 4, std::uint64_t{4294967295}, "int64", std::int64_t{4294967295}},
      {"int64", -3.9, 4, std::uint64_t{18446744073709551613u}, "int64", std::int64_t{-3}},
      {"int64", std::string("7"), 4, std::uint64_t{0}, "int64", std::int64_t{0}},
      {"uint64", kU64Max, 8, kU64Max, "uint64", kU64Max},
      {"uint64", std::int8_t{-1}, 8, kU64Max, "uint64", kU64Max},
      {"uint64", 1e19, 8, std::uint64_t{10000000000000000000u}, "uint64", std::uint64_t{10000000000000000000u}},
      {"uint64", 1e30, 8, kU64Max, "uint64", kU64Max},  // saturates
      {"uint64", std::nan(""), 8, std::uint64_t{0}, "uint64", std::uint64_t{0}},
      // Floating words.
      {"float", 1.5, 9, 1.5f, "float", 1.5f},
      {"float", 2.25f, 9, 2.25f, "float", 2.25f},
      {"float", std::int32_t{3}, 9, 0.0f, "float", 0.0f},
      {"float", 1e300, 9, std::numeric_limits<float>::infinity(), "float", std::numeric_limits<float>::infinity()},
      {"double", 2.5, 10, 2.5, "double", 2.5},
      {"double", 1.5f, 10, 0.0, "double", 0.0},
      {"double", std::int32_t{3}, 10, 0.0, "double", 0.0},
      // Booleans, texts and bytes take only their own kind.
      {"boolean", true, 11, true, "boolean", true},
      {"boolean", std::string("true"), 11, false, "boolean", false},
      {"boolean", std::int32_t{1}, 11, false, "boolean", false},
      {"string", std::string("hello"), 12, std::string("hello"), "string", std::string("hello")},
      {"string", std::int32_t{5}, 12, std::string(), "string", std::string()},
      {"bytearray", std::string("0102"), 17, Bytes{0x01, 0x02}, "bytearray", Bytes{0x01, 0x02}},
      {"bytearray", std::string("102"), 17, Bytes{0x01, 0x02}, "bytearray", Bytes{0x01, 0x02}},
      {"bytearray", Bytes{0x01, 0x02}, 17, Bytes{}, "bytearray", Bytes{}},
      {"bytearray", std::string("xyz"), 17, Bytes{}, "bytearray", Bytes{}},
      // Unknown words: UInt64 with 0, whatever the value.
      {"Int32", std::int32_t{7}, 8, std::uint64_t{0}, "uint64", std::uint64_t{0}},
      {"", std::string("x"), 8, std::uint64_t{0}, "uint64", std::uint64_t{0}},
      {"bool", true, 8, std::uint64_t{0}, "uint64", std::uint64_t{0}},
  };
  for (const Row& r : rows) {
    // Adds the row's word and input to each failure message below, since the line number alone
    // would not tell which row failed.
    SCOPED_TRACE(fmt::format("{} {}", r.type, Show(r.in)));
    // The nonzero timestamp keeps the clock out of the result, so it can be compared exactly.
    SchemaMetric pb = FormMetric({.Name = "m", .Type = r.type, .Value = r.in, .Timestamp = 5});
    EXPECT_EQ(pb.name(), "m");
    EXPECT_EQ(pb.timestamp(), 5u);
    // A failure here leaves the whole test, so the remaining rows are not run; the EXPECT checks
    // let the loop go on.
    ASSERT_TRUE(pb.has_datatype());
    EXPECT_EQ(pb.datatype(), r.datatype);
    EXPECT_EQ(Show(FieldValue(pb)), Show(r.field));
    // Presence is checked rather than value, because a flag set to false would still be written to
    // the wire.
    EXPECT_FALSE(pb.has_alias() || pb.has_is_historical() || pb.has_is_transient() || pb.has_is_null() ||
                 pb.has_metadata() || pb.has_properties());

    // Reads the very metric just formed, so the expected value reflects both cuts, the one to the
    // field and the one to the word's width.
    WrittenValue back = ReadWrittenValue(pb);
    EXPECT_EQ(back.type, r.back_type);
    EXPECT_EQ(Show(back.value), Show(r.back));
  }
}

// Reading the clock before and after the call brackets the stamp, so the test needs no fake clock.
// The first metric leaves Timestamp out and relies on its default being 0; the last one shows that
// a nonzero stamp passes through unchanged.
TEST(FormMetric, TimestampZeroIsNow) {
  std::uint64_t before = proto::CurrentTimestamp();
  SchemaMetric now = FormMetric({.Name = "a", .Type = "string", .Value = std::string("x")});
  std::uint64_t after = proto::CurrentTimestamp();
  EXPECT_GE(now.timestamp(), before);
  EXPECT_LE(now.timestamp(), after);
  EXPECT_EQ(FormMetric({.Name = "a", .Type = "string", .Timestamp = 1700000000123}).timestamp(), 1700000000123u);
}

// Builds metrics by hand to reach combinations that FormMetric does not produce, such as datatype
// 3 with long_value set, as a node command from elsewhere might carry.
TEST(ReadWrittenValue, FieldAndDatatypeMismatches) {
  struct Row {
    // An absent datatype and a datatype of 0 are separate cases, and both must give the empty
    // word.
    std::optional<std::uint32_t> datatype;
    std::function<void(SchemaMetric&)> set;
    std::string type;
    Value want;
  };
  // In the second row, long_value 5 under datatype 3 must read as 0, not 5: no value is taken over
  // from another field. The bytes row passes the length 2 explicitly, because a string built from
  // the literal alone would end at its leading zero byte.
  const Row rows[] = {
      {3, [](SchemaMetric& m) { m.set_int_value(4294967295u); }, "int32", std::int32_t{-1}},
      {3, [](SchemaMetric& m) { m.set_long_value(5); }, "int32", std::int32_t{0}},  // another field
      {4, [](SchemaMetric& m) { m.set_int_value(5); }, "int64", std::int64_t{0}},
      {10, [](SchemaMetric& m) { m.set_float_value(1.5f); }, "double", 0.0},
      {11, [](SchemaMetric&) {}, "boolean", false},  // no value at all
      {12, [](SchemaMetric& m) { m.set_bytes_value("ab"); }, "string", std::string()},
      {17, [](SchemaMetric& m) { m.set_bytes_value(std::string("\x00\xff", 2)); }, "bytearray", Bytes{0x00, 0xff}},
      {std::nullopt, [](SchemaMetric& m) { m.set_int_value(1); }, "", std::monostate{}},  // no datatype
      {13, [](SchemaMetric& m) { m.set_long_value(1); }, "", std::monostate{}},          // DateTime: no word
      {0, [](SchemaMetric& m) { m.set_int_value(1); }, "", std::monostate{}},
  };
  for (const Row& r : rows) {
    SchemaMetric m;
    m.set_name("w");
    if (r.datatype) m.set_datatype(*r.datatype);
    r.set(m);
    WrittenValue got = ReadWrittenValue(m);
    // The printed metric identifies the failing row, as this loop sets no trace.
    EXPECT_EQ(got.type, r.type) << m.ShortDebugString();
    EXPECT_EQ(Show(got.value), Show(r.want)) << m.ShortDebugString();
  }
}

// The encoded payload as protoc reads it without any schema: field numbers and wire
// types only, so it checks our schema against the wire format, not against itself.
std::string DecodeRaw(const ::orvel::sdk::sparkplugb::Payload& p) {
  std::string bytes;
  EXPECT_TRUE(p.SerializeToString(&bytes));
  // The payload goes in on standard input. The output streams are kept apart so that diagnostics
  // from protoc cannot mix with the decoded text that the tests compare.
  auto proc = Process::Start({.argv = {"protoc", "--decode_raw"}, .stdin_data = bytes,
                              .output = Process::Output::kSeparate});
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(proc.has_value()) << proc.error().message();
  // ASSERT macros cannot be used in a function that returns a value, so the helper leaves by hand;
  // the empty text then fails the caller's comparison as well.
  if (!proc) return "";
  // The exit is awaited before the output is read, so the text is complete.
  Process::Exit e = proc->Wait();
  EXPECT_TRUE(e.Err().has_value()) << proc->err();
  return proc->out();
}

TEST(FormMetric, EncodedValueFieldsOnTheWire) {
  auto p = proto::Payload(std::uint64_t{7}, 1700000000000);
  // One metric for each value field. The expected numbers follow from the encodings: -2 is
  // 4294967294 in the 32-bit field and 18446744073709551614 in the 64-bit one, 1.5f has the bits
  // 0x3fc00000, and "0aff" becomes the bytes 0a ff, which protoc prints as \n and \377. The
  // boolean is false on purpose: a field set explicitly is encoded even when it holds its zero
  // value, so 14: 0 must appear.
  const Metric metrics[] = {
      {.Name = "i", .Type = "int16", .Value = std::int32_t{-2}, .Timestamp = 1},
      {.Name = "l", .Type = "int64", .Value = std::int32_t{-2}, .Timestamp = 2},
      {.Name = "f", .Type = "float", .Value = 1.5f, .Timestamp = 3},
      {.Name = "d", .Type = "double", .Value = 2.5, .Timestamp = 4},
      {.Name = "b", .Type = "boolean", .Value = false, .Timestamp = 5},
      {.Name = "s", .Type = "string", .Value = std::string("ok"), .Timestamp = 6},
      {.Name = "y", .Type = "bytearray", .Value = std::string("0aff"), .Timestamp = 7},
  };
  // Repeated fields keep their insertion order, so the expected text lists the metrics in the
  // order of the array.
  for (const Metric& m : metrics) *p.add_metrics() = FormMetric(m);
  // 1 timestamp, 2 metrics {1 name, 3 timestamp, 4 datatype, 10..16 value}, 3 seq;
  // float and double are fixed-width (12 and 13), the rest varints or lengths.
  EXPECT_EQ(DecodeRaw(p),
            "1: 1700000000000\n"
            "2 {\n  1: \"i\"\n  3: 1\n  4: 2\n  10: 4294967294\n}\n"
            "2 {\n  1: \"l\"\n  3: 2\n  4: 4\n  11: 18446744073709551614\n}\n"
            "2 {\n  1: \"f\"\n  3: 3\n  4: 9\n  12: 0x3fc00000\n}\n"
            "2 {\n  1: \"d\"\n  3: 4\n  4: 10\n  13: 0x4004000000000000\n}\n"
            "2 {\n  1: \"b\"\n  3: 5\n  4: 11\n  14: 0\n}\n"
            "2 {\n  1: \"s\"\n  3: 6\n  4: 12\n  15: \"ok\"\n}\n"
            "2 {\n  1: \"y\"\n  3: 7\n  4: 17\n  16: \"\\n\\377\"\n}\n"
            "3: 7\n");
}

TEST(FormMetric, EncodedBirthAndDeathOnTheWire) {
  // The arguments can be followed into the expected text: "u-1" lands in field 4, the time in
  // field 1 and in the bdSeq metric's own timestamp, 3 in that metric's long_value, and the last 0
  // in field 3. That zero must show up as 3: 0, which tells a birth with sequence 0 from a payload
  // that has no sequence.
  auto birth = proto::NBirthPayload("u-1", 1700000000000, 3, std::uint64_t{0});
  *birth.add_metrics() = FormMetric({.Name = "n", .Type = "uint8", .Value = std::uint8_t{9}, .Timestamp = 1});
  // "bdSeq" first with the three flags present and false (5, 6, 7), then the node's.
  EXPECT_EQ(DecodeRaw(birth),
            "1: 1700000000000\n"
            "2 {\n  1: \"bdSeq\"\n  3: 1700000000000\n  4: 8\n  5: 0\n  6: 0\n  7: 0\n  11: 3\n}\n"
            "2 {\n  1: \"n\"\n  3: 1\n  4: 5\n  10: 9\n}\n"
            "3: 0\n"
            "4: \"u-1\"\n");

  // A death has no seq, and uuid "myuuid".
  EXPECT_EQ(DecodeRaw(proto::NDeathPayload(1700000000000, 4)),
            "1: 1700000000000\n"
            "2 {\n  1: \"bdSeq\"\n  3: 1700000000000\n  4: 8\n  5: 0\n  6: 0\n  7: 0\n  11: 4\n}\n"
            "4: \"myuuid\"\n");
}

}  // namespace
}  // namespace orvel::sdk::metric::sparkplugb
