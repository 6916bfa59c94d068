// The options of check and diagnose (one table, two commands).
#include "cli/cli.hpp"
#include "cli/internal.hpp"

namespace cli {

namespace {

constexpr ArgRow kCheckArgs[] = {
    {.value_name = "TARGETS", .kind = Kind::PosList, .check = check_target,
     .help = "Path(s) to PEM file(s) or HTTPS URL(s). Use '-' to read targets from stdin (one per line)"},
    kFormatRow,
    {.long_name = "expired-only", .kind = Kind::Flag, .help = "Show only expired certificates"},
    {.long_name = "body-limit", .value_name = "BYTES", .default_text = "16384", .check = check_body_limit,
     .help = "Maximum response body bytes captured for diagnostics (0 disables body capture)"},
    {.long_name = "show-body", .kind = Kind::Flag, .help = "Include the captured response body excerpt in the output"},
    {.long_name = "no-diagnose", .kind = Kind::Flag, .help = "Skip the CloudFront and proxy diagnostics pass"},
    {.long_name = "kb-file", .value_name = "PATH", .env = "BRENK_KB_FILE",
     .help = "Extra diagnostics knowledge base file (YAML) merged over the built in one"},
    {.long_name = "export-pem", .value_name = "EXPORT_PEM",
     .help = "Export the fetched PEM chain to a file (only for HTTPS targets)"},
    {.long_name = "exclude-expired", .kind = Kind::Flag,
     .help = "Exclude expired or invalid certificates from export (only with --export-pem)"},
    {.long_name = "sort-expiry", .value_name = "SORT_EXPIRY", .values = values_of<SortOrder>,
     .help = "Sort certificates by expiry date (asc = soonest first, desc = latest first)"},
    {.long_name = "method", .value_name = "METHOD", .default_text = "get", .values = values_of<HttpMethod>,
     .help = "HTTP method to use for HTTPS requests (default: GET)"},
    {.long_name = "header", .value_name = "HEADER", .kind = Kind::List, .check = check_header,
     .help = "Custom HTTP headers (key:value), can be repeated"},
    {.long_name = "data", .short_name = 'd', .value_name = "DATA",
     .help = "Send data as the request body (implies POST if --method is not explicitly set). Similar to curl's -d "
             "flag"},
    {.long_name = "data-file", .value_name = "FILE",
     .help = "Read request body from a file (implies POST if --method is not explicitly set). Similar to curl's "
             "--data-binary @file"},
    {.long_name = "http-protocol", .value_name = "HTTP_PROTOCOL", .default_text = "http1-1",
     .values = values_of<HttpProtocol>, .help = "HTTP protocol to use (default: http1-1)"},
    {.long_name = "min-tls", .value_name = "VERSION", .hide_possible = true, .values = values_of<TlsVersionArg>,
     .help = "Minimum TLS version to accept [possible values: 1.2, 1.3]"},
    {.long_name = "max-tls", .value_name = "VERSION", .hide_possible = true, .values = values_of<TlsVersionArg>,
     .help = "Maximum TLS version to accept [possible values: 1.2, 1.3]"},
    {.long_name = "cipher-list", .value_name = "CIPHER_STRING",
     .help = "Set allowed TLS cipher suites using an OpenSSL cipher string (e.g. \"ECDHE+AESGCM:CHACHA20\")",
     .long_help_tail = "\n\nControls TLS 1.2 and below ciphers. Uses OpenSSL cipher string format. See: the "
                       "openssl-ciphers(1) manual page"},
    {.long_name = "cipher-suites", .value_name = "CIPHERSUITES",
     .help = "Set allowed TLS 1.3 cipher suites (e.g. \"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256\")",
     .long_help_tail = "\n\nControls TLS 1.3 ciphers only. Uses colon-separated IANA cipher names."},
    {.long_name = "no-verify", .kind = Kind::Flag, .help = "Disable TLS certificate verification (insecure)"},
    {.long_name = "timeout", .value_name = "TIMEOUT", .default_text = "10", .check = check_u64,
     .help = "TCP connect timeout in seconds \xe2\x80\x94 how long to wait to *establish* the connection. Does not "
             "bound the response wait (see --read-timeout)"},
    {.long_name = "read-timeout", .value_name = "READ_TIMEOUT", .default_text = "5", .check = check_u64,
     .help = "Read timeout in seconds \xe2\x80\x94 how long to wait for the server's response *after* the connection "
             "and TLS handshake succeed"},
    {.long_name = "sni", .value_name = "SNI", .help = "Override SNI hostname for TLS handshake"},
    {.long_name = "resolve", .value_name = "HOST:PORT:ADDRESS", .kind = Kind::Repeat, .check = check_resolve,
     .help = "Pin HOST:PORT to a specific IP address instead of using DNS, like curl's --resolve. The hostname is "
             "still used for SNI, the Host header and certificate validation. Repeatable; the host may be `*` and "
             "several comma-separated addresses may be given (tried in order). Use --connect-to to redirect to a "
             "hostname rather than an IP. Example: `brenk https://api.example.com --resolve "
             "api.example.com:443:10.0.0.5`"},
    {.long_name = "connect-to", .value_name = "IP|HOST1:PORT1:HOST2:PORT2", .kind = Kind::Repeat,
     .check = check_connect_to,
     .help = "Redirect the connection to another host or IP while keeping the target hostname for SNI, the Host "
             "header and certificate validation. Accepts a bare IP address, or curl's HOST1:PORT1:HOST2:PORT2 form "
             "where empty fields mean \"any\"/\"unchanged\". Repeatable. Example: `brenk https://api.example.com "
             "--connect-to api.example.com:443:origin.internal.example.com:8443`"},
    {.long_name = "proxy", .value_name = "URL", .env = "BRENK_PROXY", .env_hides_value = true, .secret = true,
     .help = "Forward proxy URL for HTTPS/HTTP requests, like curl's -x. Overrides the HTTPS_PROXY/HTTP_PROXY "
             "environment variables. Credentials may be embedded (http://user:pass@proxy.example.com:3128). Pass an "
             "empty value to force a direct connection. Note that --resolve/--connect-to always bypass the proxy"},
    {.long_name = "noproxy", .value_name = "LIST", .env = "BRENK_NOPROXY",
     .help = "Comma-separated list of hosts that must bypass the proxy, like curl's --noproxy. Overrides NO_PROXY; "
             "`*` bypasses the proxy entirely and an empty value clears an inherited NO_PROXY"},
    {.long_name = "fingerprint", .kind = Kind::Flag, .help = "Show SHA-256 fingerprint for each certificate"},
    {.long_name = "extensions", .kind = Kind::Flag,
     .help = "Show certificate extensions (key usage, basic constraints, etc.)"},
    {.long_name = "expiry-warn", .value_name = "DAYS", .check = check_expiry_warn_days,
     .help = "Warn if any certificate expires within the given number of days (exit code 1)"},
    {.long_name = "diff", .kind = Kind::Flag, .help = "Compare certificates between exactly two targets"},
    {.long_name = "watch", .value_name = "SECONDS", .check = check_watch_seconds,
     .help = "Periodically re-check targets at the given interval in seconds (minimum 1)"},
    {.long_name = "check-revocation", .kind = Kind::Flag, .help = "Check certificate revocation status via OCSP"},
    {.long_name = "ciphers", .value_name = "NOTATION", .values = values_of<CipherNotation>,
     .help = "Show the negotiated (agreed) TLS cipher suite in the given notation"},
    {.long_name = "compliance", .kind = Kind::Flag,
     .help = "Run compliance checks against CA/B Forum Baseline Requirements, certificate authority issuance "
             "policies, and X9 standards. Reports findings (error/warning/info) and overall COMPLIANT/NON-COMPLIANT "
             "status"},
    {.long_name = "debug", .kind = Kind::Flag,
     .help = "Show verbose debug output with OSI layer diagnostics on stderr"},
    {.long_name = "client-cert", .value_name = "PATH",
     .help = "Client certificate PEM file for mutual TLS authentication"},
    {.long_name = "client-key", .value_name = "PATH",
     .help = "Client private key PEM file for mutual TLS (unencrypted RSA/EC key)"},
    {.long_name = "pkcs12", .value_name = "PATH",
     .help = "PKCS12/PFX file containing client certificate and private key for mTLS"},
    {.long_name = "cert-password", .value_name = "PASS", .env = "BRENK_CERT_PASSWORD", .env_hides_value = true,
     .secret = true, .help = "Password for the PKCS12/PFX file (or set BRENK_CERT_PASSWORD env var)"},
    {.long_name = "ca-cert", .value_name = "PATH",
     .help = "Custom CA certificate bundle PEM file for server verification (added to the system CAs)"},
    {.long_name = "no-trust-check", .kind = Kind::Flag,
     .help = "Skip the root-CA trust classification (publicly trusted vs private PKI vs self-signed). Classification "
             "is on by default and runs fully offline"},
    {.long_name = "resolve-issuers", .kind = Kind::Flag,
     .help = "For chains that do not anchor to a publicly trusted root, follow the Authority Information Access \"CA "
             "Issuers\" URLs to fetch missing issuer certificates over the network, completing the chain and probing "
             "whether a private CA backend is reachable. Off by default. Respects the standard forward-proxy "
             "environment variables (http_proxy/https_proxy/no_proxy)"},
    {.long_name = "issuer-timeout", .value_name = "SECONDS", .default_text = "2", .check = check_u64,
     .help = "Short connect/read timeout (seconds) for issuer (--resolve-issuers) and public-root refresh fetches. "
             "Kept low so batches of many certificates fail fast instead of stalling on per-host timeouts"},
    {.long_name = "refresh-public-roots", .kind = Kind::Flag,
     .help = "Refresh the embedded Mozilla/CCADB public root set from the upstream bundle "
             "(https://curl.se/ca/cacert.pem) and union it into the trust store for this run. Respects forward-proxy "
             "environment variables"},
    {.long_name = "starttls", .value_name = "PROTOCOL", .values = values_of<StarttlsProtocol>,
     .help = "Perform STARTTLS negotiation before the TLS handshake (for mail/FTP servers). The target is treated as "
             "host[:port], not an HTTPS URL",
     .long_help_tail = ".\n\nCannot be combined with the HTTP request options (--method, --header, --data, "
                       "--data-file, --http-protocol): STARTTLS inspects the certificate over a plain protocol "
                       "upgrade and never sends an HTTP request."},
};

constexpr Example kCheckExamples[] = {
    {"brenk check example.com", "Basic TLS certificate check"},
    {"brenk check example.com -f json", "JSON output"},
    {"brenk check cert.pem --fingerprint", "Show SHA-256 fingerprints"},
    {"brenk check example.com --expiry-warn 30", "Warn if expiring within 30 days"},
    {"brenk check example.com example.net --diff", "Compare two certificate chains"},
    {"brenk check example.com --watch 60", "Re-check every 60 seconds"},
    {"brenk check example.com --check-revocation", "OCSP revocation check"},
    {"brenk check mail.example.com --starttls smtp", "Inspect mail server certificate"},
    {"cat cert.pem | brenk check -", "Read PEM from stdin"},
};

}  // namespace

CmdSpec check_spec(bool diagnose, bool full) {
    CmdSpec c;
    if (diagnose) {
        c.name = "diagnose";
        c.aliases = {"dx"};
        c.about = "Diagnose CloudFront, mTLS and forward proxy failures for a target (same flags as check)";
    } else {
        c.name = "check";
        c.aliases = {"c"};
        c.about = "Analyze TLS certificates from PEM files or HTTPS endpoints (default command)";
    }
    if (!full) return c;
    c.args = make_args(kCheckArgs);
    c.examples = ExamplesBlock{.pad = 47, .rows = kCheckExamples};
    for (const char* other : {"method", "header", "data", "data_file", "http_protocol"})
        c.conflicts.emplace_back("starttls", other);
    c.conflicts.emplace_back("data", "data_file");
    c.conflicts.emplace_back("pkcs12", "client_cert");
    c.conflicts.emplace_back("pkcs12", "client_key");
    c.requires_.emplace_back("client_cert", "client_key");
    c.requires_.emplace_back("client_key", "client_cert");
    return c;
}

std::unique_ptr<CheckArgs> read_check(const Reader& r) {
    auto a = std::make_unique<CheckArgs>();
    for (const auto& t : r.list("targets")) a->targets.push_back(*validate_target(t));
    a->format = *r.value<OutputFormat>("format");
    a->expired_only = r.flag("expired_only");
    a->body_limit = *parse_body_limit(*r.text("body_limit"));
    a->show_body = r.flag("show_body");
    a->no_diagnose = r.flag("no_diagnose");
    a->kb_file = r.text("kb_file");
    a->export_pem = r.text("export_pem");
    a->exclude_expired = r.flag("exclude_expired");
    a->sort_expiry = r.value<SortOrder>("sort_expiry");
    a->method = *r.value<HttpMethod>("method");
    for (const auto& h : r.list("header")) a->header.push_back(*parse_header(h));
    a->data = r.text("data");
    a->data_file = r.text("data_file");
    a->http_protocol = *r.value<HttpProtocol>("http_protocol");
    a->min_tls = r.value<TlsVersionArg>("min_tls");
    a->max_tls = r.value<TlsVersionArg>("max_tls");
    a->cipher_list = r.text("cipher_list");
    a->cipher_suites = r.text("cipher_suites");
    a->no_verify = r.flag("no_verify");
    a->timeout = *r.number("timeout");
    a->read_timeout = *r.number("read_timeout");
    a->sni = r.text("sni");
    for (const auto& v : r.list("resolve")) a->resolve.push_back(*brenk::connect::parse_resolve(v));
    for (const auto& v : r.list("connect_to")) a->connect_to.push_back(*brenk::connect::parse_connect_to(v));
    a->proxy = r.secret("proxy");
    a->noproxy = r.text("noproxy");
    a->fingerprint = r.flag("fingerprint");
    a->extensions = r.flag("extensions");
    a->expiry_warn = r.number("expiry_warn");
    a->diff = r.flag("diff");
    a->watch = r.number("watch");
    a->check_revocation = r.flag("check_revocation");
    a->ciphers = r.value<CipherNotation>("ciphers");
    a->compliance = r.flag("compliance");
    a->debug = r.flag("debug");
    a->client_cert = r.text("client_cert");
    a->client_key = r.text("client_key");
    a->pkcs12 = r.text("pkcs12");
    a->cert_password = r.secret("cert_password");
    a->ca_cert = r.text("ca_cert");
    a->no_trust_check = r.flag("no_trust_check");
    a->resolve_issuers = r.flag("resolve_issuers");
    a->issuer_timeout = *r.number("issuer_timeout");
    a->refresh_public_roots = r.flag("refresh_public_roots");
    a->starttls = r.value<StarttlsProtocol>("starttls");
    return a;
}

}  // namespace cli
