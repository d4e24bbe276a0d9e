// Form encoding as its receivers read it: a body or query built with
// formEncode, split and decoded by Boost.URL's form decoder (the one the chat
// server reads the client's query with), gives back exactly the values sent.
#include "common/form.h"

#include <gtest/gtest.h>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>

#include <cctype>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace zemlor {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields as a receiver of application/x-www-form-urlencoded reads them.
Fields receivedFields(const std::string& body) {
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  Fields fields;
  for (auto param : boost::urls::params_view(body, form)) fields.emplace_back(param.key, param.value);
  return fields;
}

std::string encodedBody(const Fields& fields) {
  std::string body;
  for (const auto& [key, value] : fields) body += (body.empty() ? "" : "&") + formEncode(key) + "=" + formEncode(value);
  return body;
}

struct FormCase {
  const char* what;
  std::string value;
};

void PrintTo(const FormCase& formCase, std::ostream* out) { *out << formCase.what; }

class FormEncoding : public testing::TestWithParam<FormCase> {};

TEST_P(FormEncoding, ReachesTheReceiverUnchanged) {
  const std::string& value = GetParam().value;
  const Fields sent{{"grant_type", "authorization_code"}, {value, value}, {"after", value + "!"}};
  EXPECT_EQ(receivedFields(encodedBody(sent)), sent);

  std::string decoded;
  ASSERT_TRUE(formDecode(formEncode(value), decoded));
  EXPECT_EQ(decoded, value);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FormEncoding,
    testing::Values(FormCase{"spaces", " two  spaces "}, FormCase{"plus", "a+b++"}, FormCase{"ampersand", "a&b=c"},
                    FormCase{"equals", "=x=="}, FormCase{"percent", "100% %41 %"},
                    FormCase{"non-ASCII", "Друг Провайдера ✓"}, FormCase{"unreserved", "AZaz09-_.~"},
                    FormCase{"controls", std::string("tab\tline\nnul\0end", 16)},
                    FormCase{"reserved", "/?#[]@!$'()*,;:"}, FormCase{"empty", ""}),
    [](const testing::TestParamInfo<FormCase>& info) {
      std::string name;
      for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// A space is "+", the form's own way, and a "+" of the text is escaped, so a
// decoder never mistakes one for the other.
TEST(FormEncoding, WritesSpaceAsPlusAndEscapesPlus) {
  EXPECT_EQ(formEncode("a b+c"), "a+b%2Bc");
  EXPECT_EQ(formEncode("é"), "%C3%A9");
}

TEST(FormDecoding, RefusesABrokenEscape) {
  std::string out;
  for (const char* broken : {"%", "%4", "%G1", "a%zz", "%%"}) EXPECT_FALSE(formDecode(broken, out)) << broken;
}

}  // namespace
}  // namespace zemlor
