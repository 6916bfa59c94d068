// Unit tests of the Vault client's pure logic: encodings, masks, message texts, readers.
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "cert/cert.hpp"
#include "vault/vault.hpp"

namespace {

using vault::json;

// Sets or removes environment variables for one test and puts them back afterwards.
using EnvVars = std::map<std::string, std::optional<std::string>>;
class EnvGuard {
public:
    explicit EnvGuard(const EnvVars& vars) {
        for (const auto& [k, v] : vars) {
            const char* old = std::getenv(k.c_str());
            saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }
    ~EnvGuard() {
        for (const auto& [k, v] : saved_) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(VaultEncode, EveryNonAlphanumericByteIsEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"pki_int", "pki%5Fint"},         {"pki/int", "pki%2Fint"},   {"a.b", "a%2Eb"},
        {"ldap-corp", "ldap%2Dcorp"},     {"a b:c~", "a%20b%3Ac%7E"}, {"Abc09", "Abc09"},
        {"\xC3\xA9", "%C3%A9"},           {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(vault::encode_segment(in), want) << in;
}

// Only the bytes a URL path cannot hold raw are escaped: "/" keeps the path's structure and
// "%" keeps escapes made by the caller (the PKI segments, a path typed already encoded).
TEST(VaultEncode, ApiPathEscapesWhatCannotStandRawInAUrlPath) {
    const std::pair<std::string, std::string> cases[] = {
        {"kv/my cert", "kv/my%20cert"},
        {"kv/a#b?c", "kv/a%23b%3Fc"},
        {"kv/\"<>\\^`{|}", "kv/%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {std::string("kv/\r\n\t\x7f\0", 8), "kv/%0D%0A%09%7F%00"},
        {"secret/data/\xC3\xA9quipe", "secret/data/%C3%A9quipe"},
        {"kv/already%20done", "kv/already%20done"},
        {"pki%5Fint/issue/web", "pki%5Fint/issue/web"},
        {"kv/a-b_c.d~e:f@g!$&'()*+,;=", "kv/a-b_c.d~e:f@g!$&'()*+,;="},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(vault::encode_path(in), want) << in;
}

TEST(VaultMask, ShowsOnlyTheTypePrefixAndLength) {
    const std::pair<std::string, std::string> cases[] = {
        {"hvs.CAESIabcdefg", "hvs.**** (16 chars)"},
        {"abcdefgh", "**** (8 chars)"},            // no dot
        {"abcde.fgh", "**** (9 chars)"},           // dot at position 5
        {"ab-c.def", "**** (8 chars)"},            // hyphen before the dot
        {".abc", ".**** (4 chars)"},               // dot first
        {"s.\xC3\xA9\xC3\xA9", "s.**** (4 chars)"},  // characters, not bytes
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(vault::mask_token(in), want) << in;
}

TEST(VaultUpstream, TrimmedAndCutAt512Characters) {
    EXPECT_EQ(vault::truncate_upstream_error("  short \n"), "short");
    const std::string long_text(600, 'x');
    EXPECT_EQ(vault::truncate_upstream_error(long_text), std::string(512, 'x') + "\u2026 (truncated)");
    std::string exactly(512, 'y');
    EXPECT_EQ(vault::truncate_upstream_error(exactly), exactly);
    // 513 two-byte characters: cut after 512 characters, never inside one.
    std::string wide;
    for (int i = 0; i < 513; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(vault::truncate_upstream_error(wide), wide.substr(0, 1024) + "\u2026 (truncated)");
}

TEST(VaultAddress, SchemesAndLoopbackRule) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://vault.example.com:8200", ""},
        {"http://localhost:8200", ""},
        {"http://127.0.0.2:8200", ""},
        {"http://[::1]:8200", ""},
        {"http://10.0.0.5:8200", "VAULT_ADDR 'http://10.0.0.5:8200' uses plain http; the Vault token and login "
                                 "credentials would be sent in cleartext. Use https:// (http:// is only accepted "
                                 "for loopback addresses)."},
        {"http://127.example.com", "VAULT_ADDR 'http://127.example.com' uses plain http; the Vault token and login "
                                   "credentials would be sent in cleartext. Use https:// (http:// is only accepted "
                                   "for loopback addresses)."},
        {"ftp://vault.example.com", "VAULT_ADDR 'ftp://vault.example.com' has unsupported scheme 'ftp'"},
        {"", "VAULT_ADDR '' is not a valid URL"},
        // The address makes the request line and the Host header: no control byte gets through.
        {"https://vault.example.com/\r\nX-Injected: yes", "VAULT_ADDR 'https://vault.example.com/\r\nX-Injected: yes' is "
                                                         "not a valid URL"},
        {"https://vault.example.com\t:8200", "VAULT_ADDR 'https://vault.example.com\t:8200' is not a valid URL"},
    };
    for (const auto& [addr, want] : cases) {
        auto r = vault::validate_vault_addr(addr);
        if (want.empty())
            EXPECT_TRUE(r.has_value()) << addr << ": " << r.error().message();
        else
            EXPECT_EQ(r ? std::string("accepted") : r.error().message(), want) << addr;
    }
}

TEST(VaultAddress, TrailingSlashesRemovedAndUnsetReported) {
    {
        EnvGuard env(EnvVars{{"VAULT_ADDR", "https://vault.example.com:8200//"}});
        EXPECT_EQ(vault::vault_addr().value(), "https://vault.example.com:8200");
    }
    {
        EnvGuard env(EnvVars{{"VAULT_ADDR", std::nullopt}});
        auto r = vault::vault_addr();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "VAULT_ADDR environment variable is not set.\n"
                  "Set it to your Vault server URL (e.g., https://vault.example.com:8200)");
    }
}

TEST(VaultAuthMethod, ExactSpellingsOnly) {
    EXPECT_EQ(vault::VaultAuthMethod::from_str("ldap").value().kind, vault::VaultAuthMethod::Ldap);
    EXPECT_EQ(vault::VaultAuthMethod::from_str("approle").value().kind, vault::VaultAuthMethod::AppRole);
    EXPECT_EQ(vault::VaultAuthMethod::from_str("token").value().kind, vault::VaultAuthMethod::Token);
    auto bad = vault::VaultAuthMethod::from_str("LDAP");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid auth method 'LDAP': must be \"token\", \"ldap\", or \"approle\"");
}

TEST(VaultTls, SourcesInOrderAndSkipVerifyWords) {
    {
        EnvGuard env(EnvVars{{"VAULT_CACERT", "/v.pem"}, {"SSL_CERT_FILE", "/s.pem"}, {"VAULT_CAPATH", std::nullopt},
                      {"SSL_CERT_DIR", "/dir"}, {"VAULT_SKIP_VERIFY", std::nullopt}});
        auto s = vault::VaultTlsSettings::resolve(std::string_view("/opt.pem"), false);
        EXPECT_EQ(s.ca_cert, "/opt.pem");
        EXPECT_EQ(s.ca_cert_source, "--vault-cacert");
        EXPECT_EQ(s.ca_path, "/dir");
        s = vault::VaultTlsSettings::resolve(std::nullopt, false);
        EXPECT_EQ(s.ca_cert_source, "VAULT_CACERT");
        EXPECT_FALSE(s.skip_verify);
    }
    {
        EnvGuard env(EnvVars{{"VAULT_CACERT", std::nullopt}, {"SSL_CERT_FILE", ""}});
        auto s = vault::VaultTlsSettings::resolve(std::nullopt, false);
        EXPECT_EQ(s.ca_cert, "");  // set but empty still counts
        EXPECT_EQ(s.ca_cert_source, "SSL_CERT_FILE");
    }
    const std::pair<const char*, bool> words[] = {{"1", true},    {"TRUE", true},   {"Yes", true}, {"0", false},
                                                  {"false", false}, {"on", false}, {" 1", false}};
    for (const auto& [w, want] : words) {
        EnvGuard env(EnvVars{{"VAULT_SKIP_VERIFY", std::string(w)}});
        EXPECT_EQ(vault::VaultTlsSettings::resolve(std::nullopt, false).skip_verify, want) << w;
    }
}

http::Response response(std::uint16_t status, std::string body) {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

TEST(VaultResponse, MessagesPerStatus) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string want;
    };
    const Case cases[] = {
        {400, R"({"errors":["a","b"]})", "Bad request: pki/issue/web\n\n  Vault error: a; b"},
        {403, R"({"errors":["permission denied"]})",
         "Permission denied by Vault.\n\n  Endpoint: pki/issue/web\n  Required: update capability on \"pki/issue/web\"\n\n"
         "  Ask your Vault administrator to add this policy to your token:\n    path \"pki/issue/web\" {\n"
         "      capabilities = [\"update\"]\n    }\n\n  Vault error: permission denied"},
        {404, R"({"errors":[]})",
         "Not found: pki/issue/web\n\n  The mount point or role may not exist. Check that:\n"
         "    - The PKI mount is enabled (vault secrets enable pki)\n    - The role name is correct\n"
         "    - The path exists in Vault\n\n  Vault error: {\"errors\":[]}"},
        {503, "  sealed  ",
         "Vault server error (HTTP 503): sealed\n\n  The Vault server may be experiencing issues. Check Vault server logs."},
        {429, R"({"errors":[1, "slow down"]})", "Vault returned HTTP 429: slow down"},
        {307, "", "Vault returned HTTP 307: "},
    };
    for (const auto& c : cases) {
        auto r = vault::handle_vault_response(response(c.status, c.body), "pki/issue/web", "update");
        ASSERT_FALSE(r) << c.status;
        EXPECT_EQ(r.error().message(), c.want) << c.status;
    }
}

TEST(VaultResponse, SuccessBodies) {
    EXPECT_EQ(vault::handle_vault_response(response(200, R"({"data":{"x":1}})"), "p", "read").value()["data"]["x"], 1);
    // 204 without a body: a write that answers nothing.
    EXPECT_TRUE(vault::handle_vault_response(response(204, ""), "p", "create").value().is_null());
    for (const char* bad : {"", "<html>"}) {
        auto r = vault::handle_vault_response(response(200, bad), "p", "read");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Failed to parse Vault JSON response");
    }
}

TEST(VaultResponse, UnreadableReplyIsNotEchoed) {
    // Cut short inside a secret: the reader's excerpt of the last token would show it.
    const std::string cut[] = {R"({"data":{"private_key":"-----BEGIN PRIVATE KEY-----MIIEvAIBADAN)",
                               R"({"auth":{"client_token":"hvs.CAESIJ9x0)"};
    for (const auto& body : cut) {
        auto r = vault::handle_vault_response(response(200, body), "secret/data/web", "read");
        ASSERT_FALSE(r) << body;
        EXPECT_NE(r.error().full().find("parse error"), std::string::npos) << r.error().full();
        for (const char* secret : {"MIIEvAIBADAN", "CAESIJ9x0"})
            EXPECT_EQ(r.error().full().find(secret), std::string::npos) << r.error().full();
        std::string reply = body;
        auto login = vault::login_token(reply, "LDAP");
        ASSERT_FALSE(login) << body;
        EXPECT_TRUE(reply.empty()) << "an unreadable login reply is wiped too";
        EXPECT_EQ(login.error().full().find("CAESIJ9x0"), std::string::npos) << login.error().full();
    }
}

TEST(VaultConnectionError, ConnectTimeoutAndOther) {
    auto typed = [](http::ErrorKind kind, bool connect) {
        http::HttpError e;
        e.kind = kind;
        e.connect_phase = connect;
        return brenk::Error::with_cause("error sending request for url (x): refused", e);
    };
    const std::string hint_start = "\n\n  If using a corporate/internal CA, try one of:\n";
    auto https_connect = vault::vault_connection_error(typed(http::ErrorKind::Connect, true), "https://v.example.com", false);
    EXPECT_EQ(https_connect.message().rfind(
                  "Failed to connect to Vault at https://v.example.com.\nCheck that VAULT_ADDR is correct and the Vault "
                  "server is running." + hint_start, 0), 0u);
    EXPECT_NE(https_connect.message().find("    brenk vault --skip-verify ...  (insecure)\n    export VAULT_SKIP_VERIFY=1     (insecure)\n"),
              std::string::npos);
    auto http_connect = vault::vault_connection_error(typed(http::ErrorKind::Connect, true), "http://127.0.0.1:1", true);
    EXPECT_EQ(http_connect.message(),
              "Failed to connect to Vault at http://127.0.0.1:1.\nCheck that VAULT_ADDR is correct and the Vault server "
              "is running.\n\n  Debug detail: error sending request for url (x): refused");
    auto timeout = vault::vault_connection_error(typed(http::ErrorKind::Timeout, false), "https://v", false);
    EXPECT_EQ(timeout.message(),
              "Connection to Vault at https://v timed out.\nCheck network connectivity and Vault server health.");
    auto other = vault::vault_connection_error(typed(http::ErrorKind::Other, false), "https://v", false);
    EXPECT_EQ(other.message(), "Vault HTTP request failed: error sending request for url (x): refused");
}

TEST(VaultIssueData, ReadingRules) {
    auto ok = vault::VaultPkiIssueData::from_json(json::parse(
        R"({"certificate":"C","private_key":"K","ca_chain":["A","B"],"serial_number":null,"extra":1})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->certificate, "C");
    EXPECT_EQ(ok->private_key, "K");
    EXPECT_EQ(ok->ca_chain, (std::vector<std::string>{"A", "B"}));
    EXPECT_FALSE(ok->serial_number);
    EXPECT_TRUE(vault::VaultPkiIssueData::from_json(json::parse(R"({"certificate":"C"})"))->ca_chain.empty());
    auto positional = vault::VaultPkiIssueData::from_json(json::parse(R"(["C",null,null,null,[],"01",5])"));
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->serial_number, "01");

    const std::pair<const char*, const char*> bad[] = {
        {R"({"private_key":"K"})", "missing field `certificate`"},
        {R"({"certificate":"C","ca_chain":null})", "invalid type: null, expected a sequence"},
        {R"({"certificate":5})", "invalid type: number, expected a string"},
        {"null", "invalid type: null, expected struct VaultPkiIssueData"},
        {R"(["C"])", "invalid length 1, expected struct VaultPkiIssueData with 7 elements"},
    };
    for (const auto& [in, want] : bad) {
        auto r = vault::VaultPkiIssueData::from_json(json::parse(in));
        ASSERT_FALSE(r) << in;
        EXPECT_EQ(r.error().message(), want) << in;
    }
}

TEST(VaultCsvList, SplitTrimDrop) {
    EXPECT_TRUE(vault::parse_csv_list(std::nullopt).empty());
    EXPECT_TRUE(vault::parse_csv_list(std::string(",,,")).empty());
    EXPECT_EQ(vault::parse_csv_list(std::string("a.example.com, ,b.example.com,")),
              (std::vector<std::string>{"a.example.com", "b.example.com"}));
    EXPECT_EQ(vault::parse_csv_list(std::string("  one  ")), (std::vector<std::string>{"one"}));
}

TEST(VaultRevocationTime, EpochAndRange) {
    EXPECT_EQ(vault::revocation_time_text(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(vault::revocation_time_text(1714564800), "2024-05-01T12:00:00Z");
    // Beyond the year 9999: the current time instead, which is a date of this century.
    EXPECT_EQ(vault::revocation_time_text(253402300800LL).substr(0, 2), "20");
}

TEST(VaultLicense, LinesByRemainingTime) {
    using namespace std::chrono;
    const sys_seconds now = sys_days{2025y / 1 / 1};
    auto at = [&](seconds offset) { return cert::format_rfc3339(now + offset); };
    auto day = seconds(86400);
    EXPECT_EQ(vault::license_line(at(10 * day), now),
              "  WARNING: Vault license expires in 10 days (" + at(10 * day) + ")");
    EXPECT_EQ(vault::license_line(at(40 * day), now), "  License    : expires " + at(40 * day) + " (40 days)");
    EXPECT_EQ(vault::license_line(at(-(5 * day) / 2), now), "  License    : EXPIRED (expired 2 days ago)");
    EXPECT_EQ(vault::license_line(at(-hours(1)), now), "  WARNING: Vault license expires in 0 days (" + at(-hours(1)) + ")");
    EXPECT_EQ(vault::license_line("soon", now), "  License    : expires soon");
}

TEST(VaultCsv, EscapingRules) {
    const std::pair<std::string, std::string> cases[] = {
        {"=cmd()", "\"'=cmd()\""},           {"-1", "\"'-1\""},
        {"+x", "\"'+x\""},                   {"@x", "\"'@x\""},
        {"a,b", "\"a,b\""},                  {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},  {"2024-01-01", "2024-01-01"},
        {"12:ab:cd", "12:ab:cd"},            {"", ""},
        {"=a\"b", "\"'=a\"\"b\""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(vault::csv_escape(in), want) << in;
}

TEST(VaultKv, PathsAndBodiesPerVersion) {
    EXPECT_EQ(vault::kv_api_path("secret/app/tls", 2), "secret/data/app/tls");
    EXPECT_EQ(vault::kv_api_path("secret", 2), "secret/data");
    EXPECT_EQ(vault::kv_api_path("secret/app/tls", 1), "secret/app/tls");
    EXPECT_EQ(vault::kv_api_path("secret/app/tls", 0), "secret/app/tls");
    EXPECT_EQ(vault::kv_write_body(1, "cert", "C", "key", "K").dump(), R"({"cert":"C","key":"K"})");
    EXPECT_EQ(vault::kv_write_body(2, "tls_cert", "C", "tls_key", "K").dump(),
              R"({"data":{"tls_cert":"C","tls_key":"K"}})");
    // Equal member names: one member, holding the key.
    EXPECT_EQ(vault::kv_write_body(1, "pem", "C", "pem", "K").dump(), R"({"pem":"K"})");
}

// A typed "%" names the character: it goes to the client as "%25", which the client passes on
// as it is (encode_path keeps "%"), so Vault decodes it back to "%".
TEST(VaultKv, RequestPathSendsPercentAsACharacter) {
    const std::pair<std::string, std::string> cases[] = {
        {"secret/data/a%2Fb", "secret/data/a%252Fb"},
        {"kv/100%", "kv/100%25"},
        {"kv/%%", "kv/%25%25"},
        {"kv/my cert", "kv/my cert"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(vault::kv_request_path(in), want) << in;
        // On the wire every "%" of the typed path stands for itself.
        std::string typed_back;
        const std::string wire = vault::encode_path(vault::kv_request_path(in));
        for (std::size_t i = 0; i < wire.size(); ++i) {
            if (wire[i] == '%') {
                typed_back += static_cast<char>(std::stoi(wire.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                typed_back += wire[i];
            }
        }
        EXPECT_EQ(typed_back, in);
    }
}

TEST(VaultKv, ReadRepliesPerVersion) {
    auto v2 = json::parse(R"({"data":{"data":{"tls.crt":"CERT","tls.key":"KEY-s3cr3t"},"metadata":{"version":3}}})");
    auto got = vault::kv_cert_key_from_reply(v2, "secret/web", "tls.crt", "tls.key", 2);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->cert, "CERT");
    EXPECT_EQ(got->key, "KEY-s3cr3t");
    // The reply's copies of the stored values are wiped.
    EXPECT_EQ(v2["data"]["data"]["tls.key"], "");

    // A missing certificate names the stored keys, sorted, never their values.
    auto v1 = json::parse(R"({"data":{"zeta":"KEY-s3cr3t","alpha":5}})");
    auto missing = vault::kv_cert_key_from_reply(v1, "secret/web", "certificate", "private_key", 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "'certificate' key not found in Vault secret at 'secret/web'.\nAvailable keys: alpha, zeta");
    EXPECT_EQ(v1["data"]["zeta"], "");
    for (const char* empty : {R"({"data":null})", R"({"lease_id":""})", R"({"data":{"data":null}})"}) {
        auto reply = json::parse(empty);
        auto none = vault::kv_cert_key_from_reply(reply, "secret/web", "certificate", "private_key", 2);
        ASSERT_FALSE(none) << empty;
        EXPECT_EQ(none.error().message(), "No data found at path 'secret/web'") << empty;
    }
}

TEST(VaultRoles, ThirdSegmentPoliciesSortedUnique) {
    EXPECT_EQ(vault::extract_roles_from_policies({"default", "a.web.read", "b.web.write"}),
              (std::vector<std::string>{"web"}));
    EXPECT_EQ(vault::extract_roles_from_policies({"y.beta.r", "x.alpha.r", "root"}),
              (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(vault::extract_roles_from_policies({"a.b", "p..q"}), (std::vector<std::string>{""}));
}

}  // namespace
