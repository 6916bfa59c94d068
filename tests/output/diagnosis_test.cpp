// The diagnosis and context sections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "output/output.hpp"
#include "output/writer_fixtures.hpp"

namespace {

using namespace writer_fixtures;

TEST(OutputDiagnosis, SectionLayout) {
    NoColour plain;
    auto first = diagnosis("cf-403", 0.87f);
    first.layer = diagnose::Layer::ProxyConnect;
    first.evidence = {"HTTP status 403", "header server: CloudFront"};
    first.remediation = {"Check the WAF rules."};
    first.references = {"https://docs.example.com/waf"};
    auto second = diagnosis("cf-a", 0.455f);
    second.confidence = 0.46f;
    auto third = diagnosis("cf-b", 1.0f);
    third.root_cause = "";
    std::string text;
    ASSERT_TRUE(output::write_diagnosis(output::string_writer(text, term::Stream::Out), {first, second, third}));
    EXPECT_EQ(text,
              "=== Diagnosis ===\n"
              "PRIMARY   Title of cf-403 [cf-403] (proxy CONNECT, 87% confidence)\n"
              "    The edge refused the request.\n"
              "    Evidence:\n"
              "      - HTTP status 403\n"
              "      - header server: CloudFront\n"
              "    Next steps:\n"
              "      - Check the WAF rules.\n"
              "    References:\n"
              "      https://docs.example.com/waf\n"
              "\n"
              "SECONDARY Title of cf-a [cf-a] (CloudFront edge, 46% confidence)\n"
              "    The edge refused the request.\n"
              "\n"
              "SECONDARY Title of cf-b [cf-b] (CloudFront edge, 100% confidence)\n"
              "\n");
    std::string empty;
    ASSERT_TRUE(output::write_diagnosis(output::string_writer(empty, term::Stream::Out), {}));
    EXPECT_EQ(empty, "=== Diagnosis ===\n");
}

TEST(OutputDiagnosis, PercentagesAndLabels) {
    const std::pair<float, std::string> cases[] = {{0.45f, "45%"}, {0.46f, "46%"}, {0.5f, "50%"},
                                                   {0.99f, "99%"}, {1.0f, "100%"}, {0.07f, "7%"}};
    for (const auto& [conf, shown] : cases) {
        NoColour plain;
        std::string text;
        ASSERT_TRUE(output::write_diagnosis(output::string_writer(text, term::Stream::Err), {diagnosis("x", conf)}));
        EXPECT_NE(text.find("(CloudFront edge, " + shown + " confidence)"), std::string::npos) << text;
    }
    ForcedColour colour;
    std::string text;
    ASSERT_TRUE(output::write_diagnosis(output::string_writer(text, term::Stream::Err),
                                        {diagnosis("a", 0.9f), diagnosis("b", 0.8f)}));
    EXPECT_NE(text.find(styled("PRIMARY  ", term::Bold | term::Red) + " " + styled("Title of a", term::Bold) + " " +
                        styled("[a]", term::Dim) + " (CloudFront edge, 90% confidence)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(styled("SECONDARY", term::Yellow) + " "), std::string::npos);
}

TEST(OutputDiagnosis, RootCauseWrapsAt96) {
    NoColour plain;
    auto d = diagnosis("w", 0.9f);
    std::string cause;
    for (int i = 0; i < 60; ++i) cause += "word ";  // 300 bytes
    cause += std::string(120, 'x');
    d.root_cause = cause;
    std::string section;
    ASSERT_TRUE(output::write_diagnosis(output::string_writer(section, term::Stream::Out), {d}));
    auto lines = text::split(section, '\n');
    std::size_t body_lines = 0;
    for (const auto& l : lines) {
        if (!text::starts_with(l, "    ")) continue;
        ++body_lines;
        if (l.find('x') != std::string::npos)
            EXPECT_EQ(l, "    " + std::string(120, 'x'));
        else
            EXPECT_LE(l.size(), 4u + 96u);
    }
    EXPECT_EQ(body_lines, 5u);  // 60 words in lines of 19 (95 bytes), then the long word
}

// A word crossing column 80 stays on its line, which may fill all 96 columns.
TEST(OutputDiagnosis, RootCauseLineBreaks) {
    NoColour plain;
    auto d = diagnosis("w", 0.9f);
    d.root_cause = "The edge proxy closed the tunnel right after its TLS handshake as the client's certificate chain "
                   "is stale: it expired and was not renewed in time.";
    std::string section;
    ASSERT_TRUE(output::write_diagnosis(output::string_writer(section, term::Stream::Out), {d}));
    EXPECT_EQ(section,
              "=== Diagnosis ===\n"
              "PRIMARY   Title of w [w] (CloudFront edge, 90% confidence)\n"
              "    The edge proxy closed the tunnel right after its TLS handshake as the client's certificate chain\n"
              "    is stale: it expired and was not renewed in time.\n"
              "\n");
}

TEST(OutputDiagnosis, StopsAtTheFirstWriteError) {
    NoColour plain;
    std::string written;
    int calls = 0;
    output::Writer failing{[&](std::string_view t) -> brenk::Result<void> {
                               if (++calls == 3) return brenk::fail("No space left on device (os error 28)");
                               written.append(t);
                               return {};
                           },
                           term::Stream::Err};
    auto d = diagnosis("a", 0.9f);
    d.evidence = {"one", "two"};
    auto r = output::write_diagnosis(failing, {d, diagnosis("b", 0.8f)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No space left on device (os error 28)");
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(written, "=== Diagnosis ===\nPRIMARY   Title of a [a] (CloudFront edge, 90% confidence)\n");

    calls = 0;
    written.clear();
    auto c = output::write_context(failing, {kbref::Note{"cloudfront", kbref::NoteKind::Status, "403", "t", {}},
                                             kbref::Note{"cloudfront", kbref::NoteKind::Status, "404", "t", {}}});
    ASSERT_FALSE(c);
    EXPECT_EQ(written, "=== Context ===\n  status 403 [cloudfront]\n");
}

TEST(OutputContext, SectionLayout) {
    NoColour plain;
    std::vector<kbref::Note> notes = {
        {"cloudfront", kbref::NoteKind::Status, "403", "Forbidden: the edge refused the request (usually generated at the edge)",
         {"https://docs.example.com/403"}},
        {"cloudfront", kbref::NoteKind::Body, "The request could not be satisfied.", "The edge could not reach the origin.", {}},
        {"api_gateway", kbref::NoteKind::Header, "x-amzn-errortype: ForbiddenException", "Error type header.", {}},
    };
    std::string text;
    ASSERT_TRUE(output::write_context(output::string_writer(text, term::Stream::Out), notes));
    EXPECT_EQ(text,
              "=== Context ===\n"
              "  status 403 [cloudfront]\n"
              "      Forbidden: the edge refused the request (usually generated at the edge)\n"
              "  body   The request could not be satisfied. [cloudfront]\n"
              "      The edge could not reach the origin.\n"
              "  header x-amzn-errortype: ForbiddenException [api_gateway]\n"
              "      Error type header.\n"
              "\n");
    EXPECT_EQ(text.find("docs.example.com"), std::string::npos);
    std::string empty;
    ASSERT_TRUE(output::write_context(output::string_writer(empty, term::Stream::Out), {}));
    EXPECT_EQ(empty, "=== Context ===\n\n");

    std::string long_text;
    kbref::Note n{"cloudfront", kbref::NoteKind::Body, "s", std::string(50, 'a') + " " + std::string(50, 'b'), {}};
    ASSERT_TRUE(output::write_context(output::string_writer(long_text, term::Stream::Out), {n}));
    EXPECT_NE(long_text.find("\n      " + std::string(50, 'a') + "\n      " + std::string(50, 'b') + "\n"),
              std::string::npos);
}

}  // namespace
