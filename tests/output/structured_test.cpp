// The JSON and YAML forms, the report of one check target and the generic structured printer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>


#include "output/output.hpp"
#include "output/print.hpp"
#include "output/writer_fixtures.hpp"
#include "support/yaml.hpp"

namespace {

using namespace writer_fixtures;

// Result for an HTTPS target. The mixed-case host lets tests check that the host is lowercased,
// which is why the pretty output later reports a hostname match. pem_text does not appear in the
// expected JSON or YAML.
output::TargetResult https_result() {
    output::TargetResult r;
    r.target = "https://WWW.Example.com/path";
    r.certificates = {leaf_record()};
    r.pem_text = "pem";
    r.connection = connection_record();
    return r;
}

TEST(OutputStructured, OnlyCertificatesWhenNothingElse) {
    output::TargetResult r;
    r.target = "cert.pem";
    r.certificates = {minimal_record(0, "CN=a")};
    // When nothing else is set, only "certificates" is written. Unset optional certificate fields
    // are left out, while is_expired and ct_present are written even when false. An empty result
    // still yields an empty certificates array.
    EXPECT_EQ(jy::to_json_text(output::StructuredOutput(r).to_json()),
              "{\n"
              "  \"certificates\": [\n"
              "    {\n"
              "      \"index\": 0,\n"
              "      \"subject\": \"CN=a\",\n"
              "      \"issuer\": \"CN=Example CA\",\n"
              "      \"serial_number\": \"01\",\n"
              "      \"not_before\": \"2024-01-01T00:00:00Z\",\n"
              "      \"not_after\": \"2034-01-01T00:00:00Z\",\n"
              "      \"is_expired\": false,\n"
              "      \"ct_present\": false\n"
              "    }\n"
              "  ]\n"
              "}\n");
    output::TargetResult empty;
    EXPECT_EQ(jy::to_json_text(output::StructuredOutput(empty).to_json()), "{\n  \"certificates\": []\n}\n");
}

TEST(OutputStructured, SingleTargetJsonWithConnection) {
    NoColour plain;
    output::TargetResult r = https_result();
    r.certificates = {minimal_record(0, "CN=a")};
    r.connection->negotiated_protocol.reset();
    RootTrustInfo trust;
    trust.classification = RootTrustClass::SelfSigned;
    trust.source = "embedded";
    r.root_trust = trust;
    r.diagnosis = {diagnosis("d1", 0.85f)};
    r.context = {{"cloudfront", kbref::NoteKind::Status, "200", "OK", {}}};
    cli::CheckArgs args;
    // In the connection object, an unset negotiated_protocol or verify_result is written as null
    // and the empty error list as [], while headers and verification_disabled are left out.
    // publicly_trusted is false for a self_signed classification. root_cause keeps its surrounding
    // spaces as given.
    auto text = output::render_results(r, cli::OutputFormat::Json, cli::HttpProtocol::Http1_1, false, args);
    ASSERT_TRUE(text) << text.error().full();
    EXPECT_EQ(*text,
              "{\n"
              "  \"certificates\": [\n"
              "    {\n"
              "      \"index\": 0,\n"
              "      \"subject\": \"CN=a\",\n"
              "      \"issuer\": \"CN=Example CA\",\n"
              "      \"serial_number\": \"01\",\n"
              "      \"not_before\": \"2024-01-01T00:00:00Z\",\n"
              "      \"not_after\": \"2034-01-01T00:00:00Z\",\n"
              "      \"is_expired\": false,\n"
              "      \"ct_present\": false\n"
              "    }\n"
              "  ],\n"
              "  \"connection\": {\n"
              "    \"dns_latency\": 3,\n"
              "    \"l4_latency\": 10,\n"
              "    \"l7_latency\": 25,\n"
              "    \"tls_version\": \"TLSv1.3\",\n"
              "    \"tls_cipher\": \"TLS_AES_128_GCM_SHA256\",\n"
              "    \"tls_cipher_iana\": \"TLS_AES_128_GCM_SHA256\",\n"
              "    \"negotiated_protocol\": null,\n"
              "    \"http_response_code\": 200,\n"
              "    \"verify_result\": null,\n"
              "    \"chain_validation_errors\": [],\n"
              "    \"peer_address\": \"192.0.2.1:443\"\n"
              "  },\n"
              "  \"root_trust\": {\n"
              "    \"classification\": \"self_signed\",\n"
              "    \"publicly_trusted\": false,\n"
              "    \"anchor_present_in_chain\": false,\n"
              "    \"chain_completed_via_aia\": false,\n"
              "    \"source\": \"embedded\"\n"
              "  },\n"
              "  \"diagnosis\": [\n"
              "    {\n"
              "      \"id\": \"d1\",\n"
              "      \"title\": \"Title of d1\",\n"
              "      \"layer\": \"edge_http\",\n"
              "      \"category\": \"cloudfront\",\n"
              "      \"confidence\": 0.85,\n"
              "      \"root_cause\": \"  The edge refused the request.  \",\n"
              "      \"evidence\": [],\n"
              "      \"remediation\": [],\n"
              "      \"references\": []\n"
              "    }\n"
              "  ],\n"
              "  \"context\": [\n"
              "    {\n"
              "      \"service\": \"cloudfront\",\n"
              "      \"kind\": \"status\",\n"
              "      \"subject\": \"200\",\n"
              "      \"text\": \"OK\"\n"
              "    }\n"
              "  ]\n"
              "}\n");

    // Among several reports the heading goes to stderr: stdout keeps the JSON text alone.
    auto headed = output::render_results(r, cli::OutputFormat::Json, cli::HttpProtocol::Http1_1, true, args);
    // Setting the heading flag leaves the returned JSON identical. output_results prints the "---
    // target ---" heading to stderr, so stdout holds only the document.
    ASSERT_TRUE(headed);
    EXPECT_EQ(*headed, *text);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto written = output::output_results(r, cli::OutputFormat::Json, cli::HttpProtocol::Http1_1, true, args);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(written);
    EXPECT_EQ(out, *text);
    EXPECT_EQ(err, "--- https://WWW.Example.com/path ---\n");
}

TEST(OutputStructured, SingleTargetYamlParsesBack) {
    NoColour plain;
    output::TargetResult r = https_result();
    r.connection->http_headers = {{"server", "example"}, {"x-cache", "Miss from cloudfront"}};
    r.connection->http_body_truncated = true;
    r.connection->verification_disabled = true;
    compliance::ChainComplianceReport comp;
    comp.chain_compliant = true;
    r.compliance = comp;
    cli::CheckArgs args;
    auto text = output::render_results(r, cli::OutputFormat::Yaml, cli::HttpProtocol::Http1_1, false, args);
    ASSERT_TRUE(text);
    ASSERT_GE(text->size(), 2u);
    // The YAML text is followed by one extra line feed, so the output ends in two.
    EXPECT_EQ(text->substr(text->size() - 2), "\n\n");  // the YAML text and one more line feed

    testsupport::YamlNode doc = testsupport::load_yaml(*text);
    std::vector<std::string> keys;
    for (const auto& kv : doc.pairs()) keys.push_back(kv.first.as<std::string>());
    // Only the sections that are set appear, in a fixed order. Root trust, diagnosis and context
    // are unset here and left out.
    EXPECT_EQ(keys, (std::vector<std::string>{"certificates", "connection", "compliance"}));
    const testsupport::YamlNode cert = doc["certificates"][0];
    EXPECT_EQ(cert["subject"].as<std::string>(), "CN=www.example.com, O=Example");
    EXPECT_EQ(cert["subject_alternative_names"][1].as<std::string>(), "IP:192.0.2.1");
    EXPECT_EQ(cert["public_key_size_bits"].as<int>(), 2048);
    EXPECT_EQ(cert["revocation_status"].as<std::string>(), "good");
    const testsupport::YamlNode conn = doc["connection"];
    std::vector<std::string> conn_keys;
    for (const auto& kv : conn.pairs()) conn_keys.push_back(kv.first.as<std::string>());
    // Keys that are set only in this test, such as headers, body truncation and
    // verification_disabled, fall into fixed places among the usual connection keys rather than
    // being added at the end.
    EXPECT_EQ(conn_keys, (std::vector<std::string>{"dns_latency", "l4_latency", "l7_latency", "tls_version",
                                                   "tls_cipher", "tls_cipher_iana", "negotiated_protocol",
                                                   "http_response_code", "http_headers", "http_body_truncated",
                                                   "verify_result", "chain_validation_errors",
                                                   "verification_disabled", "peer_address"}));
    EXPECT_TRUE(conn["verify_result"].IsNull());
    // Headers are written as a list of maps, each with a value key, in the order they were given.
    EXPECT_EQ(conn["http_headers"][1]["value"].as<std::string>(), "Miss from cloudfront");
    EXPECT_EQ(conn["http_response_code"].as<int>(), 200);
    EXPECT_TRUE(doc["compliance"]["chain_compliant"].as<bool>());
    EXPECT_EQ(text->find("not written"), std::string::npos);
}

TEST(OutputStructured, PrettySectionsInOrder) {
    NoColour plain;
    output::TargetResult r = https_result();
    RootTrustInfo trust;
    trust.source = "embedded";
    r.root_trust = trust;
    compliance::ChainComplianceReport comp;
    r.compliance = comp;
    r.diagnosis = {diagnosis("d1", 0.85f)};
    r.context = {{"cloudfront", kbref::NoteKind::Status, "200", "OK", {}}};
    cli::CheckArgs args;
    args.ciphers = cli::CipherNotation::Openssl;
    // With the heading flag on, the pretty form puts the "--- target ---" heading at the top of
    // the returned text. The JSON form, by contrast, sends it to stderr. The OpenSSL cipher
    // notation is taken from args.
    auto text = output::render_results(r, cli::OutputFormat::Pretty, cli::HttpProtocol::Http1_1, true, args);
    ASSERT_TRUE(text);
    std::vector<std::string> marks = {"--- https://WWW.Example.com/path ---\n",
                                      "Debug\n",
                                      "  Hostname matches certificate SANs/CN: true\n",
                                      "  TLS ciphersuite agreed (OpenSSL): ",
                                      "Certificate\n",
                                      "Root CA trust\n",
                                      "=== Compliance Report ===\n",
                                      "=== Diagnosis ===\n",
                                      "=== Context ===\n  status 200 [cloudfront]\n      OK\n\n"};
    // Each mark is searched for from the end of the previous one, which enforces the section
    // order. Requiring at to equal the size proves the context block ends the text.
    std::size_t at = 0;
    for (const auto& m : marks) {
        std::size_t found = text->find(m, at);
        ASSERT_NE(found, std::string::npos) << m << "\n" << *text;
        at = found + m.size();
    }
    EXPECT_EQ(at, text->size());

    // A file target gets no host name and so no connection block.
    r.target = "cert.pem";
    auto file = output::render_results(r, cli::OutputFormat::Pretty, cli::HttpProtocol::Http1_1, false, args);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->find("Debug"), std::string::npos);
}

TEST(OutputStructured, HttpsTargetHost) {
    // The host is lowercased, and the port, path and query are dropped. IPv6 keeps its brackets.
    // An upper-case scheme, a space in the host or an empty host give nullopt, as do file names
    // and "-".
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://WWW.Example.COM:8443/x?y", "www.example.com"},
        {"https://192.0.2.7/", "192.0.2.7"},
        {"https://[2001:db8::1]:443/", "[2001:db8::1]"},
        {"cert.pem", std::nullopt},
        {"-", std::nullopt},
        {"HTTPS://www.example.com/", std::nullopt},
        {"https://exa mple.com/", std::nullopt},
        {"https://", std::nullopt},
    };
    for (const auto& [target, host] : cases) EXPECT_EQ(output::https_target_host(target), host) << target;
}

TEST(OutputStructured, PrintStructuredFormats) {
    std::vector<kbref::Note> notes = {{"cloudfront", kbref::NoteKind::Header, "via: 1.1 x", "Via header.", {"r1"}}};
    int printed = 0;
    testing::internal::CaptureStdout();
    // JSON and YAML are printed to stdout without calling the callback. The Pretty format prints
    // nothing and calls the callback exactly once, which the final counts confirm.
    ASSERT_TRUE(output::print_structured(cli::OutputFormat::Json, notes, [&] { ++printed; }));
    std::string json = testing::internal::GetCapturedStdout();
    EXPECT_EQ(json,
              "[\n  {\n    \"service\": \"cloudfront\",\n    \"kind\": \"header\",\n    \"subject\": \"via: 1.1 x\",\n"
              "    \"text\": \"Via header.\",\n    \"references\": [\n      \"r1\"\n    ]\n  }\n]\n");

    testing::internal::CaptureStdout();
    ASSERT_TRUE(output::print_structured(cli::OutputFormat::Yaml, notes, [&] { ++printed; }));
    std::string yaml = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, 0);
    testsupport::YamlNode doc = testsupport::load_yaml(yaml);
    ASSERT_TRUE(doc.IsSequence());
    EXPECT_EQ(doc[0]["subject"].as<std::string>(), "via: 1.1 x");
    EXPECT_EQ(doc[0]["references"][0].as<std::string>(), "r1");
    // As with render_results, the YAML printout ends with one extra blank line.
    EXPECT_EQ(yaml.substr(yaml.size() - 2), "\n\n");

    testing::internal::CaptureStdout();
    ASSERT_TRUE(output::print_structured(cli::OutputFormat::Pretty, notes, [&] { ++printed; }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(printed, 1);
}

}  // namespace
