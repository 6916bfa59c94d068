// The check pipeline of one target and the report writers: the check report (pretty, JSON,
// YAML), the two-target comparison, the diagnosis and context
// sections, the conversion result and the records of diagnose. Each section names its file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/jsonyaml.hpp"
#include "base/terminal.hpp"
#include "cert/cert.hpp"
#include "cert/compliance.hpp"
#include "cert/expiry.hpp"
#include "cert/trust.hpp"
#include "cli/cli.hpp"
#include "convert/convert.hpp"
#include "diagnose/diagnose.hpp"
#include "kbref/kbref.hpp"
#include "probe/connect.hpp"
#include "probe/tls/tls.hpp"

struct ProxyConfig;

namespace output {

// ---- Check pipeline (pipeline.cpp) -------------------------------------------------------

// All that was gathered for one target. Owns its parts.
struct TargetResult {
    std::string target;                        // as handed to the pipeline
    std::vector<cert::CertInfo> certificates;  // input order, or expiry order with --sort-expiry
    std::string pem_text;                      // the text the records were read from
    std::optional<tls::TlsConnectionInfo> connection;  // network targets only
    std::optional<compliance::ChainComplianceReport> compliance;  // --compliance only
    std::optional<RootTrustInfo> root_trust;   // unless --no-trust-check
    std::vector<diagnose::Diagnosis> diagnosis;  // filled by the check driver
    std::vector<kbref::Note> context;            // filled by the check driver
};

// Obtains the chain of one target (stdin "-", a STARTTLS or HTTPS probe, or a PEM file),
// extracts the records and adds revocation, public-root marks, root trust, expiry order and
// compliance as the options ask.
brenk::Result<TargetResult> process_target(const std::string& target, const cli::CheckArgs& args,
                                           const ProxyConfig& proxy, const ConnectOverrides& overrides,
                                           const PublicRoots& roots, const std::optional<std::string>& body,
                                           const std::optional<std::string>& stdin_pem);

// Stable sort by not_after (RFC 3339 instants first, then unparsable texts by bytes);
// descending reverses the whole order.
void sort_certs_by_expiry(std::vector<cert::CertInfo>& certs, cli::SortOrder order);

// Host and port of a STARTTLS target: an "https://" prefix is dropped; a port after the last
// ':' (digits, optional '+', at most 65535) is split off, else the protocol's default port.
struct StarttlsEndpoint {
    std::string host;
    std::uint16_t port = 0;
};
StarttlsEndpoint starttls_endpoint(std::string_view target, cli::StarttlsProtocol protocol);
std::uint16_t starttls_default_port(cli::StarttlsProtocol protocol);

// ---- JSON and YAML forms (structured.cpp) ------------------------------------------------

// The JSON and YAML form of one target: a deep copy of its reportable parts.
struct StructuredOutput {
    std::vector<cert::CertInfo> certificates;
    std::optional<tls::TlsConnectionInfo> connection;
    std::optional<compliance::ChainComplianceReport> compliance;
    std::optional<RootTrustInfo> root_trust;
    std::vector<diagnose::Diagnosis> diagnosis;
    std::vector<kbref::Note> context;

    StructuredOutput() = default;
    explicit StructuredOutput(const TargetResult& result);

    // "certificates" always; "connection", "compliance", "root_trust" when present;
    // "diagnosis" and "context" when not empty.
    jy::ordered_json to_json() const;
};

// Where a line that is not part of the report goes (a file written, an empty list, a watch
// banner, a target's heading): stdout beside the pretty report, stderr beside JSON and YAML, so
// that their stdout is the document alone.
inline term::Stream note_stream(cli::OutputFormat format) {
    return format == cli::OutputFormat::Pretty ? term::Stream::Out : term::Stream::Err;
}

namespace detail {

// Writes the whole text to standard output.
void write_stdout(std::string_view text);
// The message of an exception from a value-tree conversion.
std::string exception_text(const std::exception& e);

}  // namespace detail

// ---- Report of one check target (report.cpp) ---------------------------------------------

// The report of one check target on stdout: an optional bold "--- {target} ---" line (on
// stderr beside JSON and YAML), then the JSON or YAML form, or the pretty sections. Fails only
// when the JSON/YAML writer fails.
brenk::Result<void> output_results(const TargetResult& result, cli::OutputFormat format,
                                   const cli::HttpProtocol& http_protocol, bool show_header,
                                   const cli::CheckArgs& args);
// The text output_results writes on stdout.
brenk::Result<std::string> render_results(const TargetResult& result, cli::OutputFormat format,
                                          const cli::HttpProtocol& http_protocol, bool show_header,
                                          const cli::CheckArgs& args);

// The host of an "https://" target in lower case, for the host-name check of the pretty report.
std::optional<std::string> https_target_host(std::string_view target);

// ---- Pretty certificate report (pretty.cpp) ----------------------------------------------

// What the pretty report knows about the target besides its certificates.
struct PrettyContext {
    cli::HttpProtocol http_protocol{};              // read only when no ALPN was negotiated
    std::optional<std::string> hostname;            // host of an "https://" target
    const tls::TlsConnectionInfo* connection = nullptr;  // borrowed
    std::optional<cli::CipherNotation> ciphers;
};

// The certificate report: client-certificate banner, connection block, certificate blocks.
void print_pretty(const std::vector<cert::CertInfo>& certs, const PrettyContext& context);
std::string render_pretty(const std::vector<cert::CertInfo>& certs, const PrettyContext& context);

void print_compliance_pretty(const compliance::ChainComplianceReport& report);
std::string render_compliance(const compliance::ChainComplianceReport& report);

void print_root_trust_pretty(const RootTrustInfo& info);
std::string render_root_trust(const RootTrustInfo& info);

// One line per finding: indent, a five-wide severity label, "[category]", the message.
void print_findings(const std::vector<compliance::Finding>& findings, std::string_view indent);
std::string render_findings(const std::vector<compliance::Finding>& findings, std::string_view indent,
                            term::Stream colour = term::Stream::Out);

// ---- Word wrap (wrap.cpp) ----------------------------------------------------------------

// Greedy word wrap at `width` bytes; white-space runs collapse; a longer word stands alone.
std::vector<std::string> textwrap_lines(std::string_view text, std::size_t width);
std::vector<std::string> wrap_lines(std::string_view text, std::size_t width);

// ---- Text destinations (diagnosis.cpp) ---------------------------------------------------

// A destination for the sections that can fail to write: `write` returns the error of a failed
// write; `colour` names the stream whose colour policy styles the text.
struct Writer {
    std::function<brenk::Result<void>(std::string_view)> write;
    term::Stream colour = term::Stream::Out;
};

// Writes to a C stream (the caller holds its lock when the section must not interleave).
Writer file_writer(std::FILE* file, term::Stream colour);
// Appends to a string; never fails.
Writer string_writer(std::string& out, term::Stream colour);

// Holds the lock of a C stream for its lifetime.
class StreamLock {
public:
    explicit StreamLock(std::FILE* file) : file_(file) { ::flockfile(file_); }
    ~StreamLock() { ::funlockfile(file_); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

private:
    std::FILE* file_;
};

// ---- Diagnosis and context sections (diagnosis.cpp) --------------------------------------

// "=== Diagnosis ===" on stdout, under the stdout lock; a write failure ends it silently.
void print_diagnosis_pretty(const std::vector<diagnose::Diagnosis>& diagnoses);
// The same section on a writer; stops at the first write error and returns it.
brenk::Result<void> write_diagnosis(const Writer& writer, const std::vector<diagnose::Diagnosis>& diagnoses);
// "=== Context ===" with one entry per note and one empty line at the end.
brenk::Result<void> write_context(const Writer& writer, const std::vector<kbref::Note>& notes);

// ---- Two-target comparison (diff.cpp) ----------------------------------------------------

void print_diff(std::string_view name_a, const std::vector<cert::CertInfo>& certs_a, std::string_view name_b,
                const std::vector<cert::CertInfo>& certs_b);
std::string render_diff(std::string_view name_a, const std::vector<cert::CertInfo>& certs_a,
                        std::string_view name_b, const std::vector<cert::CertInfo>& certs_b);
// One row: "  {label:14}: {a}" when equal, else "  {label:14}: {a} → {b}" in red and green.
void diff_field(std::string_view label, std::string_view a, std::string_view b);
std::string render_diff_field(std::string_view label, std::string_view a, std::string_view b);

// ---- Conversion results (convert_result.cpp) ---------------------------------------------

// The result of a conversion on stdout: JSON, YAML or the text summary. Only the JSON and YAML
// writers can fail; nothing is printed then.
brenk::Result<void> render_convert_result(const convert::ConvertResult& result, cli::OutputFormat format);
// The text render_convert_result writes.
brenk::Result<std::string> convert_result_text(const convert::ConvertResult& result, cli::OutputFormat format);

}  // namespace output

// ---- Records of diagnose (diagnose_output.cpp) -------------------------------------------

// One target's record of the diagnose command.
struct DiagnoseOutput {
    std::string target;
    std::optional<std::string> error;  // the whole chain of a failed target
    std::optional<std::uint16_t> http_status;
    std::vector<diagnose::Diagnosis> diagnosis;
    std::vector<kbref::Note> context;
    std::optional<std::string> body_excerpt;
    bool body_truncated = false;

    // "target", "error" (when present), "http_status" (when present), "diagnosis" (always),
    // "context" (when not empty), "body_excerpt" (when present), "body_truncated" (only true).
    jy::ordered_json to_json() const;
};

// The pretty report of every record, in order, on standard output.
void print_diagnose_output_pretty(const std::vector<DiagnoseOutput>& records);
std::string render_diagnose_output(const std::vector<DiagnoseOutput>& records);
