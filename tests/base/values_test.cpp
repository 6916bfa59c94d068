// The value sets of the command line: every member's word in help order, read back exactly,
// and the forms members are shown or sent in.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/values.hpp"

namespace {

template <typename E>
void expect_words(const std::vector<std::string>& want, const std::vector<std::string>& shown) {
    ASSERT_EQ(want.size(), static_cast<std::size_t>(E::Count));
    ASSERT_EQ(shown.size(), want.size());
    std::vector<std::string> words;
    for (const auto& v : cli::values(E{})) words.emplace_back(v.word);
    EXPECT_EQ(words, want);
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto member = static_cast<E>(i);
        EXPECT_EQ(cli::word(member), want[i]);
        EXPECT_EQ(cli::from_word<E>(want[i]), member) << want[i];
        EXPECT_EQ(cli::shown(member), shown[i]) << want[i];
        EXPECT_FALSE(cli::debug_name(member).empty()) << want[i];
    }
    EXPECT_EQ(cli::word(E::Count), "");
}

TEST(ValueSets, WordsInHelpOrderAndShownForms) {
    expect_words<cli::OutputFormat>({"pretty", "json", "yaml"}, {"pretty", "json", "yaml"});
    expect_words<cli::TlsVersionArg>({"1.2", "1.3"}, {"TLS 1.2", "TLS 1.3"});
    expect_words<cli::HttpMethod>({"get", "post", "head", "options"}, {"GET", "POST", "HEAD", "OPTIONS"});
    expect_words<cli::HttpProtocol>({"http1-1", "http2"}, {"http1-1", "http2"});
    expect_words<cli::CipherNotation>({"iana", "openssl"}, {"iana", "openssl"});
    expect_words<cli::StarttlsProtocol>({"smtp", "imap", "pop3", "ftp"}, {"smtp", "imap", "pop3", "ftp"});
    expect_words<cli::SortOrder>({"asc", "desc"}, {"asc", "desc"});
    expect_words<cli::KeyAlgorithmArg>({"rsa-4096", "rsa-2048", "ecdsa-p256", "ecdsa-p384", "ed25519"},
                                       {"rsa-4096", "rsa-2048", "ecdsa-p256", "ecdsa-p384", "ed25519"});
    EXPECT_EQ(cli::display(cli::TlsVersionArg::Tls1_3), "TLS 1.3");
    EXPECT_EQ(cli::request_name(cli::HttpMethod::Head), "HEAD");
    EXPECT_EQ(cli::display(cli::StarttlsProtocol::Imap), "imap");
}

}  // namespace
