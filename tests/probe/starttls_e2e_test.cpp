// The STARTTLS probe end to end: real mail and file-transfer servers for the upgrades, scripted
// peers for refusals, oversized and endless replies and silence.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "support/probe_peers.hpp"
#include "support/support.hpp"

namespace {

using nlohmann::json;
using peers::Child;
using peers::ScriptServer;
using testsupport::RunResult;

class Starttls : public testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new peers::Pki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    static std::string ca() { return pki_->path("ca.pem"); }

    // check --starttls PROTOCOL 127.0.0.1:PORT with the test CA, JSON output.
    static RunResult probe(const std::string& protocol, std::uint16_t port, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--starttls", protocol,   "localhost:" + std::to_string(port),
                                         "--ca-cert",  ca(),       "--no-trust-check",
                                         "--no-diagnose", "--format", "json"};
        args.insert(args.end(), extra.begin(), extra.end());
        return testsupport::brenk(args);
    }
    static void expect_upgraded(const RunResult& r, std::uint16_t port) {
        ASSERT_EQ(r.status, 0) << r.err;
        const json doc = json::parse(r.out);
        const json& c = doc.at("connection");
        EXPECT_EQ(c.at("http_response_code"), 0);
        EXPECT_FALSE(c.contains("http_headers"));
        EXPECT_TRUE(c.at("verify_result").is_null());
        EXPECT_EQ(c.at("negotiated_protocol"), nullptr);
        EXPECT_EQ(c.at("peer_address"), "127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(doc.at("certificates").at(0).at("common_name"), "Test Leaf");
    }

    static peers::Pki* pki_;
    testsupport::TempDir dir_;
};

peers::Pki* Starttls::pki_ = nullptr;

TEST_F(Starttls, SmtpWithAiosmtpd) {
    const auto port = peers::free_port();
    Child server({"/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(port), "--tlscert",
                  pki_->path("leaf-chain.pem"), "--tlskey", pki_->path("leaf.key"), "--no-requiretls"},
                 dir_.path() / "smtp.log");
    ASSERT_TRUE(server.wait_for_port(port)) << server.log();
    auto r = probe("smtp", port);
    expect_upgraded(r, port);
    auto dbg = probe("smtp", port, {"--debug"});
    EXPECT_NE(dbg.err.find("* SMTP banner: 220 "), std::string::npos) << dbg.err;
    EXPECT_NE(dbg.err.find("* SMTP STARTTLS response: 220 "), std::string::npos) << dbg.err;
    EXPECT_NE(dbg.err.find("* --- STARTTLS Negotiation ---"), std::string::npos) << dbg.err;
}

TEST_F(Starttls, FtpWithPyftpdlib) {
    const auto port = peers::free_port();
    dir_.write("ftpd.py",
               "import sys\n"
               "from pyftpdlib.authorizers import DummyAuthorizer\n"
               "from pyftpdlib.handlers import TLS_FTPHandler\n"
               "from pyftpdlib.servers import FTPServer\n"
               "a = DummyAuthorizer()\n"
               "a.add_anonymous(sys.argv[4])\n"
               "h = TLS_FTPHandler\n"
               "h.certfile = sys.argv[2]\n"
               "h.keyfile = sys.argv[3]\n"
               "h.authorizer = a\n"
               "FTPServer(('127.0.0.1', int(sys.argv[1])), h).serve_forever()\n");
    Child server({"/usr/bin/python3", (dir_.path() / "ftpd.py").string(), std::to_string(port),
                  pki_->path("leaf-chain.pem"), pki_->path("leaf.key"), dir_.path().string()},
                 dir_.path() / "ftp.log");
    ASSERT_TRUE(server.wait_for_port(port)) << server.log();
    expect_upgraded(probe("ftp", port), port);
}

TEST_F(Starttls, ImapAndPop3WithDovecot) {
    if (!peers::have_program("dovecot")) GTEST_SKIP() << "dovecot is not installed";
    const auto imap = peers::free_port();
    const auto pop3 = peers::free_port();
    // Login processes refuse to run as root: the package's own users then.
    const bool root = ::geteuid() == 0;
    const passwd* me = ::getpwuid(::geteuid());
    const std::string user = me ? me->pw_name : "nobody";
    const std::string internal = root ? "dovecot" : user;
    const std::string login = root ? "dovenull" : user;
    ::chmod(dir_.path().c_str(), 0755);
    const std::string d = dir_.path().string();
    dir_.write("dovecot.conf",
               "base_dir = " + d + "/run\nstate_dir = " + d + "/state\nlog_path = /dev/stderr\n"
               "protocols = imap pop3\nlisten = 127.0.0.1\nssl = yes\n"
               "ssl_cert = <" + pki_->path("leaf-chain.pem") + "\nssl_key = <" + pki_->path("leaf.key") + "\n"
               "default_internal_user = " + internal + "\ndefault_login_user = " + login + "\n"
               "service imap-login {\n  inet_listener imap {\n    port = " + std::to_string(imap) +
               "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n  chroot =\n}\n"
               "service pop3-login {\n  inet_listener pop3 {\n    port = " + std::to_string(pop3) +
               "\n  }\n  inet_listener pop3s {\n    port = 0\n  }\n  chroot =\n}\n"
               "service anvil {\n  chroot =\n}\nservice stats {\n  chroot =\n}\n"
               "passdb {\n  driver = static\n  args = nopassword=y\n}\n"
               "userdb {\n  driver = static\n  args = uid=" + user + " home=" + d + "/home\n}\n");
    Child server({"dovecot", "-F", "-c", d + "/dovecot.conf"}, dir_.path() / "dovecot.log");
    ASSERT_TRUE(server.wait_for_port(imap)) << server.log();
    ASSERT_TRUE(server.wait_for_port(pop3)) << server.log();
    expect_upgraded(probe("imap", imap), imap);
    expect_upgraded(probe("pop3", pop3), pop3);
}

// A scripted server: writes `script` lines (a line "<" reads one line from the client; "<" and
// a text expects exactly that line), then speaks TLS when `upgrade` is set.
struct Dialogue {
    std::string protocol;
    std::vector<std::string> script;
    bool upgrade;
    std::string expected;  // the error line's message, or empty for success
};

TEST_F(Starttls, ScriptedDialogues) {
    const std::string long_line(5000, 'x');
    const std::vector<Dialogue> cases = {
        {"smtp",
         {"220-first\r\n220 second\r\n", "<EHLO brenk\r\n", "250-PIPELINING\r\n250 STARTTLS\r\n", "<STARTTLS\r\n",
          "220 go\r\n"},
         true, ""},
        {"smtp", {"220 hi\r\n", "<", "250 ok\r\n", "<", "454 TLS not available\r\n"}, false,
         "SMTP: STARTTLS rejected: 454 TLS not available"},
        {"smtp", {" 220 hi\r\n"}, false, "SMTP: unexpected banner: 220 hi"},
        {"smtp", {"220 hi\r\n", "<", "500 what\r\n"}, false, "SMTP: EHLO rejected: 500 what"},
        {"imap", {"* OK ready\r\n", "<a001 STARTTLS\r\n", "a001 OK begin\r\n"}, true, ""},
        {"imap", {"* OK ready\r\n", "<", "* CAPABILITY IMAP4rev1\r\na001 OK begin\r\n"}, false,
         "IMAP: STARTTLS rejected: * CAPABILITY IMAP4rev1"},
        {"imap", {"* OK ready\r\n", "<", "a001 NO\r\n"}, false, "IMAP: STARTTLS rejected: a001 NO"},
        {"pop3", {"+OK ready\r\n", "<STLS\r\n", "+OK begin TLS\r\n"}, true, ""},
        {"pop3", {"+OK ready\r\n", "<", "-ERR no\r\n"}, false, "POP3: STLS rejected: -ERR no"},
        {"pop3", {"-ERR busy\r\n"}, false, "POP3: unexpected banner: -ERR busy"},
        {"ftp", {"421 not examined\r\n", "<AUTH TLS\r\n", "234 go\r\n"}, true, ""},
        {"ftp", {"220 hi\r\n", "<", "530 no\r\n"}, false, "FTP: AUTH TLS rejected: 530 no"},
        {"smtp", {std::string(4096, 'a') + "\n"}, false, "SMTP: unexpected banner: " + std::string(4096, 'a')},
        {"smtp", {long_line + "\r\n"}, false, "STARTTLS: server response line too long"},
        {"smtp", {"220 caf\xe9\r\n"}, false, "STARTTLS: invalid UTF-8 response: "},
    };
    for (const auto& c : cases) {
        ScriptServer server(
            [](ScriptServer::Io& io) { io.write("after the upgrade\n"); },
            c.upgrade ? pki_->path("leaf-chain.pem") : std::string(),
            c.upgrade ? pki_->path("leaf.key") : std::string(),
            [&c](ScriptServer::Io& io) {
                for (const auto& step : c.script) {
                    if (step.front() == '<') {
                        const std::string line = io.read_line();
                        if (step.size() > 1) {
                            EXPECT_EQ(line, step.substr(1)) << c.protocol;
                        }
                    } else {
                        io.write(step);
                    }
                }
                if (!c.upgrade) io.read_line();  // hold the connection until the client leaves
            });
        auto r = probe(c.protocol, server.port(), {"--read-timeout", "2"});
        if (c.expected.empty()) {
            expect_upgraded(r, server.port());
        } else {
            EXPECT_EQ(r.status, 2) << c.protocol << " " << c.script.front().substr(0, 40);
            EXPECT_NE(r.err.find(": " + c.expected), std::string::npos) << r.err.substr(0, 300);
        }
    }
}

TEST_F(Starttls, EndlessAndSilentPeers) {
    // Continuation lines without end: the cap on the whole reply ends the dialogue.
    ScriptServer endless([](ScriptServer::Io&) {}, {}, {}, [](ScriptServer::Io& io) {
        io.write("220 hi\r\n");
        io.read_line();
        const std::string chunk = [] {
            std::string s;
            for (int i = 0; i < 100; ++i) s += "250-more\r\n";
            return s;
        }();
        for (int i = 0; i < 200; ++i) io.write(chunk);
    });
    auto r = probe("smtp", endless.port());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("STARTTLS: server response too long (more than 65536 bytes)"), std::string::npos) << r.err;

    // Nothing at all (for 5 minutes, or until the probe leaves): the read timeout ends the
    // banner empty. The bound is many times the deadlines and far below the peer's patience.
    ScriptServer silent([](ScriptServer::Io&) {}, {}, {},
                        [](ScriptServer::Io& io) { io.idle(std::chrono::minutes(5)); });
    const auto start = std::chrono::steady_clock::now();
    auto quiet = probe("pop3", silent.port(), {"--read-timeout", "1", "--timeout", "2"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(quiet.status, 2);
    EXPECT_NE(quiet.err.find("POP3: unexpected banner: \n"), std::string::npos) << quiet.err;

    // A banner trickled one byte at a time for 2 minutes: the whole dialogue has one deadline.
    ScriptServer trickle([](ScriptServer::Io&) {}, {}, {}, [](ScriptServer::Io& io) {
        for (int i = 0; i < 600; ++i) {
            if (!io.write("2") || !io.idle(std::chrono::milliseconds(200))) return;
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto slow = probe("smtp", trickle.port(), {"--read-timeout", "1", "--timeout", "2"});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(slow.status, 2);
    EXPECT_NE(slow.err.find("STARTTLS: the server did not finish the dialogue within the time limit"),
              std::string::npos)
        << slow.err;
}

// Each protocol silent at each of its reads, with equal and unequal limits and the defaults: the
// replies before the silent read are written up front, so the client reads them at once, and
// the silent read, waiting its whole read timeout, is judged by its step's check whatever the
// overall limit. A server still trickling when the limit passes gets the time-limit text. Every
// run ends within the limit plus three read timeouts. Each case has its own server; the cases
// run side by side.
TEST_F(Starttls, SilentRepliesAreJudgedWhateverTheOverallLimit) {
    struct Limits {
        std::uint64_t timeout;
        std::uint64_t read_timeout;
        bool typed;  // given on the command line (else the defaults, 10 and 5)
    };
    struct Case {
        std::string protocol;
        std::string up_front;  // written at once, before the silence or the trickle
        bool trickle;          // then one byte every 250 ms instead of silence
        Limits limits;
        std::string error;
    };
    struct Script {
        std::string protocol;
        std::string up_front;
        std::string error;
    };
    const std::vector<Script> silent_at = {
        {"smtp", "", "SMTP: unexpected banner: "},
        {"smtp", "220 ready\r\n", "SMTP: EHLO rejected: "},
        {"smtp", "220 ready\r\n250 STARTTLS\r\n", "SMTP: STARTTLS rejected: "},
        {"smtp", "220-first line\r\n", "SMTP: EHLO rejected: "},
        {"imap", "", "IMAP: STARTTLS rejected: "},
        {"imap", "* OK ready\r\n", "IMAP: STARTTLS rejected: "},
        {"pop3", "", "POP3: unexpected banner: "},
        {"pop3", "+OK ready\r\n", "POP3: STLS rejected: "},
        {"ftp", "", "FTP: AUTH TLS rejected: "},
        {"ftp", "220 ready\r\n", "FTP: AUTH TLS rejected: "},
    };
    const std::string time_limit = "STARTTLS: the server did not finish the dialogue within the time limit";
    std::vector<Case> cases = {
        {"imap", "", false, {10, 5, false}, "IMAP: STARTTLS rejected: "},
        {"smtp", "", true, {1, 1, true}, time_limit},
        {"smtp", "", true, {1, 2, true}, time_limit},
        {"imap", "* OK ready\r\n", true, {2, 1, true}, time_limit},
    };
    for (const Limits& l : {Limits{1, 1, true}, Limits{2, 1, true}, Limits{1, 2, true}})
        for (const Script& s : silent_at) cases.push_back({s.protocol, s.up_front, false, l, s.error});

    struct Outcome {
        std::uint16_t port = 0;
        RunResult result;
        std::chrono::steady_clock::duration took{};
    };
    std::vector<Outcome> outcomes(cases.size());
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        runs.emplace_back([&c = cases[i], &o = outcomes[i]] {
            ScriptServer server([&c](ScriptServer::Io& io) {
                if (!c.up_front.empty() && !io.write(c.up_front)) return;
                if (!c.trickle) {
                    io.idle(std::chrono::minutes(5));
                    return;
                }
                for (int k = 0; k < 1200; ++k) {
                    if (!io.write("2") || !io.idle(std::chrono::milliseconds(250))) return;
                }
            });
            std::vector<std::string> args;
            if (c.limits.typed)
                args = {"--timeout", std::to_string(c.limits.timeout), "--read-timeout",
                        std::to_string(c.limits.read_timeout)};
            o.port = server.port();
            const auto start = std::chrono::steady_clock::now();
            o.result = probe(c.protocol, server.port(), args);
            o.took = std::chrono::steady_clock::now() - start;
        });
    }
    for (auto& t : runs) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(c.protocol + (c.trickle ? " trickling" : " silent") + " after " +
                     testing::PrintToString(c.up_front) + ", --timeout " + std::to_string(c.limits.timeout) +
                     " --read-timeout " + std::to_string(c.limits.read_timeout));
        EXPECT_EQ(o.result.status, 2) << o.result.err;
        EXPECT_NE(o.result.err.find("localhost:" + std::to_string(o.port) + ": " + c.error + "\n"), std::string::npos)
            << o.result.err;
        const auto limit = std::max<std::uint64_t>({c.limits.timeout, c.limits.read_timeout, 1});
        const auto bound = std::chrono::seconds(limit + 3 * c.limits.read_timeout);
        // Room for starting the program on a loaded machine.
        EXPECT_LT(o.took, bound + std::chrono::seconds(3) * testsupport::kTimeScale)
            << std::chrono::duration_cast<std::chrono::milliseconds>(o.took).count() << " ms";
    }
}

// A STARTTLS target gets only its certificate blocks in the pretty report, typed on the
// command line (where a host name is completed to an https:// URL) or read from standard input.
TEST_F(Starttls, PrettyReportHasNoConnectionBlock) {
    ScriptServer server([](ScriptServer::Io&) {}, pki_->path("leaf-chain.pem"), pki_->path("leaf.key"),
                        [](ScriptServer::Io& io) {
                            io.write("+OK ready\r\n");
                            io.read_line();
                            io.write("+OK go\r\n");
                        });
    const std::string target = "localhost:" + std::to_string(server.port());
    const std::vector<std::string> common = {"--starttls", "pop3", "--ca-cert", ca(), "--no-trust-check",
                                             "--no-diagnose"};
    std::vector<std::string> typed = common;
    typed.push_back(target);
    std::vector<std::string> listed = common;
    listed.push_back("-");
    testsupport::RunOptions from_stdin;
    from_stdin.stdin_data = target + "\n";
    for (const auto& r : {testsupport::brenk(typed), testsupport::brenk(listed, from_stdin)}) {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Common Name  : Test Leaf"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Debug"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("HTTP protocol"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("HTTP response code"), std::string::npos) << r.out;
    }
}

TEST_F(Starttls, OverridesAndDefaultPorts) {
    ScriptServer server([](ScriptServer::Io&) {}, pki_->path("leaf-chain.pem"), pki_->path("leaf.key"),
                        [](ScriptServer::Io& io) {
                            io.write("+OK ready\r\n");
                            io.read_line();
                            io.write("+OK go\r\n");
                        });
    // The target's default port (110) is sent to the scripted server by the override.
    auto r = testsupport::brenk({"--starttls", "pop3", "mail.test", "--connect-to",
                                 "mail.test:110:127.0.0.1:" + std::to_string(server.port()), "--ca-cert", ca(),
                                 "--sni", "localhost", "--no-trust-check", "--no-diagnose", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json c = json::parse(r.out).at("connection");
    EXPECT_EQ(c.at("connect_override"), "--connect-to mail.test:110 -> 127.0.0.1:" + std::to_string(server.port()));

    auto refused = testsupport::brenk(
        {"--starttls", "imap", "127.0.0.1:" + std::to_string(peers::free_port()), "--no-trust-check", "--no-diagnose"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("TCP connection refused by 127.0.0.1:"), std::string::npos) << refused.err;
}

}  // namespace
