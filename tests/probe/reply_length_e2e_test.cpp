// The end of an HTTP reply, end to end: a server that keeps the connection open after a complete
// reply does not hold the probe, which stops reading once it has Content-Length body bytes; the
// body limit cuts a longer body and only a longer one.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "support/probe_peers.hpp"
#include "support/support.hpp"

namespace {

using nlohmann::json;
using peers::ScriptServer;

class ReplyLength : public testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new peers::Pki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    static peers::Pki* pki_;
};

peers::Pki* ReplyLength::pki_ = nullptr;

TEST_F(ReplyLength, AnsweredOnAConnectionLeftOpen) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // sent one after the other, 200 ms apart
        std::string body;                 // "": no body excerpt
    };
    const std::vector<Case> cases = {
        {"head and body in one write", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, "hello"},
        {"the body after a pause", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hel", "lo"}, "hello"},
        {"no body", {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"}, ""},
        {"a lower-case name and a plus sign", {"HTTP/1.1 200 OK\r\ncontent-length: +5\r\n\r\nhello"}, "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // After the reply the server waits for the probe to leave, for 5 minutes at most.
        ScriptServer server(
            [&c](ScriptServer::Io& io) {
                io.read_head();
                for (std::size_t i = 0; i < c.writes.size(); ++i) {
                    if ((i > 0 && !io.idle(std::chrono::milliseconds(200))) || !io.write(c.writes[i])) return;
                }
                io.idle(std::chrono::minutes(5));
            },
            pki_->path("leaf-chain.pem"), pki_->path("leaf.key"));
        const auto start = std::chrono::steady_clock::now();
        // A read deadline of a minute: a probe waiting for more bytes would be plain to see.
        const auto r = testsupport::brenk({"https://localhost:" + std::to_string(server.port()) + "/", "--ca-cert",
                                           pki_->path("ca.pem"), "--no-trust-check", "--no-diagnose", "--format",
                                           "json", "--show-body", "--read-timeout", "60"});
        const auto took = std::chrono::steady_clock::now() - start;
        // Half the read deadline: room for a loaded machine, far below the wait of a probe that
        // wanted one byte more.
        EXPECT_LT(took, std::chrono::seconds(30));
        ASSERT_EQ(r.status, 0) << r.err;
        const json conn = json::parse(r.out).at("connection");
        EXPECT_EQ(conn.at("http_response_code"), c.body.empty() ? 204 : 200);
        if (c.body.empty())
            EXPECT_FALSE(conn.contains("http_body_excerpt")) << conn.dump();
        else
            EXPECT_EQ(conn.value("http_body_excerpt", std::string()), c.body);
        EXPECT_FALSE(conn.value("http_body_truncated", false));
    }
}

// The body limit at its edge, without a Content-Length: a body of exactly the limit is whole,
// one byte more is cut, also when that byte comes after a pause (the reader must not stop at
// the limit itself, or it could not tell the two apart).
TEST_F(ReplyLength, TruncatedOnlyPastTheBodyLimit) {
    const std::string limit_bytes(100, 'b');
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // sent one after the other, 200 ms apart, then the server closes
        bool truncated;
    };
    const std::vector<Case> cases = {
        {"exactly the limit", {"HTTP/1.1 200 OK\r\n\r\n" + limit_bytes}, false},
        {"one byte past it", {"HTTP/1.1 200 OK\r\n\r\n" + limit_bytes + "c"}, true},
        {"one byte past it, after a pause", {"HTTP/1.1 200 OK\r\n\r\n" + limit_bytes, "c"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(
            [&c](ScriptServer::Io& io) {
                io.read_head();
                for (std::size_t i = 0; i < c.writes.size(); ++i) {
                    if ((i > 0 && !io.idle(std::chrono::milliseconds(200))) || !io.write(c.writes[i])) return;
                }
            },
            pki_->path("leaf-chain.pem"), pki_->path("leaf.key"));
        const auto r = testsupport::brenk({"https://localhost:" + std::to_string(server.port()) + "/", "--ca-cert",
                                           pki_->path("ca.pem"), "--no-trust-check", "--no-diagnose", "--format",
                                           "json", "--show-body", "--body-limit", "100"});
        ASSERT_EQ(r.status, 0) << r.err;
        const json conn = json::parse(r.out).at("connection");
        EXPECT_EQ(conn.at("http_response_code"), 200);
        EXPECT_EQ(conn.value("http_body_excerpt", std::string()), limit_bytes);
        EXPECT_EQ(conn.value("http_body_truncated", false), c.truncated);
    }
}

}  // namespace
