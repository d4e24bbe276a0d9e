/*
 * Checks which texts isValidJson() accepts: a table of short texts, each with its expected
 * verdict, and then the limit on nesting depth.
 */
#include <gtest/gtest.h>

#include <string>

#include "link/json_check.h"
#include "test_support.h"

namespace zemlor {
namespace {

struct JsonCase {
  std::string text;
  bool valid;
};
// The verdict comes first in the printed case, so it shows which answer was expected.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << (c.valid ? "valid_" : "invalid_") << testing::label(c.text); }

class JsonCheck : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonCheck, Decides) { EXPECT_EQ(isValidJson(GetParam().text), GetParam().valid) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Values, JsonCheck,
    ::testing::Values(
        // one value of every kind, with white space around it
        JsonCase{R"({"type":"state","rooms":[1,2.5,-0.5e-3,true,false,null,"x"]})", true},
        JsonCase{" \t\r\n{\"a\":1} \n", true}, JsonCase{"[]", true}, JsonCase{"{}", true}, JsonCase{"\"\"", true},
        JsonCase{"0", true}, JsonCase{"-12E+3", true}, JsonCase{"null", true},
        JsonCase{R"([[[{"a":[{}]}]],{"b":{"c":[]}}])", true},
        // accepted although a strict reader might not
        JsonCase{R"({"a":1,"a":2})", true}, JsonCase{"\"\xff\xfe\xc3\"", true},
        JsonCase{R"("\ud800 \u00e9 \/ \b\f\n\r\t\\\"")", true},
        // broken
        JsonCase{"", false}, JsonCase{"   ", false}, JsonCase{"{} {}", false}, JsonCase{"{}x", false},
        JsonCase{"{", false}, JsonCase{"[1,]", false}, JsonCase{"{\"a\":1,}", false}, JsonCase{"{\"a\"}", false},
        JsonCase{"{a:1}", false}, JsonCase{"{1:1}", false}, JsonCase{"[1 2]", false}, JsonCase{"01", false},
        JsonCase{"1.", false}, JsonCase{".5", false}, JsonCase{"1e", false}, JsonCase{"+1", false},
        JsonCase{"-", false}, JsonCase{"tru", false}, JsonCase{"nulls", false}, JsonCase{"NaN", false},
        JsonCase{"\"abc", false}, JsonCase{"\"a\nb\"", false}, JsonCase{R"("\x")", false},
        JsonCase{R"("\u12g4")", false}, JsonCase{"[\"a\"]]", false}, JsonCase{"{\"a\":1]", false},
        JsonCase{"[1}", false}, JsonCase{"\v1", false}, JsonCase{std::string("[1]\0", 4), false}));

TEST(JsonCheckDepth, TenThousandLevelsPassButNoMore) {
  // nested(2) gives "[[]]", so the texts are well formed and depth alone decides.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(isValidJson(nested(10000)));
  EXPECT_FALSE(isValidJson(nested(10001)));
  // Unclosed brackets are invalid anyway; what matters is that the call returns.
  EXPECT_FALSE(isValidJson(std::string(1000000, '[')));  // no stack to exhaust
}

}  // namespace
}  // namespace zemlor
