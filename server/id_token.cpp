/*
 * Turns a compact JWS into a checked identity in separate steps. KeySet::parse builds the usable
 * RSA and EC public keys from a JWKS text, parseIdToken splits and decodes a token,
 * verifySignature tests it against those keys, checkClaims tests issuer, audience, times and
 * nonce, and identityOf reads out the person. None of these steps calls another or remembers that
 * an earlier one passed, so a caller has to run both checks and see ok from each before relying on
 * what identityOf returns. Malformed input comes back as an empty optional, a null pointer or a
 * TokenCheck value.
 */
#include "id_token.h"

#include "common/base64.h"
#include "common/secrets.h"
#include "text.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cmath>

namespace zemlor::server {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxSubjectLength = 255;  // what OpenID Connect allows a "sub"

struct Algorithm {
  std::string_view name;
  std::string_view keyType;
  // A pointer to the function rather than its result, because EVP_sha256() and its kin cannot be
  // called in a constant expression and the table is constexpr.
  const EVP_MD* (*digest)();
  std::size_t ecHalf = 0;  // bytes of r and of s in an ECDSA signature; 0 for RSA
};

// Only the provider's public keys sign a token this server accepts: "none"
// and the HMAC algorithms are absent on purpose.
constexpr Algorithm kAlgorithms[] = {
    {"RS256", "RSA", EVP_sha256}, {"RS384", "RSA", EVP_sha384}, {"RS512", "RSA", EVP_sha512},
    {"ES256", "EC", EVP_sha256, 32}, {"ES384", "EC", EVP_sha384, 48},
};

// The match is exact and case-sensitive, so "rs256" finds nothing and verifySignature answers
// unsupportedAlgorithm.
const Algorithm* algorithmNamed(std::string_view name) {
  for (const auto& algorithm : kAlgorithms)
    if (algorithm.name == name) return &algorithm;
  return nullptr;
}

// A missing member and one of another type both come back as empty text, so callers need only one
// test for "not usable".
std::string textMember(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Decodes one base64url part of a token. Anything but a JSON object, such as a bare number or a
// list, counts as a failure just like broken base64 or broken JSON.
std::optional<json::object> decodeObject(std::string_view base64) {
  auto bytes = fromBase64url(base64);
  if (!bytes) return std::nullopt;
  boost::system::error_code ec;
  json::value value = json::parse(*bytes, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.get_object());
}

using PkeyPtr = std::shared_ptr<EVP_PKEY>;
using BuildPtr = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;
using BignumPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Shared by both key types: the caller has pushed the type's parameters into the builder, and this
// turns them into an OpenSSL public key. The result carries its own deleter, so copies of a
// KeySet::Key share one EVP_PKEY and the last one frees it.
PkeyPtr keyFromParams(const char* type, OSSL_PARAM_BLD* build) {
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                      EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return PkeyPtr(key, EVP_PKEY_free);
}

// Reads the bytes as an unsigned big-endian number, the form in which both JWK members and raw
// ECDSA halves are written.
BignumPtr bignum(const std::string& bytes) {
  return BignumPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr),
                   BN_free);
}

PkeyPtr rsaKey(const json::object& jwk) {
  // A missing member reads as empty text, which the size tests below turn away. The modulus is
  // measured in decoded bytes: 256 of them are 2048 bits.
  auto modulus = fromBase64url(textMember(jwk, "n"));
  auto exponent = fromBase64url(textMember(jwk, "e"));
  // Short moduli can be factored; a provider never publishes one.
  if (!modulus || !exponent || modulus->size() < 256 || exponent->empty()) return nullptr;
  BuildPtr build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  BignumPtr n = bignum(*modulus), e = bignum(*exponent);
  if (!build || !n || !e || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return nullptr;
  // The builder keeps only pointers to the numbers until it is converted inside this call, so n
  // and e must still be alive here.
  return keyFromParams("RSA", build.get());
}

PkeyPtr ecKey(const json::object& jwk) {
  std::string curve = textMember(jwk, "crv");
  const char* group = curve == "P-256" ? "prime256v1" : curve == "P-384" ? "secp384r1" : nullptr;
  // Any other curve also gets 48 here, but its null group makes the test below refuse it.
  std::size_t half = curve == "P-256" ? 32 : 48;
  auto x = fromBase64url(textMember(jwk, "x"));
  auto y = fromBase64url(textMember(jwk, "y"));
  if (!group || !x || !y || x->size() != half || y->size() != half) return nullptr;
  // One marker byte and two coordinates of fixed width: 65 bytes for P-256, 97 for P-384. The
  // builder refers to this buffer without copying it, so it has to outlive the conversion in
  // keyFromParams.
  std::string point = "\x04" + *x + *y;  // the uncompressed form
  BuildPtr build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return nullptr;
  // fromdata checks that the point lies on the curve.
  return keyFromParams("EC", build.get());
}

// JOSE writes an ECDSA signature as r and s side by side; OpenSSL wants DER.
std::optional<std::string> derSignature(const std::string& raw, std::size_t half) {
  // With half 32, as for ES256, exactly 64 bytes pass: the first 32 are r, the rest s. A signature
  // already in DER normally has another length and is refused.
  if (raw.size() != 2 * half) return std::nullopt;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(ECDSA_SIG_new(), ECDSA_SIG_free);
  BignumPtr r = bignum(raw.substr(0, half)), s = bignum(raw.substr(half));
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure the smart pointers still
  // own and free them; on success they must be released below, or both numbers would be freed
  // twice.
  if (!signature || !r || !s || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) return std::nullopt;
  r.release();
  s.release();  // owned by the signature now
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_ECDSA_SIG allocates the buffer itself, which is why it is copied and
  // then handed to OPENSSL_free.
  int length = i2d_ECDSA_SIG(signature.get(), &der);
  if (length <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// OpenSSL answers 1 for a match, 0 for a mismatch and may give a negative number for an error, so
// the results are compared with 1 and not taken as true or false. RSA keys use the default PKCS #1
// v1.5 padding, which is what the RS algorithms call for.
bool verify(EVP_PKEY* key, const EVP_MD* digest, std::string_view data, const std::string& signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return context && EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, key) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Boost.JSON stores 1700000000 as an integer and 1.7e9 as a double, and both are valid times in a
// claim. A number written as text gives nothing.
std::optional<double> numberMember(const json::object& claims, std::string_view key) {
  const json::value* value = claims.if_contains(key);
  if (!value) return std::nullopt;
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  if (value->is_double() && std::isfinite(value->get_double())) return value->get_double();
  return std::nullopt;
}

// "aud" is one text or a list; with several audiences the token names its
// holder in "azp", and when "azp" is there it must be this client.
bool meantFor(const json::object& claims, const std::string& clientId) {
  const json::value* audience = claims.if_contains("aud");
  if (!audience) return false;
  bool listed = false;
  std::size_t count = 1;
  if (audience->is_string()) {
    listed = audience->get_string() == clientId;
  } else if (audience->is_array()) {
    // Entries are counted, not distinct names, so a list of two needs "azp" even if both are this
    // client. An empty list leaves listed false and fails.
    count = audience->get_array().size();
    for (const auto& entry : audience->get_array()) listed = listed || (entry.is_string() && entry.get_string() == clientId);
  }
  const json::value* holder = claims.if_contains("azp");
  // An "azp" that is not text is refused like one naming another client, even when "aud" is this
  // client alone.
  if (holder && !(holder->is_string() && holder->get_string() == clientId)) return false;
  return listed && (count == 1 || holder);
}

// A missing flag means unverified, and the text form must be exactly "true".
bool emailVerified(const json::object& claims) {
  const json::value* verified = claims.if_contains("email_verified");
  // Some providers write the flag as text.
  return verified && ((verified->is_bool() && verified->get_bool()) ||
                      (verified->is_string() && verified->get_string() == "true"));
}

}  // namespace

std::optional<KeySet> KeySet::parse(std::string_view jwks) {
  boost::system::error_code ec;
  json::value document = json::parse(jwks, ec);
  if (ec || !document.is_object()) return std::nullopt;
  const json::value* list = document.get_object().if_contains("keys");
  if (!list || !list->is_array()) return std::nullopt;
  // Unusable entries are skipped one by one, so a single odd key does not cost the others. The set
  // may therefore come back empty, which differs from the nothing returned for a text that is no
  // JWKS.
  KeySet set;
  for (const auto& entry : list->get_array()) {
    if (!entry.is_object()) continue;
    const json::object& jwk = entry.get_object();
    std::string use = textMember(jwk, "use");
    // "use" is optional in a JWK: a key without it is accepted, one marked "enc" is not.
    if (!use.empty() && use != "sig") continue;
    std::string type = textMember(jwk, "kty");
    PkeyPtr key = type == "RSA" ? rsaKey(jwk) : type == "EC" ? ecKey(jwk) : nullptr;
    if (key) set.keys_.emplace(textMember(jwk, "kid"), Key{key, type, textMember(jwk, "alg")});
  }
  return set;
}

// A "kid" that matches nothing does not fall back to the only key. Without a "kid" the sole key is
// returned whatever its own id, while with two or more keys the choice would be a guess and the
// answer is null.
const KeySet::Key* KeySet::find(const std::string& kid) const {
  if (!kid.empty()) {
    auto found = keys_.find(kid);
    return found == keys_.end() ? nullptr : &found->second;
  }
  return keys_.size() == 1 ? &keys_.begin()->second : nullptr;
}

std::optional<IdToken> parseIdToken(std::string_view compact) {
  auto first = compact.find('.');
  // Exactly two dots are required. Without a first dot, second becomes npos as well, so one test
  // covers both cases.
  auto second = first == std::string_view::npos ? first : compact.find('.', first + 1);
  if (second == std::string_view::npos || compact.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto header = decodeObject(compact.substr(0, first));
  auto claims = decodeObject(compact.substr(first + 1, second - first - 1));
  auto signature = fromBase64url(compact.substr(second + 1));
  if (!header || !claims || !signature) return std::nullopt;
  // The signature covers the encoded text as it was sent, so that text is kept rather than rebuilt
  // from the decoded parts. For "aaa.bbb.ccc", first is 3 and second is 7, and the signed part is
  // "aaa.bbb".
  return IdToken{textMember(*header, "alg"), textMember(*header, "kid"), std::move(*claims),
                 std::string(compact.substr(0, second)), std::move(*signature)};
}

TokenCheck verifySignature(const IdToken& token, const KeySet& keys) {
  // The header's algorithm is still unproven here, so it only selects a row of the table; the key
  // found next must agree with that row before it is used.
  const Algorithm* algorithm = algorithmNamed(token.algorithm);
  if (!algorithm) return TokenCheck::unsupportedAlgorithm;
  const KeySet::Key* key = keys.find(token.keyId);
  if (!key) return TokenCheck::unknownKey;
  // A key is used only with the algorithm it was published for.
  if (key->type != algorithm->keyType || (!key->algorithm.empty() && key->algorithm != algorithm->name))
    return TokenCheck::badSignature;
  // RSA signatures go to OpenSSL as they came. ECDSA ones are converted first, and a failed
  // conversion leaves this empty, which counts as a bad signature.
  std::optional<std::string> signature = token.signature;
  if (algorithm->ecHalf) signature = derSignature(token.signature, algorithm->ecHalf);
  if (!signature || !verify(key->key.get(), algorithm->digest(), token.signedPart, *signature))
    return TokenCheck::badSignature;
  return TokenCheck::ok;
}

// Reports the first check that fails, in the order issuer, audience, times, nonce.
TokenCheck checkClaims(const IdToken& token, const TokenExpectations& expected) {
  const json::object& claims = token.claims;
  if (textMember(claims, "iss") != expected.issuer) return TokenCheck::wrongIssuer;
  if (!meantFor(claims, expected.clientId)) return TokenCheck::wrongAudience;
  double now = std::chrono::duration<double>(expected.now.time_since_epoch()).count();
  double leeway = static_cast<double>(expected.leeway.count());
  auto expires = numberMember(claims, "exp");
  // "exp" is required. With "exp" 1000 and a leeway of 60, the token passes up to 1060 and fails
  // after it.
  if (!expires || now > *expires + leeway) return TokenCheck::expired;
  // "nbf" is optional; with 1000 and the same leeway the token passes from 940 on. One that is too
  // early is reported as expired too.
  if (auto notBefore = numberMember(claims, "nbf"); notBefore && now + leeway < *notBefore) return TokenCheck::expired;
  std::string nonce = textMember(claims, "nonce");
  // A token without a nonce reads as empty text, so an empty expectation is refused outright
  // instead of being compared with it.
  if (expected.nonce.empty() || !equalSecrets(nonce, expected.nonce)) return TokenCheck::wrongNonce;
  return TokenCheck::ok;
}

std::optional<Identity> identityOf(const IdToken& token) {
  Identity identity;
  identity.subject = textMember(token.claims, "sub");
  // The length is counted in bytes, not characters. Without a usable subject there is no identity
  // at all.
  if (identity.subject.empty() || identity.subject.size() > kMaxSubjectLength || !validUtf8(identity.subject))
    return std::nullopt;
  std::string email = textMember(token.claims, "email");
  // An unverified address is left out, but the identity is still returned.
  if (!email.empty() && emailVerified(token.claims)) identity.verifiedEmail = email;
  identity.name = textMember(token.claims, "name");
  identity.username = textMember(token.claims, "preferred_username");
  return identity;
}

}  // namespace zemlor::server
