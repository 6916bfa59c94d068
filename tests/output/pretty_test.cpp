// The pretty certificate report, its root-trust, compliance and findings sections, and the
// escaping of outside text in every pretty writer.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "output/output.hpp"
#include "output/writer_fixtures.hpp"

namespace {

using cert::CertInfo;
using namespace writer_fixtures;

// Expected pretty block for leaf_record(), ending in one blank line. Several tests append it after
// the connection block or the banner, so a change to field order or to the label padding to 13
// columns shows up in all of them at once.
const char* kLeafBlock =
    "Certificate\n"
    "  Index        : 0\n"
    "  Common Name  : www.example.com\n"
    "  Subject      : CN=www.example.com, O=Example\n"
    "  Issuer       : CN=Example CA\n"
    "  Serial       : 0A1B\n"
    "  Not Before   : 2024-01-01T00:00:00Z\n"
    "  Not After    : 2034-01-01T00:00:00Z\n"
    "  SANs         :\n"
    "    - DNS:www.example.com\n"
    "    - IP:192.0.2.1\n"
    "  SHA-256      : AB:CD\n"
    "  Sig Algorithm: 1.2.840.113549.1.1.11\n"
    "  Public Key   : RSA (2048 bits)\n"
    "  Key Usage    : digitalSignature, keyEncipherment\n"
    "  Ext Key Usage: serverAuth\n"
    "  Basic Constr : CA=false\n"
    "  Auth Info    :\n"
    "    - OCSP: http://ocsp.example.com\n"
    "  Revocation   : good\n"
    "  Status       : valid\n"
    "\n";

// Expected latency lines and note that follow the Debug block. The 3, 10 and 25 ms are the
// latencies carried by connection_record(), the same values the JSON test shows as dns_latency,
// l4_latency and l7_latency. The leading blank line separates them from the chain verification
// line.
const char* kLatencyAndNote =
    "\n"
    "  Network latency (DNS resolution):      3 ms\n"
    "  Network latency (layer 4/TCP connect): 10 ms\n"
    "  Network latency (layer 7/TLS+HTTP):    25 ms\n"
    "\n"
    "Note: DNS, Layer 4, and Layer 7 latencies are measured separately and should not be summed. DNS covers "
    "name resolution only; Layer 4 covers DNS + TCP connection; Layer 7 covers TLS handshake, sending the "
    "HTTP request, and reading the HTTP status line (not the full response body).\n"
    "\n";

// Context for an HTTPS target. Because the hostname is set, render_pretty prints the Debug block.
// The context stores only a pointer to conn, so conn must outlive every use of the returned
// context, and edits made to conn later are still seen through it.
output::PrettyContext https_context(const tls::TlsConnectionInfo& conn) {
    output::PrettyContext ctx;
    ctx.http_protocol = cli::HttpProtocol::Http1_1;
    ctx.hostname = "www.example.com";
    ctx.connection = &conn;
    return ctx;
}

// ---- Pretty certificate report ------------------------------------------------------------

TEST(OutputPretty, HttpsTargetWithConnectionBlock) {
    NoColour plain;
    auto conn = connection_record();
    // The context asks for HTTP/1.1, yet the expected line reads HTTP/2 (h2). The protocol
    // negotiated in the record wins over the one requested. The expected order is Debug lines,
    // latency and note, then the certificate block.
    std::string expected = std::string(
                               "\n"
                               "Debug\n"
                               "  HTTP protocol: HTTP/2 (h2)\n"
                               "  Connected to: 192.0.2.1:443\n"
                               "  HTTP response code: 200\n"
                               "  Hostname matches certificate SANs/CN: true\n"
                               "  TLS version used: TLSv1.3\n"
                               "  TLS ciphersuite agreed: TLS_AES_128_GCM_SHA256\n"
                               "  Certificate transparency: true\n"
                               "  Chain verification: ok\n") +
                           kLatencyAndNote + kLeafBlock;
    EXPECT_EQ(output::render_pretty({leaf_record()}, https_context(conn)), expected);
}

TEST(OutputPretty, ConnectionLinesFollowTheRecord) {
    NoColour plain;
    // Each case edits a fresh record and context. Every string in present must occur in the
    // rendered text, and no string in absent may occur, so one case checks a line without fixing
    // the whole output.
    struct Case {
        const char* name;
        void (*edit)(tls::TlsConnectionInfo&, output::PrettyContext&);
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"no ALPN, http2 requested",
         [](tls::TlsConnectionInfo& c, output::PrettyContext& x) {
             // With no ALPN result the line falls back to the requested protocol. A request for
             // HTTP/2 gets the "ALPN not supported" wording, while the default HTTP/1.1 request in
             // the next case is printed plainly.
             c.negotiated_protocol.reset();
             x.http_protocol = cli::HttpProtocol::Http2;
         },
         {"  HTTP protocol: HTTP/2 (requested, ALPN not supported by server)\n"},
         {}},
        {"no ALPN, default",
         [](tls::TlsConnectionInfo& c, output::PrettyContext&) { c.negotiated_protocol.reset(); },
         {"  HTTP protocol: HTTP/1.1\n"},
         {}},
        {"http/1.1 ALPN", [](tls::TlsConnectionInfo& c, output::PrettyContext&) { c.negotiated_protocol = "http/1.1"; },
         {"  HTTP protocol: HTTP/1.1\n"}, {}},
        {"other ALPN verbatim", [](tls::TlsConnectionInfo& c, output::PrettyContext&) { c.negotiated_protocol = "spdy/3"; },
         {"  HTTP protocol: spdy/3\n"}, {}},
        {"override wins over peer",
         [](tls::TlsConnectionInfo& c, output::PrettyContext&) {
             // When connect_override is set, a "Connection override" line takes the place of
             // "Connected to". In the proxy case below, with peer_address empty and no override,
             // neither address line appears.
             c.connect_override = "--resolve www.example.com:443 -> 10.0.0.5:443";
         },
         {"  Connection override: --resolve www.example.com:443 -> 10.0.0.5:443\n"},
         {"Connected to"}},
        {"through a proxy: no address line",
         [](tls::TlsConnectionInfo& c, output::PrettyContext&) { c.peer_address.reset(); },
         {"  HTTP response code: 200\n"},
         {"Connected to", "Connection override"}},
        {"status 0", [](tls::TlsConnectionInfo& c, output::PrettyContext&) { c.http_response_code = 0; },
         {"  HTTP response code: not available\n"}, {}},
        {"openssl notation",
         [](tls::TlsConnectionInfo& c, output::PrettyContext& x) {
             // With OpenSSL notation the line carries an "(OpenSSL)" tag and prints tls_cipher as
             // given.
             c.tls_cipher = "ECDHE-RSA-AES128-GCM-SHA256";
             x.ciphers = cli::CipherNotation::Openssl;
         },
         {"  TLS ciphersuite agreed (OpenSSL): ECDHE-RSA-AES128-GCM-SHA256\n"},
         {}},
        {"iana notation without a name",
         [](tls::TlsConnectionInfo& c, output::PrettyContext& x) {
             // With IANA notation and no IANA name recorded, a fixed placeholder is printed
             // instead of an empty value.
             c.tls_cipher_iana.reset();
             x.ciphers = cli::CipherNotation::Iana;
         },
         {"  TLS ciphersuite agreed (IANA): unknown (IANA name not available)\n"},
         {}},
        {"verification disabled without a result",
         [](tls::TlsConnectionInfo& c, output::PrettyContext&) {
             // With verification disabled the label reads DISABLED even though verify_result is
             // empty, and every chain error follows on its own line with four spaces of indent.
             c.verification_disabled = true;
             c.chain_validation_errors = {"depth 0: self-signed certificate", "depth 0: hostname mismatch"};
         },
         {"  Chain verification: DISABLED (--no-verify; result not trustworthy)\n"
          "    depth 0: self-signed certificate\n"
          "    depth 0: hostname mismatch\n"},
         {}},
        {"verification passed hides error lines",
         [](tls::TlsConnectionInfo& c, output::PrettyContext&) { c.chain_validation_errors = {"depth 1: odd"}; },
         {"  Chain verification: ok\n\n"},
         {"depth 1: odd"}},
        {"verification failed",
         [](tls::TlsConnectionInfo& c, output::PrettyContext&) {
             // A set verify_result is printed as the verdict, and the errors are listed under it.
             // In the case above, with no verify_result, the verdict is "ok" and a blank line
             // follows directly, which proves the error lines were dropped.
             c.verify_result = "certificate has expired";
             c.chain_validation_errors = {"depth 0: certificate has expired"};
         },
         {"  Chain verification: certificate has expired\n    depth 0: certificate has expired\n"},
         {}},
        {"host name mismatch", [](tls::TlsConnectionInfo&, output::PrettyContext& x) { x.hostname = "other.example.org"; },
         {"  Hostname matches certificate SANs/CN: false\n"}, {}},
    };
    for (const auto& c : cases) {
        auto conn = connection_record();
        auto ctx = https_context(conn);
        // Edits go to conn after ctx already points at it. That is fine because ctx holds a
        // pointer, so the connection edits are seen in the render.
        c.edit(conn, ctx);
        std::string text = output::render_pretty({leaf_record()}, ctx);
        for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << c.name << "\n" << text;
        for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << c.name << "\n" << text;
    }
}

// When client_auth_required is set, the banner replaces the whole Debug block, including the
// latency lines and the note. Only the certificate block follows it.
TEST(OutputPretty, ClientCertificateBannerReplacesConnectionBlock) {
    NoColour plain;
    auto conn = connection_record();
    conn.client_auth_required = true;
    std::string expected = std::string(
                               "\n"
                               "[mTLS REQUIRED] This server requires client certificate authentication.\n"
                               "  Re-run with --client-cert <pem> --client-key <pem> or --pkcs12 <p12> "
                               "--cert-password ... to authenticate.\n"
                               "  The server's certificate chain is shown below for reference.\n"
                               "\n") +
                           kLeafBlock;
    EXPECT_EQ(output::render_pretty({leaf_record()}, https_context(conn)), expected);
}

// A client certificate that was given and not sent replaces the advice to give one; the reason
// is named only when it was established.
TEST(OutputPretty, ClientCertificateBannerForAnUnsentCertificate) {
    NoColour plain;
    const std::string head = "\n[mTLS REQUIRED] This server requires client certificate authentication.\n";
    const std::string tail = "  The server's certificate chain is shown below for reference.\n\n";
    // unsent drives the middle of the banner. nullopt gives the re-run advice,
    // UnsentClientCert{false} gives the bare "not sent" sentence, and UnsentClientCert{true} adds
    // the reason about signature algorithms.
    struct Case {
        std::string name;
        std::optional<tls::UnsentClientCert> unsent;
        std::string middle;
    };
    const std::vector<Case> cases = {
        {"none given", std::nullopt,
         "  Re-run with --client-cert <pem> --client-key <pem> or --pkcs12 <p12> --cert-password ... to "
         "authenticate.\n"},
        {"not sent, no reason", tls::UnsentClientCert{false}, "  The client certificate given was not sent.\n"},
        {"not sent, no fitting algorithm", tls::UnsentClientCert{true},
         "  The client certificate given was not sent: none of the signature algorithms the server accepts fits "
         "its key.\n"},
    };
    for (const auto& c : cases) {
        auto conn = connection_record();
        conn.client_auth_required = true;
        conn.unsent_client_cert = c.unsent;
        EXPECT_EQ(output::render_pretty({leaf_record()}, https_context(conn)), head + c.middle + tail + kLeafBlock)
            << c.name;
    }
    // Only the banner of a demand reads it.
    auto answered = connection_record();
    // An unsent certificate without client_auth_required: the normal Debug block is printed, and
    // the "not sent" wording never appears.
    answered.unsent_client_cert = tls::UnsentClientCert{true};
    const std::string text = output::render_pretty({leaf_record()}, https_context(answered));
    EXPECT_EQ(text.find("not sent"), std::string::npos) << text;
    EXPECT_NE(text.find("Debug\n"), std::string::npos) << text;
}

// The Debug block needs both a hostname and at least one certificate. A STARTTLS-style context
// with no hostname and a default context for a file both print only the certificate block. An
// empty certificate list renders to an empty string even when a hostname is set.
TEST(OutputPretty, NoConnectionBlockWithoutHostOrCertificates) {
    NoColour plain;
    auto conn = connection_record();
    auto starttls = https_context(conn);
    starttls.hostname.reset();  // STARTTLS target
    EXPECT_EQ(output::render_pretty({leaf_record()}, starttls), kLeafBlock);
    output::PrettyContext file;  // PEM file
    EXPECT_EQ(output::render_pretty({leaf_record()}, file), kLeafBlock);
    EXPECT_EQ(output::render_pretty({}, https_context(conn)), "");
}

TEST(OutputPretty, MinimalBlockAndOptionalLines) {
    NoColour plain;
    // minimal_record leaves most optional fields unset, and each unset field drops its line
    // (Common Name, SANs, SHA-256, Ext Key Usage, Revocation). An empty but present Key Usage list
    // still prints its label, with a trailing space. An empty AIA list prints only its header. A
    // key with no size prints the algorithm alone. is_expired turns the status into "expired".
    CertInfo c = minimal_record(3, "O=No Name");
    c.is_expired = true;
    c.basic_constraints = cert::BasicConstraintsInfo{true, 0};
    c.key_usage = std::vector<std::string>{};
    c.authority_info_access = std::vector<std::string>{};
    c.public_key_algorithm = "EC";
    EXPECT_EQ(output::render_pretty({c}, {}),
              "Certificate\n"
              "  Index        : 3\n"
              "  Subject      : O=No Name\n"
              "  Issuer       : CN=Example CA\n"
              "  Serial       : 01\n"
              "  Not Before   : 2024-01-01T00:00:00Z\n"
              "  Not After    : 2034-01-01T00:00:00Z\n"
              "  Public Key   : EC\n"
              "  Key Usage    : \n"
              "  Basic Constr : CA=true, pathLen=0\n"
              "  Auth Info    :\n"
              "  Status       : expired\n"
              "\n");
}

TEST(OutputPretty, ColoursOfStatusRevocationAndVerdicts) {
    // Response codes are styled by class in these cases: 204 green, 302 yellow, 404 red, 503 bold
    // red. 101 and 600 are printed with no styling.
    ForcedColour colour;
    struct Case {
        std::uint16_t code;
        std::string shown;
    };
    const Case codes[] = {
        {302, styled("302", term::Yellow)},       {404, styled("404", term::Red)},
        {503, styled("503", term::Bold | term::Red)}, {204, styled("204", term::Green)},
        {101, "101"},                          {600, "600"},
    };
    for (const auto& c : codes) {
        auto conn = connection_record();
        conn.http_response_code = c.code;
        std::string text = output::render_pretty({leaf_record()}, https_context(conn));
        EXPECT_NE(text.find("  HTTP response code: " + c.shown + "\n"), std::string::npos) << c.code;
    }
    // Revocation text is styled by its content: revoked is bold red, good is green, an error
    // message is red and an unknown status is yellow.
    const std::pair<std::string, std::string> revocations[] = {
        {"revoked", styled("revoked", term::Bold | term::Red)},
        {"good", styled("good", term::Green)},
        {"error: OCSP response too large (>1 MB)", styled("error: OCSP response too large (>1 MB)", term::Red)},
        {"unknown (no OCSP responder)", styled("unknown (no OCSP responder)", term::Yellow)},
    };
    for (const auto& [status, shown] : revocations) {
        CertInfo c = leaf_record();
        c.revocation_status = status;
        EXPECT_NE(output::render_pretty({c}, {}).find("  Revocation   : " + shown + "\n"), std::string::npos) << status;
    }
    auto conn = connection_record();
    CertInfo first = leaf_record();
    first.ct_present = false;
    // The second certificate keeps the ct_present that leaf_record gives, which reads true in the
    // first test. The line still shows a red false, so only the first certificate in the list
    // decides it.
    CertInfo second = leaf_record();  // transparency reflects the first certificate only
    std::string text = output::render_pretty({first, second}, https_context(conn));
    EXPECT_NE(text.find("  Certificate transparency: " + styled("false", term::Red) + "\n"), std::string::npos);
}

TEST(OutputPretty, OutsideTextIsEscaped) {
    NoColour plain;
    // Control bytes in outside text come out as visible escapes. ESC becomes the four characters
    // \x1b and the line feed in a SAN becomes \x0a, so no raw ESC byte remains.
    CertInfo c = minimal_record(0, "CN=evil\x1b[2J");
    c.subject_alternative_names = {"DNS:a\nb"};
    std::string text = output::render_pretty({c}, {});
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_NE(text.find("  Subject      : CN=evil\\x1b[2J\n"), std::string::npos);
    EXPECT_NE(text.find("    - DNS:a\\x0ab\n"), std::string::npos);
    // The first and the last C1 control, as their code points.
    c.subject = "CN=\xc2\x80" "c1\xc2\x9f";
    text = output::render_pretty({c}, {});
    EXPECT_NE(text.find("  Subject      : CN=\\u{80}c1\\u{9f}\n"), std::string::npos) << text;
}

// Every pretty writer with a terminal control sequence (OSC title, BEL, C1 CSI) and the first
// and last C1 controls in every field that comes from outside: nothing of it reaches the
// terminal raw.
TEST(OutputPretty, NoWriterPassesControlBytesThrough) {
    NoColour plain;
    // Per the comment above, this one string carries an OSC title sequence with BEL, a C1 CSI, and
    // the first and last C1 controls. Every outside field below gets it, so any writer that copies
    // a field raw fails the byte checks at the end.
    const std::string evil = "x\x1b]0;owned\x07\xc2\x9b" "31m\xc2\x80" "y\xc2\x9f";
    CertInfo c;
    c.subject = c.issuer = "CN=" + evil;
    c.common_name = evil;
    c.subject_alternative_names = {"DNS:" + evil};
    c.serial_number = c.not_before = c.not_after = evil;
    c.sha256_fingerprint = c.signature_algorithm = c.public_key_algorithm = evil;
    c.public_key_size_bits = 256;
    c.key_usage = c.extended_key_usage = c.authority_info_access = std::vector<std::string>{evil};
    c.basic_constraints = cert::BasicConstraintsInfo{true, 1};
    c.revocation_status = evil;
    // A second certificate with its own subject, common name, serial and index 7. With it the
    // certificate block prints two entries and the diff writer compares different lists.
    CertInfo other = c;
    // emplace returns a reference to the new common name, so the chained assignment gives subject,
    // common name and serial the same text.
    other.subject = other.common_name.emplace() = other.serial_number = "CN=" + evil + "2";
    other.index = 7;

    tls::TlsConnectionInfo conn = connection_record();
    conn.tls_version = conn.tls_cipher = evil;
    conn.tls_cipher_iana = conn.negotiated_protocol = conn.http_reason = conn.verify_result = evil;
    conn.http_headers = {{evil, evil}};
    conn.http_body_excerpt = evil;
    conn.chain_validation_errors = {evil};
    conn.peer_address = conn.connect_override = evil;
    output::PrettyContext ctx = https_context(conn);
    ctx.hostname = evil;

    RootTrustInfo trust;
    trust.classification = RootTrustClass::PrivatePki;
    trust.trust_anchor_subject = trust.trust_anchor_sha256 = trust.detail = evil;
    trust.source = evil;

    compliance::ChainComplianceReport report;
    compliance::CertComplianceReport cert_report;
    cert_report.subject = evil;
    cert_report.common_name = evil;
    cert_report.findings = {{compliance::Severity::Warning, evil, evil}};
    report.certificates = {cert_report};

    diagnose::Diagnosis d;
    d.id = d.title = d.root_cause = evil;
    d.evidence = d.remediation = d.references = {evil};
    const kbref::Note note{evil, kbref::NoteKind::Header, evil, evil, {evil}};

    // Adapts the write_* functions, which write through a Writer, into strings. The text is
    // captured with a string writer on the Out stream, and the EXPECT_TRUE checks that the
    // returned Result succeeded.
    const auto section = [](const std::function<brenk::Result<void>(const output::Writer&)>& write) {
        std::string text;
        EXPECT_TRUE(write(output::string_writer(text, term::Stream::Out)));
        return text;
    };
    // Each entry is rendered when the array is built. The banner entry uses an immediately called
    // lambda that sets client_auth_required on a copy, so conn stays unchanged for the other
    // writers.
    const std::pair<const char*, std::string> writers[] = {
        {"certificate block and connection", output::render_pretty({c, other}, ctx)},
        {"client-certificate banner", [&] {
             auto demanded = conn;
             demanded.client_auth_required = true;
             return output::render_pretty({c}, https_context(demanded));
         }()},
        {"root trust", output::render_root_trust(trust)},
        {"compliance", output::render_compliance(report)},
        {"findings", output::render_findings(cert_report.findings, "  ")},
        {"diff", output::render_diff(evil, {c}, evil, {other, c})},
        {"diagnosis", section([&](const output::Writer& w) { return output::write_diagnosis(w, {d}); })},
        {"context", section([&](const output::Writer& w) { return output::write_context(w, {note}); })},
    };
    // The non-empty check keeps a writer that printed nothing from passing the byte checks for
    // free.
    for (const auto& [name, text] : writers) {
        EXPECT_FALSE(text.empty()) << name;
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << name << ":\n" << text;
        EXPECT_EQ(text.find('\x07'), std::string::npos) << name << ":\n" << text;
        // C1 controls are searched for in their two-byte UTF-8 form, the form in which they were
        // put into the input.
        for (const char* c1 : {"\xc2\x9b", "\xc2\x80", "\xc2\x9f"})
            EXPECT_EQ(text.find(c1), std::string::npos) << name << ":\n" << text;
    }
}

// ---- Root trust and compliance sections ----------------------------------------------------

TEST(OutputPretty, RootTrustSection) {
    NoColour plain;
    // Every line of the section is filled. Because anchor_present_in_chain is true, "(present in
    // chain)" follows the anchor. Because private_backend_reachable is false, the backend line
    // reads "unreachable". detail gets its own indented line, and the source line comes last.
    RootTrustInfo info;
    info.classification = RootTrustClass::PrivatePki;
    info.trust_anchor_subject = "CN=Example Root, O=Example";
    info.trust_anchor_sha256 = "01:02";
    info.anchor_present_in_chain = true;
    info.chain_completed_via_aia = true;
    info.private_backend_reachable = false;
    info.source = "embedded";
    info.detail = "Chain terminates in a private self-signed root not in any public root program.";
    EXPECT_EQ(output::render_root_trust(info),
              "Root CA trust\n"
              "  Classification : Private PKI\n"
              "  Trust anchor   : CN=Example Root, O=Example (present in chain)\n"
              "  Anchor SHA-256 : 01:02\n"
              "  Chain completed via AIA: yes\n"
              "  Private CA backend: unreachable\n"
              "  Chain terminates in a private self-signed root not in any public root program.\n"
              "  Public root source: embedded\n"
              "\n");

    // A default RootTrustInfo prints only the Unknown classification and the source. None of the
    // anchor, AIA, backend or detail lines appear.
    RootTrustInfo bare;
    bare.source = "embedded+refreshed";
    EXPECT_EQ(output::render_root_trust(bare),
              "Root CA trust\n  Classification : Unknown\n  Public root source: embedded+refreshed\n\n");

    // From here colour is forced. With the anchor not in the chain, the suffix becomes a dim
    // "(resolved from trust store)", and a reachable backend is green.
    ForcedColour colour;
    info.anchor_present_in_chain = false;
    info.private_backend_reachable = true;
    info.classification = RootTrustClass::PubliclyTrusted;
    std::string text = output::render_root_trust(info);
    EXPECT_NE(text.find(styled("Publicly trusted CA", term::Bold | term::Green)), std::string::npos);
    EXPECT_NE(text.find(styled(" (resolved from trust store)", term::Dim)), std::string::npos);
    EXPECT_NE(text.find(styled("reachable", term::Green)), std::string::npos);
}

TEST(OutputPretty, EveryRootTrustClassLabel) {
    ForcedColour colour;
    // One row per classification with its label and style. Unknown is the one printed without
    // styling. to_string only names the failing row in the message.
    const struct {
        RootTrustClass cls;
        std::string shown;
    } rows[] = {
        {RootTrustClass::PubliclyTrusted, styled("Publicly trusted CA", term::Bold | term::Green)},
        {RootTrustClass::PrivatePki, styled("Private PKI", term::Bold | term::Yellow)},
        {RootTrustClass::SelfSigned, styled("Self-signed", term::Bold | term::Red)},
        {RootTrustClass::Incomplete, styled("Incomplete chain", term::Bold | term::Yellow)},
        {RootTrustClass::Unknown, "Unknown"},
    };
    for (const auto& row : rows) {
        RootTrustInfo info;
        info.classification = row.cls;
        info.source = "embedded";
        EXPECT_NE(output::render_root_trust(info).find("  Classification : " + row.shown + "\n"), std::string::npos)
            << to_string(row.cls);
    }
}

TEST(OutputPretty, ComplianceSection) {
    NoColour plain;
    // Each heading uses the common name when there is one, otherwise the subject, as with "[1]
    // O=Example Root". Severity labels are padded to five characters, so "INFO " lines up with
    // "ERROR". A certificate with no findings still prints the findings heading. The overall line
    // follows chain_compliant.
    compliance::ChainComplianceReport report;
    compliance::CertComplianceReport a;
    a.index = 0;
    a.subject = "CN=www.example.com";
    a.common_name = "www.example.com";
    a.findings = {{compliance::Severity::Error, "Expiry", "Certificate is EXPIRED (expired 2020-01-01T00:00:00Z)"},
                  {compliance::Severity::Info, "Key Size", "RSA 2048 bits"}};
    a.compliant = false;
    compliance::CertComplianceReport b;
    b.index = 1;
    b.subject = "O=Example Root";
    b.compliant = true;
    report.certificates = {a, b};
    report.chain_compliant = false;
    EXPECT_EQ(output::render_compliance(report),
              "=== Compliance Report ===\n"
              "\n"
              "Certificate [0] www.example.com\n"
              "  Compliance Findings:\n"
              "    ERROR [Expiry] Certificate is EXPIRED (expired 2020-01-01T00:00:00Z)\n"
              "    INFO  [Key Size] RSA 2048 bits\n"
              "  Status: NON-COMPLIANT\n"
              "\n"
              "Certificate [1] O=Example Root\n"
              "  Compliance Findings:\n"
              "  Status: COMPLIANT\n"
              "\n"
              "Overall Chain: NON-COMPLIANT\n"
              "\n");
}

TEST(OutputFindings, LabelsLineUpAndAreColoured) {
    ForcedColour colour;
    std::vector<compliance::Finding> findings = {
        {compliance::Severity::Error, "SAN", "no names"},
        {compliance::Severity::Warning, "Expiry", "soon"},
        {compliance::Severity::Info, "Key Size", "fine"},
    };
    // The padding is inside the styled span, as in "WARN " and "INFO ", so the brackets line up
    // with colour on. An empty list renders to an empty string whatever the indent.
    EXPECT_EQ(output::render_findings(findings, "  "),
              "  " + styled("ERROR", term::Bold | term::Red) + " [SAN] no names\n" +  //
                  "  " + styled("WARN ", term::Yellow) + " [Expiry] soon\n" +      //
                  "  " + styled("INFO ", term::Cyan) + " [Key Size] fine\n");
    EXPECT_EQ(output::render_findings({}, "    "), "");
}

}  // namespace
