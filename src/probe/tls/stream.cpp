// Probe streams: a TCP socket, optionally inside a TLS session with an https:// proxy, with
// per-operation timeouts and an overall deadline; and the OpenSSL I/O object over them.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <mutex>

#include "probe/tls/internal.hpp"

namespace tls {

void ProbeStream::wrap(SslCtxPtr ctx, SslPtr ssl, std::shared_ptr<void> keep) {
    keep_ = std::move(keep);
    outer_ctx_ = std::move(ctx);
    outer_ = std::move(ssl);
}

brenk::Result<void> ProbeStream::set_io_timeout(std::chrono::milliseconds timeout) {
    if (auto r = tcp_.set_read_timeout(timeout); !r) return r;
    if (auto w = tcp_.set_write_timeout(timeout); !w) return w;
    io_timeout_ = timeout;
    applied_ = timeout;
    return {};
}

tl::expected<void, int> ProbeStream::apply_timeouts() {
    const auto now = std::chrono::steady_clock::now();
    auto effective = io_timeout_;
    deadline_bound_ = false;
    if (deadline_) {
        const auto left = *deadline_ - now;
        if (left.count() <= 0) return tl::unexpected(kDeadlinePassed);
        // The deadline ends the operation only when it comes before the operation's own timeout;
        // at the same moment the operation's own timeout is what ends it. The I/O timeout is in
        // whole milliseconds, so the floor compares exactly.
        if (effective.count() == 0 || std::chrono::floor<std::chrono::milliseconds>(left) < effective) {
            // Rounded up: an operation bounded by the deadline never ends before it.
            effective = std::chrono::ceil<std::chrono::milliseconds>(left);
            deadline_bound_ = true;
        }
    }
    if (effective.count() > 0 && effective != applied_) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(effective.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((effective.count() % 1000) * 1000);
        if (::setsockopt(tcp_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
            ::setsockopt(tcp_.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
            return tl::unexpected(errno);
        applied_ = effective;
    }
    return {};
}

namespace {

bool is_timeout(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

tl::expected<std::size_t, int> ProbeStream::read_some(char* buffer, std::size_t size) {
    auto fail = [this](int err) -> tl::unexpected<int> {
        if (is_timeout(err) && deadline_bound_) err = kDeadlinePassed;
        last_error_ = err;
        return tl::unexpected(err);
    };
    if (auto t = apply_timeouts(); !t) return fail(t.error());
    if (!outer_) {
        auto r = tcp_.read_some(buffer, size);
        if (!r) return fail(r.error());
        return r;
    }
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(outer_.get(), buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (n > 0) return static_cast<std::size_t>(n);
    switch (SSL_get_error(outer_.get(), n)) {
        case SSL_ERROR_ZERO_RETURN: return 0;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: return fail(EAGAIN);
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0) return errno == 0 ? tl::expected<std::size_t, int>(0) : fail(errno);
            [[fallthrough]];
        default: tls_error_ = brenk::openssl_error_text(); return fail(EPROTO);
    }
}

tl::expected<void, int> ProbeStream::write_all(std::string_view data) {
    auto fail = [this](int err) -> tl::unexpected<int> {
        if (is_timeout(err) && deadline_bound_) err = kDeadlinePassed;
        last_error_ = err;
        return tl::unexpected(err);
    };
    if (auto t = apply_timeouts(); !t) return fail(t.error());
    if (!outer_) {
        auto r = tcp_.write_all(data);
        if (!r) return fail(r.error());
        return r;
    }
    while (!data.empty()) {
        ERR_clear_error();
        errno = 0;
        const int n = SSL_write(outer_.get(), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        switch (SSL_get_error(outer_.get(), n)) {
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE: return fail(EAGAIN);
            case SSL_ERROR_SYSCALL:
                if (ERR_peek_error() == 0) return fail(errno == 0 ? EPIPE : errno);
                [[fallthrough]];
            default: tls_error_ = brenk::openssl_error_text(); return fail(EPROTO);
        }
    }
    return {};
}

std::string stream_error_text(const ProbeStream& stream, int err) {
    // A deadline ends a call the way the call's own timeout does, and reads the same.
    if (err == ProbeStream::kDeadlinePassed) err = EAGAIN;
    if (err == EPROTO && !stream.tls_error_text().empty()) return stream.tls_error_text();
    return brenk::os_error_text(err);
}

// ---------------------------------------------------------------------------------------------
// The OpenSSL I/O object of a probe session: reads and writes go through the ProbeStream, so
// the same timeouts and deadline hold for plain and proxied connections.

namespace {

int bio_read(BIO* bio, char* buffer, int size) {
    auto* stream = static_cast<ProbeStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    auto r = stream->read_some(buffer, static_cast<std::size_t>(size));
    if (r) return static_cast<int>(*r);
    if (is_timeout(r.error()) || r.error() == ProbeStream::kDeadlinePassed) BIO_set_retry_read(bio);
    errno = r.error();
    return -1;
}

int bio_write(BIO* bio, const char* data, int size) {
    auto* stream = static_cast<ProbeStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    auto r = stream->write_all(std::string_view(data, static_cast<std::size_t>(size)));
    if (r) return size;
    if (is_timeout(r.error()) || r.error() == ProbeStream::kDeadlinePassed) BIO_set_retry_write(bio);
    errno = r.error();
    return -1;
}

long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* probe_bio_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brenk probe stream");
        if (m != nullptr) {
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
        }
        return m;
    }();
    return method;
}

}  // namespace

}  // namespace tls

namespace tls::detail {

BIO* new_probe_bio(ProbeStream* stream) {
    BIO_METHOD* m = probe_bio_method();
    if (m == nullptr) return nullptr;
    BIO* bio = BIO_new(m);
    if (bio != nullptr) BIO_set_data(bio, stream);
    return bio;
}

}  // namespace tls::detail
