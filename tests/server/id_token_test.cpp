// The ID token checks on their own: signatures against a key set made from
// keys generated here, and the claims that bind a token to one sign-in.
#include "id_token.h"
#include "common/base64.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <memory>

namespace zemlor::server {
namespace {

namespace json = boost::json;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// For "RSA" the second argument is ignored and the key is always 2048 bits. Any other type passes
// it on, as "P-256" for "EC".
Pkey generate(const char* type, const char* parameter) {
  // EVP_PKEY_Q_keygen is variadic and reads a size_t for RSA but a C string for EC. The explicit
  // std::size_t matters, since a plain int would be read with the wrong width.
  EVP_PKEY* key = std::string_view(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, std::size_t{2048})
                                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, type, parameter);
  return Pkey(key, EVP_PKEY_free);
}

std::string bignumParam(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, so this function owns it and frees it
  // below.
  BIGNUM* value = nullptr;
  EVP_PKEY_get_bn_param(key, name, &value);
  // BN_num_bytes leaves out leading zeros, so the result is the shortest big-endian form: an
  // exponent of 65537 becomes the three bytes 01 00 01.
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
  BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(value);
  return bytes;
}

json::object publicJwk(EVP_PKEY* key, std::string kid, std::string alg) {
  json::object jwk{{"kid", kid}, {"use", "sig"}};
  // An empty alg leaves the member out, giving a key that is published without being tied to one
  // algorithm.
  if (!alg.empty()) jwk["alg"] = alg;
  if (EVP_PKEY_is_a(key, "RSA")) {
    jwk["kty"] = "RSA";
    jwk["n"] = base64url(bignumParam(key, OSSL_PKEY_PARAM_RSA_N));
    jwk["e"] = base64url(bignumParam(key, OSSL_PKEY_PARAM_RSA_E));
  } else {
    // An uncompressed P-256 point takes 65 bytes: one format byte, then 32 for x and 32 for y.
    unsigned char point[65];
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
    std::string raw(reinterpret_cast<char*>(point) + 1, 64);  // past the 0x04 of the uncompressed form
    jwk["kty"] = "EC";
    jwk["crv"] = "P-256";
    // The coordinates are cut at fixed offsets, so their leading zeros stay, unlike the RSA
    // numbers from bignumParam.
    jwk["x"] = base64url(raw.substr(0, 32));
    jwk["y"] = base64url(raw.substr(32));
  }
  return jwk;
}

// The digest is SHA-256 whatever the token's header says, so the output fits RS256 for an RSA key
// and ES256 for a P-256 key.
std::string sign(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key);
  auto input = reinterpret_cast<const unsigned char*>(data.data());
  // With no buffer, this call only reports the largest size the signature may need; the next one
  // signs.
  EVP_DigestSign(context.get(), nullptr, &length, input, data.size());
  std::string signature(length, '\0');
  EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, input, data.size());
  // A DER signature varies in length with the values of r and s, so the spare bytes at the end are
  // cut off.
  signature.resize(length);
  if (EVP_PKEY_is_a(key, "RSA")) return signature;
  // DER to the r and s side by side that JOSE writes.
  auto der = reinterpret_cast<const unsigned char*>(signature.data());
  // d2i_ECDSA_SIG moves the pointer it is given past what it read, hence the separate variable.
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size()));
  std::string raw(64, '\0');
  // Padding to 32 bytes keeps s at offset 32 even when r happens to be shorter; without it, such a
  // signature would come out misaligned now and then.
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  // The r and s from the get0 calls belong to this object, so it is freed only after both are
  // copied.
  ECDSA_SIG_free(parsed);
  return raw;
}

// The signature covers the encoded text with its dot, not the JSON itself. A null key leaves the
// third part empty, so the token ends in a dot.
std::string compact(const json::object& header, const json::object& claims, EVP_PKEY* key) {
  std::string signedPart = base64url(json::serialize(header)) + "." + base64url(json::serialize(claims));
  return signedPart + "." + base64url(key ? sign(key, signedPart) : std::string());
}

class IdTokenTest : public ::testing::Test {
 protected:
  // Shared by the suite's tests, since making an RSA key is slow. They stay null until
  // SetUpTestSuite runs. The stranger is on the same curve as ec, so its signatures have the right
  // form and fail only because the key differs.
  static inline Pkey rsa{nullptr, EVP_PKEY_free}, ec{nullptr, EVP_PKEY_free}, stranger{nullptr, EVP_PKEY_free};
  static void SetUpTestSuite() {
    rsa = generate("RSA", nullptr);
    ec = generate("EC", "P-256");
    stranger = generate("EC", "P-256");
  }
  // Of the published keys, r1 is tied to RS256, e1 names no algorithm, and h1 is a symmetric entry
  // for the HMAC case to point at.
  static KeySet keys() {
    json::object jwks{{"keys", json::array{publicJwk(rsa.get(), "r1", "RS256"), publicJwk(ec.get(), "e1", ""),
                                           json::object{{"kty", "oct"}, {"kid", "h1"}, {"k", "c2VjcmV0"}}}}};
    return *KeySet::parse(json::serialize(jwks));
  }
};

TEST_F(IdTokenTest, SignaturesVerifyOnlyWithThePublishedKeyAndItsAlgorithm) {
  json::object claims{{"sub", "someone"}};
  struct Case {
    const char* name;
    json::object header;
    EVP_PKEY* signer;
    TokenCheck expected;
  };
  // The unknown key id and the missing one are both signed by the published EC key, so finding the
  // key must depend on the id and not on trying each in turn. The cases without a signer carry an
  // empty signature and must be refused for their algorithm.
  const Case cases[] = {
      {"RS256 with its key", {{"alg", "RS256"}, {"kid", "r1"}}, rsa.get(), TokenCheck::ok},
      {"ES256 with its key", {{"alg", "ES256"}, {"kid", "e1"}}, ec.get(), TokenCheck::ok},
      {"ES256 by another key", {{"alg", "ES256"}, {"kid", "e1"}}, stranger.get(), TokenCheck::badSignature},
      {"a key id nobody published", {{"alg", "ES256"}, {"kid", "new"}}, ec.get(), TokenCheck::unknownKey},
      {"no key id among several keys", {{"alg", "ES256"}}, ec.get(), TokenCheck::unknownKey},
      {"an RSA key under an EC algorithm", {{"alg", "ES256"}, {"kid", "r1"}}, ec.get(), TokenCheck::badSignature},
      {"a key published for RS256 used with RS384", {{"alg", "RS384"}, {"kid", "r1"}}, rsa.get(), TokenCheck::badSignature},
      {"alg none", {{"alg", "none"}, {"kid", "r1"}}, nullptr, TokenCheck::unsupportedAlgorithm},
      {"an HMAC algorithm", {{"alg", "HS256"}, {"kid", "h1"}}, nullptr, TokenCheck::unsupportedAlgorithm},
  };
  KeySet set = keys();
  for (const auto& c : cases) {
    auto token = parseIdToken(compact(c.header, claims, c.signer));
    // Stops the test here, because the next line dereferences the token.
    ASSERT_TRUE(token) << c.name;
    EXPECT_EQ(verifySignature(*token, set), c.expected) << c.name;
  }
}

TEST_F(IdTokenTest, ATamperedPayloadFailsTheSignature) {
  std::string token = compact({{"alg", "RS256"}, {"kid", "r1"}}, {{"sub", "someone"}}, rsa.get());
  auto first = token.find('.'), second = token.rfind('.');
  // Header and signature are kept with their dots and only the middle part is replaced, so the
  // token still parses and the refusal comes from the signature check.
  std::string forged = token.substr(0, first + 1) + base64url(R"({"sub":"admin"})") + token.substr(second);
  EXPECT_EQ(verifySignature(*parseIdToken(forged), keys()), TokenCheck::badSignature);
}

TEST(IdToken, ClaimsBindTheTokenToThisClientAndThisSignIn) {
  // A fixed time keeps the expiry cases independent of the real clock.
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  const TokenExpectations expected{"https://issuer.test", "client", "nonce-1", now};
  const json::object good{{"iss", "https://issuer.test"}, {"aud", "client"}, {"exp", 1'800'000'300},
                          {"iat", 1'800'000'000}, {"nonce", "nonce-1"}, {"sub", "s"}};
  struct Case {
    const char* name;
    json::object changes;
    std::vector<std::string> removed;
    TokenCheck expected;
  };
  // The two expiry cases lie 50 and 100 seconds before now, so the leeway must cover the first and
  // not the second. A missing or unreadable expiry, and a start 100 seconds ahead, also give
  // expired.
  const Case cases[] = {
      {"as the provider writes it", {}, {}, TokenCheck::ok},
      {"another issuer", {{"iss", "https://issuer.test/"}}, {}, TokenCheck::wrongIssuer},
      {"another audience", {{"aud", "other"}}, {}, TokenCheck::wrongAudience},
      {"no audience", {}, {"aud"}, TokenCheck::wrongAudience},
      {"this client in a list of one", {{"aud", json::array{"client"}}}, {}, TokenCheck::ok},
      {"several audiences without a holder", {{"aud", json::array{"client", "other"}}}, {}, TokenCheck::wrongAudience},
      {"several audiences held by this client", {{"aud", json::array{"client", "other"}}, {"azp", "client"}}, {},
       TokenCheck::ok},
      {"held by another client", {{"azp", "other"}}, {}, TokenCheck::wrongAudience},
      {"expired within the leeway", {{"exp", 1'799'999'950}}, {}, TokenCheck::ok},
      {"expired beyond the leeway", {{"exp", 1'799'999'900}}, {}, TokenCheck::expired},
      {"no expiry", {}, {"exp"}, TokenCheck::expired},
      {"an expiry that is no number", {{"exp", "soon"}}, {}, TokenCheck::expired},
      {"not valid before a later time", {{"nbf", 1'800'000'100}}, {}, TokenCheck::expired},
      {"another nonce", {{"nonce", "nonce-2"}}, {}, TokenCheck::wrongNonce},
      {"no nonce", {}, {"nonce"}, TokenCheck::wrongNonce},
  };
  for (const auto& c : cases) {
    IdToken token;
    token.claims = good;
    // Assignment replaces a claim or adds one that the good set lacks, such as azp or nbf.
    for (const auto& [key, value] : c.changes) token.claims[key] = value;
    for (const auto& key : c.removed) token.claims.erase(key);
    EXPECT_EQ(checkClaims(token, expected), c.expected) << c.name;
  }
}

TEST(IdToken, AnAccountTakesAnEmailAddressOnlyWhenTheProviderVerifiedIt) {
  struct Case {
    const char* name;
    json::object claims;
    std::optional<std::string> email;
  };
  // The text "true" counts like the boolean, while a missing statement counts as not verified.
  const Case cases[] = {
      {"verified", {{"sub", "s"}, {"email", "a@b.c"}, {"email_verified", true}}, "a@b.c"},
      {"verified, written as text", {{"sub", "s"}, {"email", "a@b.c"}, {"email_verified", "true"}}, "a@b.c"},
      {"not verified", {{"sub", "s"}, {"email", "a@b.c"}, {"email_verified", false}}, std::nullopt},
      {"verification not stated", {{"sub", "s"}, {"email", "a@b.c"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    IdToken token;
    token.claims = c.claims;
    EXPECT_EQ(identityOf(token)->verifiedEmail, c.email) << c.name;
  }
  IdToken anonymous;
  anonymous.claims = {{"email", "a@b.c"}, {"email_verified", true}};
  EXPECT_FALSE(identityOf(anonymous)) << "a token without a subject names nobody";
}

TEST(IdToken, MalformedTokensAndKeySetsAreRefusedWithoutHarm) {
  // Too few or too many parts, characters outside the alphabet and padding are among the reasons
  // for refusal.
  for (std::string_view text : {"", "a.b", "a.b.c.d", "e30.e30.!!", "e30.W10.", "bm90IGpzb24.e30.", "e30=.e30."})
    EXPECT_FALSE(parseIdToken(text)) << text;
  EXPECT_TRUE(parseIdToken("e30.e30."));  // {} . {} with an empty signature: parsed, then refused by the checks
  for (std::string_view jwks : {"", "[]", R"({"keys":{}})"}) EXPECT_FALSE(KeySet::parse(jwks)) << jwks;
  // Keys this server cannot use are left out rather than failing the whole set.
  auto set = KeySet::parse(R"({"keys":[{"kty":"RSA","kid":"short","n":"AQAB","e":"AQAB"},
                                      {"kty":"EC","kid":"off","crv":"P-256","x":"AAAA","y":"AAAA"},
                                      {"kty":"OKP","kid":"ed","crv":"Ed25519","x":"AAAA"}, 7]})");
  // Parsing succeeds even though no entry is usable: a tiny RSA modulus, coordinates of three
  // bytes, another key type and a bare number.
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->empty());
}

TEST(IdToken, Base64urlDecodesOnlyWhatAnEncoderMakes) {
  // The length is given because the text holds a zero byte, where a plain C string would end.
  const std::string bytes("any bytes \xff\x00 here", 17);
  EXPECT_EQ(fromBase64url(base64url(bytes)), bytes);
  // One character carries six bits, too few for a byte; the others hold padding, the standard
  // alphabet's + and /, and a space.
  for (std::string_view text : {"a", "ab=", "a+b/", "ab c"}) EXPECT_FALSE(fromBase64url(text)) << text;
}

}  // namespace
}  // namespace zemlor::server
