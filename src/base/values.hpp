// The closed value sets of the command line (`--format json`, `--min-tls 1.3`, ...). They live
// at the bottom of the tree because every layer passes them on: the probes take the TLS versions,
// the writers the output format. Namespace `cli`: they are the command line's words.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace cli {

// Value sets. Members are in help order; each has one command-line word, matched exactly.
// `Count` is not a member: it closes the set (base/closed_set.hpp).

enum class OutputFormat { Pretty, Json, Yaml, Count };
enum class TlsVersionArg { Tls1_2, Tls1_3, Count };
enum class HttpMethod { Get, Post, Head, Options, Count };
enum class HttpProtocol { Http1_1, Http2, Count };
enum class CipherNotation { Iana, Openssl, Count };
enum class StarttlsProtocol { Smtp, Imap, Pop3, Ftp, Count };
enum class SortOrder { Asc, Desc, Count };
enum class KeyAlgorithmArg { Rsa4096, Rsa2048, EcdsaP256, EcdsaP384, Ed25519, Count };

// One member of a value set: its command-line word, its debug name, the form it is shown or
// sent in (empty: the word) and its help (may be empty).
template <typename E>
struct ValueInfo {
    E value;
    std::string_view word;
    std::string_view debug;
    std::string_view shown;
    std::string_view help;
};

std::span<const ValueInfo<OutputFormat>> values(OutputFormat);
std::span<const ValueInfo<TlsVersionArg>> values(TlsVersionArg);
std::span<const ValueInfo<HttpMethod>> values(HttpMethod);
std::span<const ValueInfo<HttpProtocol>> values(HttpProtocol);
std::span<const ValueInfo<CipherNotation>> values(CipherNotation);
std::span<const ValueInfo<StarttlsProtocol>> values(StarttlsProtocol);
std::span<const ValueInfo<SortOrder>> values(SortOrder);
std::span<const ValueInfo<KeyAlgorithmArg>> values(KeyAlgorithmArg);

// The command-line word of a member ("pretty", "1.2", "get", "http1-1", ...).
template <typename E>
std::string_view word(E v) {
    for (const auto& i : values(E{}))
        if (i.value == v) return i.word;
    return {};
}
// The member name ("Pretty", "Tls1_2", ...), for debug forms.
template <typename E>
std::string_view debug_name(E v) {
    for (const auto& i : values(E{}))
        if (i.value == v) return i.debug;
    return {};
}
// The form a member is shown or sent in: "TLS 1.2", "GET"; the word when the set has no other.
template <typename E>
std::string_view shown(E v) {
    for (const auto& i : values(E{}))
        if (i.value == v) return i.shown.empty() ? i.word : i.shown;
    return {};
}
// The member whose word is exactly `w` (case-sensitive, no abbreviation).
template <typename E>
std::optional<E> from_word(std::string_view w) {
    for (const auto& i : values(E{}))
        if (i.word == w) return i.value;
    return std::nullopt;
}

// "TLS 1.2" / "TLS 1.3".
std::string_view display(TlsVersionArg v);
// The command-line word ("smtp", ...).
std::string_view display(StarttlsProtocol v);
// The request-line name: "GET", "POST", "HEAD", "OPTIONS".
std::string_view request_name(HttpMethod m);

}  // namespace cli
