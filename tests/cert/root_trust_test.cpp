// Root-trust classification of presented chains.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cert/trust.hpp"
#include "support/cert_fixtures.hpp"
#include "support/support.hpp"
#include "support/trust_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trustfx;
using testsupport::read_file;
using testsupport::TempDir;

// ---- classification ------------------------------------------------------------------------

// A private PKI made once for the classification tests.
class TrustClassify : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const fs::path& d = dir_->path();
        make_root(d, "root", "Private Root");
        make_cert(d, "int", "Private Intermediate", "root", true);
        make_cert(d, "leaf", "leaf.test", "int", false);
        make_root(d, "self", "self.test");
        // A certificate named like the root, issuer name included, but signed by the root's key.
        make_cert(d, "lookalike", "Private Root/O=Trust Test", "root", true);
        // The root re-keyed: the same name, another key and digest.
        make_root(d, "rekeyed", "Private Root");
        // An expired root and intermediate (fixed past dates).
        run_in(d, R"(printf '[ca]\ndefault_ca=c\n[c]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\ndefault_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n[v3]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.cnf && : > index.txt && echo 01 > serial)");
        run_in(d, "openssl req -new " + std::string(kKeyOpts) + " -keyout old.key -out old.csr -subj '/CN=Old Root'"
                  " && openssl ca -batch -config ca.cnf -selfsign -keyfile old.key -in old.csr -out old.pem -notext"
                  " -startdate 20000101000000Z -enddate 20050101000000Z -extensions v3");
        run_in(d, "openssl req -new " + std::string(kKeyOpts) + " -keyout oldint.key -out oldint.csr -subj '/CN=Old Int'"
                  " && openssl ca -batch -config ca.cnf -cert old.pem -keyfile old.key -in oldint.csr -out oldint.pem"
                  " -notext -startdate 20000101000000Z -enddate 20050101000000Z -extensions v3");
        make_cert(d, "oldleaf", "old.test", "oldint", false);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string der(const std::string& name) { return der_of(dir_->path() / (name + ".pem")); }
    static trust::X509Ptr cert(const std::string& name) { return load_pem(dir_->path() / (name + ".pem")); }

    static RootTrustInfo assess(const PublicRoots& roots, const std::vector<std::string>& chain, bool fetch = false) {
        IssuerFetchOptions opts;
        opts.fetch_timeout = std::chrono::seconds(2);
        opts.fetch_issuers = fetch;
        return trust::assess_root_trust(roots, chain, opts, no_proxy());
    }

    static TempDir* dir_;
};
TempDir* TrustClassify::dir_ = nullptr;

TEST_F(TrustClassify, UnknownForNothingOrUnparsable) {
    const auto roots = PublicRoots::embedded();
    auto empty = assess(roots, {});
    EXPECT_EQ(empty.classification, RootTrustClass::Unknown);
    EXPECT_EQ(empty.detail, "No certificates to assess.");
    EXPECT_EQ(empty.source, "embedded");
    EXPECT_FALSE(empty.publicly_trusted);

    auto broken = assess(roots, {der("leaf"), "garbage"});
    EXPECT_EQ(broken.classification, RootTrustClass::Unknown);
    EXPECT_EQ(broken.detail, "Certificate could not be parsed for trust assessment.");
    EXPECT_FALSE(broken.trust_anchor_subject);
}

TEST_F(TrustClassify, SingleSelfSigned) {
    const auto roots = PublicRoots::embedded();
    for (bool fetch : {false, true}) {
        auto info = assess(roots, {der("self")}, fetch);
        EXPECT_EQ(info.classification, RootTrustClass::SelfSigned);
        EXPECT_FALSE(info.publicly_trusted);
        EXPECT_EQ(info.trust_anchor_subject, "CN=self.test, O=Trust Test");
        EXPECT_EQ(info.trust_anchor_sha256, fingerprint_text(der("self")));
        EXPECT_TRUE(info.anchor_present_in_chain);
        EXPECT_FALSE(info.private_backend_reachable);
        EXPECT_EQ(info.detail, "Single self-signed certificate \u2014 not issued by any CA.");
    }
}

TEST_F(TrustClassify, PrivatePkiAndItsStructuredForm) {
    const auto roots = PublicRoots::embedded();
    auto info = assess(roots, {der("leaf"), der("int"), der("root")}, true);
    EXPECT_EQ(info.classification, RootTrustClass::PrivatePki);
    EXPECT_EQ(info.trust_anchor_subject, "CN=Private Root, O=Trust Test");
    EXPECT_TRUE(info.anchor_present_in_chain);
    EXPECT_FALSE(info.chain_completed_via_aia);
    EXPECT_FALSE(info.private_backend_reachable);
    EXPECT_EQ(info.detail, "Chain terminates in a private self-signed root not in any public root program.");

    const auto j = info.to_json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"classification", "publicly_trusted", "trust_anchor_subject",
                                              "trust_anchor_sha256", "anchor_present_in_chain",
                                              "chain_completed_via_aia", "source", "detail"}));
    EXPECT_EQ(j["classification"], "private_pki");
    EXPECT_EQ(j["source"], "embedded");
}

TEST_F(TrustClassify, IncompleteWhenTheIssuerIsMissing) {
    const auto roots = PublicRoots::embedded();
    for (const auto& chain : {std::vector<std::string>{der("leaf")}, std::vector<std::string>{der("leaf"), der("int")},
                              std::vector<std::string>{der("lookalike")}}) {
        auto info = assess(roots, chain, true);
        EXPECT_EQ(info.classification, RootTrustClass::Incomplete);
        EXPECT_FALSE(info.trust_anchor_subject);
        EXPECT_FALSE(info.trust_anchor_sha256);
        EXPECT_FALSE(info.anchor_present_in_chain);
        EXPECT_FALSE(info.private_backend_reachable) << "nothing to fetch without CA Issuers URIs";
        EXPECT_EQ(info.detail,
                  "Chain does not reach a publicly trusted root and no self-signed root was presented (an issuer is "
                  "missing). Re-run with --resolve-issuers to fetch it.");
    }
}

TEST_F(TrustClassify, SelfSignedMeansSignedByItsOwnKey) {
    EXPECT_TRUE(trust::is_self_signed(cert("root").get()));
    EXPECT_TRUE(trust::is_self_signed(cert("self").get()));
    EXPECT_FALSE(trust::is_self_signed(cert("lookalike").get())) << "same names, another key";
    EXPECT_FALSE(trust::is_self_signed(cert("leaf").get()));
}

TEST_F(TrustClassify, EmbeddedPublicRootAlone) {
    const auto roots = PublicRoots::embedded();
    const std::string root = embedded_der(42);
    auto info = assess(roots, {root});
    EXPECT_EQ(info.classification, RootTrustClass::PubliclyTrusted);
    EXPECT_TRUE(info.publicly_trusted);
    EXPECT_EQ(info.trust_anchor_sha256, fingerprint_text(root));
    EXPECT_TRUE(info.anchor_present_in_chain);
    EXPECT_TRUE(info.trust_anchor_subject && !info.trust_anchor_subject->empty());
    EXPECT_EQ(info.detail, "Chain anchors to a publicly trusted root CA (Mozilla/CCADB).");
}

TEST_F(TrustClassify, RootFromTheStoreWhetherPresentedOrNot) {
    std::vector<trust::X509Ptr> certs;
    certs.push_back(cert("root"));
    auto roots = PublicRoots::from_certs(std::move(certs), "embedded+cached");
    ASSERT_TRUE(roots);
    EXPECT_TRUE(roots->is_public_root_der(der("root")));

    auto without = assess(*roots, {der("leaf"), der("int")});
    EXPECT_EQ(without.classification, RootTrustClass::PubliclyTrusted);
    EXPECT_EQ(without.trust_anchor_subject, "CN=Private Root, O=Trust Test");
    EXPECT_EQ(without.trust_anchor_sha256, fingerprint_text(der("root")));
    EXPECT_FALSE(without.anchor_present_in_chain);
    EXPECT_EQ(without.source, "embedded+cached");

    auto with = assess(*roots, {der("leaf"), der("int"), der("root")});
    EXPECT_EQ(with.classification, RootTrustClass::PubliclyTrusted);
    EXPECT_TRUE(with.anchor_present_in_chain);

    // A presented root of the same name but another key is not the anchor.
    auto rekeyed = assess(*roots, {der("leaf"), der("int"), der("rekeyed")});
    EXPECT_EQ(rekeyed.trust_anchor_sha256, fingerprint_text(der("root")));
    EXPECT_FALSE(rekeyed.anchor_present_in_chain);
}

TEST_F(TrustClassify, ValidityPeriodsAreIgnored) {
    std::vector<trust::X509Ptr> certs;
    certs.push_back(cert("old"));
    auto roots = PublicRoots::from_certs(std::move(certs), "embedded");
    ASSERT_TRUE(roots);
    auto info = assess(*roots, {der("oldleaf"), der("oldint")});
    EXPECT_EQ(info.classification, RootTrustClass::PubliclyTrusted);
    EXPECT_EQ(info.trust_anchor_subject, "CN=Old Root");
}

TEST_F(TrustClassify, CertInChainComparesDigests) {
    auto leaf = cert("leaf");
    auto again = cert("leaf");
    auto root = cert("root");
    EXPECT_TRUE(trust::cert_in_chain(leaf.get(), {root.get(), again.get()}));
    EXPECT_FALSE(trust::cert_in_chain(leaf.get(), {root.get()}));
    EXPECT_FALSE(trust::cert_in_chain(leaf.get(), {}));
    EXPECT_FALSE(trust::cert_in_chain(root.get(), {leaf.get(), cert("rekeyed").get()}));
}

// Verification parses only the certificates that can be on the leaf's path, found by name as
// OpenSSL compares names: case and runs of white space do not count, string types neither.
TEST(TrustPath, IssuerFoundAcrossNameSpellingsAndUnrelatedCertificates) {
    using certfx::Attr;
    const std::vector<certfx::ConfExt> ca = {{NID_basic_constraints, "critical,CA:TRUE"},
                                             {NID_key_usage, "critical,keyCertSign"}};
    certfx::Spec root;
    root.subject = {{"CN", V_ASN1_UTF8STRING, "Path Root"}};
    root.exts = ca;
    certfx::Spec inter;
    inter.subject = {{"CN", V_ASN1_UTF8STRING, "Path  Intermediate"}, {"O", V_ASN1_UTF8STRING, "Ex"}};
    inter.issuer = {{"CN", V_ASN1_PRINTABLESTRING, "path root"}};
    inter.exts = ca;
    certfx::Spec leaf;
    leaf.subject = {{"CN", V_ASN1_UTF8STRING, "leaf.path.test"}};
    leaf.issuer = {{"CN", V_ASN1_PRINTABLESTRING, " PATH intermediate "}, {"O", V_ASN1_BMPSTRING, std::string("\0E\0X", 4)}};
    certfx::Spec other;
    other.subject = {{"CN", V_ASN1_UTF8STRING, "Unrelated"}};
    other.exts = ca;

    std::vector<trust::X509Ptr> store;
    store.emplace_back(certfx::parse(certfx::make_der(root)).release());
    auto roots = PublicRoots::from_certs(std::move(store), "embedded");
    ASSERT_TRUE(roots);
    const auto chain = std::vector<std::string>{certfx::make_der(leaf), certfx::make_der(other), certfx::make_der(inter)};
    auto info = trust::assess_root_trust(*roots, chain, IssuerFetchOptions{}, no_proxy());
    EXPECT_EQ(info.classification, RootTrustClass::PubliclyTrusted);
    EXPECT_EQ(info.trust_anchor_subject, "CN=Path Root");
    EXPECT_FALSE(info.anchor_present_in_chain);

    // Without the intermediate the chain ends in the unrelated self-signed certificate.
    auto cut = trust::assess_root_trust(*roots, {chain[0], chain[1]}, IssuerFetchOptions{}, no_proxy());
    EXPECT_EQ(cut.classification, RootTrustClass::PrivatePki);
}

}  // namespace
