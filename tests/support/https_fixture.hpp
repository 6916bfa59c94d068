// The fixture of the HTTPS probe tests: the built binary against openssl s_server serving the
// certificates of peers::Pki, with small helpers to read what it printed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/probe_peers.hpp"
#include "support/support.hpp"

namespace peers {

class HttpsTest : public testing::Test {
protected:
    using json = nlohmann::json;

    static void SetUpTestSuite() { pki_ = new Pki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // openssl s_server on a free port of 127.0.0.1 (or ::1) serving `cert` (a chain file) with
    // the extra arguments.
    std::uint16_t s_server(const std::string& cert, std::vector<std::string> extra = {}, bool ipv6 = false) {
        const std::uint16_t port = free_port();
        // "X-chain.pem" serves X.pem with the intermediate after it.
        const bool chain = cert.size() > 10 && cert.substr(cert.size() - 10) == "-chain.pem";
        const std::string leaf = chain ? cert.substr(0, cert.size() - 10) + ".pem" : cert;
        const std::string address = ipv6 ? "[::1]:" : "127.0.0.1:";
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", address + std::to_string(port),
                                         "-cert", pki_->path(leaf), "-key", pki_->path(key_for(cert)), "-quiet"};
        if (chain) argv.insert(argv.end(), {"-cert_chain", pki_->path("int.pem")});
        if (std::find(extra.begin(), extra.end(), "-WWW") == extra.end()) argv.push_back("-www");
        argv.insert(argv.end(), extra.begin(), extra.end());
        servers_.push_back(std::make_unique<Child>(argv, logs_.path() / ("s_server" + std::to_string(port) + ".log")));
        EXPECT_TRUE(servers_.back()->wait_for_port(port, ipv6)) << servers_.back()->log();
        return port;
    }
    static std::string key_for(const std::string& cert) { return cert.rfind("self", 0) == 0 ? "self.key" : "leaf.key"; }

    static std::string url(std::uint16_t port, const std::string& host = "localhost", const std::string& path = "/") {
        return "https://" + host + ":" + std::to_string(port) + path;
    }
    static testsupport::RunResult brenk(std::vector<std::string> args, testsupport::RunOptions opts = {}) {
        return testsupport::brenk(args, opts);
    }
    static std::string ca() { return pki_->path("ca.pem"); }
    static json connection_of(const testsupport::RunResult& r) {
        EXPECT_FALSE(r.out.empty()) << r.err;
        return json::parse(r.out).at("connection");
    }

    static std::vector<std::string> diagnosis_ids(const json& diagnoses) {
        std::vector<std::string> ids;
        for (const auto& d : diagnoses) ids.push_back(d.at("id"));
        return ids;
    }
    static bool has(const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    }

    static inline Pki* pki_ = nullptr;
    testsupport::TempDir logs_;
    std::vector<std::unique_ptr<Child>> servers_;
};

}  // namespace peers
