// The report of one check target: its structured form or its pretty sections, on stdout.
#include <fmt/format.h>

#include "base/text.hpp"
#include "output/internal.hpp"
#include "output/output.hpp"
#include "output/print.hpp"
#include "probe/tls/tls.hpp"

namespace output {

std::optional<std::string> https_target_host(std::string_view target) {
    if (!text::starts_with(target, "https://")) return std::nullopt;
    auto url = tls::parse_url(target);
    if (!url || url->host.empty()) return std::nullopt;
    return url->host;
}

namespace {

// The bold "--- {target} ---" line of one report among several.
std::string report_heading(std::string_view target, term::Stream stream) {
    return term::paint(stream, fmt::format("--- {} ---", esc(target)), term::Bold) + "\n";
}

}  // namespace

brenk::Result<std::string> render_results(const TargetResult& result, cli::OutputFormat format,
                                          const cli::HttpProtocol& http_protocol, bool show_header,
                                          const cli::CheckArgs& args) {
    std::string s;
    if (show_header && format == cli::OutputFormat::Pretty) s += report_heading(result.target, term::Stream::Out);
    // A STARTTLS target typed as a host name was completed to an https:// URL: it has no
    // connection block all the same.
    std::optional<std::string> hostname =
        args.starttls ? std::nullopt : https_target_host(result.target);
    StructuredOutput structured(result);
    if (format != cli::OutputFormat::Pretty) {
        jy::ordered_json tree;
        try {
            tree = structured.to_json();
        } catch (const std::exception& e) {
            return brenk::fail(detail::exception_text(e));
        }
        auto text_out = render_structured(format, tree);
        if (!text_out) return tl::unexpected(text_out.error());
        return s + *text_out;
    }
    PrettyContext ctx;
    ctx.http_protocol = http_protocol;
    ctx.hostname = hostname;
    ctx.connection = result.connection ? &*result.connection : nullptr;
    ctx.ciphers = args.ciphers;
    s += render_pretty(result.certificates, ctx);
    if (result.root_trust) s += render_root_trust(*result.root_trust);
    if (result.compliance) s += render_compliance(*result.compliance);
    if (!result.diagnosis.empty()) (void)write_diagnosis(string_writer(s, term::Stream::Out), result.diagnosis);
    if (!result.context.empty()) (void)write_context(string_writer(s, term::Stream::Out), result.context);
    return s;
}

brenk::Result<void> output_results(const TargetResult& result, cli::OutputFormat format,
                                   const cli::HttpProtocol& http_protocol, bool show_header,
                                   const cli::CheckArgs& args) {
    auto text_out = render_results(result, format, http_protocol, show_header, args);
    if (!text_out) return tl::unexpected(text_out.error());
    if (show_header && format != cli::OutputFormat::Pretty) {
        std::fflush(stdout);
        term::write(note_stream(format), report_heading(result.target, note_stream(format)));
    }
    StreamLock lock(stdout);
    (void)file_writer(stdout, term::Stream::Out).write(*text_out);
    return {};
}

}  // namespace output
