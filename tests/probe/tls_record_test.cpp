// The connection record's JSON/YAML forms and the direct TCP connect helper.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/jsonyaml.hpp"
#include "probe/tls/internal.hpp"
#include "probe/tls/tls.hpp"
#include "support/yaml.hpp"

namespace {

std::vector<std::string> keys_of(const jy::ordered_json& j) {
    std::vector<std::string> keys;
    for (const auto& item : j.items())
        keys.push_back(item.key());
    return keys;
}

tls::TlsConnectionInfo full_record() {
    tls::TlsConnectionInfo r;
    r.dns_latency = 3;
    r.l4_latency = 12;
    r.l7_latency = 40;
    r.tls_version = "TLSv1.3";
    r.tls_cipher = "TLS_AES_128_GCM_SHA256";
    r.tls_cipher_iana = "TLS_AES_128_GCM_SHA256";
    r.negotiated_protocol = "http/1.1";
    r.http_response_code = 403;
    r.http_reason = "Forbidden";
    r.http_headers = {{"server", "example"}, {"x-cache", "Error from cloud"}};
    r.http_body_excerpt = "denied";
    r.http_body_truncated = true;
    r.verify_result = "certificate has expired";
    r.chain_validation_errors = {"depth 0: certificate has expired"};
    r.client_auth_required = true;
    r.verification_disabled = true;
    r.peer_address = "[2001:db8::1]:443";
    r.connect_override = "--resolve www.example.com:443 -> 192.0.2.7";
    r.pem_chain = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";
    return r;
}

TEST(TlsRecord, MinimalRecordWritesAlwaysKeysAndNullsInOrder) {
    tls::TlsConnectionInfo r;
    r.tls_version = "TLSv1.2";
    r.tls_cipher = "unknown";
    r.pem_chain = "PEM";
    EXPECT_EQ(r.to_json().dump(),
              R"({"dns_latency":0,"l4_latency":0,"l7_latency":0,"tls_version":"TLSv1.2","tls_cipher":"unknown",)"
              R"("tls_cipher_iana":null,"negotiated_protocol":null,"http_response_code":0,"verify_result":null,)"
              R"("chain_validation_errors":[]})");
}

TEST(TlsRecord, FullRecordKeepsDeclaredOrderAndLeavesOutPemChain) {
    const auto j = full_record().to_json();
    const std::vector<std::string> expected = {"dns_latency",          "l4_latency",
                                               "l7_latency",           "tls_version",
                                               "tls_cipher",           "tls_cipher_iana",
                                               "negotiated_protocol",  "http_response_code",
                                               "http_reason",          "http_headers",
                                               "http_body_excerpt",    "http_body_truncated",
                                               "verify_result",        "chain_validation_errors",
                                               "client_auth_required", "verification_disabled",
                                               "peer_address",         "connect_override"};
    EXPECT_EQ(keys_of(j), expected);
    EXPECT_EQ(j["http_headers"].dump(),
              R"([{"name":"server","value":"example"},{"name":"x-cache","value":"Error from cloud"}])");
    EXPECT_EQ(j["http_response_code"], 403);
    EXPECT_EQ(j["peer_address"], "[2001:db8::1]:443");
}

TEST(TlsRecord, OptionalFieldsFollowTheirOwnRules) {
    struct Case {
        const char* name;
        void (*set)(tls::TlsConnectionInfo&);
        std::vector<std::string> extra;  // keys beyond the minimal set, in place
    };
    const std::vector<std::string> minimal = {
        "dns_latency",     "l4_latency",          "l7_latency",         "tls_version",   "tls_cipher",
        "tls_cipher_iana", "negotiated_protocol", "http_response_code", "verify_result", "chain_validation_errors"};
    const Case cases[] = {
        // a body limit of 0 keeps no excerpt but still marks the body as cut
        {"truncated without excerpt",
         [](tls::TlsConnectionInfo& r) { r.http_body_truncated = true; },
         {"http_body_truncated"}},
        {"verification disabled alone",
         [](tls::TlsConnectionInfo& r) { r.verification_disabled = true; },
         {"verification_disabled"}},
        {"verification disabled with neighbours",
         [](tls::TlsConnectionInfo& r) {
             r.client_auth_required = true;
             r.verification_disabled = true;
             r.peer_address = "192.0.2.1:443";
         },
         {"client_auth_required", "verification_disabled", "peer_address"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls::TlsConnectionInfo r;
        c.set(r);
        const auto j = r.to_json();
        auto keys = keys_of(j);
        // The extra keys sit between the minimal ones in declared order: check by filtering.
        std::vector<std::string> base, extra;
        for (const auto& k : keys) {
            (std::find(minimal.begin(), minimal.end(), k) != minimal.end() ? base : extra).push_back(k);
        }
        EXPECT_EQ(base, minimal);
        EXPECT_EQ(extra, c.extra);
    }
    tls::TlsConnectionInfo r;
    r.http_body_truncated = true;
    r.verification_disabled = true;
    const auto keys = keys_of(r.to_json());
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 8, keys.end()),
              (std::vector<std::string>{"http_body_truncated", "verify_result", "chain_validation_errors",
                                        "verification_disabled"}));
}

TEST(TlsRecord, PemChainNeverAppearsInAnyForm) {
    auto r = full_record();
    r.pem_chain = "-----BEGIN CERTIFICATE-----\nUNIQUEMARKER\n-----END CERTIFICATE-----\n";
    const auto j = r.to_json();
    const std::string forms[] = {j.dump(), jy::to_json_text(j), jy::to_yaml_text(j),
                                 jy::to_json_text(jy::sorted_json(j))};
    for (const auto& text : forms) {
        EXPECT_EQ(text.find("pem_chain"), std::string::npos) << text;
        EXPECT_EQ(text.find("UNIQUEMARKER"), std::string::npos) << text;
    }
}

TEST(TlsRecord, SortedFormKeepsSameKeysInByteOrder) {
    const jy::sorted_json sorted = full_record().to_json();
    std::vector<std::string> keys;
    for (const auto& item : sorted.items())
        keys.push_back(item.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.size(), 18u);
    EXPECT_TRUE(sorted["negotiated_protocol"].is_string());
    tls::TlsConnectionInfo minimal;
    const jy::sorted_json m = minimal.to_json();
    EXPECT_TRUE(m["tls_cipher_iana"].is_null());
    EXPECT_FALSE(m.contains("http_headers"));
}

TEST(TlsRecord, YamlFormReadsBackWithOrderNullsAndTypes) {
    auto r = full_record();
    r.negotiated_protocol.reset();
    r.http_reason = "404";  // text that looks like a number stays text
    r.http_headers = {{"x-flag", "yes"}, {"x-empty", ""}};
    const std::string yaml = jy::to_yaml_text(r.to_json());
    const testsupport::YamlNode doc = testsupport::load_yaml(yaml);
    ASSERT_TRUE(doc.IsMap()) << yaml;

    std::vector<std::string> keys;
    for (const auto& kv : doc.pairs())
        keys.push_back(kv.first.as<std::string>());
    EXPECT_EQ(keys, keys_of(r.to_json()));

    EXPECT_EQ(doc["dns_latency"].as<int>(), 3);
    EXPECT_EQ(doc["http_response_code"].as<int>(), 403);
    EXPECT_TRUE(doc["negotiated_protocol"].IsNull()) << yaml;
    EXPECT_EQ(doc["tls_cipher_iana"].as<std::string>(), "TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(doc["http_reason"].Tag(), "!") << "a reason that looks like a number must be quoted\n" << yaml;
    EXPECT_EQ(doc["http_reason"].as<std::string>(), "404");
    ASSERT_TRUE(doc["http_headers"].IsSequence());
    ASSERT_EQ(doc["http_headers"].size(), 2u);
    EXPECT_EQ(doc["http_headers"][0]["name"].as<std::string>(), "x-flag");
    EXPECT_EQ(doc["http_headers"][0]["value"].Tag(), "!") << yaml;
    EXPECT_EQ(doc["http_headers"][1]["value"].as<std::string>(), "");
    EXPECT_TRUE(doc["http_body_truncated"].as<bool>());
    EXPECT_TRUE(doc["verification_disabled"].as<bool>());
    ASSERT_TRUE(doc["chain_validation_errors"].IsSequence());
    EXPECT_EQ(doc["chain_validation_errors"][0].as<std::string>(), "depth 0: certificate has expired");

    tls::TlsConnectionInfo empty;
    const testsupport::YamlNode m = testsupport::load_yaml(jy::to_yaml_text(empty.to_json()));
    EXPECT_TRUE(m["verify_result"].IsNull());
    EXPECT_TRUE(m["chain_validation_errors"].IsSequence());
    EXPECT_EQ(m["chain_validation_errors"].size(), 0u);
}

// --- direct TCP connect ------------------------------------------------------------------------

// A listening socket on 127.0.0.1 with a kernel-chosen port.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(TlsConnect, ConnectsAndReportsPeerAndReadTimeout) {
    Listener l;
    ASSERT_NE(l.port, 0);
    auto c = tls::direct_tcp_connect("127.0.0.1", l.port, std::chrono::seconds(2));
    ASSERT_TRUE(c) << c.error().full();
    EXPECT_EQ(c->peer.ip(), "127.0.0.1");
    EXPECT_EQ(c->peer.to_string(), "127.0.0.1:" + std::to_string(l.port));
    EXPECT_TRUE(c->stream.is_open());

    // Nothing is sent by the listener: a read ends with a timeout, not at end of stream.
    ASSERT_TRUE(c->stream.set_read_timeout(std::chrono::milliseconds(100)));
    char buf[16];
    auto n = c->stream.read_some(buf, sizeof buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error() == EAGAIN || n.error() == EWOULDBLOCK);

    // A zero read timeout cannot be set.
    auto zero = c->stream.set_read_timeout(std::chrono::milliseconds(0));
    ASSERT_FALSE(zero);
    EXPECT_NE(zero.error().message().find("(os error 22)"), std::string::npos) << zero.error().message();
}

TEST(TlsConnect, RefusedConnectionHasItsOwnMessage) {
    std::uint16_t port = 0;
    {
        Listener l;  // take a free port, then close it
        port = l.port;
    }
    ASSERT_NE(port, 0);
    auto c = tls::direct_tcp_connect("127.0.0.1", port, std::chrono::seconds(2));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(),
              "TCP connection refused by 127.0.0.1:" + std::to_string(port) + " (port may not be open)");
}

// Deadlines and socket timeouts from timeouts of any size: no wrap-around into the past.
TEST(TlsConnect, HugeTimeoutsSaturate) {
    using std::chrono::steady_clock;
    const auto now = steady_clock::now();
    struct Case {
        std::uint64_t seconds;
        bool fits;  // now + seconds is a representable point in time
    };
    const std::vector<Case> cases = {
        {0, true}, {1, true}, {2147483648ULL, true}, {10000000000ULL, false},
        {9223372036854775808ULL, false}, {18446744073709551615ULL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const auto deadline = tls::deadline_after(tls::Seconds(c.seconds), now);
        if (c.fits) {
            EXPECT_EQ(deadline - now, std::chrono::seconds(static_cast<std::int64_t>(c.seconds)));
        } else {
            EXPECT_EQ(deadline, steady_clock::time_point::max());
        }
        const auto ms = tls::capped_ms(tls::Seconds(c.seconds));
        EXPECT_GE(ms.count(), 0);
        if (c.seconds <= 10000000000ULL)
            EXPECT_EQ(ms.count(), static_cast<std::int64_t>(c.seconds) * 1000);
        else
            EXPECT_EQ(ms, std::chrono::milliseconds::max());
    }

    Listener l;
    ASSERT_NE(l.port, 0);
    auto c = tls::direct_tcp_connect("127.0.0.1", l.port, tls::Seconds(18446744073709551615ULL));
    ASSERT_TRUE(c) << c.error().full();
    tls::ProbeStream stream(std::move(c->stream));
    EXPECT_TRUE(stream.set_io_timeout(tls::capped_ms(tls::Seconds(18446744073709551615ULL))));
}

// An operation that the overall deadline bounds ends as the deadline's, never as a timed-out
// call a moment before it; a passed deadline reads as a timed-out call.
TEST(ProbeStreamDeadline, ReportsTheDeadlineThatEndedTheCall) {
    for (const auto extra : {std::chrono::microseconds(100), std::chrono::microseconds(900),
                             std::chrono::microseconds(2500)}) {
        Listener l;
        ASSERT_NE(l.port, 0);
        auto c = tls::direct_tcp_connect("127.0.0.1", l.port, std::chrono::seconds(2));
        ASSERT_TRUE(c) << c.error().full();
        tls::ProbeStream stream(std::move(c->stream));
        ASSERT_TRUE(stream.set_io_timeout(std::chrono::seconds(5)));
        stream.set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(150) + extra);
        char buf[8];
        auto r = stream.read_some(buf, sizeof buf);  // the listener never writes
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), tls::ProbeStream::kDeadlinePassed) << extra.count();
        auto w = stream.write_all("a001 STARTTLS\r\n");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error(), tls::ProbeStream::kDeadlinePassed);
        EXPECT_EQ(tls::stream_error_text(stream, w.error()), "Resource temporarily unavailable (os error 11)");
    }
}

// A STARTTLS command is sent whole, or fails with the system's text alone.
TEST(ProbeStreamDeadline, StarttlsCommandIsSentOrFailsWithTheSystemText) {
    struct Case {
        std::string name;
        bool reset;         // the server resets the connection first
        std::string error;  // empty: sent
    };
    const std::vector<Case> cases = {
        {"open connection", false, ""},
        {"connection reset", true, "Connection reset by peer (os error 104)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener l;
        ASSERT_NE(l.port, 0);
        auto conn = tls::direct_tcp_connect("127.0.0.1", l.port, std::chrono::seconds(2));
        ASSERT_TRUE(conn) << conn.error().full();
        const int peer = ::accept(l.fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        if (c.reset) {
            const linger abort_on_close{1, 0};
            ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
            ::close(peer);
        }
        tls::ProbeStream stream(std::move(conn->stream));
        ASSERT_TRUE(stream.set_io_timeout(std::chrono::seconds(2)));
        auto sent = tls::detail::send_command(stream, "a001 STARTTLS\r\n");
        if (c.error.empty()) {
            EXPECT_TRUE(sent) << sent.error().full();
            char buf[32] = {};
            EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 15);
            EXPECT_STREQ(buf, "a001 STARTTLS\r\n");
        } else {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().full(), c.error);
        }
        if (!c.reset) ::close(peer);
    }
}

// The kernel counts a socket timeout in clock ticks (1 to 10 ms) from within the current tick:
// a read may end up to one tick before its timeout.
constexpr std::chrono::milliseconds kClockTick(10);

// One IMAP dialogue over a loopback pair: the server writes `greeting` up front, then stays
// silent; the dialogue's limit is `limit` after its start.
struct SilentImap {
    brenk::Result<void> result;
    std::string received;  // what the server got
    std::chrono::steady_clock::duration took{};
};

SilentImap silent_imap(const std::string& greeting, std::chrono::milliseconds read_timeout,
                       std::chrono::microseconds limit) {
    SilentImap out;
    Listener l;
    if (l.port == 0) return {brenk::fail("no listener"), "", {}};
    auto c = tls::direct_tcp_connect("127.0.0.1", l.port, std::chrono::seconds(2));
    if (!c) return {brenk::pass_on(c), "", {}};
    const int peer = ::accept(l.fd, nullptr, nullptr);
    ::send(peer, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    tls::ProbeStream stream(std::move(c->stream));
    if (auto t = stream.set_io_timeout(read_timeout); !t) return {brenk::pass_on(t), "", {}};
    const auto start = std::chrono::steady_clock::now();
    out.result = tls::starttls_dialogue(stream, cli::StarttlsProtocol::Imap, false, start + limit);
    out.took = std::chrono::steady_clock::now() - start;
    char buf[64];
    const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) out.received.assign(buf, static_cast<std::size_t>(n));
    ::close(peer);
    return out;
}

// An IMAP greeting without line end, then silence: both reads wait their whole read timeout and
// the check judges the empty answer, wherever the dialogue's limit falls (around the end of
// the greeting's read, around the end of the answer's, or past both); the command goes out
// also after the limit. The cases run side by side.
TEST(ProbeStreamDeadline, StarttlsSilenceIsJudgedByTheCheckWhereverTheLimitFalls) {
    using std::chrono::microseconds;
    constexpr std::chrono::milliseconds kRead(200);
    std::vector<microseconds> limits;
    for (int us = -3000; us <= 6000; us += 500) limits.push_back(kRead + microseconds(us));
    for (int us = -2000; us <= 2000; us += 500) limits.push_back(2 * kRead + microseconds(us));
    limits.push_back(3 * kRead);
    std::vector<SilentImap> outcomes(limits.size());
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < limits.size(); ++i)
        runs.emplace_back([&, i] { outcomes[i] = silent_imap("* OK IMAP4rev1", kRead, limits[i]); });
    for (auto& t : runs) t.join();
    for (std::size_t i = 0; i < limits.size(); ++i) {
        SCOPED_TRACE("limit " + std::to_string(limits[i].count()) + " us after the start");
        const auto& o = outcomes[i];
        ASSERT_FALSE(o.result);
        EXPECT_EQ(o.result.error().full(), "IMAP: STARTTLS rejected: ");
        EXPECT_EQ(o.received, "a001 STARTTLS\r\n");
        // Two reads of the whole read timeout: neither was cut short by the limit.
        EXPECT_GE(o.took, 2 * (kRead - kClockTick));
    }
}

// Bytes that arrive after the limit fail the dialogue as they arrive, long before the read's
// own timeout would end the read.
TEST(ProbeStreamDeadline, StarttlsBytesAfterTheLimitFailAsTheyArrive) {
    Listener l;
    ASSERT_NE(l.port, 0);
    auto c = tls::direct_tcp_connect("127.0.0.1", l.port, std::chrono::seconds(2));
    ASSERT_TRUE(c) << c.error().full();
    const int peer = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    tls::ProbeStream stream(std::move(c->stream));
    constexpr std::chrono::seconds kRead(5);
    ASSERT_TRUE(stream.set_io_timeout(kRead));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    std::thread late([&] {
        std::this_thread::sleep_until(limit + std::chrono::milliseconds(5));
        ::send(peer, "* OK ready\r\n", 12, MSG_NOSIGNAL);
    });
    auto d = tls::starttls_dialogue(stream, cli::StarttlsProtocol::Imap, false, limit);
    const auto after_limit = std::chrono::steady_clock::now() - limit;
    late.join();
    ::close(peer);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().full(), "STARTTLS: the server did not finish the dialogue within the time limit");
    EXPECT_LT(after_limit, kRead / 2);
}

// A read on a silent connection ends by whichever timer comes first, and not before it; the
// deadline still holds for the next call.
TEST(ProbeStreamDeadline, ReportsTheTimerThatEndedTheCall) {
    using std::chrono::milliseconds;
    struct Case {
        std::string name;
        milliseconds io_timeout;
        milliseconds limit;  // counted from just before the read
        int error;
    };
    const std::vector<Case> cases = {
        {"limit after the read timeout", milliseconds(150), milliseconds(1000), EAGAIN},
        {"limit before the read timeout", milliseconds(400), milliseconds(150), tls::ProbeStream::kDeadlinePassed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener l;
        ASSERT_NE(l.port, 0);
        auto conn = tls::direct_tcp_connect("127.0.0.1", l.port, std::chrono::seconds(2));
        ASSERT_TRUE(conn) << conn.error().full();
        tls::ProbeStream stream(std::move(conn->stream));
        ASSERT_TRUE(stream.set_io_timeout(c.io_timeout));
        const auto start = std::chrono::steady_clock::now();
        stream.set_deadline(start + c.limit);
        char buf[8];
        auto r = stream.read_some(buf, sizeof buf);  // the listener never writes
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::min(c.io_timeout, c.limit) - kClockTick);
        // Whatever ended the read, the deadline is kept: a later call past it ends at once.
        const auto past = start + c.limit;
        std::this_thread::sleep_until(past);
        auto again = stream.read_some(buf, sizeof buf);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), tls::ProbeStream::kDeadlinePassed);
        EXPECT_LT(std::chrono::steady_clock::now() - past, c.io_timeout);
    }
}

TEST(TlsConnect, AddressForms) {
    auto v6 = tls::SocketAddress::from_ip("2001:DB8:0:0:0:0:0:1", 8443);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->ip(), "2001:db8::1");
    EXPECT_EQ(v6->to_string(), "[2001:db8::1]:8443");
    auto v4 = tls::SocketAddress::from_ip("192.0.2.10", 80);
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->to_string(), "192.0.2.10:80");
    EXPECT_FALSE(tls::SocketAddress::from_ip("example.com", 80));
    EXPECT_FALSE(tls::SocketAddress::from_ip("[::1]", 80));

    // A bracketed IPv6 literal resolves as the address inside the brackets.
    auto r = tls::resolve_host("[::1]", 443);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->address.to_string(), "[::1]:443");
}

}  // namespace
