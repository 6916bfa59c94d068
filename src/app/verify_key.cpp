// The verify-key command: one key against one certificate, or every cert/key pair of a directory.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "base/jsonyaml.hpp"
#include "base/terminal.hpp"
#include "base/text.hpp"
#include "cert/cert.hpp"
#include "output/output.hpp"
#include "output/print.hpp"

namespace {

using brenk::Error;
using brenk::Result;
using brenk::Status;

void out_text(std::string_view s) { term::write(term::Stream::Out, s); }
void err_text(std::string_view s) { term::write(term::Stream::Err, s); }

struct KeyPair {
    std::string cert;
    std::string key;
    bool operator<(const KeyPair& o) const { return std::tie(cert, key) < std::tie(o.cert, o.key); }
};

bool is_symlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The text after the last '.' of a file name; none without a dot or when the only dot leads.
std::optional<std::string_view> extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Every .crt/.pem entry of the directory with a .key of the same base name, sorted by bytes.
// Symbolic links on either side are skipped.
Result<std::vector<KeyPair>> find_key_pairs(const std::string& dir) {
    namespace fs = std::filesystem;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return brenk::failf("'{}' is not a directory", dir);

    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return brenk::fail(
            Error(brenk::os_error_text(errno)).context(fmt::format("Failed to read directory '{}'", dir)));
    std::vector<KeyPair> pairs;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(d);
        if (!entry) {
            const int err = errno;
            ::closedir(d);
            if (err) return brenk::fail(brenk::os_error_text(err));
            break;
        }
        const std::string_view name = entry->d_name;
        const fs::path path = fs::path(dir) / std::string(name);
        if (is_symlink(path.string())) continue;
        const auto ext = extension_of(name);
        if (!ext || (*ext != "crt" && *ext != "pem")) continue;
        const std::string key_path = fs::path(path).replace_extension("key").string();
        if (is_symlink(key_path)) continue;
        struct stat key_st {};
        if (::stat(key_path.c_str(), &key_st) != 0) continue;
        pairs.push_back({text::lossy_utf8(path.string()), text::lossy_utf8(key_path)});
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

Status verify_key_dir(const cli::VerifyKeyArgs& args) {
    auto found = find_key_pairs(args.dir);
    if (!found) return brenk::pass_on(found);
    const auto& pairs = *found;
    if (pairs.empty())
        return brenk::failf(
            "No matching cert/key pairs found in '{}'. Looking for .crt/.pem files with a matching .key file "
            "(same base name, e.g. server.crt + server.key)",
            args.dir);
    err_text(fmt::format("Found {} cert/key pair(s) in '{}'\n", pairs.size(), term::escape_line(args.dir)));

    int status = 0;
    jy::ordered_json list = jy::ordered_json::array();
    for (const auto& pair : pairs) {
        auto result = cert::verify_key_matches_cert(pair.key, pair.cert, args.debug);
        if (!result) {
            std::fflush(stdout);
            err_text(fmt::format("{} {} + {}: {}\n", term::err("Error:", term::Bold | term::Red),
                                 term::escape_line(pair.cert), term::escape_line(pair.key),
                                 term::escape(result.error().message())));
            status = std::max(status, 2);
            continue;
        }
        if (args.format == cli::OutputFormat::Pretty) {
            if (pairs.size() != 1) out_text("---\n");
            cert::print_single_result(*result, pair.cert, pair.key);
        } else {
            // The record with the two file names, keys in byte order.
            jy::sorted_json item(cert::to_json_value(*result));
            item["cert_file"] = pair.cert;
            item["key_file"] = pair.key;
            list.push_back(jy::ordered_json(item));
        }
        if (!result->matches) status = std::max(status, 7);
    }
    auto printed = output::print_structured(args.format, list, [] {});
    if (!printed) return brenk::pass_on(printed);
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
    if (!result) return brenk::pass_on(result);
    auto printed = output::print_structured(args.format, *result,
                                            [&] { cert::print_single_result(*result, std::nullopt, std::nullopt); });
    if (!printed) return brenk::pass_on(printed);
    return result->matches ? 0 : 7;
}

}  // namespace driver
