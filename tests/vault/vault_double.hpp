// The Vault API double (tests/vault/vault_double.py) for end-to-end tests of `brenk vault`: a
// TLS server with a real PKI behind it, key/value engines of both versions and the logins.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/support.hpp"

extern char** environ;

namespace vaulttest {
using nlohmann::json;
using testsupport::RunOptions;
using testsupport::RunResult;
namespace fs = std::filesystem;

inline const std::string kToken = "hvs.CANARYTOKEN0123456789";
inline const std::string kLdapPassword = "canary-ldap-pass-4242";
inline const std::string kSecretId = "canary-secret-id-7373";

inline json default_config() {
    return json{
        {"tokens",
         {{kToken, {{"policies", {"default", "pki.web.issue"}}}},
          {"hvs.ldaptoken", {{"policies", {"default"}}}},
          {"hvs.approletoken", {{"policies", {"default"}}}},
          {"hvs.twoRoles", {{"policies", {"x.alpha.r", "y.beta.r"}}}},
          {"hvs.noLookup", {{"policies", json::array()}, {"deny", {"auth/token/lookup-self"}}}},
          {"hvs.readonly", {{"policies", json::array()}, {"deny", {"secret/data", "kv/"}}}}}},
        {"roles", {"web", "alpha", "beta", "other"}},
        {"pki_mounts", {"vault_intermediate", "pki/int", "empty_mount"}},
        {"ldap", {{"mount", "ldap-corp"}, {"users", {{"svc.user", {{"password", kLdapPassword}, {"token", "hvs.ldaptoken"}}}}}}},
        {"approle",
         {{"mount", "approle"},
          {"roles",
           {{"role-1", {{"secret_id", kSecretId}, {"token", "hvs.approletoken"}}},
            {"role-nokey", {{"secret_id", kSecretId}, {"no_token", true}}}}}}},
    };
}

// One running double; stopped when the object goes.
class VaultDouble {
public:
    explicit VaultDouble(const json& config = default_config(), bool plain = false) {
        std::ofstream(dir_.path() / "config.json") << config.dump();
        const std::string script = (testsupport::source_dir() / "tests" / "vault" / "vault_double.py").string();
        std::vector<std::string> argv = {"/usr/bin/python3", script, dir_.path().string()};
        if (plain) argv.push_back("--plain");
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        if (::posix_spawn(&pid_, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) pid_ = -1;
        const auto port_file = dir_.path() / "port";
        for (int i = 0; i < 600 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        port_ = std::stoi(testsupport::read_file(port_file));
        addr_ = (plain ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
        fs::create_directories(work());
    }
    ~VaultDouble() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    VaultDouble(const VaultDouble&) = delete;
    VaultDouble& operator=(const VaultDouble&) = delete;

    const std::string& addr() const { return addr_; }
    fs::path dir() const { return dir_.path(); }
    fs::path work() const { return dir_.path() / "work"; }
    std::string ca() const { return (dir_.path() / "tls-ca.pem").string(); }

    // The environment of a run against this double; entries of `extra` win.
    RunOptions options(RunOptions extra = {}) const {
        RunOptions o = std::move(extra);
        auto set = [&](const std::string& k, std::optional<std::string> v) {
            if (!o.env.count(k)) o.env[k] = std::move(v);
        };
        set("VAULT_ADDR", addr_);
        set("VAULT_CACERT", ca());
        set("VAULT_TOKEN", kToken);
        for (const char* k : {"VAULT_SKIP_VERIFY", "VAULT_CAPATH", "BRENK_LDAP_PASSWORD", "BRENK_LDAP_USERNAME",
                              "BRENK_APPROLE_ROLE_ID", "BRENK_APPROLE_SECRET_ID", "BRENK_CERT_PASSWORD"})
            set(k, std::nullopt);
        if (o.cwd.empty()) o.cwd = work();
        if (o.stdin_data.empty()) o.stdin_from_null = true;
        return o;
    }
    RunResult run(const std::vector<std::string>& args, RunOptions extra = {}) const {
        std::vector<std::string> full = {"vault"};
        full.insert(full.end(), args.begin(), args.end());
        return testsupport::brenk(full, options(std::move(extra)));
    }

    // Every request the double received, in order.
    std::vector<json> requests() const {
        std::vector<json> out;
        std::ifstream in(dir_.path() / "requests.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    std::vector<json> requests_to(const std::string& method, const std::string& raw_path) const {
        std::vector<json> out;
        for (auto& r : requests())
            if (r["method"] == method && r["raw_path"] == raw_path) out.push_back(r);
        return out;
    }

private:
    testsupport::TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string addr_;
};

inline std::string pem_blocks(const std::string& text) {
    std::size_t n = 0;
    for (std::size_t p = text.find("-----BEGIN CERTIFICATE-----"); p != std::string::npos;
         p = text.find("-----BEGIN CERTIFICATE-----", p + 1))
        ++n;
    return std::to_string(n);
}

inline void expect_no_secrets(const RunResult& r) {
    for (const std::string& s : std::vector<std::string>{kToken, "CANARYTOKEN", kLdapPassword, kSecretId}) {
        EXPECT_EQ(r.out.find(s), std::string::npos) << "stdout leaks " << s;
        EXPECT_EQ(r.err.find(s), std::string::npos) << "stderr leaks " << s;
    }
}

}  // namespace vaulttest
