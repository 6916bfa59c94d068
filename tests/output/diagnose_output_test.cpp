#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/terminal.hpp"
#include "diagnose/diagnose.hpp"
#include "output/output.hpp"

namespace {

class DiagnoseOutputForm : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("NO_COLOR");
        if (old) saved_ = old;
        ::setenv("NO_COLOR", "1", 1);
        term::reset_colour_cache();
    }
    void TearDown() override {
        if (saved_)
            ::setenv("NO_COLOR", saved_->c_str(), 1);
        else
            ::unsetenv("NO_COLOR");
        term::reset_colour_cache();
    }
    std::optional<std::string> saved_;
};

TEST_F(DiagnoseOutputForm, PrettyRecords) {
    const struct {
        const char* what;
        DiagnoseOutput record;
        std::string expected;
    } cases[] = {
        {"failed target without match",
         [] { DiagnoseOutput r; r.target = "https://h.example.com"; r.error = "outer: inner\x1b[2J"; return r; }(),
         "--- https://h.example.com ---\nProbe failed: outer: inner\\x1b[2J\nNo knowledge base entry matched. Re-run "
         "with --debug for the raw exchange.\n\n"},
        {"status and body lines",
         [] {
             DiagnoseOutput r;
             r.target = "t";
             r.http_status = 503;
             r.body_excerpt = "a\r\nb\n";
             r.body_truncated = true;
             return r;
         }(),
         "--- t ---\nProbe completed: HTTP 503\nNo knowledge base entry matched. Re-run with --debug for the raw "
         "exchange.\n\nResponse body:\n  a\n  b\n  [truncated at --body-limit]\n\n"},
        {"empty body excerpt",
         [] { DiagnoseOutput r; r.target = "t"; r.body_excerpt = ""; return r; }(),
         "--- t ---\nProbe completed\nNo knowledge base entry matched. Re-run with --debug for the raw "
         "exchange.\n\nResponse body:\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_diagnose_output({c.record}), c.expected) << c.what;
}

TEST_F(DiagnoseOutputForm, JsonKeys) {
    DiagnoseOutput r;
    r.target = "t";
    EXPECT_EQ(r.to_json().dump(), R"({"target":"t","diagnosis":[]})");
    r.error = "e";
    r.http_status = 0;
    r.body_excerpt = "b";
    r.body_truncated = false;
    EXPECT_EQ(r.to_json().dump(), R"({"target":"t","error":"e","http_status":0,"diagnosis":[],"body_excerpt":"b"})");
    r.body_truncated = true;
    EXPECT_EQ(r.to_json()["body_truncated"], true);
}

TEST(KnowledgeBaseSchema, DocumentShape) {
    const auto s = diagnose::KnowledgeBase::json_schema();
    EXPECT_EQ(s.begin().key(), "$defs");
    std::vector<std::string> defs;
    for (auto it = s["$defs"].begin(); it != s["$defs"].end(); ++it) defs.push_back(it.key());
    EXPECT_EQ(defs, (std::vector<std::string>{"Category", "Entry", "Layer", "RootClass", "Signal"}));
    const auto& signal = s["$defs"]["Signal"];
    EXPECT_FALSE(signal.contains("additionalProperties"));
    EXPECT_FALSE(signal.contains("required"));
    EXPECT_EQ(signal["description"], "A weighted, optionally required, optionally negated signal.");
    ASSERT_EQ(signal["oneOf"].size(), 20u);
    EXPECT_EQ(signal["oneOf"][11].dump(),
              R"({"description":"The target host is a public internet name (not an IP, not internal).",)"
              R"("properties":{"type":{"const":"public_hostname","type":"string"}},"required":["type"],"type":"object"})");
    EXPECT_EQ(signal["oneOf"][0]["properties"]["codes"]["items"].dump(),
              R"({"format":"uint16","maximum":65535,"minimum":0,"type":"integer"})");
    EXPECT_EQ(s["$defs"]["Entry"]["properties"]["weight"]["default"].dump(), "1.0");
    EXPECT_EQ(s["$defs"]["Entry"]["additionalProperties"], false);
    EXPECT_EQ(s["additionalProperties"], false);
    EXPECT_EQ(s["$defs"]["Entry"]["properties"]["layer"].dump(), R"({"$ref":"#/$defs/Layer"})");
    EXPECT_FALSE(s["$defs"]["Layer"].contains("title"));
}

}  // namespace
