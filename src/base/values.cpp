// The words of the value sets.
#include "base/values.hpp"

#include "base/closed_set.hpp"

namespace cli {

namespace {
constexpr ValueInfo<OutputFormat> kOutputFormats[] = {
    {OutputFormat::Pretty, "pretty", "Pretty", "", ""},
    {OutputFormat::Json, "json", "Json", "", ""},
    {OutputFormat::Yaml, "yaml", "Yaml", "", ""},
};
constexpr ValueInfo<TlsVersionArg> kTlsVersions[] = {
    {TlsVersionArg::Tls1_2, "1.2", "Tls1_2", "TLS 1.2", ""},
    {TlsVersionArg::Tls1_3, "1.3", "Tls1_3", "TLS 1.3", ""},
};
constexpr ValueInfo<HttpMethod> kHttpMethods[] = {
    {HttpMethod::Get, "get", "Get", "GET", ""},
    {HttpMethod::Post, "post", "Post", "POST", ""},
    {HttpMethod::Head, "head", "Head", "HEAD", ""},
    {HttpMethod::Options, "options", "Options", "OPTIONS", ""},
};
constexpr ValueInfo<HttpProtocol> kHttpProtocols[] = {
    {HttpProtocol::Http1_1, "http1-1", "Http1_1", "", ""},
    {HttpProtocol::Http2, "http2", "Http2", "", ""},
};
constexpr ValueInfo<CipherNotation> kCipherNotations[] = {
    {CipherNotation::Iana, "iana", "Iana", "", "IANA/RFC standard names (e.g. TLS_AES_256_GCM_SHA384)"},
    {CipherNotation::Openssl, "openssl", "Openssl", "",
     "OpenSSL names (e.g. TLS_AES_256_GCM_SHA384) \xe2\x80\x94 same for TLS 1.3, differs for TLS 1.2"},
};
constexpr ValueInfo<StarttlsProtocol> kStarttlsProtocols[] = {
    {StarttlsProtocol::Smtp, "smtp", "Smtp", "", "SMTP STARTTLS (default port: 587)"},
    {StarttlsProtocol::Imap, "imap", "Imap", "", "IMAP STARTTLS (default port: 143)"},
    {StarttlsProtocol::Pop3, "pop3", "Pop3", "", "POP3 STLS (default port: 110)"},
    {StarttlsProtocol::Ftp, "ftp", "Ftp", "", "FTP AUTH TLS (default port: 21)"},
};
constexpr ValueInfo<SortOrder> kSortOrders[] = {
    {SortOrder::Asc, "asc", "Asc", "", ""},
    {SortOrder::Desc, "desc", "Desc", "", ""},
};
constexpr ValueInfo<KeyAlgorithmArg> kKeyAlgorithms[] = {
    {KeyAlgorithmArg::Rsa4096, "rsa-4096", "Rsa4096", "",
     "RSA 4096-bit \xe2\x80\x94 strong, widely compatible (default)"},
    {KeyAlgorithmArg::Rsa2048, "rsa-2048", "Rsa2048", "", "RSA 2048-bit \xe2\x80\x94 minimum accepted by CAs"},
    {KeyAlgorithmArg::EcdsaP256, "ecdsa-p256", "EcdsaP256", "",
     "ECDSA P-256 \xe2\x80\x94 modern, fast, recommended for new deployments"},
    {KeyAlgorithmArg::EcdsaP384, "ecdsa-p384", "EcdsaP384", "",
     "ECDSA P-384 \xe2\x80\x94 high-security, CNSA 2.0 compliant"},
    {KeyAlgorithmArg::Ed25519, "ed25519", "Ed25519", "",
     "Ed25519 \xe2\x80\x94 modern EdDSA, compact signatures, high performance (requires OpenSSL 3.x)"},
};
static_assert(closed_set::covers<OutputFormat>(kOutputFormats));
static_assert(closed_set::covers<TlsVersionArg>(kTlsVersions));
static_assert(closed_set::covers<HttpMethod>(kHttpMethods));
static_assert(closed_set::covers<HttpProtocol>(kHttpProtocols));
static_assert(closed_set::covers<CipherNotation>(kCipherNotations));
static_assert(closed_set::covers<StarttlsProtocol>(kStarttlsProtocols));
static_assert(closed_set::covers<SortOrder>(kSortOrders));
static_assert(closed_set::covers<KeyAlgorithmArg>(kKeyAlgorithms));
}  // namespace

std::span<const ValueInfo<OutputFormat>> values(OutputFormat) { return kOutputFormats; }
std::span<const ValueInfo<TlsVersionArg>> values(TlsVersionArg) { return kTlsVersions; }
std::span<const ValueInfo<HttpMethod>> values(HttpMethod) { return kHttpMethods; }
std::span<const ValueInfo<HttpProtocol>> values(HttpProtocol) { return kHttpProtocols; }
std::span<const ValueInfo<CipherNotation>> values(CipherNotation) { return kCipherNotations; }
std::span<const ValueInfo<StarttlsProtocol>> values(StarttlsProtocol) { return kStarttlsProtocols; }
std::span<const ValueInfo<SortOrder>> values(SortOrder) { return kSortOrders; }
std::span<const ValueInfo<KeyAlgorithmArg>> values(KeyAlgorithmArg) { return kKeyAlgorithms; }

std::string_view display(TlsVersionArg v) { return shown(v); }
std::string_view display(StarttlsProtocol v) { return shown(v); }
std::string_view request_name(HttpMethod m) { return shown(m); }

}  // namespace cli
