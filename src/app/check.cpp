// The check and diagnose commands: preparation, target expansion, watch mode and the normal
// run with its diagnostics pass, reports and exit statuses.
#include "app/check.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/interrupt.hpp"
#include "base/jsonyaml.hpp"
#include "base/terminal.hpp"
#include "base/text.hpp"
#include "cert/cert.hpp"
#include "cert/expiry.hpp"
#include "cert/trust.hpp"
#include "diagnose/diagnose.hpp"
#include "kbref/kbref.hpp"
#include "output/output.hpp"
#include "output/print.hpp"
#include "probe/connect.hpp"
#include "probe/proxy.hpp"

namespace driver {

std::vector<std::string_view> parse_target_list(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        if (text.front() == '\n') {  // an empty line, skipped without a search
            text.remove_prefix(1);
            continue;
        }
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text::trim(line);
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

}  // namespace driver

namespace {

using brenk::Error;
using brenk::Result;
using brenk::Status;

constexpr std::size_t kStdinLimit = 10 * 1024 * 1024;  // bytes

void out_text(std::string_view s) { term::write(term::Stream::Out, s); }
void err_text(std::string_view s) { term::write(term::Stream::Err, s); }

// "Error: {target}: {message}" for a target whose pipeline failed.
void print_target_error(std::string_view target, const Error& e) {
    err_text(fmt::format("{} {}: {}\n", term::err("Error:", term::Bold | term::Red), term::escape_line(target),
                         term::escape(e.message())));
}

// ---- Preparation --------------------------------------------------------------------------

// What every target of a run shares.
struct Shared {
    std::optional<std::string> body;
    ProxyConfig proxy;
    ConnectOverrides overrides;
    PublicRoots roots;
};

Result<std::string> read_file_bytes(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return brenk::fail(brenk::os_error_text(errno));
    std::string data;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    int err = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (err) return brenk::fail(brenk::os_error_text(err));
    return data;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

std::optional<std::string_view> view_of(const std::optional<Secret>& s) {
    if (!s) return std::nullopt;
    return s->view();
}

// Warnings, option checks, request body, proxy, overrides and public roots, in this order.
Result<Shared> prepare(cli::CheckArgs& args) {
    if (args.no_verify)
        err_text(fmt::format(
            "{} {}\n", term::err("WARNING:", term::Bold | term::Yellow),
            term::err("TLS certificate verification is disabled (--no-verify). Connection is NOT secure.",
                      term::Yellow)));

    if (args.min_tls && args.max_tls && *args.min_tls == cli::TlsVersionArg::Tls1_3 &&
        *args.max_tls == cli::TlsVersionArg::Tls1_2)
        return brenk::failf("--min-tls ({}) must not be greater than --max-tls ({})", cli::display(*args.min_tls),
                            cli::display(*args.max_tls));

    cli::warn_secret_on_argv("--cert-password", "BRENK_CERT_PASSWORD", args.cert_password.has_value());

    std::optional<std::string> body;
    if (args.data) {
        body = *args.data;
    } else if (args.data_file) {
        auto data = read_file_bytes(*args.data_file);
        if (!data)
            return brenk::fail(
                std::move(data.error()).context(fmt::format("Failed to read data file: {}", *args.data_file)));
        body = std::move(*data);
    }
    // A body turns GET into POST (an explicit --method get included); HEAD and OPTIONS stay.
    if (body && args.method == cli::HttpMethod::Get) args.method = cli::HttpMethod::Post;

    auto proxy = ProxyConfig::resolve(view_of(args.proxy), view_of(args.noproxy));
    if (!proxy) return brenk::pass_on(proxy);

    ConnectOverrides overrides = ConnectOverrides::make(args.resolve, args.connect_to);

    auto roots = PublicRoots::load(args.refresh_public_roots, *proxy,
                                   std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
                                       std::min<std::uint64_t>(args.issuer_timeout, 1u << 30))),
                                   args.debug);
    if (!roots) return brenk::pass_on(roots);

    return Shared{std::move(body), std::move(*proxy), std::move(overrides), std::move(*roots)};
}

// ---- Target expansion ---------------------------------------------------------------------

struct Targets {
    std::vector<std::string> list;
    std::optional<std::string> stdin_pem;  // the standard-input text when it was PEM
};

// Standard input to its end, at most 10 MiB, invalid UTF-8 replaced.
Result<std::string> read_stdin_text() {
    std::string data;
    char buf[65536];
    for (;;) {
        std::size_t room = kStdinLimit + 1 - data.size();
        if (room == 0) break;
        ssize_t r = ::read(STDIN_FILENO, buf, std::min(room, sizeof buf));
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            return brenk::fail(Error(brenk::os_error_text(errno)).context("Failed to read from stdin"));
        }
        data.append(buf, static_cast<std::size_t>(r));
    }
    if (data.size() > kStdinLimit)
        return brenk::failf("Stdin input exceeds {} MB limit", kStdinLimit / (1024 * 1024));
    if (!text::is_valid_utf8(data)) data = text::lossy_utf8(data);
    return data;
}

// "-" becomes the standard-input PEM or one target per non-empty line; others stay as given.
Result<Targets> expand_targets(const std::vector<std::string>& given, const std::optional<std::string>& stdin_text) {
    if (given.empty()) return brenk::fail("No targets specified");
    Targets out;
    for (const auto& target : given) {
        if (target != "-") {
            out.list.push_back(target);
            continue;
        }
        // The text handed in by the bare mode is only read, so every "-" sees all of it.
        std::string read_now;
        std::string_view input;
        if (stdin_text) {
            input = *stdin_text;
        } else {
            auto read = read_stdin_text();
            if (!read) return brenk::pass_on(read);
            read_now = std::move(*read);
            input = read_now;
        }
        if (text::starts_with(text::trim(input), "-----BEGIN ")) {
            out.stdin_pem = stdin_text ? std::string(input) : std::move(read_now);
            out.list.push_back("-");
            continue;
        }
        for (auto t : driver::parse_target_list(input)) out.list.emplace_back(t);
    }
    if (out.list.empty()) return brenk::fail("No targets specified");
    return out;
}

// ---- Watch mode ---------------------------------------------------------------------------

using Fingerprints = std::vector<std::optional<std::string>>;

Fingerprints fingerprints_of(const output::TargetResult& r) {
    Fingerprints f;
    f.reserve(r.certificates.size());
    for (const auto& c : r.certificates) f.push_back(c.sha256_fingerprint);
    return f;
}

std::string now_rfc3339() {
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return cert::format_rfc3339(now);
}

// While alive, an interrupt clears the flag instead of ending the process.
class WatchRegistration {
public:
    explicit WatchRegistration(std::atomic<bool>& flag) { interrupt::set_watch_flag(&flag); }
    ~WatchRegistration() { interrupt::set_watch_flag(nullptr); }
    WatchRegistration(const WatchRegistration&) = delete;
    WatchRegistration& operator=(const WatchRegistration&) = delete;
};

// Re-checks every target each interval until interrupted; reports changed fingerprints.
Status run_watch(const cli::CheckArgs& args, const Shared& shared, const Targets& targets) {
    std::atomic<bool> running{true};
    WatchRegistration registration(running);
    const auto interval = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::min<std::uint64_t>(*args.watch, std::numeric_limits<std::int64_t>::max())));
    const bool several = targets.list.size() > 1;
    // Banners go beside the pretty report; JSON and YAML keep stdout for their documents,
    // each YAML one opened by "---" so that the stream reads as a sequence of documents.
    const term::Stream notes = output::note_stream(args.format);
    auto note = [notes](std::string_view line, unsigned style) {
        if (notes == term::Stream::Err) std::fflush(stdout);
        term::write(notes, term::paint(notes, line, style) + "\n");
    };
    std::map<std::string, Fingerprints> last;  // per target, from its last successful iteration
    std::uint64_t iteration = 0;
    while (running.load(std::memory_order_acquire)) {
        ++iteration;
        note(fmt::format("=== Watch iteration {} at {} ===", iteration, now_rfc3339()), term::Bold | term::Cyan);
        for (const auto& target : targets.list) {
            auto result = output::process_target(target, args, shared.proxy, shared.overrides, shared.roots,
                                                 shared.body, targets.stdin_pem);
            if (!result) {
                std::fflush(stdout);
                print_target_error(target, result.error());
                continue;
            }
            Fingerprints now = fingerprints_of(*result);
            auto it = last.find(target);
            if (it != last.end() && it->second != now) {
                note(fmt::format("CHANGE DETECTED for {}", term::escape_line(target)), term::Bold | term::Red);
            }
            last[target] = std::move(now);
            if (args.format == cli::OutputFormat::Yaml) out_text("---\n");
            auto printed = output::output_results(*result, args.format, args.http_protocol, several, args);
            if (!printed) return brenk::pass_on(printed);
        }
        std::fflush(stdout);  // a pipe sees each iteration as it ends
        if (!running.load(std::memory_order_acquire)) break;
        std::this_thread::sleep_for(interval);
    }
    note("\nWatch stopped.", term::Plain);
    return 0;
}

// ---- Diagnostics pass ---------------------------------------------------------------------

// The knowledge base over each target's evidence, and the reference notes of captured
// exchanges. Off with --no-diagnose.
class Diagnostics {
public:
    Diagnostics(const cli::CheckArgs& args, const ProxyConfig& proxy) {
        context_.proxy = &proxy;
        context_.client_cert_supplied = args.client_cert.has_value() || args.pkcs12.has_value();
        context_.sni_overridden = args.sni.has_value();
        context_.starttls = args.starttls.has_value();
    }

    // Reads the knowledge base unless --no-diagnose.
    Result<void> load(const cli::CheckArgs& args) {
        if (args.no_diagnose) return {};
        auto kb = diagnose::KnowledgeBase::load(args.kb_file);
        if (!kb) return brenk::pass_on(kb);
        kb_ = std::move(*kb);
        return {};
    }

    bool enabled() const { return kb_.has_value(); }

    // The diagnoses of a target whose pipeline failed.
    std::vector<diagnose::Diagnosis> of_failure(const std::string& target, const Error& error) const {
        auto evidence = diagnose::Evidence::from_error(target, context_, error);
        return diagnose::diagnose(*kb_, evidence).diagnoses;
    }

    // Fills the diagnosis and the context of a result; true when a diagnosis rests on the
    // response body.
    bool annotate(output::TargetResult& result) {
        auto evidence = diagnose::Evidence::from_result(
            result.target, context_, result.connection ? &*result.connection : nullptr, result.certificates,
            result.root_trust ? &*result.root_trust : nullptr);
        auto report = diagnose::diagnose(*kb_, evidence);
        result.diagnosis = std::move(report.diagnoses);
        // Only a captured exchange can be annotated: the reference base is read on the first
        // one, so file checks never pay for it.
        if (result.connection && load_reference()) result.context = kbref::annotate(*reference_, evidence);
        return report.body_relevant;
    }

    // Why the reference base could not be read; that ends the run.
    const std::optional<Error>& reference_error() const { return reference_error_; }

private:
    bool load_reference() {
        if (reference_) return true;
        auto reference = kbref::ReferenceBase::builtin();
        if (!reference) {
            reference_error_ = std::move(reference.error());
            return false;
        }
        reference_ = std::move(*reference);
        return true;
    }

    diagnose::EvidenceContext context_;
    std::optional<diagnose::KnowledgeBase> kb_;      // absent with --no-diagnose
    std::optional<kbref::ReferenceBase> reference_;  // read once, on the first captured exchange
    std::optional<Error> reference_error_;
};

// The diagnose record of a target whose pipeline failed.
DiagnoseOutput failure_record(const std::string& target, const Error& error,
                              std::vector<diagnose::Diagnosis> diagnoses) {
    DiagnoseOutput record;
    record.target = target;
    record.error = error.full();
    record.diagnosis = std::move(diagnoses);
    return record;
}

// The diagnose record of a target that went through the pipeline.
DiagnoseOutput success_record(const output::TargetResult& result) {
    DiagnoseOutput record;
    record.target = result.target;
    record.diagnosis = result.diagnosis;
    record.context = result.context;
    if (result.connection) {
        if (result.connection->http_response_code != 0) record.http_status = result.connection->http_response_code;
        record.body_excerpt = result.connection->http_body_excerpt;
        record.body_truncated = result.connection->http_body_truncated;
    }
    return record;
}

// ---- Normal run ---------------------------------------------------------------------------

// Several targets in JSON (keys byte-sorted at every level) or YAML (the mapping byte-sorted,
// each record in its own key order); a repeated target keeps its later result.
Result<std::string> render_mapping(const std::vector<output::TargetResult>& results, cli::OutputFormat format) {
    try {
        if (format == cli::OutputFormat::Json) {
            jy::sorted_json map = jy::sorted_json::object();
            for (const auto& r : results) map[r.target] = jy::sorted_json(output::StructuredOutput(r).to_json());
            return jy::to_json_text(map);
        }
        std::map<std::string, jy::ordered_json> by_target;
        for (const auto& r : results) by_target[r.target] = output::StructuredOutput(r).to_json();
        jy::ordered_json map = jy::ordered_json::object();
        for (auto& [target, value] : by_target) map[target] = std::move(value);
        return output::render_structured(format, map);
    } catch (const std::exception& e) {
        return brenk::fail(output::detail::exception_text(e));
    }
}

// One normal run: every target through the pipeline and the diagnostics pass, then the
// reports and the status rules.
class NormalRun {
public:
    NormalRun(const cli::CheckArgs& args, const Shared& shared, const Targets& targets)
        : args_(args), shared_(shared), targets_(targets), diagnostics_(args, shared.proxy) {}

    Status run() {
        auto loaded = diagnostics_.load(args_);
        if (!loaded) return brenk::pass_on(loaded);
        for (const auto& target : targets_.list) {
            auto result = output::process_target(target, args_, shared_.proxy, shared_.overrides, shared_.roots,
                                                 shared_.body, targets_.stdin_pem);
            if (result)
                on_success(std::move(*result));
            else
                on_failure(target, result.error());
            if (diagnostics_.reference_error()) return tl::unexpected(*diagnostics_.reference_error());
        }
        if (args_.diagnose_only) return report_diagnose();
        if (args_.diff) return report_diff();
        auto reported = report_results();
        if (!reported) return brenk::pass_on(reported);
        return apply_certificate_rules();
    }

private:
    void on_failure(const std::string& target, const Error& error) {
        std::fflush(stdout);
        print_target_error(target, error);
        status_ = std::max(status_, 2);
        if (!diagnostics_.enabled()) return;
        auto diagnoses = diagnostics_.of_failure(target, error);
        if (args_.diagnose_only) {
            records_.push_back(failure_record(target, error, std::move(diagnoses)));
        } else if (args_.format == cli::OutputFormat::Pretty && !diagnoses.empty()) {
            output::StreamLock lock(stderr);
            (void)output::write_diagnosis(output::file_writer(stderr, term::Stream::Err), diagnoses);
        }
    }

    void on_success(output::TargetResult result) {
        bool keep_body = args_.show_body;
        if (diagnostics_.enabled() && diagnostics_.annotate(result)) keep_body = true;
        if (result.connection && !keep_body) {
            result.connection->http_body_excerpt.reset();
            result.connection->http_body_truncated = false;
        }
        if (args_.diagnose_only) records_.push_back(success_record(result));
        if (result.connection) {
            if (result.connection->client_auth_required)
                status_ = std::max(status_, 6);
            else if (result.connection->verify_result)
                status_ = std::max(status_, 3);
        }
        results_.push_back(std::move(result));
    }

    // diagnose prints one record per target and ends with the statuses of failures,
    // verification and client-certificate demands only.
    Status report_diagnose() {
        auto printed =
            output::print_structured(args_.format, records_, [&] { print_diagnose_output_pretty(records_); });
        if (!printed) return brenk::pass_on(printed);
        return status_;
    }

    Status report_diff() {
        if (results_.size() != 2) return brenk::fail("Failed to fetch both targets for diff comparison");
        output::print_diff(results_[0].target, results_[0].certificates, results_[1].target,
                           results_[1].certificates);
        return status_;
    }

    Result<void> report_results() {
        if (targets_.list.size() == 1 || args_.format == cli::OutputFormat::Pretty) {
            for (const auto& r : results_) {
                auto printed = output::output_results(r, args_.format, args_.http_protocol, several(), args_);
                if (!printed) return printed;
            }
            return {};
        }
        auto text = render_mapping(results_, args_.format);
        if (!text) return brenk::pass_on(text);
        out_text(*text);
        return {};
    }

    // Expiry, revocation and OCSP statuses, expiry warnings, chain export, no-certificate rule.
    Status apply_certificate_rules() {
        for (const auto& r : results_) {
            for (const auto& c : r.certificates) {
                if (c.is_expired) status_ = std::max(status_, 4);
                if (!c.revocation_status) continue;
                if (*c.revocation_status == "revoked") status_ = std::max(status_, 5);
                if (text::starts_with(*c.revocation_status, "error")) status_ = 8;
            }
        }

        if (args_.expiry_warn) {
            for (const auto& r : results_) {
                if (several()) {
                    std::fflush(stdout);
                    err_text(fmt::format("--- Expiry check: {} ---\n", term::escape_line(r.target)));
                }
                if (output::check_expiry_warnings(r.certificates, *args_.expiry_warn))
                    status_ = std::max(status_, 1);
            }
        }

        if (args_.export_pem) {
            if (results_.size() == 1) {
                std::fflush(stdout);
                auto exported = output::export_pem_chain(results_[0].pem_text, *args_.export_pem,
                                                         args_.exclude_expired, output::note_stream(args_.format));
                if (!exported) return brenk::pass_on(exported);
            } else {
                err_text("Warning: --export-pem only supported for a single target\n");
            }
        }

        const bool any_certificate = std::any_of(results_.begin(), results_.end(),
                                                 [](const output::TargetResult& r) { return !r.certificates.empty(); });
        if (!any_certificate && status_ < 2) {
            std::fflush(stdout);
            err_text(term::err("No valid certificates found in the input", term::Red) + "\n");
            return 2;
        }
        return status_;
    }

    bool several() const { return targets_.list.size() > 1; }

    const cli::CheckArgs& args_;
    const Shared& shared_;
    const Targets& targets_;
    Diagnostics diagnostics_;
    int status_ = 0;
    std::vector<output::TargetResult> results_;
    std::vector<DiagnoseOutput> records_;  // diagnose only
};

}  // namespace

Status run_check_with_stdin(cli::CheckArgs args, std::optional<std::string> stdin_text) {
    auto shared = prepare(args);
    if (!shared) return brenk::pass_on(shared);

    auto targets = expand_targets(args.targets, stdin_text);
    if (!targets) return brenk::pass_on(targets);

    if (args.diff && targets->list.size() != 2) return brenk::fail("--diff requires exactly 2 targets");
    if (args.diff || args.watch) args.fingerprint = true;

    if (args.watch) return run_watch(args, *shared, *targets);
    return NormalRun(args, *shared, *targets).run();
}
