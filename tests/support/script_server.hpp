// Scripted peers on loopback for the tests, where no real program can play the part: a listener
// on a kernel-chosen port, a server that runs a script for each connection (plain text, TLS, or a
// plain preamble and then TLS), and an HTTP peer built on it that answers with exact bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "base/ossl.hpp"

namespace peers {

// A listening TCP socket on `port` of `ip` (IPv4 or IPv6; port 0: one the kernel chooses),
// closed with the object; not ok() when the port is taken.
class Listener {
public:
    explicit Listener(const std::string& ip = "127.0.0.1", std::uint16_t port = 0) {
        sockaddr_storage ss{};
        socklen_t len = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
        if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            len = sizeof *v4;
        } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            len = sizeof *v6;
        } else {
            return;
        }
        fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 16) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = ntohs(ss.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A server on loopback that serves one connection after the other: for each it runs an optional
// plain-text preamble, then (with a certificate) the TLS handshake, then the handler, which
// reads and writes through the given functions.
class ScriptServer {
public:
    struct Io {
        std::function<std::string()> read_head;                 // up to the blank line and body
        std::function<std::string(std::size_t)> read_some;      // one read ("" at the end)
        std::function<bool(const std::string&)> write;          // false: the peer is gone
        std::function<std::string()> read_line;                 // plain preamble only
        // Waits up to the given time; false once the peer has closed or the server stops.
        std::function<bool(std::chrono::milliseconds)> idle;
    };
    using Handler = std::function<void(Io&)>;

    struct Options {
        std::string cert;        // PEM chain file: TLS after the preamble
        std::string key;         // its key file
        Handler preamble;        // plain-text exchange before TLS
        SSL_CTX* tls = nullptr;  // instead of cert and key: a server context of the caller's
        std::string ip = "127.0.0.1";
        std::uint16_t port = 0;  // 0: a kernel-chosen port
        // Reads of a connection give up after this long (SO_RCVTIMEO); zero: they wait.
        std::chrono::milliseconds read_timeout{0};
    };

    ScriptServer(Handler handler, std::string cert = {}, std::string key = {}, Handler preamble = {})
        : ScriptServer(std::move(handler), Options{std::move(cert), std::move(key), std::move(preamble)}) {}

    ScriptServer(Handler handler, Options options)
        : handler_(std::move(handler)),
          preamble_(std::move(options.preamble)),
          read_timeout_(options.read_timeout),
          listener_(options.ip, options.port) {
        ctx_ = options.tls;
        if (ctx_ == nullptr && !options.cert.empty()) {
            owned_ctx_.reset(SSL_CTX_new(TLS_server_method()));
            SSL_CTX_use_certificate_chain_file(owned_ctx_.get(), options.cert.c_str());
            SSL_CTX_use_PrivateKey_file(owned_ctx_.get(), options.key.c_str(), SSL_FILETYPE_PEM);
            ctx_ = owned_ctx_.get();
        }
        if (listener_.ok()) thread_ = std::thread([this] { loop(); });
    }
    ~ScriptServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    bool ok() const { return listener_.ok(); }
    std::uint16_t port() const { return listener_.port(); }
    // Every request head read with read_head, in arrival order.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> l(mu_);
        return requests_;
    }
    // Waits until `n` connections have been served and closed; false when `wait` passed first.
    bool wait_served(std::size_t n, std::chrono::milliseconds wait) const {
        std::unique_lock<std::mutex> l(mu_);
        return served_changed_.wait_for(l, wait, [&] { return served_ >= n; });
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{listener_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve(c);
            ::close(c);
            {
                std::lock_guard<std::mutex> l(mu_);
                ++served_;
            }
            served_changed_.notify_all();
        }
    }
    bool wait_readable(int c) const {
        for (int i = 0; i < 200 && !stop_; ++i) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    // The read and write functions of one connection; they go through TLS once `ssl` is set.
    Io io_for(int c, SSL*& ssl) {
        Io io;
        io.read_line = [this, c]() {
            std::string line;
            char ch;
            while (wait_readable(c) && ::recv(c, &ch, 1, 0) == 1) {
                line.push_back(ch);
                if (ch == '\n') break;
            }
            return line;
        };
        io.write = [this, c, &ssl](const std::string& data) {
            std::size_t off = 0;
            while (off < data.size()) {
                if (ssl) {
                    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
                    if (n > 0) return true;  // whole writes only
                    const int e = SSL_get_error(ssl, n);
                    if ((e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) && !stop_) continue;
                    return false;
                }
                const ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
                if (n > 0) {
                    off += static_cast<std::size_t>(n);
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stop_) {
                    continue;
                } else {
                    return false;
                }
            }
            return true;
        };
        io.idle = [this, c](std::chrono::milliseconds wait) {
            const auto until = std::chrono::steady_clock::now() + wait;
            while (!stop_) {
                pollfd p{c, POLLRDHUP, 0};
                if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
                if (std::chrono::steady_clock::now() >= until) return true;
            }
            return false;
        };
        auto read_some = [this, c, &ssl](std::size_t n) -> std::string {
            std::string buf(n, '\0');
            if (!ssl && !wait_readable(c)) return {};
            int got = ssl ? SSL_read(ssl, buf.data(), static_cast<int>(n))
                          : static_cast<int>(::recv(c, buf.data(), n, 0));
            if (got <= 0) return {};
            buf.resize(static_cast<std::size_t>(got));
            return buf;
        };
        io.read_some = read_some;
        io.read_head = [this, read_some]() {
            std::string buf;
            std::size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                std::string more = read_some(4096);
                if (more.empty()) return buf;
                buf += more;
            }
            std::size_t want = 0;
            auto cl = buf.find("Content-Length: ");
            if (cl != std::string::npos && cl < end) want = std::stoul(buf.substr(cl + 16));
            while (buf.size() < end + 4 + want) {
                std::string more = read_some(4096);
                if (more.empty()) break;
                buf += more;
            }
            std::lock_guard<std::mutex> l(mu_);
            requests_.push_back(buf);
            return buf;
        };
        return io;
    }
    void serve(int c) {
        // Sends time out now and then, so that a writer to a peer that stopped reading sees
        // the server stop instead of blocking for ever.
        timeval tv{0, 200000};
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (read_timeout_.count() > 0) {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(read_timeout_).count();
            timeval rt{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
        }
        SSL* ssl = nullptr;
        Io io = io_for(c, ssl);
        if (preamble_) preamble_(io);
        if (ctx_) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                return;
            }
        }
        handler_(io);
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
    }

    Handler handler_;
    Handler preamble_;
    std::chrono::milliseconds read_timeout_;
    ossl::SslCtxPtr owned_ctx_;
    SSL_CTX* ctx_ = nullptr;
    Listener listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable served_changed_;
    std::size_t served_ = 0;
    std::vector<std::string> requests_;
};

// One HTTP request as a scripted peer read it.
struct SeenRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
    std::string body;
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
};

// Reads one request: its head, and as many body bytes as its Content-Length (any case) says.
// nullopt when the connection ends before the head does.
inline std::optional<SeenRequest> read_request(ScriptServer::Io& io) {
    std::string buf = io.read_head();
    const std::size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    SeenRequest s;
    const std::string head = buf.substr(0, end);
    const std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const std::size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    s.method = request_line.substr(0, sp1);
    s.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t content_length = 0;
    for (std::size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
        const std::size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-length") content_length = std::stoul(value);
        s.headers.emplace_back(name, value);
    }
    s.body = buf.substr(end + 4);
    while (s.body.size() < content_length) {
        std::string more = io.read_some(4096);
        if (more.empty()) break;
        s.body += more;
    }
    return s;
}

// A scripted HTTP peer for exact request bytes: records each request and answers with the
// bytes its handler returns (nothing: the connection is closed without an answer).
class HttpScript {
public:
    using Reply = std::function<std::string(const SeenRequest&)>;

    explicit HttpScript(Reply reply)
        : reply_(std::move(reply)), server_([this](ScriptServer::Io& io) { answer(io); }) {}

    std::uint16_t port() const { return server_.port(); }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }
    std::vector<SeenRequest> seen() const {
        std::lock_guard<std::mutex> l(mu_);
        return seen_;
    }

private:
    void answer(ScriptServer::Io& io) {
        auto request = read_request(io);
        if (!request) return;
        {
            std::lock_guard<std::mutex> l(mu_);
            seen_.push_back(*request);
        }
        const std::string bytes = reply_(*request);
        if (!bytes.empty()) io.write(bytes);
    }

    Reply reply_;
    mutable std::mutex mu_;
    std::vector<SeenRequest> seen_;
    ScriptServer server_;  // last: its thread may call answer() as soon as it starts
};

}  // namespace peers
