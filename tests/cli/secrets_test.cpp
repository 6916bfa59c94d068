// Secrets on the command line: never in debug forms or messages; the warning for a secret
// typed on the command line.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "cli/cli_test_support.hpp"

namespace {

using namespace clitest;

TEST(CliSecrets, NeverInDebugFormsOrMessages) {
    EnvGuard env(clean_env());
    const std::string secret = "hunter2-secret";
    auto r = parse({"check", "--cert-password", secret, "--pkcs12", "p.p12", "a.example"});
    ASSERT_TRUE(r);
    EXPECT_EQ(check_args(*r).cert_password->view(), secret);
    std::string dbg = cli::debug_form(r->command);
    EXPECT_EQ(dbg.find(secret), std::string::npos);
    EXPECT_NE(dbg.find("cert_password: Some(Secret(<redacted>))"), std::string::npos);
    EXPECT_EQ(dbg.rfind("Check(CheckArgs { targets: [\"https://a.example\"], format: Pretty,", 0), 0u) << dbg;

    // A proxy URL keeps its place in the debug form, with its password masked.
    for (const std::string& word : {"--proxy=http://u:" + secret + "@p.example:3128", std::string("--proxy")}) {
        std::vector<std::string> words = {"check", word};
        if (word == "--proxy") words.push_back("http://u:" + secret + "@p.example:3128");
        auto proxied = parse(words);
        ASSERT_TRUE(proxied) << word;
        EXPECT_EQ(check_args(*proxied).proxy->view(), "http://u:" + secret + "@p.example:3128");
        const std::string pdbg = cli::debug_form(proxied->command);
        EXPECT_EQ(pdbg.find(secret), std::string::npos) << pdbg;
        EXPECT_NE(pdbg.find("proxy: Some(\"http://u:****@p.example:3128/\")"), std::string::npos) << pdbg;
    }

    auto attached = parse({"check", "--cert-password=" + secret});
    ASSERT_TRUE(attached);
    EXPECT_EQ(check_args(*attached).cert_password->view(), secret);

    auto vault = parse({"vault", "--ldap-password", secret, "--approle-secret-id", secret, "sign", "--pfx-password",
                        secret});
    ASSERT_TRUE(vault);
    std::string vdbg = cli::debug_form(vault->command);
    EXPECT_EQ(vdbg.find(secret), std::string::npos);
    EXPECT_NE(vdbg.find("ldap_password: Some(Secret(<redacted>))"), std::string::npos);
    EXPECT_NE(vdbg.find("pfx_password: Some(Secret(<redacted>))"), std::string::npos);

    auto conv = parse({"convert", "pem-to-pfx", "--cert", "c", "--key", "k", "-o", "o", "--password", secret});
    ASSERT_TRUE(conv);
    EXPECT_EQ(cli::debug_form(conv->command).find(secret), std::string::npos);
    auto trust = parse({"convert", "create-truststore", "ca.pem", "-o", "t.p12", "--password", secret});
    ASSERT_TRUE(trust);
    EXPECT_EQ(cli::debug_form(trust->command).find(secret), std::string::npos);

    std::vector<std::vector<std::string>> refused = {
        {"check", "--cert-password", secret, "--bogus"},
        {"check", "--cert-password", secret, "--cert-password", secret},
        {"check", "--sni", "--cert-password", secret},
        {"convert", "pfx-to-pem", "--password", secret},
        {"vault", "list", "--pfx-password", secret},
        {"vault", "--ldap-password", secret},
        {"csr", "create", "--key-password", secret},
        {"check", "--cert-password", secret, "-f", "XML"},
        {"check", "--cert-password=" + secret, "nosuch_target"},
        {"check", "--proxy", "http://u:" + secret + "@p.example", "--proxy", "http://u:" + secret + "@p.example"},
        {"check", "--proxy=http://u:" + secret + "@p.example", "--bogus"},
    };
    for (const auto& words : refused) {
        auto e = parse(words);
        ASSERT_FALSE(e) << words.back();
        EXPECT_EQ(e.error().err.find(secret), std::string::npos) << e.error().err;
        EXPECT_EQ(e.error().out.find(secret), std::string::npos);
    }
}

TEST(CliSecrets, WarningOnlyWhenTheVariableIsUnset) {
    EnvGuard colour(clean_env());
    struct Case {
        std::optional<std::string> variable;
        bool given;
        bool warns;
    } cases[] = {
        {std::nullopt, true, true},
        {std::nullopt, false, false},
        {"", true, false},
        {"value", true, false},
    };
    for (const auto& c : cases) {
        EnvGuard env({{"BRENK_TEST_SECRET_VAR", c.variable}});
        testing::internal::CaptureStderr();
        cli::warn_secret_on_argv("--test-password", "BRENK_TEST_SECRET_VAR", c.given);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.warns)
            EXPECT_EQ(err,
                      "WARNING: Secret passed via --test-password is visible in process listings. Set "
                      "BRENK_TEST_SECRET_VAR instead.\n");
        else
            EXPECT_EQ(err, "");
    }
}

}  // namespace
