// The result of a conversion: JSON, YAML or the text summary.
#include <fmt/format.h>

#include "output/internal.hpp"
#include "output/output.hpp"
#include "output/print.hpp"

namespace output {
namespace {

struct RoleStyle {
    std::string_view label;
    unsigned style;
};

RoleStyle role_style(convert::CertRole role) {
    switch (role) {
        case convert::CertRole::RootCa: return {"[ROOT]", term::Bold | term::Green};
        case convert::CertRole::IntermediateCa: return {"[INTERMEDIATE]", term::Bold | term::Cyan};
        case convert::CertRole::Leaf: break;
    }
    return {"[LEAF]", term::Bold | term::Red};
}

// Styled text followed by spaces up to `width` visible characters.
std::string padded(std::string_view plain, unsigned style, std::size_t width) {
    std::string s = out(plain, style);
    if (plain.size() < width) s.append(width - plain.size(), ' ');
    return s;
}

}  // namespace

brenk::Result<std::string> convert_result_text(const convert::ConvertResult& result, cli::OutputFormat format) {
    if (format != cli::OutputFormat::Pretty) {
        jy::ordered_json tree;
        try {
            tree = result.to_json();
        } catch (const std::exception& e) {
            return brenk::fail(detail::exception_text(e));
        }
        return render_structured(format, tree);
    }

    std::string s = fmt::format("{} \u2192 {}\n", out(result.input_format, term::Bold),
                                out(result.output_format, term::Bold | term::Green));
    if (!result.cert_roles.empty()) {
        s += fmt::format("\nCertificates ({}):\n", result.cert_roles.size());
        for (const auto& c : result.cert_roles) {
            const RoleStyle role = role_style(c.role);
            const std::string expiry =
                c.expired ? padded(fmt::format("[EXPIRED on {}]", c.not_after), term::Red, 22)
                          : fmt::format("{:22}", fmt::format("expires {}", c.not_after));
            const std::string_view fp = std::string_view(c.fingerprint_sha256).substr(0, 11);
            s += fmt::format("  {} {:46} {} fp:{}..\n", padded(role.label, role.style, 14), esc(c.subject), expiry, fp);
        }
    }
    if (!result.warnings.empty()) {
        s += fmt::format("\n{}\n", out("Warnings:", term::Bold | term::Yellow));
        for (const auto& w : result.warnings) s += fmt::format("  {} {}\n", out("\u2022", term::Yellow), esc(w));
    }
    if (result.cert_subject) s += fmt::format("\nIdentity subject : {}\n", esc(*result.cert_subject));
    if (result.key_type) s += fmt::format("Key type         : {}\n", *result.key_type);
    if (result.ca_certs_count > 0) s += fmt::format("CA certs in chain: {}\n", result.ca_certs_count);
    const std::size_t n = result.output_files.size();
    s += fmt::format("\nWrote {} {}:\n", n, n == 1 ? "file" : "files");
    for (const auto& f : result.output_files) s += fmt::format("  {} {}\n", out("\u2192", term::Green), esc(f));
    return s;
}

brenk::Result<void> render_convert_result(const convert::ConvertResult& result, cli::OutputFormat format) {
    auto text = convert_result_text(result, format);
    if (!text) return tl::unexpected(text.error());
    detail::write_stdout(*text);
    return {};
}

}  // namespace output
