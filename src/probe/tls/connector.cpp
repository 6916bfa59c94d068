// The TLS client connector, the verification capture, the handshake and the session facts.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/ossl.hpp"
#include "base/pkcs12.hpp"
#include "base/secret.hpp"
#include "base/terminal.hpp"
#include "base/text.hpp"
#include "probe/connect.hpp"
#include "probe/debug.hpp"
#include "probe/tls/internal.hpp"

namespace tls {

namespace {

// OpenSSL's DEFAULT list with anonymous, null-cipher, MD5, DES/3DES, RC4, IDEA, SEED, DSS, SRP and
// PSK suites removed. It governs TLS 1.2 and below only; TLS 1.3 suites are set separately through
// SSL_CTX_set_ciphersuites, and a user --cipher-list replaces this list later in build_connector.
constexpr const char* kDefaultCipherList = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";
// Loaded by build_store on top of the default verify paths, unless an explicit CA file or
// SSL_CERT_FILE/SSL_CERT_DIR is in play, or OpenSSL's default file resolves to this same file.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

using brenk::fail;
using brenk::failf;
using brenk::openssl_error_text;

std::string lower(std::string_view s) { return text::ascii_lower(s); }
// Case-sensitive substring test; callers lower both sides first when case must not matter.
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Verification capture

struct VerifyCapture::State {
    // Guards `errors` only; each group of fields has its own mutex so the verify and message
    // callbacks can record without waiting on each other.
    mutable std::mutex errors_mu;
    std::vector<std::string> errors;
    // One mutex for both `chain` and `presented`, since the verify callback fills both in the same
    // call.
    mutable std::mutex chain_mu;
    // Every distinct certificate the verifier visited, in first-seen order, with one added
    // reference each.
    std::vector<http::X509Ptr> chain;
    // The untrusted stack the server sent, taken once from the first verify callback and never
    // replaced afterwards.
    std::vector<http::X509Ptr> presented;
    mutable std::mutex auth_mu;
    // Client-certificate facts gathered from the message and certificate callbacks: request seen,
    // certificate sent, fatal alert, no fitting signature algorithm.
    ClientAuthFacts auth;
};

// The State sits behind a shared pointer, so the copy of this capture placed in the Connector and
// the one inside the callback context refer to the same record.
VerifyCapture::VerifyCapture() : state_(std::make_shared<State>()) {}

// Returns a copy taken under the lock, so callers never hold a reference into state that a running
// handshake may still append to.
std::vector<std::string> VerifyCapture::errors() const {
    std::lock_guard<std::mutex> lock(state_->errors_mu);
    return state_->errors;
}

namespace {

// Adds a reference to each certificate before wrapping it, so the returned pointers carry
// references of their own and do not depend on the stored ones.
std::vector<http::X509Ptr> new_references(const std::vector<http::X509Ptr>& certs) {
    std::vector<http::X509Ptr> out;
    for (const auto& c : certs) {
        X509_up_ref(c.get());
        out.emplace_back(c.get());
    }
    return out;
}

// The length of a certificate_list inside a Certificate handshake message (type, 3-byte
// length, in TLS 1.3 a request context, then the 3-byte list length).
std::optional<std::size_t> certificate_list_length(std::string_view msg, bool tls13) {
    // Skips the handshake header: one type byte and a three-byte body length.
    std::size_t at = 4;
    if (tls13) {
        if (msg.size() < at + 1) return std::nullopt;
        // The TLS 1.3 request context is a one-byte length followed by that many bytes; an empty
        // context moves the list length to offset 5, a context of 3 bytes moves it to offset 8.
        at += 1 + static_cast<unsigned char>(msg[at]);
    }
    // Returns nullopt when the message is too short to hold the three length bytes, so a truncated
    // message is never read past its end.
    if (msg.size() < at + 3) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(msg[at + i])); };
    // Big-endian 24-bit value; bytes 00 01 2C give 300.
    return (byte(0) << 16) | (byte(1) << 8) | byte(2);
}

}  // namespace

std::vector<http::X509Ptr> VerifyCapture::chain() const {
    std::lock_guard<std::mutex> lock(state_->chain_mu);
    // Returns fresh references under the chain lock, so the vector stays valid after the capture
    // is destroyed or records more.
    return new_references(state_->chain);
}

std::vector<http::X509Ptr> VerifyCapture::presented() const {
    std::lock_guard<std::mutex> lock(state_->chain_mu);
    return new_references(state_->presented);
}

// A value copy under the auth lock, as a snapshot of what has been seen so far.
ClientAuthFacts VerifyCapture::client_auth() const {
    std::lock_guard<std::mutex> lock(state_->auth_mu);
    return state_->auth;
}

void VerifyCapture::record_presented(STACK_OF(X509) * sent) {
    std::lock_guard<std::mutex> lock(state_->chain_mu);
    // Only the first non-null stack is kept; later verify callbacks for deeper certificates pass
    // the same untrusted set, and skipping them avoids duplicates.
    if (sent == nullptr || !state_->presented.empty()) return;
    for (int i = 0; i < sk_X509_num(sent); ++i) {
        X509* c = sk_X509_value(sent, i);
        // The stack belongs to the verification context, so each kept certificate takes its own
        // reference before being wrapped.
        X509_up_ref(c);
        state_->presented.emplace_back(c);
    }
}

void VerifyCapture::record_message(bool sent, int content_type, std::string_view bytes, bool tls13) {
    std::lock_guard<std::mutex> lock(state_->auth_mu);
    // A received alert record is two bytes, level then description; only fatal alerts are kept,
    // and the description code is stored for later diagnosis.
    if (content_type == SSL3_RT_ALERT && !sent && bytes.size() == 2 &&
        static_cast<unsigned char>(bytes[0]) == SSL3_AL_FATAL) {
        state_->auth.alert = static_cast<unsigned char>(bytes[1]);
        return;
    }
    // Everything other than non-empty handshake records is ignored; the first byte of a handshake
    // message is its type.
    if (content_type != SSL3_RT_HANDSHAKE || bytes.empty()) return;
    const auto type = static_cast<unsigned char>(bytes[0]);
    // A received CertificateRequest means the server asked for client authentication.
    if (!sent && type == SSL3_MT_CERTIFICATE_REQUEST) state_->auth.requested = true;
    if (sent && type == SSL3_MT_CERTIFICATE) {
        const auto listed = certificate_list_length(bytes, tls13);
        // A Certificate message the client sent with an empty list means no certificate was
        // offered; an unparseable one also counts as not sent.
        state_->auth.cert_sent = listed && *listed > 0;
    }
}

// Set from client_cert_callback when the client key fits none of the requested signature
// algorithms.
void VerifyCapture::record_no_fitting_sigalg() {
    std::lock_guard<std::mutex> lock(state_->auth_mu);
    state_->auth.no_fitting_sigalg = true;
}

void VerifyCapture::record(X509* current, bool ok, int depth, int error) {
    if (current != nullptr) {
        std::lock_guard<std::mutex> lock(state_->chain_mu);
        bool seen = false;
        // X509_cmp compares whole certificates, so the verifier's repeated visits to one
        // certificate add it only once.
        for (const auto& c : state_->chain) seen = seen || X509_cmp(c.get(), current) == 0;
        if (!seen) {
            X509_up_ref(current);
            state_->chain.emplace_back(current);
        }
    }
    // Only failing steps produce a line; with --no-verify the callback still reports them, so
    // failures remain visible even though the handshake goes on.
    if (!ok) {
        std::string subject =
            current != nullptr ? ossl::format_x509_name(X509_get_subject_name(current)) : std::string("unknown");
        // Produces "depth N: <OpenSSL error string> (<subject>)"; handshake_error later takes the
        // subject back out of the parentheses.
        std::string line = fmt::format("depth {}: {} ({})", depth, X509_verify_cert_error_string(error), subject);
        std::lock_guard<std::mutex> lock(state_->errors_mu);
        state_->errors.push_back(std::move(line));
    }
}

namespace {

// The advice lines of the three long handshake messages.
struct AdviceLines {
    // Shown when the certificate does not cover the validated host or address.
    std::string_view host_name;
    // Shown when no trust anchor for the chain could be found.
    std::string_view trust;
    // Shown when the chain is missing an intermediate.
    std::string_view chain;
};

// Advice for the check command, which can point the user at --sni, --ca-cert and --no-verify.
constexpr AdviceLines kCheckAdvice{
    "  - With --resolve/--connect-to, the target hostname is still what gets validated; check that the address you "
    "redirected to serves a certificate for that name\n"
    "  - Use --sni <name> to send a different SNI value\n"
    "  - Or use --no-verify to inspect the certificate anyway (diagnostic only)",
    "  - Set SSL_CERT_FILE to point to your CA bundle (e.g. /etc/ssl/certs/ca-certificates.crt)\n"
    "  - Set SSL_CERT_DIR to your certificates directory\n"
    "  - Supply the trust anchor with --ca-cert <ca.pem>\n"
    "  - Use --no-verify to skip certificate verification",
    "  - Supply the missing intermediate(s) with --ca-cert <chain.pem>\n"
    "  - Or unblock outbound access to the CA's AIA/OCSP endpoints\n"
    "  - Or use --no-verify to skip certificate verification (diagnostic only)",
};

// verify-key has its target and the trust variables, and no option that could change the handshake.
constexpr AdviceLines kEnvironmentAdvice{
    "  - Use a host name in the URL that the certificate covers\n"
    "  - Or verify the key against the certificate saved as a PEM file",
    "  - Set SSL_CERT_FILE to point to your CA bundle (e.g. /etc/ssl/certs/ca-certificates.crt)\n"
    "  - Set SSL_CERT_DIR to your certificates directory\n"
    "  - Verify the key against the certificate saved as a PEM file",
    "  - Supply the missing intermediate(s) in a CA bundle named by SSL_CERT_FILE\n"
    "  - Or unblock outbound access to the CA's AIA/OCSP endpoints\n"
    "  - Or verify the key against the certificate saved as a PEM file",
};

}  // namespace

brenk::Error VerifyCapture::handshake_error(std::string_view failure, bool ca_cert_given,
                                            HandshakeAdvice advice) const {
    // Only verification failures get tailored advice. handshake_failure_text appends the verify
    // result string, which is how these phrases reach `failure`; anything else is passed through
    // with a plain prefix.
    if (!contains(failure, "certificate verify failed") && !contains(failure, "unable to get local issuer"))
        return brenk::Error(fmt::format("TLS handshake failed: {}", failure));
    const std::vector<std::string> lines = errors();
    const std::string low = lower(failure);
    const std::string joined = lower(text::join(lines, "; "));
    // Both spellings are matched because OpenSSL's wording of this error has used either form.
    const bool self_signed = contains(joined, "self signed certificate in certificate chain") ||
                             contains(joined, "self-signed certificate in certificate chain");
    // True when neither the failure text nor any chain line mentions "unable to get local issuer".
    // When such a mention does exist and no self-signed line appears, the chain-incomplete message
    // at the end is the one returned.
    const bool no_local_issuer =
        !contains(low, "unable to get local issuer") && !contains(joined, "unable to get local issuer");
    std::optional<std::string> subject;
    // Walks the lines from the last, so the subject comes from the last step that lacked a local
    // issuer. For "depth 1: unable to get local issuer certificate (CN=Intermediate)" the subject
    // is "CN=Intermediate"; a line without a parenthesis still ends the search, leaving no
    // subject.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!contains(lower(*it), "unable to get local issuer")) continue;
        auto open = it->find('(');
        if (open != std::string::npos) {
            std::string s = it->substr(open + 1);
            while (!s.empty() && s.back() == ')') s.pop_back();
            subject = s;
        }
        break;
    }
    // Empty when the verify callback recorded nothing, so the message never ends in an empty
    // details label.
    const std::string details =
        lines.empty() ? std::string() : fmt::format("\n  Chain validation details: {}", text::join(lines, "; "));
    // verify-key runs get advice limited to the environment, since the check-only options do not
    // apply to it.
    const AdviceLines& hints = advice == HandshakeAdvice::EnvironmentOnly ? kEnvironmentAdvice : kCheckAdvice;

    // An address target fails with the address form of the same verdict.
    if (contains(low, "hostname mismatch") || contains(low, "ip address mismatch")) {
        return brenk::Error(fmt::format(
            "TLS certificate does not match the hostname being validated. The server presented a certificate whose "
            "SANs/CN do not cover the host in the target URL.\n{}{}\n  Underlying error: {}",
            hints.host_name, details, failure));
    }
    if (self_signed || no_local_issuer) {
        // With an explicit CA bundle the trust-path advice would not help, so the message points
        // at the bundle's contents instead.
        if (ca_cert_given) {
            return brenk::Error(fmt::format(
                "TLS handshake failed: {}\n  The provided --ca-cert bundle did not verify the server chain. Ensure "
                "it contains the issuing intermediate(s) and root.{}",
                failure, details));
        }
        return brenk::Error(fmt::format(
            "TLS handshake failed: {}\nHint: OpenSSL could not find the CA certificates needed to verify this "
            "chain. Try one of:\n{}{}",
            failure, hints.trust, details));
    }
    return brenk::Error(fmt::format(
        "TLS chain incomplete: could not build a trusted path to a root CA. The server did not send the "
        "intermediate CA certificate{}, and brenk does not fetch it from the issuer's AIA URL. This commonly "
        "happens when a firewall blocks the CA's certificate/AIA/OCSP endpoint (e.g. crt.sectigo.com, "
        "ocsp.sectigo.com). To resolve:\n{}{}\n  Underlying error: {}",
        subject ? fmt::format(" for '{}'", *subject) : std::string(), hints.chain, details, failure));
}

// Matches the lowercased error text against the phrasings OpenSSL and servers use for a missing
// client certificate; a plain handshake failure counts only when the text also mentions
// client_certificate.
bool is_client_auth_required(std::string_view text_in) {
    const std::string t = lower(text_in);
    return contains(t, "certificate required") || contains(t, "peer did not return a certificate") ||
           contains(t, "sslv3 alert certificate required") || contains(t, "tlsv13 alert certificate required") ||
           (contains(t, "tlsv1 alert handshake failure") && contains(t, "client_certificate"));
}

// ---------------------------------------------------------------------------------------------
// Trust

namespace {

// Only presence is tested; a variable set to an empty value still counts as set.
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

bool file_exists(const char* path) {
    struct stat st{};
    // Any successful stat counts, whatever the file type.
    return ::stat(path, &st) == 0;
}

std::string real_path(const char* path) {
    char buf[PATH_MAX];
    // Falls back to the path as given when it cannot be resolved, so a broken link compares by its
    // literal name.
    return ::realpath(path, buf) != nullptr ? std::string(buf) : std::string(path);
}

using ossl::StorePtr;

// The PEM certificate blocks of a text, markers included.
std::vector<std::string_view> pem_blocks(std::string_view text) {
    // Only certificate blocks count; keys, CRLs or other PEM types in the text are ignored.
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    std::vector<std::string_view> blocks;
    // Each search resumes at the previous end marker, so blocks are taken in order without
    // overlap; a BEGIN with no END after it stops the scan.
    for (auto b = text.find(begin); b != std::string_view::npos; b = text.find(begin, b)) {
        const auto e = text.find(end, b);
        if (e == std::string_view::npos) break;
        // Views into `text`, which the caller must keep alive while the blocks are used.
        blocks.push_back(text.substr(b, e + end.size() - b));
        b = e;
    }
    return blocks;
}

bool is_hash_name(std::string_view name) {
    // The OpenSSL hashed-directory form: eight lowercase hex digits, a dot, then one or more
    // decimal digits. "5ad8a5d6.0" passes, while "5AD8A5D6.0" and "5ad8a5d6.pem" do not.
    if (name.size() < 10 || name[8] != '.') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i == 8) continue;
        const char c = name[i];
        const bool ok = i < 8 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) : (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Whether the hashed directory holds exactly the certificates of the file (Debian builds both
// from one list). The directory, read per lookup, then gives the trust of the file without
// parsing every certificate in it; comparing the PEM texts costs far less than that parse.
bool dir_covers_file(const char* dir, const char* file) {
    auto bundle = files::read_all(file);
    if (!bundle) return false;
    // A multiset, so a certificate listed twice in the bundle must also appear twice in the
    // directory.
    std::unordered_multiset<std::string_view> missing;
    for (auto b : pem_blocks(*bundle)) missing.insert(b);
    struct DirClose {
        void operator()(DIR* p) const { ::closedir(p); }
    };
    std::unique_ptr<DIR, DirClose> d(::opendir(dir));
    // An unreadable directory, or a bundle with no certificate blocks, never counts as covered.
    if (!d || missing.empty()) return false;
    const std::string prefix = std::string(dir) + "/";
    while (const dirent* e = ::readdir(d.get())) {
        // Non-hash entries are skipped, so stray files in the directory do not decide the result.
        if (!is_hash_name(e->d_name)) continue;
        auto entry = files::read_all(prefix + e->d_name);
        if (!entry) return false;
        const auto blocks = pem_blocks(*entry);
        // Any hash entry with other than exactly one certificate, or one not in the bundle, proves
        // the two sources differ; the function gives up on the first such entry.
        if (blocks.size() != 1) return false;
        const auto it = missing.find(blocks.front());
        if (it == missing.end()) return false;
        missing.erase(it);
    }
    // True only when every bundle certificate was matched by a directory entry.
    return missing.empty();
}

// OpenSSL's default verify paths: its CA file and hashed directory, or those that
// SSL_CERT_FILE and SSL_CERT_DIR name.
bool add_default_paths(X509_STORE* store) {
    // The variable names come from OpenSSL, which are SSL_CERT_FILE and SSL_CERT_DIR in standard
    // builds.
    const char* file_env = std::getenv(X509_get_default_cert_file_env());
    const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
    const char* file = file_env != nullptr ? file_env : X509_get_default_cert_file();
    const char* dir = dir_env != nullptr ? dir_env : X509_get_default_cert_dir();
    // A dir containing ':' is a list of directories and is never compared. When the directory
    // mirrors the file, only the directory lookup is added and the file is not parsed at all.
    if (std::string_view(dir).find(':') == std::string_view::npos && dir_covers_file(dir, file)) {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
        return lookup != nullptr && X509_LOOKUP_add_dir(lookup, dir, X509_FILETYPE_PEM) == 1;
    }
    // Otherwise OpenSSL adds both its default file and its default directory.
    return X509_STORE_set_default_paths(store) == 1;
}

// The default verify paths plus the extra CA file of the run. Each file is parsed once: the
// system bundle is skipped when it is the default file itself (Debian links them).
brenk::Result<StorePtr> build_store(const std::optional<std::string>& ca_cert, bool debug) {
    // Clears stale errors so any failure text reported below belongs to these calls.
    brenk::openssl_clear_errors();
    StorePtr store(X509_STORE_new());
    if (!store) return failf("OpenSSL builder failed: {}", openssl_error_text());
    if (!add_default_paths(store.get())) return failf("Failed to load CA certificates: {}", openssl_error_text());
    brenk::openssl_clear_errors();
    if (ca_cert) {
        debug::dbgf(debug, "Using custom CA bundle: {}", *ca_cert);
        // The user's file is added to the default paths, not swapped in for them, and the system
        // bundle is then skipped.
        if (X509_STORE_load_file(store.get(), ca_cert->c_str()) != 1)
            return failf("Failed to load custom CA certificate '{}': {}", *ca_cert, openssl_error_text());
        return store;
    }
    // When either trust variable is set, the default paths already follow it and the system bundle
    // is not added.
    if (env_set("SSL_CERT_FILE") || env_set("SSL_CERT_DIR")) return store;  // the default paths read them
    if (file_exists(kSystemBundle)) {
        const char* default_file = X509_get_default_cert_file();
        // The bundle is loaded unless the default file exists and resolves to the same real path,
        // so one file is never parsed twice.
        if (!file_exists(default_file) || real_path(default_file) != real_path(kSystemBundle)) {
            if (X509_STORE_load_file(store.get(), kSystemBundle) != 1)
                return failf("Failed to load CA file '{}': {}", kSystemBundle, openssl_error_text());
        }
    }
    return store;
}

// Trust stores are built once per process and shared by every probe with the same CA file.
brenk::Result<X509_STORE*> shared_store(const std::optional<std::string>& ca_cert, bool debug) {
    // Guards the cache for the whole build, so concurrent first callers with the same key build
    // the store only once.
    static std::mutex mu;
    static std::map<std::string, StorePtr> stores;
    std::lock_guard<std::mutex> lock(mu);
    // The "file:" prefix keeps a CA path from ever colliding with the "default" key.
    const std::string key = ca_cert ? "file:" + *ca_cert : std::string("default");
    auto it = stores.find(key);
    if (it == stores.end()) {
        auto built = build_store(ca_cert, debug);
        // A failed build is not cached, so a later call with the same key tries again.
        if (!built) return brenk::pass_on(built);
        // The map owns the store for the rest of the process; callers receive a borrowed pointer.
        it = stores.emplace(key, std::move(*built)).first;
    } else if (ca_cert) {
        // Repeats the debug line on a cache hit, so every connector using a custom bundle reports
        // it.
        debug::dbgf(debug, "Using custom CA bundle: {}", *ca_cert);
    }
    return it->second.get();
}

// Returns a zero-length passphrase, so loading an encrypted PEM key fails instead of prompting on
// the terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

int verify_callback(int ok, X509_STORE_CTX* store_ctx);

struct CallbackContext {
    VerifyCapture capture;
    bool no_verify = false;
};

int callback_index() {
    // Allocated once in a thread-safe static, so every SSL_CTX stores its CallbackContext under
    // the same index.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int verify_callback(int ok, X509_STORE_CTX* store_ctx) {
    // The SSL is found through the store context's ex data, and the callback context through that
    // SSL's SSL_CTX; when either is missing, OpenSSL's verdict passes through unchanged.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr) return ok;
    auto* cc = static_cast<CallbackContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), callback_index()));
    if (cc == nullptr) return ok;
    // The untrusted certificates of the verification are the chain the server sent, as sent.
    cc->capture.record_presented(X509_STORE_CTX_get0_untrusted(store_ctx));
    cc->capture.record(X509_STORE_CTX_get_current_cert(store_ctx), ok == 1, X509_STORE_CTX_get_error_depth(store_ctx),
                       X509_STORE_CTX_get_error(store_ctx));
    // With no_verify every failure is overridden to success, after recording it, so the handshake
    // completes and the errors are still reported.
    return cc->no_verify ? 1 : ok;
}

// Every handshake message and alert, sent or received (TLS 1.3 ones after decryption).
void message_callback(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl, void* arg) {
    // The argument is the CallbackContext given to SSL_CTX_set_msg_callback_arg; write_p is 1 for
    // records the client sent.
    auto* cc = static_cast<CallbackContext*>(arg);
    if (cc == nullptr || buf == nullptr) return;
    cc->capture.record_message(write_p == 1, content_type, std::string_view(static_cast<const char*>(buf), len),
                               SSL_version(ssl) >= TLS1_3_VERSION);
}

// The curve a TLS 1.3 ECDSA signature algorithm names by its hash (RFC 8446, 4.2.3).
int tls13_ecdsa_curve(int hash) {
    // ecdsa_secp256r1_sha256, ecdsa_secp384r1_sha384 and ecdsa_secp521r1_sha512 tie their curve to
    // the hash; any other hash gives NID_undef, which the caller reads as "no curve constraint".
    switch (hash) {
        case NID_sha256: return NID_X9_62_prime256v1;
        case NID_sha384: return NID_secp384r1;
        case NID_sha512: return NID_secp521r1;
        default: return NID_undef;
    }
}

int ec_curve(EVP_PKEY* key) {
    char name[80] = {};
    // Fails for keys without a group, such as RSA keys, and then yields NID_undef.
    if (EVP_PKEY_get_group_name(key, name, sizeof name, nullptr) != 1) return NID_undef;
    return OBJ_txt2nid(name);
}

// Whether the server's requested signature algorithm number `i`, as OpenSSL recorded it from
// the CertificateRequest, may sign with the key. Where OpenSSL gives no verdict it may.
bool requested_sigalg_fits(SSL* ssl, int i, EVP_PKEY* key, bool tls13) {
    int sign = NID_undef;
    int hash = NID_undef;
    SSL_get_sigalgs(ssl, i, &sign, &hash, nullptr, nullptr, nullptr);
    // An algorithm OpenSSL could not name is assumed to fit, so unknown entries never produce a
    // false "no fitting algorithm".
    if (sign == NID_undef) return true;
    // rsa_pss_rsae_* signs with an RSA key, rsa_pss_pss_* with an RSA-PSS key: OpenSSL names
    // both RSA-PSS.
    if (sign == EVP_PKEY_RSA_PSS) return EVP_PKEY_is_a(key, "RSA") == 1 || EVP_PKEY_is_a(key, "RSA-PSS") == 1;
    // Otherwise the key type must be the one the algorithm signs with.
    if (EVP_PKEY_is_a(key, OBJ_nid2sn(sign)) != 1) return false;
    if (tls13 && sign == EVP_PKEY_RSA) return false;  // PKCS#1 v1.5 signs no TLS 1.3 handshake
    if (tls13 && sign == EVP_PKEY_EC) {
        const int curve = tls13_ecdsa_curve(hash);
        // A TLS 1.3 ECDSA entry also fixes the curve. Under ecdsa_secp384r1_sha384, a P-256 key
        // gives secp384r1 against prime256v1 and does not fit; a key whose curve cannot be read
        // also fails.
        return curve == NID_undef || curve == ec_curve(key);
    }
    return true;
}

// Called when the server asks for a client certificate: notes whether the key of the one given
// fits none of the signature algorithms the request lists (OpenSSL then sends no certificate).
int client_cert_callback(SSL* ssl, void* arg) {
    auto* cc = static_cast<CallbackContext*>(arg);
    // The certificate already set on the SSL, with its public key standing for the private key;
    // without a client identity there is nothing to judge.
    X509* cert = SSL_get_certificate(ssl);
    EVP_PKEY* key = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
    if (cc == nullptr || key == nullptr) return 1;
    // Index -1 asks OpenSSL for the number of algorithms the peer listed.
    const int count = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    const bool tls13 = SSL_version(ssl) >= TLS1_3_VERSION;
    bool fits = count <= 0;  // an empty list establishes nothing
    for (int i = 0; i < count && !fits; ++i) fits = requested_sigalg_fits(ssl, i, key, tls13);
    if (!fits) cc->capture.record_no_fitting_sigalg();
    // Always returns 1 so the handshake continues; the record only explains why no certificate was
    // sent.
    return 1;
}

// Any value other than Tls1_3 maps to TLS 1.2.
int proto_version(cli::TlsVersionArg v) { return v == cli::TlsVersionArg::Tls1_3 ? TLS1_3_VERSION : TLS1_2_VERSION; }

// One warning per run, however many connections use the identity.
void warn_mac_absent_once(const std::string& path) {
    static std::once_flag once;
    // The flag is process-wide, so only the first identity without a MAC is named, even when later
    // connections use another file.
    std::call_once(once, [&] {
        term::write(term::Stream::Err, "Warning: " + term::escape_line(pkcs12::mac_absent_warning(path)) + "\n");
    });
}

brenk::Result<void> load_pkcs12(SSL_CTX* ctx, const TlsClientOptions& o) {
    const std::string& path = *o.pkcs12;
    debug::dbgf(o.debug, "Loading PKCS12 client identity: {}", path);
    auto data = files::read_all(path);
    if (!data) return failf("Failed to read PKCS12 file '{}': {}", path, data.error().message());
    auto p12 = pkcs12::decode(*data);
    if (!p12) return failf("Failed to parse PKCS12 file '{}': {}", path, p12.error().message());
    // A local copy, so the password can be wiped right after decryption; with no password given,
    // an empty one is tried.
    std::string password(o.cert_password.value_or(""));
    auto contents = pkcs12::decrypt(p12->get(), password.c_str());
    secret::wipe_string(password);
    if (!contents) return failf("Failed to decrypt PKCS12 '{}' (wrong password?): {}", path, contents.error().message());
    if (contents->mac_absent) warn_mac_absent_once(path);
    EVP_PKEY* pkey = contents->key.get();
    X509* cert = contents->cert.get();
    STACK_OF(X509)* ca = contents->ca.get();
    // Each part of the bundle is optional; a missing certificate or key is not set here, and the
    // pair check below then rejects the result.
    if (cert != nullptr && SSL_CTX_use_certificate(ctx, cert) != 1)
        return failf("Failed to set PKCS12 certificate: {}", openssl_error_text());
    if (pkey != nullptr && SSL_CTX_use_PrivateKey(ctx, pkey) != 1)
        return failf("Failed to set PKCS12 private key: {}", openssl_error_text());
    for (int i = 0; ca != nullptr && i < sk_X509_num(ca); ++i) {
        // add1 takes its own reference, so the chain certificates stay valid after `contents` is
        // released.
        if (SSL_CTX_add1_chain_cert(ctx, sk_X509_value(ca, i)) != 1)
            return failf("Failed to add PKCS12 CA cert to chain: {}", openssl_error_text());
    }
    // Clears errors from the loads above, so a mismatch reports the check's own error text.
    brenk::openssl_clear_errors();
    if (SSL_CTX_check_private_key(ctx) != 1)
        return failf("PKCS12 certificate and private key do not match: {}", openssl_error_text());
    debug::dbg_line(o.debug, "PKCS12 client identity loaded and verified");
    return {};
}

brenk::Result<void> load_pem_identity(SSL_CTX* ctx, const TlsClientOptions& o) {
    debug::dbgf(o.debug, "Loading client certificate: {}", *o.client_cert);
    brenk::openssl_clear_errors();
    // The leaf and the intermediates after it are sent as the chain.
    if (SSL_CTX_use_certificate_chain_file(ctx, o.client_cert->c_str()) != 1)
        return failf("Failed to load client certificate '{}': {}", *o.client_cert, openssl_error_text());
    // The key file is optional here; the pair check below runs in either case.
    if (o.client_key) {
        debug::dbgf(o.debug, "Loading client private key: {}", *o.client_key);
        brenk::openssl_clear_errors();
        if (SSL_CTX_use_PrivateKey_file(ctx, o.client_key->c_str(), SSL_FILETYPE_PEM) != 1)
            return failf("Failed to load client private key '{}': {}", *o.client_key, openssl_error_text());
    }
    brenk::openssl_clear_errors();
    if (SSL_CTX_check_private_key(ctx) != 1)
        return failf("Client certificate and private key do not match: {}", openssl_error_text());
    debug::dbg_line(o.debug, "Client certificate and key verified");
    return {};
}

}  // namespace

brenk::Result<void> load_ca_certs(SSL_CTX* ctx) {
    // Uses the shared default store without debug output, so this context gets the same trust as a
    // connector without --ca-cert.
    auto store = shared_store(std::nullopt, false);
    if (!store) return brenk::pass_on(store);
    SSL_CTX_set1_cert_store(ctx, *store);
    return {};
}

brenk::Result<Connector> build_connector(const TlsClientOptions& o) {
    brenk::openssl_clear_errors();
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return failf("OpenSSL builder failed: {}", openssl_error_text());
    // All of OpenSSL's bug workarounds except the one that disables empty-fragment insertion, so
    // that CBC countermeasure stays on; compression and SSLv3 are refused.
    SSL_CTX_set_options(ctx.get(), (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) | SSL_OP_NO_COMPRESSION |
                                       SSL_OP_NO_SSLv3);
    // AUTO_RETRY lets reads carry on past non-application records, and RELEASE_BUFFERS frees idle
    // buffers on connections that may be held open.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                    SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_default_passwd_cb(ctx.get(), no_passphrase);
    // The default list is set first; a user --cipher-list below replaces it.
    if (SSL_CTX_set_cipher_list(ctx.get(), kDefaultCipherList) != 1)
        return failf("OpenSSL builder failed: {}", openssl_error_text());

    // Trust: the default verify paths, plus the user's CA file or the system bundle.
    auto store = shared_store(o.ca_cert, o.debug);
    if (!store) return brenk::pass_on(store);
    // set1 adds a reference, so the context and the process-wide cache both hold the store.
    SSL_CTX_set1_cert_store(ctx.get(), *store);

    // A PEM certificate takes precedence when both a PEM certificate and PKCS#12 identity are
    // given.
    if (o.client_cert) {
        if (auto r = load_pem_identity(ctx.get(), o); !r) return brenk::pass_on(r);
    } else if (o.pkcs12) {
        if (auto r = load_pkcs12(ctx.get(), o); !r) return brenk::pass_on(r);
    }

    brenk::openssl_clear_errors();
    // Without --min-tls the floor is TLS 1.2; with no --max-tls the ceiling is left at OpenSSL's
    // default.
    const cli::TlsVersionArg min = o.min_tls.value_or(cli::TlsVersionArg::Tls1_2);
    if (SSL_CTX_set_min_proto_version(ctx.get(), proto_version(min)) != 1)
        return failf("Failed to set minimum TLS version to {}: {}", cli::display(min), openssl_error_text());
    if (o.max_tls && SSL_CTX_set_max_proto_version(ctx.get(), proto_version(*o.max_tls)) != 1)
        return failf("Failed to set maximum TLS version to {}: {}", cli::display(*o.max_tls), openssl_error_text());

    if (o.cipher_list && SSL_CTX_set_cipher_list(ctx.get(), o.cipher_list->c_str()) != 1)
        return failf("Invalid cipher list '{}': {}", *o.cipher_list, openssl_error_text());
    if (o.cipher_suites && SSL_CTX_set_ciphersuites(ctx.get(), o.cipher_suites->c_str()) != 1)
        return failf("Invalid TLS 1.3 cipher suites '{}': {}", *o.cipher_suites, openssl_error_text());

    if (o.http_protocol) {
        // ALPN wire lists, each protocol preceded by its length; the HTTP/2 list offers h2 first
        // with http/1.1 as fallback.
        static const unsigned char h11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        static const unsigned char h2[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        const bool two = *o.http_protocol == cli::HttpProtocol::Http2;
        // SSL_CTX_set_alpn_protos returns 0 on success, unlike most calls here.
        if (SSL_CTX_set_alpn_protos(ctx.get(), two ? h2 : h11, two ? sizeof h2 : sizeof h11) != 0)
            return failf("Failed to set ALPN protocols: {}", openssl_error_text());
    }

    // The callbacks get raw pointers to this object; the connector keeps the shared pointer, so
    // the context they read lives as long as the connector holds it.
    auto cc = std::make_shared<CallbackContext>();
    cc->no_verify = o.no_verify;
    SSL_CTX_set_ex_data(ctx.get(), callback_index(), cc.get());
    // SSL_VERIFY_PEER makes OpenSSL verify the chain and call verify_callback at each step, which
    // is where the capture is filled.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, verify_callback);
    SSL_CTX_set_msg_callback(ctx.get(), message_callback);
    SSL_CTX_set_msg_callback_arg(ctx.get(), cc.get());
    SSL_CTX_set_cert_cb(ctx.get(), client_cert_callback, cc.get());
    Connector c;
    c.ctx = std::move(ctx);
    // Shares the State with the callback context's capture, so facts recorded during handshakes
    // can be read through the connector.
    c.capture = cc->capture;
    c.callback_context = std::move(cc);
    return c;
}

// ---------------------------------------------------------------------------------------------
// Handshake

namespace detail {

bool set_tls_name(SSL* ssl, std::string_view name_in) {
    const std::string name(bare_host(name_in));
    // An address target is checked against the certificate's IP entries and sends no SNI, since
    // SNI carries host names only.
    if (brenk::connect::is_ip_address(name))
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    // Rejects partial wildcards such as "w*.example.com"; only a whole leftmost-label "*" matches.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The same name is both sent as SNI and checked against the certificate.
    return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
}

std::string handshake_failure_text(SSL* ssl, int rc, const std::function<std::string()>& syscall_reason) {
    std::string text;
    switch (SSL_get_error(ssl, rc)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            text = "the handshake was interrupted: a nonblocking read call would have blocked";
            break;
        case SSL_ERROR_ZERO_RETURN: text = "the handshake failed: the SSL session has been shut down"; break;
        case SSL_ERROR_SYSCALL:
            // A syscall error with an empty OpenSSL queue has no OpenSSL text, so the stream's own
            // reason is used instead.
            text = "the handshake failed: " + (ERR_peek_error() != 0 ? openssl_error_text() : syscall_reason());
            break;
        default: text = "the handshake failed: " + openssl_error_text(); break;
    }
    const long verify = SSL_get_verify_result(ssl);
    // Appending the verify result is what lets handshake_error recognise a verification failure,
    // as in "...certificate verify failed: unable to get local issuer certificate".
    if (verify != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verify));
    return text;
}

}  // namespace detail

tl::expected<TlsSession, std::string> handshake(const Connector& connector, ProbeStream stream_in,
                                                 std::string_view name) {
    TlsSession session;
    // The stream is on the heap so its address stays fixed for the BIO that points to it, even
    // when the session is moved.
    session.stream = std::make_unique<ProbeStream>(std::move(stream_in));
    brenk::openssl_clear_errors();
    session.ssl.reset(SSL_new(connector.ctx.get()));
    if (!session.ssl) return tl::unexpected("stream setup failed: " + openssl_error_text());
    SSL* ssl = session.ssl.get();
    BIO* bio = detail::new_probe_bio(session.stream.get());
    if (bio == nullptr) return tl::unexpected("stream setup failed: " + openssl_error_text());
    // One BIO for both directions; the SSL takes it over.
    SSL_set_bio(ssl, bio, bio);
    if (!detail::set_tls_name(ssl, name)) return tl::unexpected("stream setup failed: " + openssl_error_text());

    // Clears stale errors so the failure text describes this handshake only.
    brenk::openssl_clear_errors();
    const int rc = SSL_connect(ssl);
    if (rc == 1) return session;
    const ProbeStream& stream = *session.stream;
    // The lambda is called synchronously inside handshake_failure_text while `stream` is still
    // alive; a stream with no error code means the peer closed the connection.
    return tl::unexpected(detail::handshake_failure_text(ssl, rc, [&stream] {
        const int err = stream.last_error();
        return err != 0 ? stream_error_text(stream, err) : std::string("unexpected EOF");
    }));
}

// ---------------------------------------------------------------------------------------------
// Session facts

namespace {

std::optional<std::string> selected_alpn(SSL* ssl) {
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &data, &len);
    // Returns nullopt when no protocol was negotiated, and likewise when the server chose a
    // non-UTF-8 name.
    if (data == nullptr || len == 0) return std::nullopt;
    std::string p(reinterpret_cast<const char*>(data), len);
    if (!text::is_valid_utf8(p)) return std::nullopt;
    return p;
}

}  // namespace

TlsSessionSummary session_summary(SSL* ssl, const VerifyCapture& capture, bool verbose) {
    TlsSessionSummary s;
    const long verify = SSL_get_verify_result(ssl);
    // Set only on failure; with --no-verify the handshake succeeds and the failure is still
    // recorded here.
    if (verify != X509_V_OK) s.verify_result = X509_verify_cert_error_string(verify);
    s.chain_validation_errors = capture.errors();
    if (verbose) {
        if (!s.verify_result) {
            debug::dbg_line(true, "Verification: OK");
        } else {
            debug::dbgf(true, "Verification: {}", *s.verify_result);
            for (const auto& l : s.chain_validation_errors) debug::dbgf(true, "  Chain error: {}", l);
        }
    }
    s.tls_version = SSL_get_version(ssl);
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
        s.tls_cipher = SSL_CIPHER_get_name(c);
        const char* std_name = SSL_CIPHER_standard_name(c);
        // The IANA name is left unset when OpenSSL knows none for the cipher.
        if (std_name != nullptr) s.tls_cipher_iana = std_name;
    } else {
        s.tls_cipher = "unknown";
    }
    s.negotiated_protocol = selected_alpn(ssl);
    return s;
}

brenk::Result<std::string> chain_to_pem(const std::vector<http::X509Ptr>& certs) {
    std::string out;
    for (const auto& c : certs) {
        brenk::openssl_clear_errors();
        unsigned char* der = nullptr;
        // i2d_X509 allocates the DER buffer; it is copied and freed at once, so no error return
        // below can leak it.
        const int len = i2d_X509(c.get(), &der);
        if (len <= 0) return failf("DER conversion failed: {}", openssl_error_text());
        std::string der_bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
        ossl::share_parsed(der_bytes, c.get());  // the trust checks and OCSP need it parsed too
        ossl::BioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio || PEM_write_bio(bio.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der_bytes.data()),
                                  static_cast<long>(der_bytes.size())) <= 0)
            return failf("PEM encoding failed: {}", openssl_error_text());
        char* data = nullptr;
        // The memory BIO's data stays valid only until the BIO is freed, so it is copied into
        // `block` right away.
        const long n = BIO_get_mem_data(bio.get(), &data);
        std::string block(data, static_cast<std::size_t>(n));
        // Ensures each block ends with a newline, so concatenated blocks never run together.
        if (block.empty() || block.back() != '\n') block.push_back('\n');
        out += block;
    }
    return out;
}

brenk::Result<std::string> peer_chain_pem(SSL* ssl) {
    // On the client side this stack includes the server's leaf certificate, followed by whatever
    // the server sent.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    if (chain == nullptr) return fail("No peer certificates presented");
    if (sk_X509_num(chain) == 0) return fail("Empty certificate chain");
    std::vector<http::X509Ptr> certs;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* x = sk_X509_value(chain, i);
        // The stack belongs to the session, so each certificate takes its own reference before the
        // vector wraps it.
        X509_up_ref(x);
        certs.emplace_back(x);
    }
    return chain_to_pem(certs);
}

brenk::Result<TlsConnectionInfo> detail::session_connection_info(SSL* ssl, const VerifyCapture& capture,
                                                                 bool verbose, bool no_verify) {
    // The chain comes first, so a session without certificates fails before any verbose summary is
    // printed.
    auto pem = peer_chain_pem(ssl);
    if (!pem) return brenk::pass_on(pem);
    TlsSessionSummary summary = session_summary(ssl, capture, verbose);
    TlsConnectionInfo info;
    info.tls_version = std::move(summary.tls_version);
    info.tls_cipher = std::move(summary.tls_cipher);
    info.tls_cipher_iana = std::move(summary.tls_cipher_iana);
    info.negotiated_protocol = std::move(summary.negotiated_protocol);
    info.verify_result = std::move(summary.verify_result);
    info.chain_validation_errors = std::move(summary.chain_validation_errors);
    info.verification_disabled = no_verify;
    info.pem_chain = std::move(*pem);
    return info;
}

void log_tls_session_debug(SSL* ssl, std::string_view name, bool no_verify, bool verbose) {
    // Does nothing unless verbose, so callers may call it unconditionally.
    if (!verbose) return;
    debug::dbg_section(true, "Layer 5/6 (Session/Presentation - TLS)");
    debug::dbgf(true, "TLS version: {}", SSL_get_version(ssl));
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
        debug::dbgf(true, "Cipher (OpenSSL): {}", SSL_CIPHER_get_name(c));
        if (const char* std_name = SSL_CIPHER_standard_name(c)) debug::dbgf(true, "Cipher (IANA): {}", std_name);
    }
    if (auto alpn = selected_alpn(ssl)) debug::dbgf(true, "ALPN negotiated: {}", *alpn);
    debug::dbgf(true, "SNI sent: {}", name);
    if (no_verify) debug::dbg_line(true, "Certificate verification: DISABLED (--no-verify)");
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl))
        debug::dbgf(true, "Certificate chain depth: {}", sk_X509_num(chain));
}

}  // namespace tls
