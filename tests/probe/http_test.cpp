#include "probe/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "probe/proxy.hpp"
#include "support/probe_peers.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::Child;
using peers::free_port;
using peers::have_program;
using peers::HttpScript;
using Seen = peers::SeenRequest;
using testsupport::TempDir;

// ---------------------------------------------------------------------------------------------
// Helpers: programs, environment, replies

// Debian's interpreter when present: wrappers in front of it can take seconds to start.
std::string python_program() {
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Sets or removes environment variables for one scope.
class EnvGuard {
public:
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    void clear_proxy_and_ca() {
        for (const char* n : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                              "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"})
            set(n, std::nullopt);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

http::ClientBuild build(const http::HttpClientOptions& o) {
    auto b = http::blocking_client_with_summary(o);
    if (!b) throw std::runtime_error(b.error().full());
    return std::move(*b);
}

const http::HttpError* cause(const brenk::Error& e) { return e.cause<http::HttpError>(); }

std::string reply(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// ---------------------------------------------------------------------------------------------
// Records and status texts

TEST(HttpHeaderRecord, JsonAndDebugForms) {
    http::HttpHeader h{"content-type", "text/\"x\""};
    EXPECT_EQ(http::to_json(h).dump(), R"({"name":"content-type","value":"text/\"x\""})");
    EXPECT_EQ(http::to_json(std::vector<http::HttpHeader>{h, {"a", ""}}).dump(),
              R"([{"name":"content-type","value":"text/\"x\""},{"name":"a","value":""}])");
    EXPECT_EQ(h.debug_form(), R"(HttpHeader { name: "content-type", value: "text/\"x\"" })");
}

TEST(HttpStatusDisplay, NumberAndStandardPhrase) {
    const std::vector<std::pair<std::uint16_t, std::string>> cases = {
        {200, "200 OK"},
        {400, "400 Bad Request"},
        {404, "404 Not Found"},
        {407, "407 Proxy Authentication Required"},
        {503, "503 Service Unavailable"},
        {599, "599 <unknown status code>"},
        {0, "0 <unknown status code>"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(http::status_display(code), text);
}

// ---------------------------------------------------------------------------------------------
// CA files and directories (certificates made with the openssl command)

class HttpPki : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!have_program("openssl")) return;
        dir_ = new TempDir();
        const std::string d = dir_->path().string();
        const std::string cmd =
            "cd '" + d + "' && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
            "-days 36500 -subj '/CN=brenk test CA' -addext basicConstraints=critical,CA:TRUE "
            "-addext keyUsage=critical,keyCertSign,cRLSign && "
            "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
            "-subj '/CN=127.0.0.1' && "
            "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' "
            "> ext.cnf && "
            "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 36500 "
            "-extfile ext.cnf";
        ok_ = testsupport::sh("(" + cmd + ") >/dev/null 2>&1") == 0;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!have_program("openssl")) GTEST_SKIP() << "the openssl command is not installed";
        ASSERT_TRUE(ok_) << "making the test PKI failed";
    }
    static fs::path path(const std::string& name) { return dir_->path() / name; }
    static std::string file(const std::string& name) { return testsupport::read_file(path(name)); }

    static inline TempDir* dir_ = nullptr;
    static inline bool ok_ = false;
};

TEST_F(HttpPki, CaFileGivesItsCertificatesInOrder) {
    TempDir t;
    auto p = t.write("two.pem", "leading text\n" + file("ca.pem") + file("srv.key") + file("srv.pem"));
    auto certs = http::load_ca_file(p.string());
    ASSERT_TRUE(certs) << certs.error().full();
    ASSERT_EQ(certs->size(), 2u);
    char name[256];
    X509_NAME_oneline(X509_get_subject_name((*certs)[0].get()), name, sizeof name);
    EXPECT_STREQ(name, "/CN=brenk test CA");
}

TEST_F(HttpPki, CaFileFailures) {
    TempDir t;
    const std::string broken =
        "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    struct Case {
        std::string file;
        std::optional<std::string> content;  // nullopt: the file does not exist
        std::string message;
    } cases[] = {
        {"missing.pem", std::nullopt, "Failed to read CA certificate file: "},
        {"key-only.pem", file("srv.key"), "No certificates found in CA file: "},
        {"empty.pem", "", "No certificates found in CA file: "},
        {"broken.pem", file("ca.pem") + broken, "Failed to parse CA certificate from: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path p = t.path() / c.file;
        if (c.content) t.write(c.file, *c.content);
        auto r = http::load_ca_file(p.string());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain().front(), c.message + p.string());
        if (c.file == "missing.pem") {
            EXPECT_NE(r.error().full().find("(os error 2)"), std::string::npos);
        }
    }
}

TEST_F(HttpPki, CaDirCountsCertificatesOfPemCrtAndCerFiles) {
    TempDir t;
    t.write("a.pem", file("ca.pem") + file("srv.pem"));
    t.write("b.cer", file("ca.pem"));
    t.write("README", file("ca.pem"));
    t.write("upper.PEM", file("ca.pem"));
    t.write("empty.pem", "");
    t.write("broken.crt", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n");
    fs::create_directory(t.path() / "sub.pem");
    t.write("sub/c.pem", file("ca.pem"));
    auto certs = http::load_ca_dir(t.path().string());
    ASSERT_TRUE(certs) << certs.error().full();
    EXPECT_EQ(certs->size(), 3u);

    TempDir none;
    none.write("README", "hello");
    none.write("empty.pem", "");
    none.write("broken.crt", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n");
    auto zero = http::load_ca_dir(none.path().string());
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->size(), 0u);

    auto built = http::blocking_client_with_summary({.ca_dir = t.path().string()});
    ASSERT_TRUE(built) << built.error().full();
    EXPECT_EQ(built->ca_dir_count, 3u);

    auto missing = http::load_ca_dir((t.path() / "nope").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Failed to read CA path directory: " + (t.path() / "nope").string());
}

TEST_F(HttpPki, FactoryFailsOnABadCaFileOrAnInvalidProxyFirst) {
    auto bad_ca = http::blocking_client_with_summary({.ca_file = "/nonexistent/ca.pem"});
    ASSERT_FALSE(bad_ca);
    EXPECT_EQ(bad_ca.error().message(), "Failed to read CA certificate file: /nonexistent/ca.pem");

    ProxyConfig pc;
    pc.https_proxy.emplace("http://user:s3cret@bad host:3128");
    auto bad_proxy = http::blocking_client_with_summary({.proxy = &pc, .ca_file = "/nonexistent/ca.pem"});
    ASSERT_FALSE(bad_proxy);
    const std::string msg = bad_proxy.error().message();
    EXPECT_TRUE(msg.starts_with("invalid https proxy '")) << msg;
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    EXPECT_NE(msg.find("****"), std::string::npos) << msg;

    ProxyConfig http_only;
    http_only.http_proxy.emplace("ftp://p.test:21");
    auto bad_http = http::blocking_client_with_summary({.proxy = &http_only});
    ASSERT_FALSE(bad_http);
    EXPECT_TRUE(bad_http.error().message().starts_with("invalid http proxy 'ftp://p.test")) << bad_http.error().message();
    EXPECT_TRUE(bad_http.error().message().ends_with("unsupported proxy scheme 'ftp'")) << bad_http.error().message();

    ProxyConfig schemeless;
    schemeless.https_proxy.emplace("127.0.0.1:3128");  // read as an http proxy URL
    EXPECT_TRUE(http::blocking_client_with_summary({.proxy = &schemeless}));
}

// ---------------------------------------------------------------------------------------------
// HTTPS against openssl s_server with the test CA

class HttpTls : public HttpPki {
protected:
    void SetUp() override {
        HttpPki::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        env_.clear_proxy_and_ca();
        port_ = free_port();
        log_ = std::make_unique<TempDir>();
        server_ = std::make_unique<Child>(
            std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                                     path("srv.pem").string(), "-key", path("srv.key").string(), "-www"},
            log_->path() / "s_server.log");
        ASSERT_TRUE(server_->wait_for_port(port_)) << testsupport::read_file(log_->path() / "s_server.log");
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

    EnvGuard env_;
    std::uint16_t port_ = 0;
    std::unique_ptr<TempDir> log_;
    std::unique_ptr<Child> server_;
};

TEST_F(HttpTls, UnknownCaFailsWithATlsError) {
    auto b = build({.timeout = 10s});
    auto r = b.client.get(url());
    ASSERT_FALSE(r);
    const auto* c = cause(r.error());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, http::ErrorKind::Tls) << r.error().full();
    EXPECT_TRUE(c->is_connect());
    EXPECT_FALSE(c->is_timeout());
    EXPECT_NE(r.error().message().find(url()), std::string::npos) << r.error().message();
}

TEST_F(HttpTls, CaFileIsAddedToTheDefaultTrust) {
    auto b = build({.timeout = 10s, .ca_file = path("ca.pem").string()});
    EXPECT_EQ(b.ca_dir_count, 0u);
    auto r = b.client.get(url());
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("<HTML>"), std::string::npos);
}

TEST_F(HttpTls, CaDirectoryIsAddedAndCounted) {
    TempDir d;
    d.write("root.crt", file("ca.pem"));
    auto b = build({.timeout = 10s, .ca_dir = d.path().string()});
    EXPECT_EQ(b.ca_dir_count, 1u);
    auto r = b.client.get(url());
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status, 200);
}

TEST_F(HttpTls, AcceptInvalidCertsSkipsVerification) {
    auto b = build({.timeout = 10s, .accept_invalid_certs = true});
    auto r = b.client.get(url());
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status, 200);
}

TEST_F(HttpTls, SslCertFileAndSslCertDirAreHonoured) {
    {
        EnvGuard g;
        g.set("SSL_CERT_FILE", path("ca.pem").string());
        auto r = build({.timeout = 10s}).client.get(url());
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->status, 200);
    }
    {
        TempDir hashed;
        hashed.write("ca.pem", file("ca.pem"));
        ASSERT_EQ(testsupport::sh("openssl rehash '" + hashed.path().string() + "' >/dev/null 2>&1"), 0);
        EnvGuard g;
        g.set("SSL_CERT_DIR", hashed.path().string());
        auto r = build({.timeout = 10s}).client.get(url());
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->status, 200);
    }
    // And without them the same client set-up fails again.
    auto r = build({.timeout = 10s}).client.get(url());
    EXPECT_FALSE(r);
}

// ---------------------------------------------------------------------------------------------
// Plain HTTP against python3 -m http.server

class HttpPlain : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_program(python_program())) GTEST_SKIP() << "python3 is not installed";
        env_.clear_proxy_and_ca();
        root_ = std::make_unique<TempDir>();
        root_->write("www/hello.txt", "hello world\n");
        root_->write("www/big.bin", std::string(1000, 'x'));
        port_ = free_port();
        server_ = std::make_unique<Child>(
            std::vector<std::string>{python_program(), "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--directory", (root_->path() / "www").string()},
            root_->path() / "http.log");
        ASSERT_TRUE(server_->wait_for_port(port_)) << testsupport::read_file(root_->path() / "http.log");
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    EnvGuard env_;
    std::unique_ptr<TempDir> root_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Child> server_;
};

TEST_F(HttpPlain, GetReturnsStatusHeadersAndBody) {
    auto r = build({.timeout = 10s}).client.get(url("/hello.txt"));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->is_success());
    EXPECT_EQ(r->body, "hello world\n");
    EXPECT_EQ(r->content_length, std::optional<std::uint64_t>(12));
    EXPECT_EQ(r->header("Content-Length"), std::optional<std::string_view>("12"));
    ASSERT_FALSE(r->headers.empty());
    for (const auto& h : r->headers) EXPECT_EQ(h.name, text::ascii_lower(h.name));
    EXPECT_TRUE(r->error_for_status());
}

TEST_F(HttpPlain, NotFoundIsAResponseAndAStatusError) {
    auto r = build({.timeout = 10s}).client.get(url("/missing"));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->status_text(), "404 Not Found");
    auto st = r->error_for_status();
    ASSERT_FALSE(st);
    const auto* c = cause(st.error());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, http::ErrorKind::Status);
    EXPECT_EQ(c->status, 404);
    EXPECT_FALSE(c->is_connect());
    EXPECT_FALSE(c->is_timeout());
    EXPECT_NE(st.error().message().find("404 Not Found"), std::string::npos) << st.error().message();
}

TEST_F(HttpPlain, BodyCap) {
    auto client = build({.timeout = 10s}).client;
    struct Case {
        std::size_t cap;
        bool truncated;
        std::size_t kept;
    } cases[] = {{1000, false, 1000}, {5000, false, 1000}, {999, true, 0}, {0, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap);
        auto r = client.get(url("/big.bin"), c.cap);
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->body_truncated, c.truncated);
        EXPECT_EQ(r->body.size(), c.kept);
        EXPECT_EQ(r->content_length, std::optional<std::uint64_t>(1000));
        EXPECT_FALSE(r->body_error);
    }
}

// ---------------------------------------------------------------------------------------------
// Connection failures and time limits

TEST(HttpFailures, RefusedPortIsAConnectError) {
    EnvGuard env;
    env.clear_proxy_and_ca();
    const std::uint16_t port = free_port();
    auto r = build({.timeout = 10s}).client.get("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(r);
    const auto* c = cause(r.error());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, http::ErrorKind::Connect) << r.error().full();
    EXPECT_TRUE(c->is_connect());
    EXPECT_FALSE(c->is_timeout());
}

TEST(HttpFailures, SilentServerIsATimeoutAfterTheConnect) {
    EnvGuard env;
    env.clear_proxy_and_ca();
    // The kernel completes the handshake for a listening socket; nobody ever answers.
    peers::Listener silent;
    ASSERT_TRUE(silent.ok());
    const auto start = std::chrono::steady_clock::now();
    auto r = build({.timeout = 1s}).client.get("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    const auto* c = cause(r.error());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, http::ErrorKind::Timeout) << r.error().full();
    EXPECT_TRUE(c->is_timeout());
    EXPECT_FALSE(c->is_connect());
    EXPECT_GE(took, 900ms);
    // The 1 s limit with room for a loaded machine; the silent peer never answers.
    EXPECT_LT(took, 15s);
}

TEST(HttpFailures, ConnectTimeoutCountsAsAConnectFailure) {
    EnvGuard env;
    env.clear_proxy_and_ca();
    // A listener whose accept queue is full drops further connection attempts.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    std::this_thread::sleep_for(200ms);
    auto r = build({.timeout = 10s, .connect_timeout = 1s}).client.get("http://127.0.0.1:" +
                                                                        std::to_string(ntohs(a.sin_port)) + "/");
    for (int c : fillers) ::close(c);
    ::close(fd);
    ASSERT_FALSE(r);
    const auto* c = cause(r.error());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, http::ErrorKind::Timeout) << r.error().full();
    EXPECT_TRUE(c->is_timeout());
    EXPECT_TRUE(c->is_connect());
}

TEST(HttpFailures, UnusableUrlsFailAtSending) {
    auto client = build({.timeout = 5s}).client;
    for (const char* u : {"not a url", "ftp://127.0.0.1/file", "file:///etc/passwd", "http://"}) {
        SCOPED_TRACE(u);
        auto r = client.get(u);
        ASSERT_FALSE(r);
        const auto* c = cause(r.error());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->kind, http::ErrorKind::Url) << r.error().full();
    }
}

TEST(HttpFailures, BodyCutShortIsABodyErrorAfterTheHead) {
    EnvGuard env;
    env.clear_proxy_and_ca();
    HttpScript srv([](const Seen&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b"); });
    auto r = build({.timeout = 10s}).client.get(srv.url());
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "only ten b");
    ASSERT_TRUE(r->body_error);
    EXPECT_FALSE(r->body_truncated);
}

// ---------------------------------------------------------------------------------------------
// Request form against a scripted peer

TEST(HttpRequests, UserAgentHeadersMethodsAndBodies) {
    EnvGuard env;
    env.clear_proxy_and_ca();
    HttpScript srv([](const Seen&) { return reply(200, "{\"ok\":true}", "Content-Type: application/json\r\n"); });
    auto client = build({.timeout = 10s}).client;

    auto r1 = client.get(srv.url("/v1/sys/health"));
    ASSERT_TRUE(r1) << r1.error().full();
    EXPECT_EQ(r1->text(), "{\"ok\":true}");

    http::Request list("LIST", srv.url("/v1/pki/certs"));
    list.header("X-Vault-Token", "tok-123", true);
    ASSERT_TRUE(client.send(list));

    http::Request post("POST", srv.url("/v1/auth/ldap/login/u"));
    post.json(R"({"password":"pw"})", true);
    ASSERT_TRUE(client.send(post));

    http::Request put("PUT", srv.url("/v1/kv/x"));
    put.text("plain body").header("User-Agent", "custom/1");
    ASSERT_TRUE(client.send(put));

    const auto seen = srv.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/v1/sys/health");
    EXPECT_EQ(seen[0].header("user-agent"), std::optional<std::string>("brenk/3.0.48"));
    EXPECT_FALSE(seen[0].header("expect"));

    EXPECT_EQ(seen[1].method, "LIST");
    EXPECT_EQ(seen[1].header("x-vault-token"), std::optional<std::string>("tok-123"));
    EXPECT_EQ(seen[1].body, "");

    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(seen[2].body, R"({"password":"pw"})");

    EXPECT_EQ(seen[3].method, "PUT");
    EXPECT_EQ(seen[3].body, "plain body");
    EXPECT_EQ(seen[3].header("content-type"), std::optional<std::string>("text/plain; charset=utf-8"));
    EXPECT_EQ(seen[3].header("user-agent"), std::optional<std::string>("custom/1"));
}

TEST(HttpRequests, HeaderSectionWithoutEndIsRefused) {
    EnvGuard env;
    env.clear_proxy_and_ca();
    std::string filler;
    for (int i = 0; i < 20000; ++i) filler += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'a') + "\r\n";
    HttpScript server([&](const Seen& s) {
        if (s.target == "/many") return reply(200, "body", filler);
        return reply(200, "body", filler.substr(0, filler.rfind("\r\n", 200 * 1024) + 2));
    });
    auto client = build({.timeout = 10s}).client;
    auto refused = client.get(server.url("/many"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().full().find("response header section larger than 262144 bytes"), std::string::npos)
        << refused.error().full();
    auto large = client.get(server.url("/large"));
    ASSERT_TRUE(large) << large.error().full();
    EXPECT_EQ(large->body, "body");
}

TEST(HttpRequests, RedirectsAreFollowedWithoutLeakingSensitiveHeaders) {
    EnvGuard env;
    env.clear_proxy_and_ca();
    HttpScript other([](const Seen&) { return reply(200, "landed"); });
    const std::string other_url = other.url("/landing");
    HttpScript first([&](const Seen& s) {
        if (s.target == "/same") return reply(307, "", "Location: /kept\r\n");
        if (s.target == "/away") return reply(302, "", "Location: " + other_url + "\r\n");
        if (s.target == "/loop") return reply(301, "", "Location: /loop\r\n");
        if (s.target == "/ftp") return reply(302, "", "Location: ftp://127.0.0.1/x\r\n");
        // /hop/N is N redirects away from a reply.
        if (s.target.rfind("/hop/", 0) == 0 && s.target != "/hop/0")
            return reply(302, "", "Location: /hop/" + std::to_string(std::stoi(s.target.substr(5)) - 1) + "\r\n");
        return reply(200, "kept");
    });
    auto client = build({.timeout = 10s}).client;

    // 307 on the same origin: method, body and the secret header go along.
    http::Request keep("POST", first.url("/same"));
    keep.json("{}").header("X-Vault-Token", "tok", true).header("X-Plain", "p");
    auto r1 = client.send(keep);
    ASSERT_TRUE(r1) << r1.error().full();
    EXPECT_EQ(r1->body, "kept");
    EXPECT_EQ(r1->url, first.url("/kept"));
    auto seen = first.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "{}");
    EXPECT_EQ(seen[1].header("x-vault-token"), std::optional<std::string>("tok"));

    // 302 to another origin: becomes GET without body; secret headers stay behind.
    http::Request away("POST", first.url("/away"));
    away.json("{\"a\":1}").header("X-Vault-Token", "tok", true).header("Authorization", "Bearer x").header("X-Plain", "p");
    auto r2 = client.send(away);
    ASSERT_TRUE(r2) << r2.error().full();
    EXPECT_EQ(r2->body, "landed");
    auto landed = other.seen();
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].method, "GET");
    EXPECT_EQ(landed[0].body, "");
    EXPECT_FALSE(landed[0].header("x-vault-token"));
    EXPECT_FALSE(landed[0].header("authorization"));
    EXPECT_FALSE(landed[0].header("content-type"));
    EXPECT_EQ(landed[0].header("x-plain"), std::optional<std::string>("p"));

    auto loop = client.get(first.url("/loop"));
    ASSERT_FALSE(loop);
    EXPECT_NE(loop.error().message().find("too many redirects"), std::string::npos) << loop.error().message();

    // Ten redirects are followed, the eleventh is not.
    const auto before_ten = first.seen().size();
    auto ten = client.get(first.url("/hop/10"));
    ASSERT_TRUE(ten) << ten.error().full();
    EXPECT_EQ(ten->url, first.url("/hop/0"));
    EXPECT_EQ(first.seen().size() - before_ten, 11u);
    const auto before_eleven = first.seen().size();
    auto eleven = client.get(first.url("/hop/11"));
    ASSERT_FALSE(eleven);
    EXPECT_NE(eleven.error().message().find("too many redirects"), std::string::npos) << eleven.error().message();
    EXPECT_EQ(first.seen().size() - before_eleven, 11u);

    auto ftp = client.get(first.url("/ftp"));
    ASSERT_FALSE(ftp);
    ASSERT_NE(cause(ftp.error()), nullptr);
    EXPECT_EQ(cause(ftp.error())->kind, http::ErrorKind::Url) << ftp.error().full();
}

// ---------------------------------------------------------------------------------------------
// Proxies: tinyproxy as a real forward proxy

class HttpProxied : public HttpPki {
protected:
    void SetUp() override {
        HttpPki::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const std::string& p : {std::string("tinyproxy"), python_program()})
            if (!have_program(p)) GTEST_SKIP() << p << " is not installed";
        env_.clear_proxy_and_ca();
        work_ = std::make_unique<TempDir>();
        work_->write("www/hello.txt", "hello\n");

        proxy_port_ = start_proxy("tinyproxy", "", proxy_);
        ASSERT_NE(proxy_port_, 0) << testsupport::read_file(work_->path() / "tinyproxy.out");

        web_port_ = free_port();
        web_ = std::make_unique<Child>(
            std::vector<std::string>{python_program(), "-m", "http.server", std::to_string(web_port_), "--bind", "127.0.0.1",
                                     "--directory", (work_->path() / "www").string()},
            work_->path() / "web.log");
        ASSERT_TRUE(web_->wait_for_port(web_port_));

        tls_port_ = free_port();
        tls_ = std::make_unique<Child>(
            std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(tls_port_),
                                     "-cert", path("srv.pem").string(), "-key", path("srv.key").string(), "-www"},
            work_->path() / "s_server.log");
        ASSERT_TRUE(tls_->wait_for_port(tls_port_));
    }
    // A tinyproxy on a free port with its log under `name`; 0 when it did not come up.
    std::uint16_t start_proxy(const std::string& name, const std::string& extra, std::unique_ptr<Child>& holder) {
        const std::uint16_t port = free_port();
        const fs::path conf = work_->path() / (name + ".conf");
        work_->write(conf.filename().string(), "Port " + std::to_string(port) +
                                                   "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\n"
                                                   "LogFile \"" + (work_->path() / (name + ".log")).string() + "\"\n" +
                                                   extra);
        holder = std::make_unique<Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()},
                                         work_->path() / (name + ".out"));
        return holder->wait_for_port(port) ? port : 0;
    }
    std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(proxy_port_); }
    std::string web_url() const { return "http://127.0.0.1:" + std::to_string(web_port_) + "/hello.txt"; }
    std::string tls_url() const { return "https://127.0.0.1:" + std::to_string(tls_port_) + "/"; }
    std::string proxy_log() const {
        return testsupport::read_file(work_->path() / "tinyproxy.log") +
               testsupport::read_file(work_->path() / "tinyproxy.out");
    }
    // tinyproxy marks what it forwards with its Via header.
    static bool via_proxy(const http::Response& r) {
        auto v = r.header("via");
        return v && v->find("tinyproxy") != std::string_view::npos;
    }

    EnvGuard env_;
    std::unique_ptr<TempDir> work_;
    std::uint16_t proxy_port_ = 0, web_port_ = 0, tls_port_ = 0;
    std::unique_ptr<Child> proxy_, web_, tls_;
};

TEST_F(HttpProxied, HttpRequestGoesThroughTheConfiguredProxy) {
    ProxyConfig pc;
    pc.http_proxy.emplace(proxy_url());
    auto r = build({.timeout = 10s, .proxy = &pc}).client.get(web_url());
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->body, "hello\n");
    EXPECT_TRUE(via_proxy(*r));
}

TEST_F(HttpProxied, NoProxyListBypassesTheProxy) {
    ProxyConfig pc;
    pc.http_proxy.emplace(proxy_url());
    pc.no_proxy = "other.test, 127.0.0.1";
    auto r = build({.timeout = 10s, .proxy = &pc}).client.get(web_url());
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->body, "hello\n");
    EXPECT_FALSE(via_proxy(*r));
}

TEST_F(HttpProxied, HttpsRequestTunnelsThroughTheConfiguredProxy) {
    ProxyConfig pc;
    pc.https_proxy.emplace(proxy_url());
    auto r = build({.timeout = 10s, .proxy = &pc, .ca_file = path("ca.pem").string()}).client.get(tls_url());
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(proxy_log().find("CONNECT 127.0.0.1:" + std::to_string(tls_port_)), std::string::npos) << proxy_log();
}

TEST_F(HttpProxied, RefusedTunnelIsAConnectError) {
    std::unique_ptr<Child> strict;
    const std::uint16_t port = start_proxy("strict", "ConnectPort 443\n", strict);
    ASSERT_NE(port, 0);
    ProxyConfig pc;
    pc.https_proxy.emplace("http://127.0.0.1:" + std::to_string(port));
    auto r = build({.timeout = 10s, .proxy = &pc, .ca_file = path("ca.pem").string()}).client.get(tls_url());
    ASSERT_FALSE(r);
    const auto* c = cause(r.error());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, http::ErrorKind::Connect) << r.error().full();
    EXPECT_TRUE(c->is_connect());
}

TEST_F(HttpProxied, WithoutAProxyConfigTheEnvironmentIsIgnored) {
    env_.set("http_proxy", proxy_url());
    env_.set("HTTPS_PROXY", proxy_url());
    auto client = build({.timeout = 10s, .ca_file = path("ca.pem").string()}).client;
    auto r = client.get(web_url());
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_FALSE(via_proxy(*r));
    ASSERT_TRUE(client.get(tls_url()));
    EXPECT_EQ(proxy_log().find("CONNECT 127.0.0.1"), std::string::npos) << proxy_log();
}

TEST_F(HttpProxied, EmptyProxyConfigFollowsTheEnvironment) {
    env_.set("http_proxy", proxy_url());
    ProxyConfig none;
    auto r = build({.timeout = 10s, .proxy = &none}).client.get(web_url());
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(via_proxy(*r));
}

TEST_F(HttpProxied, OnlyAnHttpProxyLeavesHttpsDirectAndTheEnvironmentUnread) {
    env_.set("https_proxy", proxy_url());
    env_.set("HTTPS_PROXY", proxy_url());
    ProxyConfig pc;
    pc.http_proxy.emplace("http://127.0.0.1:" + std::to_string(free_port()));  // nothing listens there
    auto client = build({.timeout = 10s, .proxy = &pc, .ca_file = path("ca.pem").string()}).client;
    auto r = client.get(tls_url());
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(proxy_log().find("CONNECT 127.0.0.1"), std::string::npos) << proxy_log();

    auto dead = client.get(web_url());
    ASSERT_FALSE(dead);
    ASSERT_NE(cause(dead.error()), nullptr);
    EXPECT_TRUE(cause(dead.error())->is_connect()) << dead.error().full();
}

TEST_F(HttpProxied, RedirectChoosesTheProxyOfTheNewScheme) {
    HttpScript redirector([&](const Seen&) { return reply(302, "", "Location: " + tls_url() + "\r\n"); });
    ProxyConfig pc;
    pc.https_proxy.emplace(proxy_url());
    pc.no_proxy = "";
    auto r = build({.timeout = 10s, .proxy = &pc, .ca_file = path("ca.pem").string()}).client.get(redirector.url());
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->url, tls_url());
    EXPECT_EQ(redirector.seen().size(), 1u);  // reached directly: no http proxy is set
    EXPECT_NE(proxy_log().find("CONNECT 127.0.0.1:" + std::to_string(tls_port_)), std::string::npos) << proxy_log();
}

}  // namespace
