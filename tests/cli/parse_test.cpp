// In-process parses of whole command lines into records: defaults, typed values, environment
// fallbacks and the rules between options, per command.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "cli/cli_test_support.hpp"

namespace {

using namespace clitest;

// ---------------------------------------------------------------------------------------------
// check and diagnose

TEST(CliCheck, DefaultsWithoutAnyOption) {
    EnvGuard env(clean_env());
    auto r = parse({"check"});
    ASSERT_TRUE(r);
    auto& a = check_args(*r);
    EXPECT_TRUE(a.targets.empty());
    EXPECT_EQ(a.format, cli::OutputFormat::Pretty);
    EXPECT_EQ(a.body_limit, 16384u);
    EXPECT_EQ(a.method, cli::HttpMethod::Get);
    EXPECT_EQ(a.http_protocol, cli::HttpProtocol::Http1_1);
    EXPECT_EQ(a.timeout, 10u);
    EXPECT_EQ(a.read_timeout, 5u);
    EXPECT_EQ(a.issuer_timeout, 2u);
    EXPECT_FALSE(a.diagnose_only);
    EXPECT_FALSE(a.proxy);
    EXPECT_FALSE(a.kb_file);
    EXPECT_FALSE(a.cert_password);
    EXPECT_FALSE(a.watch);
    EXPECT_FALSE(a.expiry_warn);
}

TEST(CliCheck, TypedValuesReachTheRecord) {
    EnvGuard env(clean_env());
    auto r = parse({"check", "-", "example.com", "-f", "yaml", "--timeout", "010", "--expiry-warn", "36500",
                    "--watch", "1", "--method", "head", "--min-tls", "1.3", "--ciphers", "openssl", "--sort-expiry",
                    "desc", "--resolve", "H.example:443:10.0.0.5", "--connect-to", "10.0.0.9", "--body-limit", "+0",
                    "-d", "", "--starttls", "smtp"});
    ASSERT_FALSE(r) << "starttls conflicts with --method and --data";
    r = parse({"check", "-", "example.com", "-f", "yaml", "--timeout", "010", "--expiry-warn", "36500", "--watch",
               "1", "--method", "head", "--min-tls", "1.3", "--ciphers", "openssl", "--sort-expiry", "desc",
               "--resolve", "H.example:443:10.0.0.5", "--connect-to", "10.0.0.9", "--body-limit", "+0", "-d", ""});
    ASSERT_TRUE(r) << r.error().err;
    auto& a = check_args(*r);
    EXPECT_EQ(a.targets, (std::vector<std::string>{"-", "https://example.com"}));
    EXPECT_EQ(a.format, cli::OutputFormat::Yaml);
    EXPECT_EQ(a.timeout, 10u);  // decimal, never octal
    EXPECT_EQ(a.expiry_warn, 36500u);
    EXPECT_EQ(a.watch, 1u);
    EXPECT_EQ(a.method, cli::HttpMethod::Head);
    EXPECT_EQ(a.min_tls, cli::TlsVersionArg::Tls1_3);
    EXPECT_EQ(a.ciphers, cli::CipherNotation::Openssl);
    EXPECT_EQ(a.sort_expiry, cli::SortOrder::Desc);
    EXPECT_EQ(a.body_limit, 0u);
    EXPECT_EQ(a.data, std::string());
    ASSERT_EQ(a.resolve.size(), 1u);
    EXPECT_EQ(a.resolve[0].match_host, "h.example");
    EXPECT_EQ(a.resolve[0].targets, std::vector<std::string>{"10.0.0.5"});
    ASSERT_EQ(a.connect_to.size(), 1u);
    EXPECT_EQ(a.connect_to[0].targets, std::vector<std::string>{"10.0.0.9"});
}

TEST(CliCheck, AttachedFormsAndEmptyValues) {
    EnvGuard env(clean_env({{"BRENK_PROXY", "http://env.example:3128"}}));
    auto r = parse({"check", "--format=json", "-f=yaml", "x.example"});
    EXPECT_FALSE(r) << "format given twice";
    r = parse({"check", "--proxy", ""});
    ASSERT_TRUE(r);
    ASSERT_TRUE(check_args(*r).proxy);
    EXPECT_EQ(check_args(*r).proxy->view(), "");
    r = parse({"check", "-f=json", "--proxy=", "--sni=-x", "x.example"});
    ASSERT_TRUE(r) << r.error().err;
    auto& a = check_args(*r);
    EXPECT_EQ(a.format, cli::OutputFormat::Json);
    ASSERT_TRUE(a.proxy);
    EXPECT_EQ(a.proxy->view(), "");  // the empty value wins over the variable
    EXPECT_EQ(a.sni, "-x");
    EXPECT_EQ(a.targets, std::vector<std::string>{"https://x.example"});
}

TEST(CliCheck, EnvironmentFallbacksCountWhenEmpty) {
    {
        EnvGuard env(clean_env({{"BRENK_PROXY", "http://p.example:3128"}, {"BRENK_NOPROXY", ""},
                                {"BRENK_KB_FILE", "/x/kb.yaml"}, {"BRENK_CERT_PASSWORD", ""}}));
        auto r = parse({"check"});
        ASSERT_TRUE(r);
        auto& a = check_args(*r);
        ASSERT_TRUE(a.proxy);
        EXPECT_EQ(a.proxy->view(), "http://p.example:3128");
        EXPECT_EQ(a.noproxy, std::string());
        EXPECT_EQ(a.kb_file, "/x/kb.yaml");
        ASSERT_TRUE(a.cert_password);
        EXPECT_EQ(a.cert_password->view(), "");
    }
    {
        EnvGuard env(clean_env({{"BRENK_PROXY", "http://p.example:3128"}, {"BRENK_CERT_PASSWORD", "from-env"}}));
        auto r = parse({"check", "--proxy", "http://q.example:8080", "--cert-password", "typed"});
        ASSERT_TRUE(r);
        auto& a = check_args(*r);
        ASSERT_TRUE(a.proxy);
        EXPECT_EQ(a.proxy->view(), "http://q.example:8080");
        EXPECT_EQ(a.cert_password->view(), "typed");
    }
}

TEST(CliCheck, HeaderTakesEveryWordUpToTheNextOption) {
    EnvGuard env(clean_env());
    auto r = parse({"check", "--header", "X-A:1", "X-B: 2", "--debug", "--header", "--header", "X-C:3", "--",
                    "example.com"});
    ASSERT_TRUE(r) << r.error().err;
    auto& a = check_args(*r);
    EXPECT_EQ(a.header, (std::vector<cli::Header>{{"X-A", "1"}, {"X-B", "2"}, {"X-C", "3"}}));
    EXPECT_TRUE(a.debug);
    EXPECT_EQ(a.targets, std::vector<std::string>{"https://example.com"});

    // A value given as --header=... ends that occurrence.
    r = parse({"check", "--header=X-A:1", "a.example", "--header=", "b.example"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().err.find("invalid value '' for '--header [<HEADER>...]'"), std::string::npos) << r.error().err;
    r = parse({"check", "--header=X-A:1", "a.example"});
    ASSERT_TRUE(r);
    EXPECT_EQ(check_args(*r).header, (std::vector<cli::Header>{{"X-A", "1"}}));
    EXPECT_EQ(check_args(*r).targets, std::vector<std::string>{"https://a.example"});

    // An https URL after --header is a header value, not a target.
    r = parse({"check", "--header", "X-A:1", "https://example.com"});
    ASSERT_TRUE(r);
    EXPECT_TRUE(check_args(*r).targets.empty());
    EXPECT_EQ(check_args(*r).header.back(), (cli::Header{"https", "//example.com"}));

    EXPECT_NE(refusal({"check", "--header", "X-A:1", "example.com"}).find("Header must be in key:value format"),
              std::string::npos);
    // Words after "--" are targets even when they look like options.
    r = parse({"check", "--header", "X-A:1", "--", "-", "--debug"});
    ASSERT_TRUE(r) << r.error().err;
    EXPECT_EQ(check_args(*r).targets, (std::vector<std::string>{"-", "https://--debug"}));
    EXPECT_FALSE(check_args(*r).debug);
}

TEST(CliCheck, BracketedWordsStayWhole) {
    EnvGuard env(clean_env());
    auto r = parse({"check", "--header", "[a,b]:c", "--resolve", "h.example:443:[2001:db8::1]"});
    ASSERT_TRUE(r) << r.error().err;
    auto& a = check_args(*r);
    EXPECT_EQ(a.header, (std::vector<cli::Header>{{"[a,b]", "c"}}));
    ASSERT_EQ(a.resolve.size(), 1u);
    EXPECT_EQ(a.resolve[0].targets, std::vector<std::string>{"2001:db8::1"});
}

TEST(CliCheck, RulesBetweenOptions) {
    EnvGuard env(clean_env());
    struct Case {
        std::vector<std::string> words;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {{"--starttls", "smtp"}, nullptr},
        {{"--starttls", "smtp", "--method", "get"}, "cannot be used with"},
        {{"--starttls", "imap", "--header"}, "cannot be used with"},
        {{"--starttls", "smtp", "--http-protocol", "http1-1"}, "cannot be used with"},
        {{"--starttls", "smtp", "--data-file", "f"}, "cannot be used with"},
        {{"--starttls", "smtp", "--client-cert", "c", "--client-key", "k"}, nullptr},
        {{"--client-cert", "c"}, "--client-key <PATH>"},
        {{"--client-key", "k"}, "--client-cert <PATH>"},
        {{"--client-cert", "c", "--client-key", "k"}, nullptr},
        {{"--pkcs12", "p", "--client-cert", "c", "--client-key", "k"}, "cannot be used with"},
        {{"--pkcs12", "p", "--cert-password", "x"}, nullptr},
        {{"-d", "x", "--data-file", "f"}, "cannot be used with"},
        {{"--watch", "0"}, "0 is not in 1.."},
        {{"--watch", "1"}, nullptr},
        {{"--expiry-warn", "0"}, nullptr},
        {{"--expiry-warn", "36501"}, "36501 is not in 0..=36500"},
        {{"--timeout", "0"}, nullptr},
        {{"--timeout", "-1"}, "is not a number"},
        {{"--timeout", "0x10"}, "'0x10' is not a number"},
        {{"--body-limit", "1048577"}, "--body-limit must be at most 1048576 bytes"},
        {{"-f", "YAML"}, "[possible values: pretty, json, yaml]"},
        {{"--debug", "--debug"}, "the argument '--debug' cannot be used multiple times"},
        {{"--sni", "a", "--sni", "b"}, "cannot be used multiple times"},
        {{"--sni", "--debug"}, "a value is required for '--sni <SNI>' but none was supplied"},
        {{"--sni"}, "a value is required for '--sni <SNI>' but none was supplied"},
        {{"--debug=yes"}, "unexpected value 'yes' for '--debug'"},
        {{"--no-verify=", "a.example"}, "unexpected value '' for '--no-verify'"},
        {{"--resolve", "h:443"}, "must be HOST:PORT:ADDRESS"},
        {{"--resolve", "h:0:10.0.0.1"}, "--resolve port must not be 0"},
        {{"--connect-to", "h:443::8443"}, "must name a host or IP to connect to (third field)"},
        {{"--bogus"}, "unexpected argument '--bogus' found"},
        {{"http://example.com"}, "HTTP is not supported. Did you mean https://example.com?"},
        {{"--sni", "\xff"}, "invalid UTF-8 was detected"},
    };
    for (const auto& c : cases) {
        for (const char* cmd : {"check", "diagnose"}) {
            std::vector<std::string> words{cmd};
            words.insert(words.end(), c.words.begin(), c.words.end());
            auto r = parse(words);
            std::string line;
            for (const auto& w : words) line += w + " ";
            if (!c.error) {
                EXPECT_TRUE(r) << line << (r ? "" : r.error().err);
                continue;
            }
            ASSERT_FALSE(r) << line;
            EXPECT_EQ(r.error().status, 2) << line;
            EXPECT_NE(r.error().err.find(c.error), std::string::npos) << line << "\n" << r.error().err;
            EXPECT_NE(r.error().err.find("Usage: brenk " + std::string(cmd)), std::string::npos) << line;
        }
    }
}

TEST(CliCheck, DiagnoseAndAliasesParseTheSameRecord) {
    EnvGuard env(clean_env());
    auto d = parse({"dx", "-f", "json", "a.example"});
    ASSERT_TRUE(d);
    auto& diag = *command<cli::Command::Diagnose>(*d).args;
    EXPECT_FALSE(diag.diagnose_only);  // set by the dispatcher, not the parser
    auto c = parse({"c", "-f", "json", "a.example"});
    ASSERT_TRUE(c);
    EXPECT_EQ(cli::debug_form(check_args(*c)), cli::debug_form(diag));
    auto vk = parse({"vk", "--key", "k.pem", "a.example"});
    ASSERT_TRUE(vk);
    EXPECT_EQ(command<cli::Command::VerifyKey>(*vk).args.target, "https://a.example");
    EXPECT_EQ(command<cli::Command::VerifyKey>(*vk).args.dir, ".");
}

// ---------------------------------------------------------------------------------------------
// convert, csr, vault, kb

TEST(CliConvert, PasswordsFromOptionOrVariable) {
    {
        EnvGuard env(clean_env());
        auto err = refusal({"convert", "pfx-to-pem", "c.pfx"});
        EXPECT_NE(err.find("--password <PASSWORD>"), std::string::npos) << err;
    }
    {
        EnvGuard env(clean_env({{"BRENK_CERT_PASSWORD", ""}}));
        auto r = parse({"convert", "pfx-to-pem", "c.pfx"});
        ASSERT_TRUE(r) << r.error().err;
        auto& m = std::get<cli::PfxToPemArgs>(command<cli::Command::Convert>(*r).args.mode);
        EXPECT_EQ(m.input, "c.pfx");
        EXPECT_EQ(m.password.view(), "");
        EXPECT_EQ(m.output_dir, ".");
    }
    {
        EnvGuard env(clean_env({{"BRENK_TRUSTSTORE_PASSWORD", std::nullopt}}));
        auto before = parse({"convert", "--format", "yaml", "create-truststore", "a.pem", "b.pem", "-o", "t.p12"});
        auto after = parse({"convert", "create-truststore", "a.pem", "b.pem", "-o", "t.p12", "--format", "yaml"});
        ASSERT_TRUE(before) << before.error().err;
        ASSERT_TRUE(after) << after.error().err;
        EXPECT_EQ(cli::debug_form(command<cli::Command::Convert>(*before).args),
                  cli::debug_form(command<cli::Command::Convert>(*after).args));
        auto& m = std::get<cli::CreateTruststoreArgs>(command<cli::Command::Convert>(*before).args.mode);
        EXPECT_EQ(m.certs, (std::vector<std::string>{"a.pem", "b.pem"}));
        EXPECT_EQ(m.password, "tulipbox");
        EXPECT_EQ(command<cli::Command::Convert>(*before).args.format, cli::OutputFormat::Yaml);
    }
    {
        EnvGuard env(clean_env({{"BRENK_KEYSTORE_PASSWORD", "ks"}}));
        auto r = parse({"convert", "create-keystore", "--cert", "c", "--key", "k", "-o", "o.p12"});
        ASSERT_TRUE(r) << r.error().err;
        auto& m = std::get<cli::CreateKeystoreArgs>(command<cli::Command::Convert>(*r).args.mode);
        EXPECT_EQ(m.password.view(), "ks");
        EXPECT_EQ(m.alias, "server");
    }
}

TEST(CliCsr, KeyPasswordNeedsEncryptKeyEvenFromTheVariable) {
    {
        EnvGuard env(clean_env());
        auto r = parse({"csr", "create", "--cn", "node-1"});
        ASSERT_TRUE(r);
        auto& m = std::get<cli::CsrCreateArgs>(command<cli::Command::Csr>(*r).args.mode);
        EXPECT_EQ(m.key_algo, cli::KeyAlgorithmArg::Rsa4096);
        EXPECT_TRUE(m.san.empty());
        EXPECT_NE(refusal({"csr", "create", "--cn", "n", "--key-password", "p"}).find("--encrypt-key"),
                  std::string::npos);
    }
    {
        EnvGuard env(clean_env({{"BRENK_KEY_PASSWORD", "p"}}));
        EXPECT_NE(refusal({"csr", "create", "--cn", "n"}).find("--encrypt-key"), std::string::npos);
        auto r = parse({"csr", "create", "--cn", "n", "--encrypt-key", "--ou", "A", "B", "--san", "--ou", "C",
                        "--key-algo", "rsa-2048"});
        ASSERT_TRUE(r) << r.error().err;
        auto& m = std::get<cli::CsrCreateArgs>(command<cli::Command::Csr>(*r).args.mode);
        EXPECT_EQ(m.ou, (std::vector<std::string>{"A", "B", "C"}));
        EXPECT_TRUE(m.san.empty());
        EXPECT_EQ(m.key_password->view(), "p");
        EXPECT_EQ(m.key_algo, cli::KeyAlgorithmArg::Rsa2048);
    }
    {
        EnvGuard env(clean_env());
        auto r = parse({"csr", "validate", "r.csr", "--strict"});
        ASSERT_TRUE(r);
        EXPECT_TRUE(std::get<cli::CsrValidateArgs>(command<cli::Command::Csr>(*r).args.mode).warnings_as_errors);
        EXPECT_NE(refusal({"csr", "validate"}).find("<CSR_FILE>"), std::string::npos);
    }
}

TEST(CliVault, GlobalOptionsStandBeforeOrAfterTheSubcommand) {
    EnvGuard env(clean_env());
    auto a = parse({"vault", "--debug", "list"});
    auto b = parse({"vault", "list", "--debug"});
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    auto& va = *command<cli::Command::Vault>(*a).args;
    EXPECT_TRUE(va.debug);
    EXPECT_EQ(cli::debug_form(va), cli::debug_form(*command<cli::Command::Vault>(*b).args));
    EXPECT_EQ(va.auth_method, "token");
    EXPECT_EQ(va.ldap_mount, "ldap");
    EXPECT_EQ(va.approle_mount, "approle");
    auto& list = std::get<cli::VaultListArgs>(va.mode);
    EXPECT_EQ(list.mount, "vault_intermediate");
}

TEST(CliVault, ListsRulesAndNumbers) {
    EnvGuard env(clean_env({{"BRENK_APPROLE_ROLE_ID", "env-role"}, {"BRENK_LDAP_PASSWORD", "lp"}}));
    auto r = parse({"vault", "issue", "--san", "a", "--san", "b", "c", "--ip-san", "--kv-version", "0",
                    "--auth-method", "ldap", "--approle-role-id", "typed-role"});
    ASSERT_TRUE(r) << r.error().err;
    auto& v = *command<cli::Command::Vault>(*r).args;
    auto& issue = *std::get<std::unique_ptr<cli::VaultIssueArgs>>(v.mode);
    EXPECT_EQ(issue.san, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(issue.ip_san.empty());
    EXPECT_EQ(issue.kv_version, 0);
    EXPECT_EQ(issue.ttl, "8760h");
    EXPECT_EQ(v.auth_method, "ldap");
    EXPECT_EQ(v.approle_role_id, "typed-role");
    EXPECT_EQ(v.ldap_password->view(), "lp");

    r = parse({"vault", "renew", "secret/certs/app", "--san", "DNS:a"});
    ASSERT_TRUE(r) << r.error().err;
    EXPECT_EQ(std::get<cli::VaultRenewArgs>(command<cli::Command::Vault>(*r).args->mode).path, "secret/certs/app");

    struct Case {
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        {{"vault", "renew", "--san", "DNS:a", "secret/certs/app"}, "<PATH>"},
        {{"vault", "revoke", "--serial", "01", "--cert-file", "c.pem"}, "cannot be used with"},
        {{"vault", "list", "--valid-only", "--expired-only"}, "cannot be used with"},
        {{"vault", "issue", "--kv-version", "256"}, "256 is not in 0..=255"},
        {{"vault", "issue", "--kv-version", "two"}, "'two' is not a number"},
        {{"vault", "validate", "secret/x", "-f", "xml"}, "[possible values: pretty, json, yaml]"},
        {{"vault", "list", "--pfx-password", "x"}, "unexpected argument '--pfx-password' found"},
        {{"vault", "--debug"}, "'brenk vault' requires a subcommand but one was not provided"},
        {{"vault", "nope"}, "unrecognized subcommand 'nope'"},
    };
    for (const auto& c : cases) {
        std::string err = refusal(c.words);
        EXPECT_NE(err.find(c.error), std::string::npos) << c.words.back() << "\n" << err;
    }
    std::string store = refusal({"vault", "store", "secret/certs/app"});
    EXPECT_NE(store.find("--cert-file <CERT_FILE>"), std::string::npos);
    EXPECT_NE(store.find("--key-file <KEY_FILE>"), std::string::npos);
    EXPECT_TRUE(parse({"vault", "revoke"}));
}

TEST(CliVault, BareVaultShowsHelpUnlessAFallbackIsSet) {
    {
        EnvGuard env(clean_env());
        auto r = parse({"vault"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 2);
        EXPECT_NE(r.error().err.find("Usage: brenk vault [OPTIONS] <COMMAND>"), std::string::npos);
        EXPECT_NE(r.error().err.find("Commands:"), std::string::npos);
    }
    {
        EnvGuard env(clean_env({{"BRENK_LDAP_USERNAME", "svc"}}));
        auto err = refusal({"vault"});
        EXPECT_NE(err.find("requires a subcommand"), std::string::npos);
    }
    for (const char* cmd : {"kb", "convert", "csr"}) {
        auto r = parse({cmd});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 2);
        EXPECT_NE(r.error().err.find("Commands:"), std::string::npos) << cmd;
    }
}

TEST(CliKb, Subcommands) {
    EnvGuard env(clean_env({{"BRENK_KB_FILE", "extra.yaml"}}));
    auto r = parse({"kb", "explain", "502", "--service", "CloudFront", "-f", "json"});
    ASSERT_TRUE(r);
    auto& ex = std::get<cli::KbExplainArgs>(command<cli::Command::Kb>(*r).args.mode);
    EXPECT_EQ(ex.query, "502");
    EXPECT_EQ(ex.service, "CloudFront");
    EXPECT_EQ(ex.format, cli::OutputFormat::Json);
    r = parse({"kb", "show", "cloudfront.edge.waf-blocked"});
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<cli::KbShowArgs>(command<cli::Command::Kb>(*r).args.mode).kb_file, "extra.yaml");
    EXPECT_NE(refusal({"kb", "schema", "--format", "json"}).find("'--format' found"), std::string::npos);
    EXPECT_NE(refusal({"kb", "validate"}).find("<FILE>"), std::string::npos);
}

}  // namespace
