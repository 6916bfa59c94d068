// The drivers of `csr create` and `csr validate`.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/app.hpp"
#include "base/files.hpp"
#include "base/terminal.hpp"
#include "base/text.hpp"
#include "csr/csr.hpp"
#include "output/output.hpp"
#include "output/print.hpp"

namespace {

// Count is not an algorithm. It, and any value outside the switch, falls through to RSA 4096.
csr::CsrKeyAlgorithm key_algorithm(cli::KeyAlgorithmArg a) {
    switch (a) {
        case cli::KeyAlgorithmArg::Rsa4096: return csr::CsrKeyAlgorithm::Rsa4096;
        case cli::KeyAlgorithmArg::Rsa2048: return csr::CsrKeyAlgorithm::Rsa2048;
        case cli::KeyAlgorithmArg::EcdsaP256: return csr::CsrKeyAlgorithm::EcdsaP256;
        case cli::KeyAlgorithmArg::EcdsaP384: return csr::CsrKeyAlgorithm::EcdsaP384;
        case cli::KeyAlgorithmArg::Ed25519: return csr::CsrKeyAlgorithm::Ed25519;
        case cli::KeyAlgorithmArg::Count: break;
    }
    return csr::CsrKeyAlgorithm::Rsa4096;
}

// The request and the key in one file would leave only the key: refused before a key is made.
brenk::Result<void> refuse_one_file(const csr::WizardAnswers& plan, bool from_wizard) {
    // Paths that are not the same file give an empty success. Otherwise the message names the
    // wizard's prompts or the flags, according to where the paths came from.
    if (!files::same_file(plan.csr_path, plan.key_path)) return {};
    if (from_wizard)
        return brenk::failf("The CSR output file '{}' and the key output file '{}' are the same file: give the request "
                            "and the key different paths",
                            plan.csr_path, plan.key_path);
    return brenk::failf("--csr-out '{}' and --key-out '{}' are the same file: give the request and the key "
                        "different paths",
                        plan.csr_path, plan.key_path);
}

}  // namespace

// Without --cn the interactive wizard supplies the whole plan; with it, the flags build the plan.
// Both paths then share the one-file check, the notes, creation and output.
brenk::Status run_csr_create(cli::CsrCreateArgs args) {
    csr::WizardAnswers plan;
    if (!args.cn) {
        auto answers = csr::interactive_create();
        if (!answers) return brenk::pass_on(answers);
        plan = std::move(*answers);
    } else {
        // Checked before anything is made, so a missing password fails without generating a key.
        if (args.encrypt_key && !args.key_password)
            return brenk::fail("--key-password is required when --encrypt-key is set");
        // Both output names default to the sanitised CN as a stem: a stem s gives s.csr and s.key.
        std::string stem = csr::sanitise_cn(*args.cn);
        plan.csr_path = args.csr_out.value_or(stem + ".csr");
        plan.key_path = args.key_out.value_or(stem + ".key");
        csr::CsrCreateOptions& o = plan.options;
        o.common_name = *args.cn;
        o.organization = std::move(args.org);
        o.organizational_units = std::move(args.ou);
        o.country = std::move(args.country);
        o.state = std::move(args.state);
        o.locality = std::move(args.locality);
        o.email = std::move(args.email);
        // With no --san, the CN becomes the only SAN. For example, --cn example.com gives
        // DNS:example.com.
        o.sans = args.san.empty() ? std::vector<std::string>{"DNS:" + *args.cn} : std::move(args.san);
        o.key_algorithm = key_algorithm(args.key_algo);
        o.encrypt_key = args.encrypt_key;
        o.key_password = std::move(args.key_password);
    }
    // !args.cn marks a wizard plan, so the error names the prompts rather than --csr-out and
    // --key-out.
    if (auto one = refuse_one_file(plan, !args.cn); !one) return brenk::pass_on(one);

    // The OU note goes to standard error, so standard output keeps only the result. It is shown
    // for wizard and flag plans alike.
    if (!plan.options.organizational_units.empty())
        term::write(term::Stream::Err,
                    fmt::format("{} {}\n", term::err("NOTE:", term::Bold | term::Cyan),
                                term::err("OU fields are deprecated for publicly-trusted certificates (CA/B Forum, "
                                          "Sep 2022). For internal/private PKI, OU with metadata identifiers (e.g., "
                                          "AppId:xxx) is valid.",
                                          term::Cyan)));
    // Only a password given through flags can have come from argv, and it is only used when the
    // key is encrypted.
    if (args.cn && plan.options.encrypt_key && plan.options.key_password)
        cli::warn_secret_on_argv("--key-password", "BRENK_KEY_PASSWORD", true);

    auto result = csr::create_csr(plan.options, plan.csr_path, plan.key_path);
    // The password is dropped as soon as creation returns, before the result is printed or an
    // error is passed on.
    plan.options.key_password.reset();
    if (!result) return brenk::pass_on(result);
    auto printed = output::print_structured(args.format, *result, [&] {
        term::write(term::Stream::Out, csr::render_create_result(*result));
    });
    if (!printed) return brenk::pass_on(printed);
    return 0;
}

// Exit statuses: 0 when compliant, 2 when not compliant, and 1 when compliant but carrying a
// warning under --warnings-as-errors. A read failure carries the file name in its context.
brenk::Status run_csr_validate(cli::CsrValidateArgs args) {
    auto pem = files::read_all(args.csr_file);
    if (!pem)
        return brenk::fail(std::move(pem.error()).context(fmt::format("Failed to read CSR file: {}", args.csr_file)));
    auto result = csr::validate_csr(*pem);
    if (!result) return brenk::pass_on(result);
    auto printed = output::print_structured(args.format, *result, [&] { print_csr_validation_pretty(*result); });
    if (!printed) return brenk::pass_on(printed);

    // Checked after printing, so the report is shown whatever the verdict.
    if (!result->compliant) return 2;
    if (args.warnings_as_errors) {
        // The loop stops at the first warning. The strict-mode notice is written once and the
        // status is 1, however many warnings there are.
        for (const auto& f : result->findings) {
            if (f.severity != compliance::Severity::Warning) continue;
            term::write(term::Stream::Err, fmt::format("{} {}\n", term::err("WARNING:", term::Bold | term::Yellow),
                                                       term::err("Strict mode: warnings treated as errors", term::Yellow)));
            return 1;
        }
    }
    return 0;
}
