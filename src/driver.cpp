#include "driver.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "cert.hpp"
#include "expiry.hpp"
#include "jsonyaml.hpp"
#include "output.hpp"
#include "proxy.hpp"
#include "run.hpp"
#include "terminal.hpp"
#include "text.hpp"
#include "trust.hpp"

namespace {

using brenk::Error;
using brenk::Result;
using brenk::Status;

constexpr std::size_t kStdinLimit = 10 * 1024 * 1024;  // bytes

void out_text(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}
void err_text(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

// "Error: {target}: {message}" for a target whose pipeline failed.
void print_target_error(std::string_view target, const Error& e) {
    err_text(fmt::format("{} {}: {}\n", term::err("Error:", term::Bold | term::Red), target, e.message()));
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

    warn_secret_on_argv("--cert-password", "BRENK_CERT_PASSWORD", args.cert_password.has_value());

    std::optional<std::string> body;
    if (args.data) {
        body = *args.data;
    } else if (args.data_file) {
        auto data = read_file_bytes(*args.data_file);
        if (!data) return brenk::fail(std::move(data.error()).context(fmt::format("Failed to read data file: {}", *args.data_file)));
        body = std::move(*data);
    }
    // A body turns GET into POST; HEAD and OPTIONS stay.
    if (body && args.method == cli::HttpMethod::Get) args.method = cli::HttpMethod::Post;

    auto as_view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
        if (!s) return std::nullopt;
        return std::string_view(*s);
    };
    auto proxy = ProxyConfig::resolve(as_view(args.proxy), as_view(args.noproxy));
    if (!proxy) return tl::unexpected(std::move(proxy.error()));

    ConnectOverrides overrides = ConnectOverrides::make(args.resolve, args.connect_to);

    auto roots = PublicRoots::load(args.refresh_public_roots, *proxy, std::chrono::seconds(args.issuer_timeout),
                                   args.debug);
    if (!roots) return tl::unexpected(std::move(roots.error()));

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
    if (data.size() > kStdinLimit) return brenk::failf("Stdin input exceeds {} MB limit", kStdinLimit / (1024 * 1024));
    return text::lossy_utf8(data);
}

Result<Targets> expand_targets(const std::vector<std::string>& given, const std::optional<std::string>& stdin_text) {
    if (given.empty()) return brenk::fail("No targets specified");
    Targets out;
    for (const auto& target : given) {
        if (target != "-") {
            out.list.push_back(target);
            continue;
        }
        std::string input;
        if (stdin_text) {
            input = *stdin_text;
        } else {
            auto read = read_stdin_text();
            if (!read) return tl::unexpected(std::move(read.error()));
            input = std::move(*read);
        }
        if (text::starts_with(text::trim(input), "-----BEGIN ")) {
            out.stdin_pem = std::move(input);
            out.list.push_back("-");
            continue;
        }
        // One target per non-empty line, taken as written.
        for (auto& line : text::split(input, '\n')) {
            std::string_view l = line;
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            l = text::trim(l);
            if (!l.empty()) out.list.emplace_back(l);
        }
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

Status run_watch(const cli::CheckArgs& args, const Shared& shared, const Targets& targets) {
    std::atomic<bool> running{true};
    WatchRegistration registration(running);
    std::map<std::string, Fingerprints> last;
    std::uint64_t iteration = 0;
    bool several = targets.list.size() > 1;
    while (running.load(std::memory_order_acquire)) {
        ++iteration;
        out_text(term::out(fmt::format("=== Watch iteration {} at {} ===", iteration, now_rfc3339()),
                           term::Bold | term::Cyan) +
                 "\n");
        for (const auto& target : targets.list) {
            auto result = output::process_target(target, args, shared.proxy, shared.overrides, shared.roots,
                                                 shared.body, targets.stdin_pem);
            if (!result) {
                print_target_error(target, result.error());
                continue;
            }
            Fingerprints now = fingerprints_of(*result);
            auto it = last.find(target);
            if (it != last.end() && it->second != now)
                out_text(term::out(fmt::format("CHANGE DETECTED for {}", target), term::Bold | term::Red) + "\n");
            last[target] = std::move(now);
            auto printed = output::output_results(*result, args.format, args.http_protocol, several, args);
            if (!printed) return tl::unexpected(std::move(printed.error()));
        }
        if (!running.load(std::memory_order_acquire)) break;
        std::this_thread::sleep_for(std::chrono::seconds(*args.watch));
    }
    out_text("\nWatch stopped.\n");
    return 0;
}

// ---- Normal run ---------------------------------------------------------------------------

// Keys sorted by bytes at every level.
jy::sorted_json sorted(const jy::ordered_json& v) { return jy::sorted_json(v); }

Result<std::string> render_mapping(const std::vector<output::TargetResult>& results, cli::OutputFormat format) {
    try {
        if (format == cli::OutputFormat::Json) {
            jy::sorted_json map = jy::sorted_json::object();
            for (const auto& r : results) map[r.target] = sorted(output::StructuredOutput(r).to_json());
            return jy::to_json_text(map);
        }
        std::map<std::string, jy::ordered_json> by_target;
        for (const auto& r : results) by_target[r.target] = output::StructuredOutput(r).to_json();
        jy::ordered_json map = jy::ordered_json::object();
        for (auto& [target, value] : by_target) map[target] = std::move(value);
        return jy::to_yaml_text(map) + "\n";
    } catch (const std::exception& e) {
        return brenk::fail(e.what());
    }
}

Status run_normal(cli::CheckArgs& args, const Shared& shared, const Targets& targets) {
    int status = 0;
    std::vector<output::TargetResult> results;
    const bool several = targets.list.size() > 1;

    for (const auto& target : targets.list) {
        auto result = output::process_target(target, args, shared.proxy, shared.overrides, shared.roots,
                                             shared.body, targets.stdin_pem);
        if (!result) {
            print_target_error(target, result.error());
            status = std::max(status, 2);
            continue;
        }
        bool keep_body = args.show_body;
        if (!keep_body && result->connection) {
            result->connection->http_body_excerpt.reset();
            result->connection->http_body_truncated = false;
        }
        if (result->connection) {
            if (result->connection->client_auth_required)
                status = std::max(status, 6);
            else if (result->connection->verify_result)
                status = std::max(status, 3);
        }
        results.push_back(std::move(*result));
    }

    if (args.diagnose_only) {
        // diagnose carries only the statuses of failed targets, verification and client certificates.
        for (const auto& r : results) {
            auto printed = output::output_results(r, args.format, args.http_protocol, several, args);
            if (!printed) return tl::unexpected(std::move(printed.error()));
        }
        return status;
    }

    if (args.diff) {
        if (results.size() != 2) return brenk::fail("Failed to fetch both targets for diff comparison");
        output::print_diff(results[0].target, results[0].certificates, results[1].target, results[1].certificates);
        return status;
    }

    if (targets.list.size() == 1 || args.format == cli::OutputFormat::Pretty) {
        for (const auto& r : results) {
            auto printed = output::output_results(r, args.format, args.http_protocol, several, args);
            if (!printed) return tl::unexpected(std::move(printed.error()));
        }
    } else {
        auto text = render_mapping(results, args.format);
        if (!text) return tl::unexpected(std::move(text.error()));
        out_text(*text);
    }

    // Certificate statuses; an OCSP error outranks everything.
    for (const auto& r : results) {
        for (const auto& c : r.certificates) {
            if (c.is_expired) status = std::max(status, 4);
            if (c.revocation_status) {
                if (*c.revocation_status == "revoked") status = std::max(status, 5);
                if (text::starts_with(*c.revocation_status, "error")) status = 8;
            }
        }
    }

    if (args.expiry_warn) {
        for (const auto& r : results) {
            if (several) err_text(fmt::format("--- Expiry check: {} ---\n", r.target));
            if (output::check_expiry_warnings(r.certificates, *args.expiry_warn)) status = std::max(status, 1);
        }
    }

    if (args.export_pem) {
        if (results.size() == 1) {
            auto exported = output::export_pem_chain(results[0].pem_text, *args.export_pem, args.exclude_expired);
            if (!exported) return tl::unexpected(std::move(exported.error()));
        } else {
            err_text("Warning: --export-pem only supported for a single target\n");
        }
    }

    bool any_cert = std::any_of(results.begin(), results.end(),
                                [](const output::TargetResult& r) { return !r.certificates.empty(); });
    if (!any_cert && status < 2) {
        err_text(term::err("No valid certificates found in the input", term::Red) + "\n");
        return 2;
    }
    return status;
}

}  // namespace

Status run_check_with_stdin(cli::CheckArgs args, std::optional<std::string> stdin_text) {
    auto shared = prepare(args);
    if (!shared) return tl::unexpected(std::move(shared.error()));

    auto targets = expand_targets(args.targets, stdin_text);
    if (!targets) return tl::unexpected(std::move(targets.error()));

    if (args.diff && targets->list.size() != 2) return brenk::fail("--diff requires exactly 2 targets");
    if (args.diff || args.watch) args.fingerprint = true;

    if (args.watch) return run_watch(args, *shared, *targets);
    return run_normal(args, *shared, *targets);
}

// ---- verify-key ---------------------------------------------------------------------------

namespace {

struct KeyPair {
    std::string cert;
    std::string key;
    bool operator<(const KeyPair& o) const { return std::tie(cert, key) < std::tie(o.cert, o.key); }
};

bool is_symlink_nofollow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The text after the last '.' of the file name; none when there is no dot or the only dot leads.
std::optional<std::string_view> extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

Result<std::vector<KeyPair>> find_key_pairs(const std::string& dir) {
    namespace fs = std::filesystem;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return brenk::failf("'{}' is not a directory", dir);

    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return brenk::fail(Error(brenk::os_error_text(errno)).context(fmt::format("Failed to read directory '{}'", dir)));
    std::vector<KeyPair> pairs;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(d);
        if (!entry) {
            int err = errno;
            ::closedir(d);
            if (err) return brenk::fail(brenk::os_error_text(err));
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        fs::path path = fs::path(dir) / std::string(name);
        const std::string cert_path = path.string();
        if (is_symlink_nofollow(cert_path)) continue;
        auto ext = extension_of(name);
        if (!ext || (*ext != "crt" && *ext != "pem")) continue;
        fs::path key = path;
        key.replace_extension("key");
        const std::string key_path = key.string();
        if (is_symlink_nofollow(key_path)) continue;
        struct stat key_st {};
        if (::stat(key_path.c_str(), &key_st) != 0) continue;
        pairs.push_back({text::lossy_utf8(cert_path), text::lossy_utf8(key_path)});
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

Status verify_key_dir(const cli::VerifyKeyArgs& args) {
    auto found = find_key_pairs(args.dir);
    if (!found) return tl::unexpected(std::move(found.error()));
    const auto& pairs = *found;
    if (pairs.empty())
        return brenk::failf(
            "No matching cert/key pairs found in '{}'. Looking for .crt/.pem files with a matching .key file "
            "(same base name, e.g. server.crt + server.key)",
            args.dir);
    err_text(fmt::format("Found {} cert/key pair(s) in '{}'\n", pairs.size(), args.dir));

    int status = 0;
    jy::ordered_json list = jy::ordered_json::array();
    for (const auto& pair : pairs) {
        auto result = cert::verify_key_matches_cert(pair.key, pair.cert, args.debug);
        if (!result) {
            err_text(fmt::format("{} {} + {}: {}\n", term::err("Error:", term::Bold | term::Red), pair.cert, pair.key,
                                 result.error().message()));
            status = std::max(status, 2);
            continue;
        }
        if (args.format == cli::OutputFormat::Pretty) {
            if (pairs.size() != 1) out_text("---\n");
            cert::print_single_result(*result, pair.cert, pair.key);
        } else {
            // Keys in byte order, the file names among them.
            jy::sorted_json item = jy::sorted_json(cert::to_json_value(*result));
            item["cert_file"] = pair.cert;
            item["key_file"] = pair.key;
            list.push_back(jy::ordered_json(item));
        }
        if (!result->matches) status = std::max(status, 7);
    }
    auto printed = output::print_structured(args.format, list, [] {});
    if (!printed) return tl::unexpected(std::move(printed.error()));
    return status;
}

}  // namespace

namespace driver {

Status run_verify_key(cli::VerifyKeyArgs args) {
    if (args.target.has_value() != args.key.has_value())
        return brenk::fail(
            "Both target and --key must be provided together, or omit both to auto-discover cert/key pairs in the "
            "directory");
    if (!args.target) return verify_key_dir(args);

    auto result = cert::verify_key_matches_cert(*args.key, *args.target, args.debug);
    if (!result) return tl::unexpected(std::move(result.error()));
    auto printed = output::print_structured(args.format, *result,
                                            [&] { cert::print_single_result(*result, std::nullopt, std::nullopt); });
    if (!printed) return tl::unexpected(std::move(printed.error()));
    return result->matches ? 0 : 7;
}

}  // namespace driver
