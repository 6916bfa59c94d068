// The convert command: secret warnings, the keystore and truststore primers, the conversion
// and its result.
#include <type_traits>
#include <variant>

#include "app/app.hpp"
#include "base/terminal.hpp"
#include "convert/convert.hpp"
#include "output/output.hpp"

namespace {

// Written on standard error before create-keystore when explain is set and the format is pretty.
// The text already ends in a line feed, and primer adds one more, so an empty line follows it.
constexpr std::string_view kKeystorePrimer =
    "About keystores\n"
    "  - A keystore holds an identity: a private key plus the matching certificate\n"
    "    (and its issuer chain).\n"
    "  - The leaf certificate must be FIRST in the cert PEM, followed by the\n"
    "    intermediate CAs that issued it. Java needs the chain to present to\n"
    "    remote clients.\n"
    "  - The keystore password protects the private key \u2014 keep it private.\n"
    "  - A keystore is NOT a truststore: that's a separate file that lists which\n"
    "    CAs you trust.\n";

// Shown the same way, before create-truststore. That mode makes no argv secret warning here.
constexpr std::string_view kTruststorePrimer =
    "About truststores\n"
    "  - A truststore holds the CA certificates you trust (root + intermediates).\n"
    "  - It does NOT contain the website's own (leaf) certificate, and it never\n"
    "    contains a private key.\n"
    "  - Java picks server identity from the keystore, and decides whether to\n"
    "    trust a server's CA chain by checking against the truststore.\n"
    "  - To rotate CAs: add the new CA, deploy, verify, then remove the old one.\n";

// The primer and an empty line on standard error, in the pretty format only.
void primer(bool explain, cli::OutputFormat format, std::string_view text) {
    // The view is copied into a string so the extra line feed can be appended. In any format other
    // than pretty, the primer is skipped.
    if (explain && format == cli::OutputFormat::Pretty) term::write(term::Stream::Err, std::string(text) + "\n");
}

}  // namespace

// The format is copied out first because the lambda captures it by value while std::visit hands it
// the mode by reference. A failed conversion or a failed rendering passes its error on. Status 0
// comes only when both succeed.
brenk::Status run_convert(cli::ConvertArgs args) {
    const cli::OutputFormat format = args.format;
    auto result = std::visit(
        [format](auto& m) -> brenk::Result<convert::ConvertResult> {
            using T = std::decay_t<decltype(m)>;
            // Discarded branches of if constexpr are not instantiated. So the dependent
            // static_assert below fires only for a mode alternative that has no branch here.
            if constexpr (std::is_same_v<T, cli::PfxToPemArgs>) {
                // The secret warning comes before the operation, so it appears even when the
                // conversion then fails.
                cli::warn_secret_on_argv("--password", "BRENK_CERT_PASSWORD", true);
                return convert::pfx_to_pem(m.input, m.password.view(), m.output_dir);
            } else if constexpr (std::is_same_v<T, cli::PemToPfxArgs>) {
                cli::warn_secret_on_argv("--password", "BRENK_CERT_PASSWORD", true);
                // Only this operation is given a choice about an empty CA file.
                return convert::pem_to_pfx(m.cert, m.key, m.password.view(), m.output, m.ca,
                                           convert::EmptyCaFile::Refuse);
            } else if constexpr (std::is_same_v<T, cli::CreateKeystoreArgs>) {
                cli::warn_secret_on_argv("--password", "BRENK_KEYSTORE_PASSWORD", true);
                // The primer is written before the keystore is made, so it is shown even if
                // creation fails.
                primer(m.explain, format, kKeystorePrimer);
                return convert::create_keystore(m.cert, m.key, m.password.view(), m.output, m.alias);
            } else if constexpr (std::is_same_v<T, cli::CreateTruststoreArgs>) {
                primer(m.explain, format, kTruststorePrimer);
                // Unlike the other modes, the password is passed as it is, not through view().
                return convert::create_truststore(m.certs, m.password, m.output, m.allow_non_ca);
            } else {
                // A mode without its operation stops the build here.
                static_assert(!std::is_same_v<T, T>, "a convert mode without its operation");
            }
        },
        args.mode);
    if (!result) return brenk::pass_on(result);
    // Rendering happens only after a successful conversion, and its failure is also the run's
    // error.
    if (auto printed = output::render_convert_result(*result, format); !printed)
        return brenk::pass_on(printed);
    return 0;
}
