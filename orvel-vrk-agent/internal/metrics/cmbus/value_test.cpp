/*
 * Checks the value conversions on hand-built Values, without a bus. Most cases sit in tables that
 * pair an input with its expected result, and the error cases compare whole messages, so a change
 * of wording in value.cpp fails here.
 */
#include "orvel-vrk-agent/internal/metrics/cmbus/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel::agent::cmbus {
namespace {

TEST(ConvertDBusInt16, MissingRadioValuesReadNA) {
  struct Case {
    Value in;
    std::string want;
  };
  // The -32769 row shows that only the exact marker counts as missing. The number 417 reads as
  // itself in an int16 but as "N/A" in unsigned, 64-bit or text form: the type decides before the
  // number does.
  const Case cases[] = {
      {int16_t{-32768}, "N/A"},     {int32_t{-32768}, "N/A"},        {int32_t{-32769}, "-32769"},
      {int16_t{417}, "417"},        {int32_t{125290}, "125290"},     {int16_t{-1}, "-1"},
      {uint32_t{417}, "N/A"},       {uint16_t{417}, "N/A"},          {int64_t{417}, "N/A"},
      {std::string("417"), "N/A"},  {Unsupported{"ai"}, "N/A"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertDBusInt16(c.in), c.want) << Signature(c.in) << " " << TextForm(c.in);
}

TEST(SplitTACLAC, TacThenLac) {
  struct Case {
    Value in;
    TacLac want;
  };
  // The lengths 3, 4, 5, 8 and 11 surround both size limits. The integer 12345678 has eight
  // digits, but only a text is split.
  const Case cases[] = {
      {std::string("TAC1LAC2"), {"TAC1", "LAC2"}},
      {std::string("TAC1LAC2XYZ"), {"TAC1", "LAC2"}},  // what follows the LAC is not read
      {std::string("1A2B"), {"1A2B", ""}},
      {std::string("1A2B3"), {"", ""}},
      {std::string("1A2"), {"", ""}},
      {std::string(""), {"", ""}},
      {int32_t{12345678}, {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitTACLAC(c.in), c.want) << TextForm(c.in);
}

TEST(TextForm, ForwardedValuesAsText) {
  struct Case {
    Value in;
    std::string signature;
    std::string text;
  };
  // Several rows are the limits of their type, to catch a conversion through a narrower or signed
  // one. The int32 minimum is written as a subtraction because 2147483648 does not fit an int.
  const Case cases[] = {
      {std::string("internet"), "s", "internet"},
      {true, "b", "true"},
      {false, "b", "false"},
      {uint8_t{7}, "y", "7"},
      {int16_t{-5}, "n", "-5"},
      {uint16_t{65535}, "q", "65535"},
      {int32_t{-2147483647 - 1}, "i", "-2147483648"},
      {uint32_t{4294967295u}, "u", "4294967295"},
      {int64_t{-9000000000}, "x", "-9000000000"},
      {uint64_t{18446744073709551615u}, "t", "18446744073709551615"},
      {2.5, "d", "2.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Signature(c.in), c.signature);
    EXPECT_EQ(TextForm(c.in), c.text) << c.signature;
    auto fwd = ForwardedText(c.in, "APN");
    ASSERT_TRUE(fwd) << fwd.error().message();
    EXPECT_EQ(*fwd, c.text);
  }
  // An array has no text form, so forwarding must fail and name the signature "as".
  auto arr = ForwardedText(Unsupported{"as"}, "Operator");
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().message(), "property Operator is as, not a basic value");
}

TEST(Expect, WrongTypesNameThePropertyAndType) {
  EXPECT_EQ(ExpectText(std::string("None"), "Network").value(), "None");
  EXPECT_EQ(ExpectBool(true, "LinkDetected").value(), true);

  auto t = ExpectText(int32_t{1}, "IPV4PrimaryDNS");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "property IPV4PrimaryDNS is i, not a text");
  // The text "true" is not parsed into a boolean; only a real D-Bus boolean passes.
  auto b = ExpectBool(std::string("true"), "LinkDetected");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "property LinkDetected is s, not a boolean");
}

}  // namespace
}  // namespace orvel::agent::cmbus
