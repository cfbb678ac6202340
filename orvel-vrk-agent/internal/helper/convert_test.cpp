/*
 * Feeds each text of one table to all five conversions, so a row shows how the same input reads as
 * a float, a decimal integer and a hexadecimal one. Infinity and NaN words have their own test.
 */
#include "orvel-vrk-agent/internal/helper/convert.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace orvel::agent::helper {
namespace {

// One input and its expected result from each conversion. "-95" is -95 in decimal but -(9 * 16 +
// 5) = -149 in hexadecimal, and "1e39" is too large for a float yet reads as hexadecimal 7737.
struct ConversionCase {
  std::string input;
  float na_to_float;
  int32_t na_to_int;
  // Differs from the field above in its fallback: -1 instead of 0 for text that cannot be read.
  int32_t na_to_int_with_negative;
  int32_t hex_to_int;
  // Read with 64 bits, so "80000000" gives "2147483648" here while the 32-bit hexadecimal reading
  // falls back to -1.
  std::string hex_to_decimal;
};

// The worked values, then the range and sign limits of each reading.
const ConversionCase kCases[] = {
    {"N/A", 0, 0, -1, -1, "N/A"},
    {"", 0, 0, -1, -1, "N/A"},
    {"-95", -95, -95, -95, -149, "-149"},
    {"12.5", 12.5f, 0, -1, -1, "N/A"},
    {"1A2B", 0, 0, -1, 6699, "6699"},
    {"0x1A", 0, 0, -1, -1, "N/A"},
    {" 7", 0, 0, -1, -1, "N/A"},
    {"80000000", 80000000, 80000000, 80000000, -1, "2147483648"},
    // Blanks after the number, a lone sign, two signs.
    {"7 ", 0, 0, -1, -1, "N/A"},
    {"+", 0, 0, -1, -1, "N/A"},
    {"+-5", 0, 0, -1, -1, "N/A"},
    {"-+5", 0, 0, -1, -1, "N/A"},
    {"+12", 12, 12, 12, 18, "18"},
    // The 32-bit limits of the integer readings.
    {"2147483647", 2147483647.0f, 2147483647, 2147483647, -1, "142929835591"},
    {"2147483648", 2147483648.0f, 0, -1, -1, "142929835592"},
    {"-2147483648", -2147483648.0f, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), -1,
     "-142929835592"},
    {"-80000000", -80000000.0f, -80000000, -80000000, std::numeric_limits<int32_t>::min(), "-2147483648"},
    {"7fffffff", 0, 0, -1, 2147483647, "2147483647"},
    // The 64-bit limits of the decimal text.
    {"7FFFFFFFFFFFFFFF", 0, 0, -1, -1, "9223372036854775807"},
    {"8000000000000000", 8e15f, 0, -1, -1, "N/A"},
    {"-8000000000000000", -8e15f, 0, -1, -1, "-9223372036854775808"},
    // Floating-point forms: exponent, beyond the 32-bit range.
    {"-1.5e2", -150, 0, -1, -1, "N/A"},
    {"1e39", 0, 0, -1, 7737, "7737"},
};

// GoogleTest finds this by its name and signature and shows the input text for a failing row
// instead of the struct's raw bytes.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class Conversions : public testing::TestWithParam<ConversionCase> {};

TEST_P(Conversions, MatchTheTable) {
  const ConversionCase& c = GetParam();
  EXPECT_EQ(NAToFloat(c.input), c.na_to_float);
  EXPECT_EQ(NAToInt(c.input), c.na_to_int);
  EXPECT_EQ(NAToIntWithNegative(c.input), c.na_to_int_with_negative);
  EXPECT_EQ(HexToInt(c.input), c.hex_to_int);
  EXPECT_EQ(HexToDecimalString(c.input), c.hex_to_decimal);
}

INSTANTIATE_TEST_SUITE_P(Helper, Conversions, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ConversionCase>& info) {
                           // Rows are named by index because inputs such as "N/A" or "+" are not
                           // valid test names. Inserting a row renumbers those after it.
                           return "Case" + std::to_string(info.index);
                         });

TEST(Conversions, FloatWordsReadAsTheirValues) {
  EXPECT_EQ(NAToFloat("Inf"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(NAToFloat("-infinity"), -std::numeric_limits<float>::infinity());
  // NaN is unequal even to itself, so the table's equality check could not cover it.
  EXPECT_TRUE(std::isnan(NAToFloat("NaN")));
  // The bracketed form is refused before parsing and gives the fallback 0, not NaN.
  EXPECT_EQ(NAToFloat("nan(1)"), 0);
  // Rounded to 32 bits, not kept at 64.
  EXPECT_EQ(NAToFloat("0.1"), 0.1f);
}

}  // namespace
}  // namespace orvel::agent::helper
