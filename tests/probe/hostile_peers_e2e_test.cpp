// Hostile peers end to end: the built binary against local servers that trickle, never stop,
// never answer, or carry terminal escape sequences and invalid UTF-8 in every text they send.
// Each run must end within its time limits, keep its memory bounded and print only escaped text.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ossl.hpp"
#include "support/probe_peers.hpp"
#include "support/support.hpp"
#include "support/yaml.hpp"

namespace {

using nlohmann::json;
using peers::ScriptServer;
using testsupport::RunResult;
using namespace std::chrono_literals;

// Terminal controls of every kind: an OSC window title ended by BEL, CSI sequences, the C1 CSI
// in UTF-8 form, a lone 0x9b byte (CSI to an 8-bit terminal) and a byte never valid in UTF-8.
const std::string kOsc = "\x1b]0;owned\x07";
const std::string kCsi = "\x1b[2J\x1b[31m";
const std::string kC1 = "\xC2\x9B" "31m";
const std::string kValidHostile = "A" + kOsc + "B" + kCsi + "C" + kC1 + "D\x7f";
const std::string kHostile = kValidHostile + "\x9b" "6n\xff" "E";
// kHostile as a reader that replaces invalid UTF-8 by U+FFFD gives it back.
const std::string kHostileLossy = kValidHostile + "\xEF\xBF\xBD" "6n\xEF\xBF\xBD" "E";
// The start of kHostile as the terminal must show it.
const std::string kShown = "A\\x1b]0;owned\\x07B\\x1b[2J\\x1b[31mC\\u{9b}31mD\\x7f";

// The offset of the first byte a terminal could act on: a C0 control other than tab and line
// feed, DEL, a C1 control in UTF-8 form, or a byte that is not part of valid UTF-8.
std::optional<std::size_t> raw_control(std::string_view s) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = at(i);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) len = 2;
        if (c >= 0xe0 && c <= 0xef) len = 3;
        if (c >= 0xf0 && c <= 0xf4) len = 4;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
        if (len == 0 || i + len > s.size() || at(i + 1) < lo || at(i + 1) > hi) return i;
        for (std::size_t k = 2; k < len; ++k)
            if (at(i + k) < 0x80 || at(i + k) > 0xbf) return i;
        if (c == 0xc2 && at(i + 1) <= 0x9f) return i;
        i += len - 1;
    }
    return std::nullopt;
}

std::string around(const std::string& s, std::size_t pos) {
    const std::size_t from = pos > 60 ? pos - 60 : 0;
    return testing::PrintToString(s.substr(from, 120));
}

TEST(RawControl, FindsWhatATerminalActsOn) {
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
        {"plain\ttext\n", std::nullopt}, {"Z\xC3\xBCrich \xE6\x9D\xB1", std::nullopt},
        {"\\x1b]0;t\\x07", std::nullopt}, {"ab\x1b[31m", 2}, {"a\x07", 1}, {"a\r", 1},
        {"a\x7f", 1},   {"x\xC2\x9B", 1},  {"x\xC2\x85", 1}, {"x\xC2\xA0", std::nullopt},
        {"xy\x9b", 2},  {"\xE6\x9D", 0},   {"\xC0\xAF", 0},  {"\xED\xA0\x80", 0},
        {"\xF4\x90\x80\x80", 0},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(raw_control(in), want) << testing::PrintToString(in);
}

// A CA and a server certificate whose names and alternative names carry terminal controls and
// bytes that are not UTF-8, written with OpenSSL's API as raw bytes. OpenSSL itself refuses a
// UTF8String that is not UTF-8, so such bytes travel in the one-byte string types.
struct HostilePki {
    testsupport::TempDir dir;

    using Key = ossl::PkeyPtr;
    using Cert = ossl::X509Ptr;

    static void add(X509_NAME* name, int nid, int type, const std::string& bytes) {
        ASSERT_EQ(X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(bytes.data()),
                                             static_cast<int>(bytes.size()), -1, 0),
                  1);
    }
    static void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        ASSERT_NE(ext, nullptr);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    static void add_san(X509* cert) {
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        auto push = [&](int type, const std::string& bytes) {
            ASN1_STRING* s = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
            ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size()));
            GENERAL_NAME* g = GENERAL_NAME_new();
            GENERAL_NAME_set0_value(g, type, s);
            sk_GENERAL_NAME_push(names, g);
        };
        push(GEN_DNS, kOsc + "san.evil.test");
        push(GEN_DNS, "x\x9b" "31m.evil.test");
        push(GEN_EMAIL, "a" + kCsi + "@evil.test");
        push(GEN_IPADD, std::string("\x7f\x00\x00\x01", 4));
        X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
        GENERAL_NAMES_free(names);
    }
    static Cert make(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const std::function<void(X509_NAME*)>& names,
                     bool ca) {
        Cert cert(X509_new());
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ca ? 1 : 2);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 3650);
        X509_set_pubkey(cert.get(), key);
        names(X509_get_subject_name(cert.get()));
        X509* signer = issuer != nullptr ? issuer : cert.get();
        X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
        if (ca) {
            add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
            add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
            add_san(cert.get());
        }
        X509_sign(cert.get(), issuer_key, EVP_sha256());
        return cert;
    }
    void write_pem(const std::string& name, const std::vector<X509*>& certs, EVP_PKEY* key = nullptr) const {
        FILE* f = std::fopen(path(name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (X509* c : certs) PEM_write_X509(f, c);
        if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }

    HostilePki() {
        Key ca_key(EVP_EC_gen("P-256"));
        Key leaf_key(EVP_EC_gen("P-256"));
        Cert ca = make(ca_key.get(), nullptr, ca_key.get(), [](X509_NAME* n) {
            add(n, NID_commonName, V_ASN1_UTF8STRING, "CA " + kValidHostile);
            add(n, NID_organizationName, V_ASN1_UTF8STRING, "Evil" + kC1 + " Corp");
            add(n, NID_organizationalUnitName, V_ASN1_IA5STRING, kCsi + "Unit");
        }, true);
        Cert leaf = make(leaf_key.get(), ca.get(), ca_key.get(), [](X509_NAME* n) {
            add(n, NID_commonName, V_ASN1_UTF8STRING, kValidHostile);
            add(n, NID_organizationName, V_ASN1_UTF8STRING, "\x1b]8;;https://evil.test\x07" "click\x1b]8;;\x07");
            add(n, NID_organizationalUnitName, V_ASN1_T61STRING, "\x07\x07" "bell\x9b" "6n\xC0\xAF");
        }, false);
        write_pem("ca.pem", {ca.get()});
        write_pem("leaf-chain.pem", {leaf.get(), ca.get()});
        write_pem("leaf.key", {}, leaf_key.get());
    }
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }
};

// One byte at a time with a pause, until the text ends or the peer leaves.
void trickle(ScriptServer::Io& io, const std::string& text, std::chrono::milliseconds pause) {
    for (char c : text)
        if (!io.write(std::string(1, c)) || !io.idle(pause)) return;
}

// The same chunk again and again until the peer leaves.
void flood(ScriptServer::Io& io, const std::string& chunk) {
    while (io.write(chunk)) {
    }
}

struct Row {
    std::string name;
    std::function<std::unique_ptr<ScriptServer>()> peer;
    std::vector<std::string> args;  // "{port}" stands for the peer's port
    int status;
    std::string fragment;            // expected in standard output or error
    std::chrono::seconds limit;      // the time limits the arguments configure
    std::function<void(const RunResult&)> more = nullptr;
};

struct Outcome {
    RunResult result;
    std::chrono::milliseconds took{};
};

class HostilePeers : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        pki_ = new peers::Pki();
        hostile_ = new HostilePki();
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete hostile_;
        pki_ = nullptr;
        hostile_ = nullptr;
    }

    // A TLS server with the usual test certificate (or the hostile one).
    static std::function<std::unique_ptr<ScriptServer>()> tls(ScriptServer::Handler h, bool hostile_cert = false) {
        return [h, hostile_cert] {
            return hostile_cert ? std::make_unique<ScriptServer>(h, hostile_->path("leaf-chain.pem"),
                                                                 hostile_->path("leaf.key"))
                                : std::make_unique<ScriptServer>(h, pki_->path("leaf-chain.pem"), pki_->path("leaf.key"));
        };
    }
    static std::function<std::unique_ptr<ScriptServer>()> plain(ScriptServer::Handler h) {
        return [h] { return std::make_unique<ScriptServer>(h); };
    }
    // check of https://127.0.0.1:{port}/ trusting the test CA, with short time limits.
    static std::vector<std::string> https(std::vector<std::string> extra, const std::string& read_timeout = "2",
                                          const std::string& ca = "") {
        std::vector<std::string> a = {"https://127.0.0.1:{port}/", "--ca-cert", ca.empty() ? pki_->path("ca.pem") : ca,
                                      "--no-trust-check", "--timeout", "2", "--read-timeout", read_timeout};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    static std::vector<std::string> starttls(const std::string& protocol, std::vector<std::string> extra = {}) {
        std::vector<std::string> a = {"--starttls", protocol, "127.0.0.1:{port}", "--ca-cert", pki_->path("ca.pem"),
                                      "--no-trust-check", "--timeout", "3", "--read-timeout", "2"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    static Outcome run(const Row& row) {
        auto peer = row.peer();
        std::vector<std::string> args = row.args;
        for (auto& a : args) {
            const auto at = a.find("{port}");
            if (at != std::string::npos) a.replace(at, 6, std::to_string(peer->port()));
        }
        testsupport::RunOptions opts;
        opts.timeout = 90s;  // a hang shows as a run far past its time bound
        opts.stdin_from_null = true;
        const auto start = std::chrono::steady_clock::now();
        Outcome o{testsupport::brenk(args, opts), {}};
        o.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return o;
    }

    // Runs the rows a few at a time and checks each: status, message, time, clean output.
    static void run_table(const std::vector<Row>& rows) {
        std::vector<Outcome> outcomes(rows.size());
        std::size_t next = 0;
        std::mutex mu;
        std::vector<std::thread> workers;
        for (int w = 0; w < 4; ++w)
            workers.emplace_back([&] {
                for (;;) {
                    std::size_t i;
                    {
                        std::lock_guard<std::mutex> l(mu);
                        if (next == rows.size()) return;
                        i = next++;
                    }
                    try {
                        outcomes[i] = run(rows[i]);
                    } catch (const std::exception& e) {
                        outcomes[i].result.err = std::string("the run failed: ") + e.what();
                    }
                }
            });
        for (auto& t : workers) t.join();
        for (std::size_t i = 0; i < rows.size(); ++i) check(rows[i], outcomes[i]);
    }

    static void check(const Row& row, const Outcome& o) {
        SCOPED_TRACE(row.name);
        const RunResult& r = o.result;
        EXPECT_EQ(r.status, row.status) << r.err.substr(0, 2000);
        const std::string both = r.out + r.err;
        EXPECT_NE(both.find(row.fragment), std::string::npos)
            << "missing: " << row.fragment << "\nstdout: " << r.out.substr(0, 3000) << "\nstderr: " << r.err.substr(0, 3000);
        // The configured limits plus room for a slow start on a loaded machine or under ASan.
        EXPECT_LT(o.took, row.limit + kMargin) << "took " << o.took.count() << " ms";
        if (auto at = raw_control(r.out)) ADD_FAILURE() << "raw control byte on stdout at " << *at << ": " << around(r.out, *at);
        if (auto at = raw_control(r.err)) ADD_FAILURE() << "raw control byte on stderr at " << *at << ": " << around(r.err, *at);
        if (row.more) row.more(r);
    }

    // A probe that ignored its limits would be held 60 s or more by most peers; where a peer
    // gives up sooner (the greetings a byte a second), the expected message tells.
    static constexpr std::chrono::seconds kMargin{30};
    static peers::Pki* pki_;
    static HostilePki* hostile_;
};

peers::Pki* HostilePeers::pki_ = nullptr;
HostilePki* HostilePeers::hostile_ = nullptr;

json connection_of(const RunResult& r) {
    try {
        return json::parse(r.out).at("connection");
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not JSON with a connection: " << e.what() << "\n" << r.out.substr(0, 2000);
        return json::object();
    }
}

// A reply whose status line, header names and values and body carry kHostile.
const std::string kHostileReply = [] {
    const std::string body = "<p>" + kHostile + "</p>";
    return "HTTP/1.1 503 " + kHostile + "\r\nX-" + kCsi + "Evil: " + kHostile + "\r\nServer: " + kHostile +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}();

TEST_F(HostilePeers, EndWithinTheirLimitsAndPrintOnlyEscapedText) {
    const std::string endless_head = "X-Filler: " + std::string(200, 'h') + "\r\n";
    const std::string line_250 = "250-" + std::string(60, 'e') + "\r\n";
    std::vector<Row> rows = {
        // HTTPS replies.
        {"reply one byte per second",
         tls([](ScriptServer::Io& io) {
             io.read_head();
             trickle(io, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'), 1000ms);
         }),
         https({}), 0, "Warning: Could not parse HTTP status line: H", 2s + 2s},
        {"header section that never ends",
         tls([endless_head](ScriptServer::Io& io) {
             io.read_head();
             if (io.write("HTTP/1.1 200 OK\r\n")) flood(io, endless_head);
         }),
         // A long read limit: only the cap on the head can end this run in time.
         https({"-f", "json"}, "60"), 0, "\"http_response_code\": 200", 5s,
         [endless_head](const RunResult& r) {
             const json c = connection_of(r);
             ASSERT_TRUE(c.contains("http_headers"));
             const auto n = c.at("http_headers").size();
             EXPECT_GT(n, 65536u / endless_head.size() - 2);
             EXPECT_LT(n, 2 * 65536u / endless_head.size());
             EXPECT_FALSE(c.contains("http_body_excerpt"));
         }},
        {"body far beyond the limit",
         tls([](ScriptServer::Io& io) {
             io.read_head();
             if (io.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n")) flood(io, std::string(65536, 'b'));
         }),
         https({"--show-body", "--body-limit", "1000000", "-f", "json"}, "60"), 0,
         "\"http_body_truncated\": true", 5s,
         [](const RunResult& r) {
             const json c = connection_of(r);
             EXPECT_EQ(c.value("http_body_excerpt", std::string()), std::string(1000000, 'b'));
             EXPECT_EQ(c.value("http_body_truncated", false), true);
         }},
        // TLS handshakes that never finish.
        {"TCP peer that never answers the ClientHello",
         plain([](ScriptServer::Io& io) { io.idle(300s); }), https({}, "1"), 2,
         "TLS handshake failed: the handshake was interrupted", 2s},
        {"TCP peer that trickles a server hello",
         plain([](ScriptServer::Io& io) {
             io.read_some(4096);
             // A handshake record header announcing 16 KiB, then its body a byte at a time.
             if (io.write(std::string("\x16\x03\x03\x40\x00", 5))) trickle(io, std::string(16384, '\x02'), 200ms);
         }),
         https({}, "1"), 2, "TLS handshake failed: the handshake was interrupted", 2s},
        // STARTTLS dialogues without end.
        {"smtp banner with endless continuation lines",
         plain([line_250](ScriptServer::Io& io) { flood(io, "220-" + line_250.substr(4)); }), starttls("smtp"), 2,
         "STARTTLS: server response too long (more than 65536 bytes)", 3s},
        {"smtp EHLO reply with endless continuation lines",
         plain([line_250](ScriptServer::Io& io) {
             io.write("220 ready\r\n");
             io.read_line();
             flood(io, line_250);
         }),
         starttls("smtp"), 2, "STARTTLS: server response too long (more than 65536 bytes)", 3s},
        {"ftp banner with endless continuation lines",
         plain([line_250](ScriptServer::Io& io) { flood(io, "220-" + line_250.substr(4)); }), starttls("ftp"), 2,
         "STARTTLS: server response too long (more than 65536 bytes)", 3s},
        {"imap untagged lines without end after STARTTLS",
         plain([](ScriptServer::Io& io) {
             io.write("* OK ready\r\n");
             io.read_line();
             flood(io, "* CAPABILITY IMAP4rev1 STARTTLS\r\n");
         }),
         starttls("imap"), 2, "IMAP: STARTTLS rejected: * CAPABILITY IMAP4rev1 STARTTLS", 3s},
        {"smtp server that upgrades and then never answers the ClientHello",
         plain([](ScriptServer::Io& io) {
             io.write("220 ready\r\n");
             io.read_line();
             io.write("250 STARTTLS\r\n");
             io.read_line();
             io.write("220 go ahead\r\n");
             io.idle(300s);
         }),
         starttls("smtp"), 2, "TLS handshake failed: the handshake was interrupted", 3s},
        {"imap greeting line that never ends",
         plain([](ScriptServer::Io& io) { flood(io, "* OK " + std::string(1000, 'i')); }), starttls("imap"), 2,
         "STARTTLS: server response line too long", 3s},
        {"pop3 greeting line that never ends",
         plain([](ScriptServer::Io& io) { flood(io, "+OK " + std::string(1000, 'p')); }), starttls("pop3"), 2,
         "STARTTLS: server response line too long", 3s},
    };
    // Greetings one byte per second: each read is in time, the dialogue is not.
    for (const auto& [protocol, greeting] : std::vector<std::pair<std::string, std::string>>{
             {"smtp", "220 mail.example.test ESMTP ready\r\n"},
             {"imap", "* OK IMAP4rev1 ready\r\n"},
             {"pop3", "+OK POP3 ready\r\n"},
             {"ftp", "220 FTP ready\r\n"}}) {
        rows.push_back({protocol + " greeting one byte per second",
                        plain([greeting = greeting](ScriptServer::Io& io) { trickle(io, greeting, 1000ms); }),
                        starttls(protocol), 2, "STARTTLS: the server did not finish the dialogue within the time limit",
                        3s});
    }
    run_table(rows);
}

TEST_F(HostilePeers, BodyBeyondTheLimitKeepsMemoryBounded) {
    // The peer offers 2 GiB, far more than the bound; the probe keeps 1 MiB of it.
    static constexpr std::size_t kLimit = 1048576;  // the largest body limit
    const Row row{"body of 2 GiB",
                  tls([](ScriptServer::Io& io) {
                      io.read_head();
                      if (!io.write("HTTP/1.1 200 OK\r\n\r\n")) return;
                      const std::string chunk(1 << 20, 'm');
                      for (int i = 0; i < 2048 && io.write(chunk); ++i) {
                      }
                  }),
                  https({"--show-body", "--body-limit", std::to_string(kLimit), "-f", "json"}, "60"),
                  0, "\"http_body_truncated\": true", 10s,
                  [](const RunResult& r) {
                      EXPECT_EQ(connection_of(r).value("http_body_excerpt", std::string()).size(), kLimit);
                      EXPECT_GT(r.max_rss_kb, 0);
#if !defined(__SANITIZE_ADDRESS__)
                      // An upper bound: Linux reports the larger of the child's peak and the size
                      // of the test process that spawned it. Not under AddressSanitizer, whose
                      // shadow memory and quarantine of freed blocks make the peak meaningless.
                      EXPECT_LT(r.max_rss_kb, 150 * 1024) << "peak resident size in KiB";
#endif
                  }};
    run_table({row});
}

TEST_F(HostilePeers, HostileTextIsEscapedOrKeptAsData) {
    const std::string hostile_ca = hostile_->path("ca.pem");
    const auto hostile_reply = tls([](ScriptServer::Io& io) {
        io.read_head();
        io.write(kHostileReply);
    });
    const auto connect_refusal = plain([](ScriptServer::Io& io) {
        io.read_head();
        io.write("HTTP/1.1 407 " + kHostile + "\r\nProxy-Authenticate: Basic realm=\"" + kHostile + "\"\r\nVia: " +
                 kHostile + "\r\nServer: " + kHostile + "\r\n\r\n");
    });
    // A target reached through the proxy on {port}.
    const auto via_proxy = [](std::vector<std::string> extra) {
        std::vector<std::string> a = {"https://localhost:443/", "--proxy", "http://127.0.0.1:{port}", "--no-trust-check",
                                      "--timeout", "2", "--read-timeout", "2"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    const auto with_command = [](const std::string& command, std::vector<std::string> args) {
        args.insert(args.begin(), command);
        return args;
    };
    const std::vector<Row> rows = {
        {"reason phrase, headers and body, pretty with the verbose lines", hostile_reply,
         https({"--show-body", "--debug"}), 0, "Common Name  : Test Leaf", 4s},
        {"reason phrase, headers and body, JSON",
         hostile_reply,
         https({"--show-body", "-f", "json"}), 0, "\"http_response_code\": 503", 4s,
         [](const RunResult& r) {
             const json c = connection_of(r);
             EXPECT_EQ(c.value("http_reason", std::string()), kHostileLossy);
             ASSERT_TRUE(c.contains("http_headers"));
             const json& h = c.at("http_headers");
             ASSERT_GE(h.size(), 2u);
             EXPECT_EQ(h.at(0).at("name"), "x-\x1b[2j\x1b[31mevil");  // names are lower-cased
             EXPECT_EQ(h.at(0).at("value"), kHostileLossy);
             EXPECT_EQ(h.at(1).at("value"), kHostileLossy);
             EXPECT_EQ(c.value("http_body_excerpt", std::string()), "<p>" + kHostileLossy + "</p>");
         }},
        {"reason phrase, headers and body, YAML",
         hostile_reply,
         https({"--show-body", "-f", "yaml"}), 0, "http_response_code: 503", 4s,
         [](const RunResult& r) {
             const testsupport::YamlNode c = testsupport::load_yaml(r.out)["connection"];
             EXPECT_EQ(c["http_reason"].as<std::string>(), kHostileLossy);
             EXPECT_EQ(c["http_headers"][0]["value"].as<std::string>(), kHostileLossy);
             EXPECT_EQ(c["http_body_excerpt"].as<std::string>(), "<p>" + kHostileLossy + "</p>");
         }},
        {"diagnosis of a reply, pretty",
         hostile_reply,
         with_command("diagnose", https({"--show-body"})), 0, "Response body:\n  <p>" + kShown, 4s},
        {"diagnosis of a CONNECT refusal, JSON", connect_refusal, with_command("diagnose", via_proxy({"-f", "json"})),
         2, "\"proxy.connect.407-auth-required\"", 5s,
         [](const RunResult& r) {
             const json evidence = json::parse(r.out).at(0).at("diagnosis").at(0).at("evidence");
             EXPECT_NE(std::find(evidence.begin(), evidence.end(),
                                 "proxy header proxy-authenticate: Basic realm=\"" + kHostileLossy + "\""),
                       evidence.end());
         }},
        {"certificate names, pretty", tls([](ScriptServer::Io& io) { io.read_head(); }, true), https({}, "2", hostile_ca), 0,
         "Common Name  : " + kShown, 4s,
         [](const RunResult& r) {
             EXPECT_NE(r.out.find("CN=CA " + kShown), std::string::npos) << r.out;
             EXPECT_NE(r.out.find("DNS:\\x1b]0;owned\\x07san.evil.test"), std::string::npos) << r.out;
         }},
        {"certificate names, JSON", tls([](ScriptServer::Io& io) { io.read_head(); }, true),
         https({"-f", "json"}, "2", hostile_ca), 0, "\"certificates\"", 4s,
         [](const RunResult& r) {
             const json doc = json::parse(r.out);
             const json& leaf = doc.at("certificates").at(0);
             EXPECT_EQ(leaf.value("common_name", std::string()), kValidHostile);
             // Its subject holds bytes that are not UTF-8: the whole name is refused.
             EXPECT_EQ(leaf.at("subject"), "<X509Error: Invalid X.509 name>");
             const std::string ca_name = "CN=CA " + kValidHostile + ", O=Evil" + kC1 + " Corp, OU=" + kCsi + "Unit";
             EXPECT_EQ(leaf.at("issuer"), ca_name);
             EXPECT_EQ(doc.at("certificates").at(1).at("subject"), ca_name);
             EXPECT_NE(leaf.dump().find("DNS:\\u001b]0;owned\\u0007san.evil.test"), std::string::npos) << leaf.dump();
         }},
        {"certificate names in a verification failure", tls([](ScriptServer::Io& io) { io.read_head(); }, true),
         https({}), 2, "self-signed certificate in certificate chain (CA " + kShown, 4s},
        {"smtp banner with escape sequences",
         plain([](ScriptServer::Io& io) { io.write("554 " + kValidHostile + "\r\n"); }), starttls("smtp", {"--debug"}),
         2, "SMTP: unexpected banner: 554 " + kShown, 3s,
         [](const RunResult& r) { EXPECT_NE(r.err.find("SMTP banner: 554 " + kShown), std::string::npos) << r.err; }},
        {"pop3 banner that is not UTF-8", plain([](ScriptServer::Io& io) { io.write("+OK " + kHostile + "\r\n"); }),
         starttls("pop3"), 2, "STARTTLS: invalid UTF-8 response: invalid utf-8 sequence of 1 bytes from index", 3s},
        {"CONNECT refusal with escape sequences", connect_refusal, via_proxy({}), 2, "Proxy CONNECT failed: HTTP/1.1 407 " + kShown, 5s},
        {"CONNECT reply one byte per second",
         plain([](ScriptServer::Io& io) {
             io.read_head();
             trickle(io, "HTTP/1.1 200 Connection established\r\n\r\n", 1000ms);
         }),
         via_proxy({}), 2, "Failed to read proxy response: Resource temporarily unavailable (os error 11)", 5s},
    };
    run_table(rows);
}

}  // namespace
