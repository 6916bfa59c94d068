// OCSP checks: address filter, refusals before any traffic, and exchanges with real and
// scripted responders inside a private network namespace (198.18.0.1 on its loopback device).
#include "cert/ocsp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ossl.hpp"
#include "probe/tls/tls.hpp"
#include "support/script_server.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kResponderIp = "198.18.0.1";
constexpr std::uint16_t kRootPort = 8080;    // openssl ocsp for the root CA, delegated signer
constexpr std::uint16_t kInterPort = 8081;   // openssl ocsp for the intermediate CA, signs itself
constexpr std::uint16_t kPythonPort = 8082;  // python3 -m http.server: no POST, answers 501

// Root CA with a delegated OCSP signer and three leaves (good, revoked, not in the index), an
// intermediate CA with one leaf, and the two responder index files.
constexpr const char* kPkiScript = R"SH(set -e
cat > ext.cnf <<'EOF'
[ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
[leaf]
basicConstraints = CA:false
[tlsserver]
basicConstraints = CA:false
extendedKeyUsage = serverAuth
subjectAltName = IP:198.18.0.1
[signer]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = OCSPSigning
EOF
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
issue() {
  key "$1"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "$4" -days 36500 \
    -extfile ext.cnf -extensions "$5" -out "$1.pem"
}
key root
openssl req -x509 -new -key root.key -subj "/CN=Test Root CA" -days 36500 \
  -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign -out root.pem
key other
openssl req -x509 -new -key other.key -subj "/CN=Unrelated CA" -days 36500 \
  -addext basicConstraints=critical,CA:true -out other.pem
issue signer "Test OCSP Signer" root 0x10 signer
issue good good.example.com root 0x1001 leaf
issue revoked revoked.example.com root 0x1002 leaf
issue stranger stranger.example.com root 0x1003 leaf
issue inter "Test Intermediate CA" root 0x20 ca
issue sub sub.example.com inter 0x2001 leaf
issue tlsserver 198.18.0.1 root 0x30 tlsserver
issue untrusted 198.18.0.1 other 0x31 tlsserver
printf 'V\t21250101000000Z\t\t1001\tunknown\t/CN=good.example.com\n' > root-index.txt
printf 'R\t21250101000000Z\t240101000000Z,keyCompromise\t1002\tunknown\t/CN=revoked.example.com\n' >> root-index.txt
printf 'V\t21250101000000Z\t\t2001\tunknown\t/CN=sub.example.com\n' > inter-index.txt
)SH";

using ossl::PkeyPtr;
using ossl::X509Ptr;

class Pki {
public:
    Pki() : ok_(testsupport::sh("cd '" + dir_.path().string() + "' && (" + kPkiScript + ") >pki.log 2>&1") == 0) {}
    bool ok() const { return ok_; }
    const fs::path& dir() const { return dir_.path(); }

    X509Ptr cert(const std::string& name) const {
        std::string pem = testsupport::read_file(dir() / (name + ".pem"));
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509Ptr x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        return x;
    }
    PkeyPtr key(const std::string& name) const {
        std::string pem = testsupport::read_file(dir() / (name + ".key"));
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        PkeyPtr k(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        return k;
    }
    std::string der(const std::string& name) const {
        X509Ptr x = cert(name);
        unsigned char* out = nullptr;
        int len = x ? i2d_X509(x.get(), &out) : -1;
        if (len <= 0) return {};
        std::string d(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
        OPENSSL_free(out);
        return d;
    }

private:
    testsupport::TempDir dir_;
    bool ok_;
};

const Pki& pki() {
    static const Pki p;  // built once per test process
    return p;
}

// A signed OCSP answer for `cert`, made directly with OpenSSL so that its times can lie in the past.
std::string make_response(const std::string& cert, const std::string& issuer, const std::string& signer,
                          long this_update_offset, long next_update_offset,
                          int response_status = OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    const Pki& p = pki();
    OCSP_RESPONSE* resp = nullptr;
    if (response_status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        resp = OCSP_response_create(response_status, nullptr);
    } else {
        X509Ptr c = p.cert(cert), i = p.cert(issuer), s = p.cert(signer);
        PkeyPtr k = p.key(signer);
        OCSP_BASICRESP* bs = OCSP_BASICRESP_new();
        OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), c.get(), i.get());
        ASN1_TIME* thisupd = X509_gmtime_adj(nullptr, this_update_offset);
        ASN1_TIME* nextupd = X509_gmtime_adj(nullptr, next_update_offset);
        OCSP_basic_add1_status(bs, id, V_OCSP_CERTSTATUS_GOOD, 0, nullptr, thisupd, nextupd);
        OCSP_basic_sign(bs, s.get(), k.get(), EVP_sha256(), nullptr, 0);
        resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
        ASN1_TIME_free(thisupd);
        ASN1_TIME_free(nextupd);
        OCSP_CERTID_free(id);
        OCSP_BASICRESP_free(bs);
    }
    unsigned char* out = nullptr;
    int len = i2d_OCSP_RESPONSE(resp, &out);
    OCSP_RESPONSE_free(resp);
    if (len <= 0) return {};
    std::string d(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    return d;
}

std::string http_200(const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Serves one connection with fixed bytes: reads the request head and its declared body, writes
// the reply, then closes at once or (hold_open) only after the client has gone. With a TLS
// context the exchange runs over TLS.
class ScriptedResponder {
public:
    explicit ScriptedResponder(std::string reply, bool hold_open = false, const std::string& ip = kResponderIp,
                               SSL_CTX* tls = nullptr)
        : reply_(std::move(reply)),
          hold_open_(hold_open),
          server_([this](peers::ScriptServer::Io& io) { answer(io); }, options(ip, tls)) {}
    bool ok() const { return server_.ok(); }
    std::uint16_t port() const { return server_.port(); }
    // What the client sent; waits for the connection to be served.
    std::string received() {
        server_.wait_served(1, 10s);
        std::lock_guard<std::mutex> l(mu_);
        return received_;
    }
    bool connected() { return server_.wait_served(1, 10s); }

private:
    static peers::ScriptServer::Options options(const std::string& ip, SSL_CTX* tls) {
        peers::ScriptServer::Options o;
        o.ip = ip;
        o.tls = tls;
        o.read_timeout = 5s;
        return o;
    }
    void answer(peers::ScriptServer::Io& io) {
        std::string got = io.read_head();
        if (!got.empty()) io.write(reply_);
        if (hold_open_) io.idle(5min);  // or until the client leaves
        std::lock_guard<std::mutex> l(mu_);
        received_ = std::move(got);
    }

    std::string reply_;
    bool hold_open_;
    std::mutex mu_;
    std::string received_;
    peers::ScriptServer server_;  // last: its thread may call answer() as soon as it starts
};

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Equal to `expected`, or beginning with it when it ends with "…".
bool status_matches(const std::string& status, const std::string& expected) {
    const std::string ellipsis = "\u2026";
    if (expected.size() >= ellipsis.size() &&
        expected.compare(expected.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
        return starts_with(status, expected.substr(0, expected.size() - ellipsis.size()));
    }
    return status == expected;
}

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// --- Without a network ------------------------------------------------------------------------

TEST(OcspHostFilter, RefusesPrivateAndSpecialAddresses) {
    struct Case {
        const char* host;
        bool safe;
    };
    const Case cases[] = {
        {"ocsp.example.com", true},
        {"localhost", true},  // names are judged by the connected address
        {"0.0.0.0", false},
        {"255.255.255.255", false},
        {"10.1.2.3", false},
        {"127.0.0.1", false},
        {"127.255.0.9", false},
        {"169.254.169.254", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"172.15.0.1", true},
        {"192.168.1.10", false},
        {"192.0.2.1", false},
        {"198.51.100.7", false},
        {"203.0.113.200", false},
        {"198.18.0.1", true},
        {"100.64.0.1", true},
        {"224.0.0.1", true},
        {"0.1.2.3", true},
        {"240.0.0.1", true},
        {"8.8.8.8", true},
        {"::", false},
        {"::1", false},
        {"[::1]", false},
        {"[[::1]]", false},
        {"fe80::1", false},
        {"febf::1", false},
        {"fec0::1", true},
        {"fc00::1", false},
        {"fdff::1", false},
        {"fe00::1", true},
        {"::ffff:10.0.0.1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:192.168.0.1", false},
        {"::ffff:172.20.0.1", false},
        {"::ffff:169.254.1.1", false},
        {"::ffff:0.0.0.0", true},
        {"::ffff:192.0.2.1", true},
        {"::ffff:8.8.8.8", true},
        {"2001:db8::1", true},
        {"2606:4700::1", true},
        {"::2", true},
        {"010.1.2.3", true},  // not dotted decimal as the parser reads it: a name
    };
    for (const auto& c : cases)
        EXPECT_EQ(ocsp::is_safe_ocsp_host(c.host), c.safe) << c.host;
}

TEST(Ocsp, RefusesBeforeAnyTraffic) {
    ASSERT_TRUE(pki().ok()) << testsupport::read_file(pki().dir() / "pki.log");
    const std::string cert = pki().der("good");
    const std::string issuer = pki().der("root");

    // A listener on loopback that must never see a connection.
    peers::Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok());
    const std::string p = std::to_string(listener.port());

    struct Case {
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        {"ldap://ocsp.example.com/", "unknown (OCSP responder rejected: unsupported scheme 'ldap')"},
        {"LDAP://ocsp.example.com/", "unknown (OCSP responder rejected: unsupported scheme 'ldap')"},
        {"http://127.0.0.1:" + p + "/", "unknown (OCSP responder rejected: private/loopback address)"},
        {"http://[::1]:" + p + "/", "unknown (OCSP responder rejected: private/loopback address)"},
        {"https://10.1.2.3/ocsp", "unknown (OCSP responder rejected: private/loopback address)"},
        {"http://[::ffff:127.0.0.1]:" + p + "/", "unknown (OCSP responder rejected: private/loopback address)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ocsp::check_ocsp_status(cert, issuer, c.url, false), c.expected) << c.url;

    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::fcntl(listener.fd(), F_SETFL, O_NONBLOCK);
    EXPECT_LT(::accept(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len), 0) << "a refused responder was contacted";
}

TEST(Ocsp, InputFailuresBecomeStatusTexts) {
    ASSERT_TRUE(pki().ok());
    const std::string cert = pki().der("good");
    const std::string issuer = pki().der("root");

    // No issuer wins over a URL that would be refused.
    EXPECT_EQ(ocsp::check_ocsp_status(cert, std::nullopt, "http://127.0.0.1/", false),
              "unknown (no issuer certificate available)");
    EXPECT_TRUE(starts_with(ocsp::check_ocsp_status("not a certificate", issuer, "http://ocsp.example.com/", false),
                            "error: failed to parse cert: error:"));
    EXPECT_TRUE(starts_with(ocsp::check_ocsp_status(cert, std::string("junk"), "http://ocsp.example.com/", false),
                            "error: failed to parse issuer: error:"));
    // A certificate that fails to parse is reported even without an issuer.
    EXPECT_TRUE(starts_with(ocsp::check_ocsp_status("", std::nullopt, "http://ocsp.example.com/", false),
                            "error: failed to parse cert: "));
    for (const char* url : {"not a url", "http://exa mple.com/", "http://ocsp.example.com:99999/", ""}) {
        EXPECT_TRUE(starts_with(ocsp::check_ocsp_status(cert, issuer, url, false), "error: invalid OCSP URL: "))
            << url << " -> " << ocsp::check_ocsp_status(cert, issuer, url, false);
    }
    X509Ptr c = pki().cert("good");
    EXPECT_EQ(ocsp::check_ocsp_status_x509(c.get(), nullptr, "http://ocsp.example.com/", false),
              "unknown (no issuer certificate available)");
}

// --- Inside a private network namespace -------------------------------------------------------

class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& log) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const std::string dir = cwd.string(), out = log.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    ~Child() { stop(); }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

class OcspResponder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skip_reason_ = "needs root to create a network namespace (unshare CLONE_NEWNET)";
            return;
        }
        ::signal(SIGPIPE, SIG_IGN);  // scripted servers write to clients that may have gone
        original_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ns_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
            skip_reason_ = std::string("network namespaces unavailable: ") + std::strerror(errno);
            if (original_ns_ >= 0) ::close(original_ns_);
            original_ns_ = -1;
            return;
        }
        if (testsupport::sh(std::string("ip addr add ") + kResponderIp + "/32 dev lo && ip link set lo up") != 0) {
            setup_error_ = "could not configure the loopback device of the namespace";
            return;
        }
        if (!pki().ok()) {
            setup_error_ = "PKI generation failed: " + testsupport::read_file(pki().dir() / "pki.log");
            return;
        }
        const fs::path dir = pki().dir();
        children_ = new std::vector<Child>();
        children_->emplace_back(std::vector<std::string>{"openssl", "ocsp", "-index", "root-index.txt", "-port",
                                                         std::to_string(kRootPort), "-rsigner", "signer.pem", "-rkey",
                                                         "signer.key", "-CA", "root.pem", "-ndays", "1", "-ignore_err"},
                                dir, dir / "root-responder.log");
        children_->emplace_back(std::vector<std::string>{"openssl", "ocsp", "-index", "inter-index.txt", "-port",
                                                         std::to_string(kInterPort), "-rsigner", "inter.pem", "-rkey",
                                                         "inter.key", "-CA", "inter.pem", "-ndays", "1", "-ignore_err"},
                                dir, dir / "inter-responder.log");
        for (std::uint16_t port : {kRootPort, kInterPort}) {
            if (!wait_for_port(port)) {
                setup_error_ = "responder on port " + std::to_string(port) + " did not start";
                return;
            }
        }
    }

    // A plain web server, which answers POST with 501; started only by the test that needs it.
    static bool start_web_server() {
        const fs::path dir = pki().dir();
        fs::create_directories(dir / "www");
        children_->emplace_back(std::vector<std::string>{"python3", "-m", "http.server", std::to_string(kPythonPort),
                                                         "--bind", kResponderIp},
                                dir / "www", dir / "python.log");
        return wait_for_port(kPythonPort);
    }

    static void TearDownTestSuite() {
        delete children_;
        children_ = nullptr;
        if (original_ns_ >= 0) {
            ::setns(original_ns_, CLONE_NEWNET);
            ::close(original_ns_);
            original_ns_ = -1;
        }
    }

    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    }

    // Waits until something listens on the port. Connecting to find out would block the
    // single-process openssl responder on an empty connection, so read the socket tables.
    static bool wait_for_port(std::uint16_t port) {
        char hex[8];
        std::snprintf(hex, sizeof hex, ":%04X", port);
        const auto until = std::chrono::steady_clock::now() + 60s;  // slow under a loaded parallel run
        while (std::chrono::steady_clock::now() < until) {
            for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
                for (const auto& line : text_lines(testsupport::read_file(table))) {
                    // "sl local_address rem_address st ...": a local port and state 0A (LISTEN).
                    std::istringstream in(line);
                    std::string sl, local, remote, state;
                    in >> sl >> local >> remote >> state;
                    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) return true;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    static std::string url(std::uint16_t port, const std::string& path = "/") {
        return "http://" + std::string(kResponderIp) + ":" + std::to_string(port) + path;
    }

    static std::string check(const std::string& cert, const std::string& issuer, const std::string& u) {
        return ocsp::check_ocsp_status(pki().der(cert), pki().der(issuer), u, false);
    }

    static inline std::string skip_reason_;
    static inline std::string setup_error_;
    static inline int original_ns_ = -1;
    static inline std::vector<Child>* children_ = nullptr;
};

TEST_F(OcspResponder, StatusesFromRealResponders) {
    ASSERT_TRUE(start_web_server()) << testsupport::read_file(pki().dir() / "python.log");
    struct Case {
        const char* what;
        const char* cert;
        const char* issuer;
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        {"good, delegated signer", "good", "root", url(kRootPort), "good"},
        {"revoked", "revoked", "root", url(kRootPort, "/ocsp/path"), "revoked"},
        {"not in the responder's index", "stranger", "root", url(kRootPort), "unknown"},
        {"intermediate issuer signs its own answers", "sub", "inter", url(kInterPort), "good"},
        {"responder that refuses POST", "good", "root", url(kPythonPort),
         "error: OCSP responder returned non-200: HTTP/1.0 501 Unsupported method ('POST')"},
        {"nothing listening", "good", "root", url(9),
         "unknown (could not reach OCSP responder at 198.18.0.1:9 \u2014 CA endpoint unreachable, possibly "
         "firewall-blocked: TCP connection refused by 198.18.0.1:9 (port may not be open))"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.cert, c.issuer, c.url), c.expected) << c.what;
}

TEST_F(OcspResponder, AnswerForAnotherIssuerFailsVerification) {
    // The intermediate's responder signs with the intermediate's key; asking it about a leaf
    // while naming the root as issuer must not verify.
    EXPECT_TRUE(starts_with(check("sub", "root", url(kInterPort)),
                            "error: OCSP response signature verification failed: error:"));
}

TEST_F(OcspResponder, UnresolvableNameIsUnreachable) {
    const std::string status = check("good", "root", "http://ocsp.nonexistent.invalid/");
    EXPECT_TRUE(starts_with(status,
                            "unknown (could not reach OCSP responder at ocsp.nonexistent.invalid:80 \u2014 CA endpoint "
                            "unreachable, possibly firewall-blocked: DNS resolution failed for "
                            "'ocsp.nonexistent.invalid': "))
        << status;

    // The URL's host is written in lower case, as the URL parser normalises it.
    const std::string mixed = check("good", "root", "http://OCSP.NonExistent.INVALID:8/ocsp");
    EXPECT_TRUE(starts_with(mixed, "unknown (could not reach OCSP responder at ocsp.nonexistent.invalid:8 \u2014 "))
        << mixed;
}

TEST_F(OcspResponder, ScriptedAnswers) {
    const std::string good = make_response("good", "root", "root", -60, 3600);
    const std::string cap(ocsp::kMaxResponseBytes, 'x');
    const std::string header_404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        const char* what;
        std::string reply;
        std::string expected;  // exact, or a prefix when it ends with "…"
    };
    const Case cases[] = {
        {"signed by the issuer itself", http_200(good), "good"},
        {"stale: nextUpdate a day ago", http_200(make_response("good", "root", "root", -2 * 86400, -86400)),
         "error: OCSP response is outside its validity period: error:…"},
        {"thisUpdate in the future beyond the skew", http_200(make_response("good", "root", "root", 3600, 7200)),
         "error: OCSP response is outside its validity period: error:…"},
        {"a few seconds of skew are fine", http_200(make_response("good", "root", "root", 30, 7200)), "good"},
        {"signed by an unrelated CA", http_200(make_response("good", "root", "other", -60, 3600)),
         "error: OCSP response signature verification failed: error:…"},
        {"unauthorized", http_200(make_response("good", "root", "root", 0, 0, OCSP_RESPONSE_STATUS_UNAUTHORIZED)),
         "error: OCSP response status: OcspResponseStatus(6)"},
        {"404", header_404, "error: OCSP responder returned non-200: HTTP/1.1 404 Not Found"},
        {"empty status line", "\r\n\r\nbody", "error: OCSP responder returned non-200: (empty)"},
        {"200 without body", "HTTP/1.0 200 OK\r\n\r\n", "error: empty OCSP response body"},
        {"no blank line", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n", "error: malformed OCSP HTTP response"},
        {"no answer at all", "", "error: malformed OCSP HTTP response"},
        {"body is no OCSP response", http_200("garbage"), "error: OCSP response parse failed: error:…"},
        {"exactly the size cap is read", "HTTP/1.0 200 OK\r\n\r\n" + cap.substr(0, ocsp::kMaxResponseBytes - 19),
         "error: OCSP response parse failed: error:…"},
        {"one byte over the cap", "HTTP/1.0 200 OK\r\n\r\n" + cap.substr(0, ocsp::kMaxResponseBytes - 18),
         "error: OCSP response too large (>1 MB)"},
    };
    for (const auto& c : cases) {
        ScriptedResponder server(c.reply);
        ASSERT_TRUE(server.ok());
        const std::string status = check("good", "root", url(server.port()));
        EXPECT_TRUE(status_matches(status, c.expected)) << c.what << ": " << status;
    }
}

TEST_F(OcspResponder, RequestUsesPathRootAndHostWithoutPort) {
    ScriptedResponder server(http_200(make_response("good", "root", "root", -60, 3600)));
    ASSERT_TRUE(server.ok());
    // No path, explicit port, a query and user information that are not used.
    const std::string u = "http://user:pw@198.18.0.1:" + std::to_string(server.port()) + "?q=1#frag";
    EXPECT_EQ(check("good", "root", u), "good");
    const std::string request = server.received();
    const auto head_end = request.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << request;
    const std::string body = request.substr(head_end + 4);
    EXPECT_EQ(request.substr(0, head_end + 4),
              "POST / HTTP/1.0\r\nHost: 198.18.0.1\r\nContent-Type: application/ocsp-request\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");

    // The body is one DER request for exactly this certificate, without a nonce.
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    OCSP_REQUEST* req = d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(body.size()));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(OCSP_request_onereq_count(req), 1);
    EXPECT_EQ(OCSP_REQUEST_get_ext_count(req), 0);
    EXPECT_EQ(OCSP_request_is_signed(req), 0);
    X509Ptr cert = pki().cert("good"), issuer = pki().cert("root");
    OCSP_CERTID* expected = OCSP_cert_to_id(EVP_sha1(), cert.get(), issuer.get());
    EXPECT_EQ(OCSP_id_cmp(OCSP_onereq_get0_id(OCSP_request_onereq_get0(req, 0)), expected), 0);
    OCSP_CERTID_free(expected);
    OCSP_REQUEST_free(req);
}

TEST_F(OcspResponder, HttpsResponderIsVerified) {
    const std::string reply = http_200(make_response("good", "root", "root", -60, 3600));
    const fs::path dir = pki().dir();
    struct Case {
        const char* what;
        const char* server;
        std::string expected;  // exact, or a prefix when it ends with "…"
    };
    const Case cases[] = {
        {"server certificate from the trusted root", "tlsserver", "good"},
        {"server certificate from an unknown CA", "untrusted", "error: OCSP TLS handshake failed: error:…"},
    };
    // OpenSSL's default trust follows SSL_CERT_FILE: trust only the test root.
    const char* old = std::getenv("SSL_CERT_FILE");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("SSL_CERT_FILE", (dir / "root.pem").c_str(), 1);
    for (const auto& c : cases) {
        ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
        ASSERT_EQ(
            SSL_CTX_use_certificate_file(ctx.get(), (dir / (std::string(c.server) + ".pem")).c_str(), SSL_FILETYPE_PEM),
            1);
        ASSERT_EQ(
            SSL_CTX_use_PrivateKey_file(ctx.get(), (dir / (std::string(c.server) + ".key")).c_str(), SSL_FILETYPE_PEM),
            1);
        ScriptedResponder server(reply, false, kResponderIp, ctx.get());
        ASSERT_TRUE(server.ok());
        const std::string u = "https://" + std::string(kResponderIp) + ":" + std::to_string(server.port()) + "/";
        const std::string status = check("good", "root", u);
        EXPECT_TRUE(status_matches(status, c.expected)) << c.what << ": " << status;
        server.received();
    }
    if (saved) {
        ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_FILE");
    }
}

TEST_F(OcspResponder, VerboseLinesTellTheSteps) {
    testing::internal::CaptureStderr();
    const std::string status = ocsp::check_ocsp_status(pki().der("good"), pki().der("root"), url(kRootPort), true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, "good");
    EXPECT_EQ(err,
              "* OCSP check: 198.18.0.1:8080/\n"
              "* OCSP responder connected: 198.18.0.1:8080\n"
              "* OCSP response signature verified\n"
              "* OCSP status: good\n");
}

TEST_F(OcspResponder, AnswerOnConnectionLeftOpenIsUsedAtTheDeadline) {
    ScriptedResponder server(http_200(make_response("good", "root", "root", -60, 3600)), /*hold_open=*/true);
    ASSERT_TRUE(server.ok());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check("good", "root", url(server.port())), "good");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 4s);
    // The 5 s deadline with room for a loaded machine, far below the 5 minutes the peer waits.
    EXPECT_LT(took, 30s) << "the exchange must end at its deadline";
}

TEST_F(OcspResponder, NameThatLeadsToLoopbackIsRefusedBeforeSending) {
    auto resolved = tls::resolve_host("localhost", 80);
    ASSERT_TRUE(resolved) << resolved.error().full();
    const std::string ip = resolved->address.ip();
    ScriptedResponder server(http_200("unused"), false, ip);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(check("good", "root", "http://localhost:" + std::to_string(server.port()) + "/"),
              "unknown (OCSP responder rejected: localhost resolved to private/loopback address " + ip + ")");
    EXPECT_TRUE(server.connected());
    EXPECT_EQ(server.received(), "") << "nothing may be sent to a refused responder";
}

}  // namespace
