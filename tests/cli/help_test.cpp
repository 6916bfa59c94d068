// Help and version texts: every command's short and long help, the Examples blocks and the
// variables shown in help.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "cli/cli_test_support.hpp"

namespace {

using namespace clitest;

TEST(CliHelp, EveryCommandHasShortAndLongHelp) {
    EnvGuard env(clean_env());
    std::vector<std::vector<std::string>> paths = {
        {}, {"check"}, {"diagnose"}, {"verify-key"}, {"convert"}, {"convert", "pfx-to-pem"},
        {"convert", "pem-to-pfx"}, {"convert", "create-keystore"}, {"convert", "create-truststore"}, {"csr"},
        {"csr", "create"}, {"csr", "validate"}, {"vault"}, {"vault", "issue"}, {"vault", "sign"},
        {"vault", "revoke"}, {"vault", "list"}, {"vault", "store"}, {"vault", "validate"}, {"vault", "renew"},
        {"kb"}, {"kb", "list"}, {"kb", "show"}, {"kb", "validate"}, {"kb", "schema"}, {"kb", "explain"},
        {"kb", "topics"},
    };
    for (const auto& path : paths) {
        std::string usage = "Usage: brenk";
        for (const auto& w : path) usage += " " + w;
        for (const char* flag : {"-h", "--help"}) {
            auto words = path;
            words.push_back(flag);
            auto r = parse(words);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().status, 0) << usage << " " << flag;
            EXPECT_TRUE(r.error().err.empty());
            EXPECT_NE(r.error().out.find(usage), std::string::npos) << usage << " " << flag << "\n" << r.error().out;
        }
        // The help word prints the long help of the named command.
        std::vector<std::string> words(path.begin(), path.end() - (path.empty() ? 0 : 1));
        words.push_back("help");
        if (!path.empty()) words.push_back(path.back());
        auto r = parse(words);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 0);
        auto long_help = parse([&] {
            auto w = path;
            w.push_back("--help");
            return w;
        }());
        EXPECT_EQ(r.error().out, long_help.error().out) << usage;
    }
    EXPECT_NE(refusal({"help", "nope"}).find("unrecognized subcommand 'nope'"), std::string::npos);
}

TEST(CliHelp, ShortAndLongForms) {
    EnvGuard env(clean_env());
    auto s = parse({"-h"});
    auto l = parse({"--help"});
    ASSERT_FALSE(s);
    ASSERT_FALSE(l);
    const std::string& shorth = s.error().out;
    const std::string& longh = l.error().out;
    EXPECT_EQ(shorth.rfind(std::string(cli::kAbout) + "\n\n", 0), 0u);
    EXPECT_EQ(longh.find("The 'check' command is the default and can be omitted:\n  brenk example.com  \xe2\x89\xa1  "
                         "brenk check example.com\n"),
              cli::kAbout.size() + 3);
    EXPECT_EQ(shorth.find("can be omitted"), std::string::npos);
    // Hidden aliases never appear; the commands appear in their order.
    for (const char* alias : {"  c ", "  vk ", "  dx "}) EXPECT_EQ(shorth.find(alias), std::string::npos) << alias;
    auto pos = [&](const char* w) { return shorth.find(std::string("\n  ") + w + " "); };
    EXPECT_LT(pos("check"), pos("convert"));
    EXPECT_LT(pos("convert"), pos("verify-key"));
    EXPECT_LT(pos("vault"), pos("diagnose"));
    EXPECT_LT(pos("diagnose"), pos("kb"));
    EXPECT_LT(pos("kb"), pos("help"));

    // Long-only texts of check.
    auto cs = parse({"check", "-h"});
    auto cl = parse({"check", "--help"});
    EXPECT_EQ(cs.error().out.find("Cannot be combined with the HTTP request options"), std::string::npos);
    EXPECT_NE(cl.error().out.find("Cannot be combined with the HTTP request options"), std::string::npos);
    EXPECT_NE(cl.error().out.find("- smtp: SMTP STARTTLS (default port: 587)"), std::string::npos);
    EXPECT_NE(cs.error().out.find("[possible values: smtp, imap, pop3, ftp]"), std::string::npos);
    EXPECT_NE(cs.error().out.find("[default: 16384]"), std::string::npos);

    // One column for the descriptions of every option.
    std::string csr = parse({"csr", "create", "-h"}).error().out;
    auto column = [&](const std::string& option) {
        auto line = csr.find("  " + option);
        auto text = csr.find("  ", csr.find(' ', line + 2 + option.size()));
        return csr.find_first_not_of(' ', text) - csr.rfind('\n', line);
    };
    EXPECT_EQ(column("--ou [<OU>...]"), column("--cn <CN>"));
    EXPECT_EQ(column("--encrypt-key"), column("--cn <CN>"));
    EXPECT_EQ(column("-f, --format <FORMAT>"), column("--cn <CN>"));

    auto v = parse({"-V"});
    EXPECT_EQ(v.error().out, "brenk 3.0.48\n");
    EXPECT_EQ(v.error().status, 0);
    auto lv = parse({"--version"});
    EXPECT_EQ(lv.error().out, "brenk 3.0.48\n" + std::string(cli::kAbout) + "\n");
    EXPECT_EQ(cli::brenk_long_version(), "3.0.48\n" + std::string(cli::kAbout));
}

// Descriptions of an Examples block start in one column.
void expect_examples(const std::string& help, std::size_t column, std::size_t rows) {
    auto at = help.find("Examples:\n");
    ASSERT_NE(at, std::string::npos);
    auto lines = std::vector<std::string>{};
    std::size_t p = at + 10;
    while (p < help.size()) {
        auto e = help.find('\n', p);
        lines.push_back(help.substr(p, e - p));
        p = e + 1;
    }
    EXPECT_EQ(lines.size(), rows);
    for (const auto& l : lines) {
        EXPECT_EQ(l.rfind("  brenk ", 0) == 0 || l.rfind("  cat ", 0) == 0, true) << l;
        auto gap = l.find("  ", 2);
        if (gap == std::string::npos) continue;  // no description
        auto desc = l.find_first_not_of(' ', gap);
        if (gap < column - 1) {
            EXPECT_EQ(desc, column - 1) << l;
        } else {
            EXPECT_EQ(desc - gap, 3u) << l;  // a longer command: three spaces
        }
    }
}

TEST(CliHelp, ExamplesBlocks) {
    EnvGuard env(clean_env());
    std::string top = parse({"-h"}).error().out;
    expect_examples(top, 46, 8);
    EXPECT_NE(top.find("\n  brenk example.com                          Check TLS certificate for a domain\n"),
              std::string::npos);
    EXPECT_NE(top.find("\n  brenk convert pfx-to-pem cert.pfx --password mosaic\n"), std::string::npos);
    expect_examples(parse({"check", "-h"}).error().out, 50, 9);
    expect_examples(parse({"diagnose", "--help"}).error().out, 50, 9);
    expect_examples(parse({"vault", "-h"}).error().out, 50, 9);
    expect_examples(parse({"verify-key", "-h"}).error().out, 46, 4);
    std::string csr = parse({"csr", "-h"}).error().out;
    expect_examples(csr, 50, 5);
    EXPECT_NE(csr.find("  brenk csr validate request.csr --warnings-as-errors   Treat warnings as errors\n"),
              std::string::npos);
    std::string conv = parse({"convert", "-h"}).error().out;
    EXPECT_NE(conv.find("  brenk convert create-truststore --explain ca.pem -o truststore.p12   # beginner primer\n"),
              std::string::npos);
    EXPECT_NE(conv.find("  brenk convert --format json create-truststore ca.pem -o truststore.p12  # machine-readable\n"),
              std::string::npos);
    EXPECT_EQ(parse({"vault", "issue", "-h"}).error().out.find("Examples:"), std::string::npos);
}

TEST(CliHelp, ExamplesHeadingIsBoldLikeTheSectionTitles) {
    EnvGuard env(clean_env({{"NO_COLOR", std::nullopt}, {"CLICOLOR_FORCE", "1"}}));
    for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
             {"-h"}, {"check", "-h"}, {"diagnose", "--help"}, {"vault", "-h"}}) {
        std::string out = parse(words).error().out;
        EXPECT_NE(out.find("\x1b[1mExamples:\x1b[0m\n"), std::string::npos) << words[0] << "\n" << out;
        EXPECT_NE(out.find("\x1b[1mOptions:\x1b[0m\n"), std::string::npos) << words[0] << "\n" << out;
    }
}

// --ca-cert adds its file to the CAs the system trusts; the help must not say it replaces them.
TEST(CliHelp, CaCertIsAddedToTheSystemCas) {
    EnvGuard env(clean_env());
    for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
             {"check", "-h"}, {"check", "--help"}, {"diagnose", "-h"}, {"diagnose", "--help"}}) {
        const std::string out = parse(words).error().out;
        const auto at = out.find("--ca-cert <PATH>");
        ASSERT_NE(at, std::string::npos) << words[0] << " " << words[1];
        const std::string entry = out.substr(at, out.find("--no-trust-check", at) - at);
        EXPECT_NE(entry.find("Custom CA certificate bundle PEM file for server verification (added to the system "
                             "CAs)"),
                  std::string::npos)
            << entry;
        EXPECT_EQ(entry.find("overrides"), std::string::npos) << entry;
    }
}

TEST(CliHelp, VariablesShownWithoutSecretValues) {
    const std::string secret = "s3cr3t-value";
    EnvGuard env(clean_env({{"BRENK_KB_FILE", "/kb/extra.yaml"}, {"BRENK_NOPROXY", "internal.test"},
                            {"BRENK_PROXY", "http://u:" + secret + "@p.example:3128"},
                            {"BRENK_CERT_PASSWORD", secret}, {"BRENK_KEYSTORE_PASSWORD", secret},
                            {"BRENK_TRUSTSTORE_PASSWORD", secret}, {"BRENK_KEY_PASSWORD", secret},
                            {"BRENK_LDAP_PASSWORD", secret}, {"BRENK_APPROLE_SECRET_ID", secret},
                            {"BRENK_LDAP_USERNAME", "svc-user"}}));
    std::string check = parse({"check", "-h"}).error().out + parse({"check", "--help"}).error().out;
    EXPECT_NE(check.find("[env: BRENK_KB_FILE=/kb/extra.yaml]"), std::string::npos);
    EXPECT_NE(check.find("[env: BRENK_NOPROXY=internal.test]"), std::string::npos);
    EXPECT_NE(check.find("[env: BRENK_PROXY]"), std::string::npos);
    EXPECT_NE(check.find("[env: BRENK_CERT_PASSWORD]"), std::string::npos);
    std::string vault = parse({"vault", "issue", "--help"}).error().out;
    EXPECT_NE(vault.find("[env: BRENK_LDAP_USERNAME=svc-user]"), std::string::npos);
    std::vector<std::vector<std::string>> paths = {
        {"check", "-h"}, {"check", "--help"}, {"diagnose", "--help"}, {"convert", "pfx-to-pem", "--help"},
        {"convert", "pem-to-pfx", "-h"}, {"convert", "create-keystore", "--help"},
        {"convert", "create-truststore", "--help"}, {"csr", "create", "--help"}, {"vault", "--help"},
        {"vault", "issue", "--help"}, {"vault", "sign", "-h"},
    };
    for (const auto& p : paths) {
        auto r = parse(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().out.find(secret), std::string::npos) << p[0] << " " << p[1];
    }
}

}  // namespace
