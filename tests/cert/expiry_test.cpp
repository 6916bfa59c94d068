/*
 * Tests expiry warnings, hostname matching and PEM chain export from the certificate output code.
 * The expiry tests pass a fixed instant to check_expiry_warnings_at, so day counts do not depend
 * on the real clock. NoColour sets NO_COLOR for each test so captured text carries no colour
 * codes, then restores the previous value afterwards. ChainExport builds on NoColour. Its SetUp
 * builds a valid certificate, an expired certificate and a P-256 private key as PEM text and sets
 * the umask. Each export runs with stdout and stderr captured, so tests can check the written
 * file, its mode and the notes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/ossl.hpp"
#include "base/terminal.hpp"
#include "cert/expiry.hpp"
#include "support/cert_fixtures.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using testsupport::TempDir;

// Noon on 2030-06-15 UTC. Adding twelve hours reaches the next midnight, which the tests expect to
// be reported as "0 days".
const sys_seconds kNow = sys_days{year{2030} / 6 / 15} + hours{12};
// One day in seconds, used to build offsets such as 40 * kDay.
constexpr auto kDay = seconds{86400};

// Plain output whatever the test runner's terminal is.
class NoColour : public testing::Test {
protected:
    // Keeps any earlier NO_COLOR so TearDown can put it back. The colour cache is reset after the
    // change so the new setting is read rather than a value remembered from earlier.
    void SetUp() override {
        if (const char* v = std::getenv("NO_COLOR")) saved_ = v;
        ::setenv("NO_COLOR", "1", 1);
        term::reset_colour_cache();
    }
    // Restores the saved value, or removes the variable if there was none. The cache is reset
    // again so later tests see the restored environment.
    void TearDown() override {
        if (saved_)
            ::setenv("NO_COLOR", saved_->c_str(), 1);
        else
            ::unsetenv("NO_COLOR");
        term::reset_colour_cache();
    }
    // Empty when NO_COLOR was unset before the test.
    std::optional<std::string> saved_;
};

// Builds a minimal CertInfo. The subject always ends in "CN=" plus the common name, or "none" when
// there is none. Warnings for records without a common name therefore show "O=Example, CN=none".
cert::CertInfo record(std::uint64_t index, std::optional<std::string> cn, std::string not_after, bool expired = false) {
    cert::CertInfo c;
    c.index = index;
    c.subject = "O=Example, CN=" + cn.value_or("none");
    c.common_name = std::move(cn);
    c.not_after = std::move(not_after);
    c.is_expired = expired;
    return c;
}

using ExpiryWarnings = NoColour;

// The horizon is inclusive: a certificate 40 days out warns at days=40 but not at 39. Expired
// records warn even with days=0. Unreadable dates such as "yesterday" or 30 February give no
// warning, even when is_expired is set. Exactly 36500 days still warns, but one second later gives
// nothing, even with days=100000.
TEST_F(ExpiryWarnings, HorizonBoundaries) {
    const std::string past = cert::format_rfc3339(kNow - 3 * kDay);
    const std::string half_day = cert::format_rfc3339(kNow + hours{12});
    const std::string forty = cert::format_rfc3339(kNow + 40 * kDay);
    const std::string far_end = cert::format_rfc3339(kNow + 36500 * kDay);
    const std::string beyond = cert::format_rfc3339(kNow + 36500 * kDay + seconds{1});
    struct Case {
        std::vector<cert::CertInfo> certs;
        std::uint64_t days;
        std::string err;
    };
    std::vector<Case> cases = {
        {{record(0, "gone.example.com", past, true), record(1, "soon.example.com", half_day)}, 0,
         "WARNING: Certificate 0 (gone.example.com) is EXPIRED (expired " + past + ")\n"},
        {{record(1, "soon.example.com", half_day)}, 1,
         "WARNING: Certificate 1 (soon.example.com) expires in 0 days (" + half_day + ")\n"},
        {{record(2, "forty.example.com", forty)}, 39, ""},
        {{record(2, "forty.example.com", forty)}, 40,
         "WARNING: Certificate 2 (forty.example.com) expires in 40 days (" + forty + ")\n"},
        {{record(0, std::nullopt, forty)}, 90, "WARNING: Certificate 0 (O=Example, CN=none) expires in 40 days (" + forty + ")\n"},
        {{record(0, std::nullopt, past, true)}, 0, "WARNING: Certificate 0 (O=Example, CN=none) is EXPIRED (expired " + past + ")\n"},
        {{record(0, "bad.example.com", "yesterday", true), record(1, "x", "2030-02-30T00:00:00Z")}, 100, ""},
        {{record(0, "far.example.com", far_end), record(1, "beyond.example.com", beyond)}, 100000,
         "WARNING: Certificate 0 (far.example.com) expires in 36500 days (" + far_end + ")\n"},
    };
    // Each case is captured on its own. The return value must be true exactly when some warning
    // text was written.
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        bool warned = output::check_expiry_warnings_at(c.certs, c.days, kNow);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(warned, !c.err.empty());
    }
}

// A control byte in the common name must reach stderr as the escaped text \x1b, never as the raw
// byte, so a name cannot drive the terminal.
TEST_F(ExpiryWarnings, OutsideNamesAreEscaped) {
    testing::internal::CaptureStderr();
    output::check_expiry_warnings_at({record(0, "evil\x1b[2J.example.com", "2030-06-16T00:00:00Z")}, 5, kNow);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_NE(err.find("evil\\x1b[2J.example.com"), std::string::npos) << err;
}

// Names are trimmed and compared without case, and the common name counts beside DNS entries. A
// wildcard matches only as the whole leftmost label and covers exactly one label; a bare "*" never
// matches. An address target is compared only with IP entries, by parsed value within one family.
// Brackets are accepted only around IPv6, and no name entry ever matches an address.
TEST(HostnameMatch, CommonNameDnsNamesAndAddresses) {
    struct Case {
        std::optional<std::string> cn;
        std::vector<std::string> sans;
        std::string host;
        bool match;
    };
    std::vector<Case> cases = {
        {"  WWW.Example.COM ", {}, " www.example.com\t", true},
        {"other.example.com", {"DNS:www.example.com"}, "www.example.com", true},
        {"www.example.com", {"DNS:other.example.com"}, "www.example.com", true},  // CN counts beside DNS names
        {std::nullopt, {"DNS:*.example.com"}, "a.example.com", true},
        {std::nullopt, {"DNS:*.example.com"}, "example.com", false},
        {std::nullopt, {"DNS:*.example.com"}, "a.b.example.com", false},
        {"*.example.com", {}, "A.Example.com", true},
        {std::nullopt, {"DNS:*.com"}, "example.com", true},          // no limit on the suffix
        {std::nullopt, {"DNS:*.example.com"}, ".example.com", true},  // the label may be empty
        {std::nullopt, {"DNS:w*.example.com"}, "www.example.com", false},
        {std::nullopt, {"DNS:a.*.example.com"}, "a.b.example.com", false},
        {std::nullopt, {"DNS:*"}, "localhost", false},
        // Address targets: IP entries compared as addresses, whatever the spelling.
        {std::nullopt, {"DNS:a.example.com", "IP:192.0.2.1"}, "192.0.2.1", true},
        {std::nullopt, {"IP:127.0.0.1"}, "127.0.0.1", true},
        {std::nullopt, {"IP:192.0.2.1"}, " 192.0.2.1 ", true},
        {std::nullopt, {"IP:192.0.2.1"}, "192.0.2.10", false},
        {std::nullopt, {"IP:192.0.2.10"}, "192.0.2.1", false},
        {std::nullopt, {"IP:::1"}, "::1", true},
        {std::nullopt, {"IP:::1"}, "0:0:0:0:0:0:0:1", true},
        {std::nullopt, {"IP:::1"}, "[::1]", true},
        {std::nullopt, {"IP:2001:db8::1"}, "[2001:DB8:0:0::1]", true},
        {std::nullopt, {"IP:2001:db8::1"}, "2001:db8::2", false},
        {std::nullopt, {"IP:::ffff:192.0.2.1"}, "::ffff:192.0.2.1", true},
        {std::nullopt, {"IP:192.0.2.1"}, "[192.0.2.1]", false},  // brackets are for IPv6 only
        {std::nullopt, {"IP:0.0.0.0"}, "::", false},              // a family never matches the other
        {std::nullopt, {"IP:::ffff:192.0.2.1"}, "192.0.2.1", false},
        {std::nullopt, {"IP:192.0.2.1"}, "host.example.com", false},
        {std::nullopt, {"IP:192.0.2.1"}, "192.0.2.1.example.com", false},
        {std::nullopt, {"Email:192.0.2.1", "URI:192.0.2.1"}, "192.0.2.1", false},
        // As in the handshake, no name matches an address: not the common name, not a DNS
        // name, not a wildcard.
        {"127.0.0.1", {}, "127.0.0.1", false},
        {"192.0.2.1", {"DNS:www.example.com"}, "192.0.2.1", false},
        {std::nullopt, {"DNS:127.0.0.1"}, "127.0.0.1", false},
        {std::nullopt, {"DNS:*.0.0.1"}, "127.0.0.1", false},
        {"*.0.0.1", {}, "127.0.0.1", false},
        {"::1", {"DNS:::1"}, "::1", false},
        {std::nullopt, {"DNS:*.0.0.1", "IP:127.0.0.1"}, "127.0.0.1", true},
        // A name that only looks like an address is a name.
        {std::nullopt, {"DNS:1.2.3"}, "1.2.3", true},
        {std::nullopt, {"DNS:*.0.1"}, "127.0.1", true},
        {std::nullopt, {"Email:www.example.com", "URI:www.example.com"}, "www.example.com", false},
        {std::nullopt, {"DNS:"}, "www", false},
        {std::nullopt, {}, "www.example.com", false},
    };
    // Each case fills only the common name and the alternative names. A failure prints the common
    // name, the first entry and the host.
    for (const auto& c : cases) {
        cert::CertInfo info;
        info.common_name = c.cn;
        info.subject_alternative_names = c.sans;
        EXPECT_EQ(output::cert_matches_hostname(info, c.host), c.match)
            << c.cn.value_or("<none>") << " / " << (c.sans.empty() ? "" : c.sans[0]) << " / " << c.host;
    }
}

// Export fixture; the PEM texts are rebuilt for each test in SetUp.
class ChainExport : public NoColour {
protected:
    void SetUp() override {
        NoColour::SetUp();
        // A fixed umask makes file modes predictable: 0644 for a plain chain, 0600 when a key is
        // present. TearDown restores the old mask.
        old_mask_ = ::umask(022);
        certfx::Spec valid;
        valid.subject = {{"CN", V_ASN1_UTF8STRING, "valid.example.com"}};
        certfx::Spec expired;
        expired.subject = {{"CN", V_ASN1_UTF8STRING, "expired.example.com"}};
        // A validity period long in the past, so this certificate counts as expired.
        expired.not_before = "20000101000000Z";
        expired.not_after = "20010101000000Z";
        // The valid certificate is kept as DER and as its PEM block, so tests can compare the
        // exact bytes written.
        valid_der_ = certfx::make_der(valid);
        valid_pem_ = certfx::pem_block("CERTIFICATE", valid_der_);
        expired_pem_ = certfx::make_pem(expired);
        auto key = certfx::gen_key("P-256");
        ossl::BioPtr bio(BIO_new(BIO_s_mem()));
        // Writes the key as unencrypted PEM into a memory BIO and copies it out. Tests mix it into
        // chain texts.
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        char* p = nullptr;
        long n = BIO_get_mem_data(bio.get(), &p);
        key_pem_.assign(p, static_cast<size_t>(n));
    }
    void TearDown() override {
        ::umask(old_mask_);
        NoColour::TearDown();
    }
    // Returns only the permission bits of the file.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
    struct Outcome {
        brenk::Result<void> result;
        std::string out, err;
    };
    // Captures both streams around one export. The note argument picks which stream receives the
    // success message.
    Outcome run(const std::string& text, const fs::path& path, bool exclude, term::Stream note = term::Stream::Out) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto r = output::export_pem_chain(text, path.string(), exclude, note);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        return {std::move(r), out, err};
    }
    mode_t old_mask_ = 022;
    std::string valid_der_, valid_pem_, expired_pem_, key_pem_;
    TempDir dir_;
};

// Without exclusion, the input is written byte for byte, including the comment line and the
// trailer. A private key block anywhere in the text makes the file 0600.
TEST_F(ChainExport, WholeTextKeepsEveryBlockAndKeysMakeItPrivate) {
    struct Case {
        std::string text;
        unsigned mode;
    };
    std::vector<Case> cases = {
        {"# chain\n" + expired_pem_ + valid_pem_ + "trailer", 0644},
        {valid_pem_ + key_pem_, 0600},
    };
    for (const auto& c : cases) {
        auto path = dir_.path() / "chain.pem";
        auto o = run(c.text, path, false);
        ASSERT_TRUE(o.result) << o.result.error().full();
        EXPECT_EQ(testsupport::read_file(path), c.text);
        EXPECT_EQ(mode_of(path), c.mode);
        EXPECT_EQ(o.out, "PEM chain exported to " + path.string() + "\n");
        EXPECT_EQ(o.err, "");
    }
}

// With exclusion, only valid certificate blocks are written. The comment, the expired certificate,
// the key and the trailer are dropped, and the mode stays 0644 because no key is written.
TEST_F(ChainExport, ExcludeExpiredKeepsOnlyValidCertificates) {
    auto path = dir_.path() / "valid.pem";
    auto o = run("# chain\n" + expired_pem_ + key_pem_ + valid_pem_ + "trailer\n", path, true);
    ASSERT_TRUE(o.result) << o.result.error().full();
    EXPECT_EQ(testsupport::read_file(path), valid_pem_);
    EXPECT_EQ(mode_of(path), 0644u);
    EXPECT_EQ(o.out, "PEM chain exported to " + path.string() + "\n");
}

// In both modes the success note follows the requested stream, and stdout stays empty.
TEST_F(ChainExport, SuccessNoteGoesToTheStreamAskedFor) {
    for (bool exclude : {false, true}) {
        auto path = dir_.path() / "chain.pem";
        auto o = run(valid_pem_, path, exclude, term::Stream::Err);
        ASSERT_TRUE(o.result) << o.result.error().full();
        EXPECT_EQ(testsupport::read_file(path), valid_pem_);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "PEM chain exported to " + path.string() + "\n");
    }
}

// When no certificate survives, a warning goes to stderr and the result is still success. The
// existing file keeps its content.
TEST_F(ChainExport, AllExpiredLeavesTheOldFileAlone) {
    auto path = dir_.write("old.pem", "previous content");
    auto o = run(expired_pem_ + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", path, true);
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.err, "Warning: All certificates were expired. No certificates exported to " + path.string() + "\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(testsupport::read_file(path), "previous content");
}

// A symbolic link at the target path is replaced by a regular file. The file it pointed to is left
// unchanged.
TEST_F(ChainExport, SymbolicLinkIsReplacedNotFollowed) {
    auto target = dir_.write("target.txt", "keep me");
    auto link = dir_.path() / "link.pem";
    fs::create_symlink(target, link);
    auto o = run(valid_pem_, link, false);
    ASSERT_TRUE(o.result) << o.result.error().full();
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(testsupport::read_file(link), valid_pem_);
    EXPECT_EQ(testsupport::read_file(target), "keep me");
}

// A missing parent directory fails with the write message and a cause chain longer than one entry.
// An unreadable PEM body in exclude mode fails with the parse prefix, and no file is created.
TEST_F(ChainExport, Failures) {
    auto missing_dir = dir_.path() / "no-such-dir" / "chain.pem";
    auto o = run(valid_pem_, missing_dir, false);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().message(), "Failed to write PEM file: " + missing_dir.string());
    EXPECT_GT(o.result.error().chain().size(), 1u);
    EXPECT_EQ(o.out, "");

    auto bad = run("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", dir_.path() / "x.pem", true);
    ASSERT_FALSE(bad.result);
    EXPECT_EQ(bad.result.error().message().rfind("Failed to parse PEM for export: ", 0), 0u);
    EXPECT_FALSE(fs::exists(dir_.path() / "x.pem"));
}

}  // namespace
