// The check pipeline of one target: obtain the chain, read the records, then revocation,
// public-root marks, root trust, expiry order and compliance as the options ask.
#include <algorithm>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cert/der.hpp"
#include "cert/ocsp.hpp"
#include "output/internal.hpp"
#include "output/output.hpp"
#include "probe/tls/tls.hpp"

namespace output {
namespace {

using cert::CertInfo;

// Reads the whole file. A successful read whose bytes are not valid UTF-8 becomes an error, while
// a failed read passes its own error through unchanged.
brenk::Result<std::string> read_text_file(const std::string& path) {
    auto data = files::read_all(path);
    if (data && !text::is_valid_utf8(*data)) return brenk::fail("stream did not contain valid UTF-8");
    return data;
}

// Views the string's bytes without copying them, so the span is valid only while `s` lives and is
// not modified.
std::span<const unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Each record finds its DER through `c.index`, so the order of the records does not matter. A
// record whose index lies past `ders`, or whose DER does not parse, keeps its revocation status
// unset. A certificate without an OCSP address gets the "unknown" text and no query.
void check_revocation(std::vector<CertInfo>& certs, const std::vector<std::string>& ders, bool verbose) {
    for (auto& c : certs) {
        if (c.index >= ders.size()) continue;
        const std::string& der = ders[c.index];
        auto walked = der::parse_certificate(der);
        if (!walked.certificate) continue;
        std::vector<std::string> uris = cert::aia_uris(*walked.certificate, cert::AiaMethod::Ocsp);
        if (uris.empty()) {
            c.revocation_status = "unknown (no OCSP responder)";
            continue;
        }
        std::optional<std::string_view> issuer;
        // The issuer is taken to be the next block of the input. For example, index 0 is checked
        // with `ders[1]`, and the last block is checked with no issuer at all.
        if (c.index + 1 < ders.size()) issuer = ders[c.index + 1];
        // Only the first OCSP address is queried, even when the certificate lists several.
        c.revocation_status = ocsp::check_ocsp_status(der, issuer, uris.front(), verbose);
    }
}

// Certificates that have a record but that OpenSSL refused when the trust or revocation check
// needed them: those checks went on without them.
void warn_openssl_refusals(const std::vector<std::string>& ders) {
    // The lines are collected first so that the heading is written once, and only when at least
    // one block was refused. `i` is the block's position in `ders`.
    std::string lines;
    for (std::size_t i = 0; i < ders.size(); ++i) {
        auto why = cert::openssl_refusal(ders[i]);
        if (!why) continue;
        lines += fmt::format("  - Certificate {}: OpenSSL cannot read it, so trust and revocation checks left it out: {}\n",
                             i, *why);
    }
    if (!lines.empty()) term::write(term::Stream::Err, "Warning: Some certificates had issues:\n" + lines);
}

std::chrono::seconds whole_seconds(std::uint64_t s) {
    // Kept well inside what millisecond conversions downstream can hold.
    constexpr std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    // For example, an input of 2^64−1 seconds becomes 2147483647 seconds, and any smaller value
    // passes through unchanged.
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(s, cap)));
}

void verbose_line(std::string_view message) {
    // Debug lines go to stderr with a dim "*" marker, so the stdout of JSON and YAML stays the
    // document alone.
    term::write(term::Stream::Err, fmt::format("{} {}\n", term::err("*", term::Dim), message));
}

void warn_no_verify(bool no_verify) {
    // The warning is called once per network probe and goes to stderr, never into the report.
    if (!no_verify) return;
    term::write(term::Stream::Err,
                fmt::format("{} TLS certificate verification is disabled (--no-verify). Chain validation errors will "
                            "be suppressed.\n",
                            term::err("Warning:", term::Bold | term::Yellow)));
}

tls::StarttlsProbeOptions starttls_options(const std::string& target, const cli::CheckArgs& args,
                                           const ConnectOverrides& overrides) {
    // This requires `args.starttls` to be set, because it is dereferenced here and again below.
    // The overrides are kept by pointer and must outlive the options. A STARTTLS probe gets no
    // proxy, client certificate or HTTP fields.
    const StarttlsEndpoint ep = starttls_endpoint(target, *args.starttls);
    tls::StarttlsProbeOptions o;
    o.host = ep.host;
    o.port = ep.port;
    o.protocol = *args.starttls;
    o.sni = args.sni;
    o.cipher_list = args.cipher_list;
    o.cipher_suites = args.cipher_suites;
    o.ca_cert = args.ca_cert;
    o.timeout = args.timeout;
    o.read_timeout = args.read_timeout;
    o.overrides = &overrides;
    o.min_tls = args.min_tls;
    o.max_tls = args.max_tls;
    o.no_verify = args.no_verify;
    o.debug = args.debug;
    return o;
}

// Borrows the password, the overrides and the proxy: they must outlive the options.
tls::HttpsProbeOptions https_options(const std::string& target, const cli::CheckArgs& args, const ProxyConfig& proxy,
                                     const ConnectOverrides& overrides, const std::optional<std::string>& body) {
    tls::HttpsProbeOptions o;
    o.url = target;
    o.method = std::string(cli::request_name(args.method));
    o.headers = args.header;
    o.body = body;
    o.sni = args.sni;
    o.cipher_list = args.cipher_list;
    o.cipher_suites = args.cipher_suites;
    o.client_cert = args.client_cert;
    o.client_key = args.client_key;
    o.pkcs12 = args.pkcs12;
    // The option is set only when a password was given. It views the password's storage inside
    // `args`.
    if (args.cert_password) o.cert_password = args.cert_password->view();
    o.ca_cert = args.ca_cert;
    o.timeout = args.timeout;
    o.read_timeout = args.read_timeout;
    o.body_limit = args.body_limit;
    o.overrides = &overrides;
    o.proxy = &proxy;
    o.min_tls = args.min_tls;
    o.max_tls = args.max_tls;
    o.http_protocol = args.http_protocol;
    o.no_verify = args.no_verify;
    o.debug = args.debug;
    return o;
}

// The chain of a network target and its connection record.
brenk::Result<void> keep_connection(TargetResult& result, brenk::Result<tls::TlsConnectionInfo> conn) {
    // On failure the error is passed on and `result` is left untouched. `pem_chain` is copied
    // before `*conn` is moved, so the order of these two lines matters.
    if (!conn) return brenk::pass_on(conn);
    result.pem_text = conn->pem_chain;
    result.connection = std::move(*conn);
    return {};
}

// Fills the PEM text of the target: standard input, a STARTTLS or HTTPS probe, or a file.
brenk::Result<void> obtain_chain(TargetResult& result, const cli::CheckArgs& args, const ProxyConfig& proxy,
                                 const ConnectOverrides& overrides, const std::optional<std::string>& body,
                                 const std::optional<std::string>& stdin_pem) {
    const std::string& target = result.target;
    if (target == "-") {
        if (!stdin_pem) return brenk::fail("No PEM data received from stdin");
        result.pem_text = *stdin_pem;
        return {};
    }
    if (args.starttls) {
        warn_no_verify(args.no_verify);
        return keep_connection(result, tls::fetch_tls_chain_starttls(starttls_options(target, args, overrides)));
    }
    if (text::starts_with(target, "https://")) {
        warn_no_verify(args.no_verify);
        return keep_connection(result,
                               tls::fetch_tls_chain_openssl(https_options(target, args, proxy, overrides, body)));
    }
    auto data = read_text_file(target);
    // A read or UTF-8 failure gains context naming the path.
    if (!data) return tl::unexpected(std::move(data.error()).context(fmt::format("Failed to read PEM file: {}", target)));
    result.pem_text = std::move(*data);
    return {};
}

// Public-root marks on the records and the root trust of the chain.
void assess_trust(TargetResult& result, const std::vector<std::string>& ders, const cli::CheckArgs& args,
                  const ProxyConfig& proxy, const PublicRoots& roots) {
    // This only ever sets the mark. Records whose index has no DER, or whose DER is not a public
    // root, are left as they were.
    for (auto& c : result.certificates)
        if (c.index < ders.size() && roots.is_public_root_der(bytes_of(ders[c.index]))) c.is_public_root = true;
    // The issuer timeout is clamped by `whole_seconds`. `--resolve-issuers` decides whether
    // missing issuers are fetched, and debug turns on their verbose output.
    IssuerFetchOptions fetch;
    fetch.fetch_timeout = whole_seconds(args.issuer_timeout);
    fetch.fetch_issuers = args.resolve_issuers;
    fetch.verbose = args.debug;
    result.root_trust = trust::assess_root_trust(roots, ders, fetch, proxy);
}

}  // namespace

std::uint16_t starttls_default_port(cli::StarttlsProtocol protocol) {
    // An unknown value, including the `Count` sentinel, falls through to port 0.
    switch (protocol) {
        case cli::StarttlsProtocol::Smtp: return 587;
        case cli::StarttlsProtocol::Imap: return 143;
        case cli::StarttlsProtocol::Pop3: return 110;
        case cli::StarttlsProtocol::Ftp: return 21;
        case cli::StarttlsProtocol::Count: break;
    }
    return 0;
}

// Worked examples: "host:465" becomes host "host" with port 465, and "host:+25" becomes port 25.
// "host:99999" fails the 65535 limit, so the whole text "host:99999" is kept as the host with the
// protocol's default port. The split uses the last ':'.
StarttlsEndpoint starttls_endpoint(std::string_view target, cli::StarttlsProtocol protocol) {
    std::string_view rest = target;
    if (text::starts_with(rest, "https://")) rest.remove_prefix(8);
    std::size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view port_text = rest.substr(colon + 1);
        if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
        unsigned long long port = 0;
        if (text::parse_u64(port_text, port) && port <= 65535)
            return {std::string(rest.substr(0, colon)), static_cast<std::uint16_t>(port)};
    }
    return {std::string(rest), starttls_default_port(protocol)};
}

// Dated records sort before undated ones, and undated ones compare their texts bytewise. For
// example, with dated A before dated B and an unparsable X, ascending order gives A, B, X and
// descending order gives X, B, A. Equal keys keep their input order in both directions, because
// the sort is stable.
void sort_certs_by_expiry(std::vector<CertInfo>& certs, cli::SortOrder order) {
    // Parse each date once; the comparison below is a strict weak order.
    std::vector<std::pair<std::optional<std::chrono::sys_seconds>, CertInfo>> keyed;
    keyed.reserve(certs.size());
    for (auto& c : certs) {
        auto t = cert::parse_rfc3339(c.not_after);
        keyed.emplace_back(t, std::move(c));
    }
    auto ascending = [](const auto& a, const auto& b) {
        if (a.first && b.first) return *a.first < *b.first;
        if (a.first || b.first) return a.first.has_value();
        return a.second.not_after < b.second.not_after;
    };
    if (order == cli::SortOrder::Desc)
        std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) { return ascending(b, a); });
    else
        std::stable_sort(keyed.begin(), keyed.end(), ascending);
    // The records were moved out into `keyed`, so the moved-from entries are cleared before the
    // sorted records are moved back.
    certs.clear();
    for (auto& k : keyed) certs.push_back(std::move(k.second));
}

brenk::Result<TargetResult> process_target(const std::string& target, const cli::CheckArgs& args,
                                           const ProxyConfig& proxy, const ConnectOverrides& overrides,
                                           const PublicRoots& roots, const std::optional<std::string>& body,
                                           const std::optional<std::string>& stdin_pem) {
    if (args.debug) verbose_line(fmt::format("Processing target: {}", esc(target)));

    cert::CertParseFlags flags;
    flags.expired_only = args.expired_only;
    // The compliance check reads fingerprints and extensions, so `--compliance` forces both to be
    // parsed.
    flags.fingerprint = args.fingerprint || args.compliance;
    flags.extensions = args.extensions || args.compliance;

    TargetResult result;
    result.target = target;
    auto obtained = obtain_chain(result, args, proxy, overrides, body, stdin_pem);
    if (!obtained) return brenk::pass_on(obtained);

    // The DER of every CERTIFICATE block comes back with the records, for revocation and trust.
    std::vector<std::string> ders;
    auto certs = cert::parse_cert_infos_from_pem(result.pem_text, flags, ders);
    if (!certs) return tl::unexpected(std::move(certs.error()).context("Failed to parse PEM certificates"));
    result.certificates = std::move(*certs);

    // Revocation and trust run before the expiry sort, but they address DERs by index, so the sort
    // does not affect them.
    if (args.check_revocation) check_revocation(result.certificates, ders, args.debug);
    if (!args.no_trust_check) assess_trust(result, ders, args, proxy, roots);
    // Refusals are reported once, after both checks, and only when at least one of them ran.
    if (args.check_revocation || !args.no_trust_check) warn_openssl_refusals(ders);

    if (args.sort_expiry) sort_certs_by_expiry(result.certificates, *args.sort_expiry);
    // Compliance runs last, on the final and possibly sorted order of the records.
    if (args.compliance) result.compliance = compliance::check_chain_compliance(result.certificates);
    return result;
}

}  // namespace output
