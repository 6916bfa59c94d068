#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/jsonyaml.hpp"
#include "base/terminal.hpp"
#include "support/support.hpp"
#include "support/yaml.hpp"

namespace {

// The YAML text as PyYAML (a YAML 1.1 reader) reads it, given back as JSON.
jy::ordered_json pyyaml_load(const std::string& yaml) {
    testsupport::TempDir dir;
    auto file = dir.write("t.yaml", yaml);
    auto run = testsupport::run({"/usr/bin/python3", "-c",
                                 "import json, sys, yaml\n"
                                 "with open(sys.argv[1], encoding='utf-8') as f:\n"
                                 "    print(json.dumps(yaml.safe_load(f)))\n",
                                 file.string()});
    if (run.status != 0) throw std::runtime_error("PyYAML: " + run.err);
    return jy::ordered_json::parse(run.out);
}

struct Typed {
    int code;
};

TEST(Error, ChainShortAndFullForms) {
    brenk::Error e = brenk::Error("connection refused").context("Failed to connect").context("check failed");
    EXPECT_EQ(e.message(), "check failed");
    EXPECT_EQ(e.full(), "check failed: Failed to connect: connection refused");
    EXPECT_EQ(e.cause<Typed>(), nullptr);
}

TEST(Error, TypedCauseSurvivesContextLayers) {
    auto e = brenk::Error::with_cause("proxy said no", Typed{407}).context("a").context("b");
    ASSERT_NE(e.cause<Typed>(), nullptr);
    EXPECT_EQ(e.cause<Typed>()->code, 407);
    EXPECT_EQ(e.cause<int>(), nullptr);
}

brenk::Result<int> typed_failure() {
    return brenk::fail(brenk::Error::with_cause("proxy said no", Typed{407}).context("CONNECT failed"));
}

// Passing an error on keeps its whole chain and its typed cause; the assignment form stops at
// the first failure and fills its target otherwise.
TEST(Error, PassedOnWithChainAndCause) {
    const auto caller = [](brenk::Result<int> inner, int& steps) -> brenk::Result<std::string> {
        int value = 0;
        BRENK_ASSIGN_OR_RETURN(value, std::move(inner));
        ++steps;
        auto again = typed_failure();
        if (value == 1 && !again) return brenk::pass_on(again);
        return std::to_string(value);
    };
    int steps = 0;
    auto first = caller(typed_failure(), steps);
    ASSERT_FALSE(first);
    EXPECT_EQ(steps, 0);
    EXPECT_EQ(first.error().full(), "CONNECT failed: proxy said no");
    ASSERT_NE(first.error().cause<Typed>(), nullptr);
    EXPECT_EQ(first.error().cause<Typed>()->code, 407);

    auto second = caller(1, steps);
    ASSERT_FALSE(second);
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(second.error().chain(), (std::vector<std::string>{"CONNECT failed", "proxy said no"}));
    ASSERT_NE(second.error().cause<Typed>(), nullptr);

    auto third = caller(5, steps);
    ASSERT_TRUE(third) << third.error().full();
    EXPECT_EQ(*third, "5");

    // From a result the caller only reads, the error is copied and the source left whole.
    const brenk::Result<int> kept = typed_failure();
    const auto copied = [&]() -> brenk::Result<void> { return brenk::pass_on(kept); }();
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().full(), kept.error().full());
    EXPECT_EQ(kept.error().full(), "CONNECT failed: proxy said no");
}

// OpenSSL's error lines: a library, function or reason without a name shows its number.
TEST(Error, OpenSslErrorLines) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    ERR_clear_error();
    EXPECT_EQ(brenk::openssl_error_text(), "OpenSSL error");

    ERR_new();
    ERR_set_debug("x.c", 7, "BIO_new_file");
    ERR_set_error(ERR_LIB_SYS, ENOENT, "calling fopen(%s, %s)", "/none", "r");
    EXPECT_EQ(brenk::openssl_error_text(),
              "error:80000002:system library:BIO_new_file:reason(2):x.c:7:calling fopen(/none, r)");

    ERR_new();
    ERR_set_debug("y.c", 9, nullptr);
    ERR_set_error(120, 99, nullptr);
    ERR_new();
    ERR_set_debug("z.c", 3, "SSL_connect");
    ERR_set_error(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, nullptr);
    EXPECT_EQ(brenk::openssl_error_text(),
              "error:3C000063:lib(120):func(0):reason(99):y.c:9:, "
              "error:0A000086:SSL routines:SSL_connect:certificate verify failed:z.c:3:");
}

TEST(Terminal, EscapeControlCharacters) {
    struct Case {
        std::string in;
        bool line;  // escape_line instead of escape
        std::string want;
    };
    const std::vector<Case> cases = {
        {"a\x1b[31mb\tc\n", false, "a\\x1b[31mb\tc\n"},
        {"x\ny\x7f", true, "x\\x0ay\\x7f"},
        {"\xC2\x9B" "2J", false, "\\u{9b}2J"},
        {"caf\xC3\xA9", false, "caf\xC3\xA9"},
        // Valid UTF-8 text stays as it is, also at the end of the input.
        {"Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x94\x92", true, "Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x94\x92"},
        {"\xC2\xA0\xC2\x85", true, "\xC2\xA0\\u{85}"},
        // the first and the last C1 control
        {"\xC2\x80" "a\xC2\x9F", false, "\\u{80}a\\u{9f}"},
        // OSC title sequence ended by BEL, and a carriage return that would overwrite the line.
        {"\x1b]0;title\x07ok\r", true, "\\x1b]0;title\\x07ok\\x0d"},
        // Bytes that are not UTF-8: a lone C1 byte (CSI to an 8-bit terminal), a lone
        // continuation byte, a truncated sequence, an overlong form, a surrogate, bytes never used.
        {"\x9b" "31mred", true, "\\x9b31mred"},
        {"a\x80\x9f" "b", true, "a\\x80\\x9fb"},
        {"\xE6\x9D", true, "\\xe6\\x9d"},
        {"\xE6\x9D" "x", true, "\\xe6\\x9dx"},
        {"\xC0\x9B", true, "\\xc0\\x9b"},
        {"\xED\xA0\x80", true, "\\xed\\xa0\\x80"},
        {"\xFF\xFE\xF5", true, "\\xff\\xfe\\xf5"},
        {"\xC3" "\xC3\xA9", true, "\\xc3\xC3\xA9"},
        {std::string("nul\0byte", 8), true, "nul\\x00byte"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.line ? term::escape_line(c.in) : term::escape(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(Terminal, ColourPolicyFollowsEnvironment) {
    struct Case {
        const char *no_color, *clicolor, *force;
        bool expect;  // stdout is not a terminal under the test runner
    } cases[] = {
        {nullptr, nullptr, nullptr, false},
        {"1", nullptr, "1", true},
        {nullptr, nullptr, "1", true},
        {nullptr, nullptr, "0", false},
        {"1", nullptr, nullptr, false},
        {nullptr, "0", "1", true},
    };
    for (const auto& c : cases) {
        auto set = [](const char* k, const char* v) { v ? ::setenv(k, v, 1) : ::unsetenv(k); };
        set("NO_COLOR", c.no_color);
        set("CLICOLOR", c.clicolor);
        set("CLICOLOR_FORCE", c.force);
        term::reset_colour_cache();
        if (term::is_terminal(term::Stream::Out)) GTEST_SKIP() << "stdout is a terminal";
        EXPECT_EQ(term::colour_enabled(term::Stream::Out), c.expect);
        EXPECT_EQ(term::out("x", term::Bold | term::Red), c.expect ? "\x1b[1;31mx\x1b[0m" : "x");
    }
    ::unsetenv("CLICOLOR_FORCE");
    ::unsetenv("CLICOLOR");
    ::setenv("NO_COLOR", "1", 1);
    term::reset_colour_cache();
}

TEST(Json, F32ShortestForm) {
    jy::ordered_json j;
    j["c"] = jy::f32_value(0.85f);
    j["a"] = 1;
    EXPECT_EQ(j.dump(), R"({"c":0.85,"a":1})");
    EXPECT_EQ(jy::to_json_text(j), "{\n  \"c\": 0.85,\n  \"a\": 1\n}\n");
}

TEST(JsonYaml, F32WrittenShortestAndAlikeInBoth) {
    struct Case {
        float value;
        std::string text;  // the shortest digits that read back as the same float, with a point
    };
    const std::vector<Case> cases = {
        {0.1f, "0.1"},
        {0.45f, "0.45"},
        {1.0f, "1.0"},
        {123456789.0f, "123456790.0"},  // the float is 123456792
        {1e10f, "10000000000.0"},
        {1e-7f, "1.0e-07"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
    };
    jy::ordered_json all = jy::ordered_json::object();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(static_cast<float>(std::strtod(c.text.c_str(), nullptr)), c.value);
        // With a string holding an exponent-like text beside it, which stays as it is.
        const jy::ordered_json j = {{"w", jy::f32_value(c.value)}, {"s", "1e-07"}, {"i", 3}};
        const std::string json = jy::to_json_text(j);
        EXPECT_EQ(json, "{\n  \"w\": " + c.text + ",\n  \"s\": \"1e-07\",\n  \"i\": 3\n}\n");
        EXPECT_EQ(static_cast<float>(jy::ordered_json::parse(json)["w"].get<double>()), c.value);
        const std::string yaml = jy::to_yaml_text(j);
        EXPECT_EQ(yaml, "w: " + c.text + "\ns: '1e-07'\ni: 3\n");
        EXPECT_EQ(testsupport::load_yaml(yaml)["w"].as<float>(), c.value);
        all[c.text] = jy::f32_value(c.value);
    }
    // A YAML 1.1 reader takes every one for a float too.
    const auto back = pyyaml_load(jy::to_yaml_text(all));
    for (const auto& c : cases) {
        ASSERT_TRUE(back[c.text].is_number_float()) << c.text << ": " << back.dump();
        EXPECT_EQ(static_cast<float>(back[c.text].get<double>()), c.value) << c.text;
    }
}

TEST(Yaml, StringsThatLookLikeOtherTypesReadBackAsStrings) {
    const char* tricky[] = {"yes", "No", "on", "null", "~", "123", "0x1F", "017", "1.5", "2025-01-01",
                            "12:30:45", "", " lead", "a: b", "#x", "- x", "*alias", "line\nbreak",
                            "probe:", "CN=probe:", "tab\there", "O=Shop #2", "it's: x", "'", "quote'in", "AB:CD",
                            "plain words"};
    jy::ordered_json j = jy::ordered_json::object();
    jy::ordered_json list = jy::ordered_json::array();
    for (const char* s : tricky) list.push_back(s);
    j["items"] = list;
    j["nested"] = {{"k", "v"}, {"n", 5}, {"b", true}, {"f", jy::f32_value(0.7f)}};
    j["empty"] = jy::ordered_json::array();
    j["objs"] = jy::ordered_json::array({{{"a", 1}, {"b", {"x", "y"}}}});
    std::string y = jy::to_yaml_text(j);
    testsupport::YamlNode n = testsupport::load_yaml(y);
    ASSERT_TRUE(n["items"].IsSequence()) << y;
    for (size_t i = 0; i < std::size(tricky); ++i) {
        // The last three read back as strings even when left plain.
        const bool plain_is_safe = i >= std::size(tricky) - 3;
        if (!plain_is_safe) {
            EXPECT_EQ(n["items"][i].Tag(), "!") << "unquoted: " << tricky[i] << "\n" << y;
        }
        EXPECT_EQ(n["items"][i].as<std::string>(), tricky[i]);
    }
    EXPECT_EQ(n["nested"]["n"].as<int>(), 5);
    EXPECT_EQ(n["nested"]["b"].as<bool>(), true);
    EXPECT_EQ(n["nested"]["f"].as<std::string>(), "0.7");
    EXPECT_EQ(n["nested"]["k"].Tag(), "?");
    EXPECT_EQ(n["empty"].size(), 0u);
    EXPECT_EQ(n["objs"][0]["b"][1].as<std::string>(), "y");
    EXPECT_EQ(y.back(), '\n');
}

// Every word that YAML 1.1 or 1.2 readers take for a boolean, a null or a special float is
// written quoted, as a value and as a key, and reads back as the same string. PyYAML takes y and
// n for strings even plain, so for those the quoting itself is what the test sees.
TEST(Yaml, ReservedWordsAreQuoted) {
    const std::vector<std::string> words = {
        // booleans
        "y", "Y", "n", "N", "yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE",
        "on", "On", "ON", "off", "Off", "OFF",
        // nulls and special floats
        "null", "Null", "NULL", "~", ".inf", ".Inf", ".INF", "-.inf", "+.inf", "-.Inf", ".nan", ".NaN", ".NAN"};
    jy::ordered_json all = jy::ordered_json::object();
    for (std::size_t i = 0; i < words.size(); ++i) {
        all["v" + std::to_string(i)] = words[i];
        all[words[i]] = i;
    }
    const std::string y = jy::to_yaml_text(all);
    const testsupport::YamlNode ours = testsupport::load_yaml(y);
    std::map<std::string, std::string> key_tags;
    for (const auto& [key, value] : ours.pairs()) key_tags[key.as<std::string>()] = key.Tag();
    const auto py = pyyaml_load(y);
    for (std::size_t i = 0; i < words.size(); ++i) {
        SCOPED_TRACE(words[i]);
        const std::string v = "v" + std::to_string(i);
        EXPECT_EQ(ours[v].Tag(), "!") << y;
        EXPECT_EQ(ours[v].as<std::string>(), words[i]);
        EXPECT_EQ(key_tags[words[i]], "!") << y;
        EXPECT_EQ(ours[words[i]].as<int>(), static_cast<int>(i));
        EXPECT_EQ(py.value(v, jy::ordered_json()), words[i]);
        EXPECT_EQ(py.value(words[i], -1), static_cast<int>(i));
    }
}

TEST(Yaml, KeysLongerThanAPlainKeyMayBeReadBack) {
    // A reader refuses an implicit key past 1024 characters; the quoted form counts too.
    const std::string long_plain(1100, 'h');
    const std::string long_quoted = "\x13" + std::string(600, '\x7f');
    for (const auto& key : {long_plain, long_quoted}) {
        jy::ordered_json j = jy::ordered_json::object();
        j[key] = "v";
        j["nested"] = jy::ordered_json::array({{{"a", 1}, {key, {{"x", "y"}}}}});
        const std::string y = jy::to_yaml_text(j);
        testsupport::YamlNode n;
        ASSERT_NO_THROW(n = testsupport::load_yaml(y)) << y;
        EXPECT_EQ(n[key].as<std::string>(), "v");
        EXPECT_EQ(n["nested"][0][key]["x"].as<std::string>(), "y");
        EXPECT_EQ(n["nested"][0]["a"].as<int>(), 1);
    }
}

TEST(JsonYaml, ControlCharactersAreEscapedAndReadBack) {
    struct Case {
        std::string in;
        std::string back;  // what a YAML reader gives back
    };
    const std::vector<Case> cases = {
        {"a\x1b]0;title\x07" "b", "a\x1b]0;title\x07" "b"},
        {"\xC2\x9B" "31m\xC2\x85x", "\xC2\x9B" "31m\xC2\x85x"},
        // the first and the last C1 control
        {"\xC2\x80" "edge\xC2\x9F", "\xC2\x80" "edge\xC2\x9F"},
        {"bad\x9b" "31m", "bad\xEF\xBF\xBD" "31m"},
        {"Z\xC3\xBCrich", "Z\xC3\xBCrich"},
        {"del\x7f", "del\x7f"},
        // line and paragraph separators: line breaks to YAML 1.1 readers
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c"},
        // a byte-order mark leading a line is dropped by libyaml; U+FFFE and U+FFFF it refuses
        {"\xEF\xBB\xBF" "bom", "\xEF\xBB\xBF" "bom"},
        {"x\xEF\xBF\xBE" "y\xEF\xBF\xBF", "x\xEF\xBF\xBE" "y\xEF\xBF\xBF"},
    };
    jy::ordered_json all = jy::ordered_json::object();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The text as a value and, leading a line, as a key.
        jy::ordered_json j = jy::ordered_json::object();
        j["v"] = c.in;
        j[c.in] = "key";
        const std::string y = jy::to_yaml_text(j);
        for (const char* raw : {"\x1b", "\x07", "\x7f", "\xC2\x9B", "\xC2\x85", "\xC2\x80", "\xC2\x9F", "\xE2\x80\xA8",
                                "\xE2\x80\xA9", "\xEF\xBB\xBF", "\xEF\xBF\xBE", "\xEF\xBF\xBF"})
            EXPECT_EQ(y.find(raw), std::string::npos) << y;
        const auto back = testsupport::load_yaml(y);
        EXPECT_EQ(back["v"].as<std::string>(), c.back) << y;
        EXPECT_EQ(back[c.back].as<std::string>(), "key") << y;
        const std::string js = jy::to_json_text(j);
        for (const char* raw : {"\x1b", "\x07", "\x7f", "\xC2\x9B", "\xC2\x85", "\xC2\x80", "\xC2\x9F"})
            EXPECT_EQ(js.find(raw), std::string::npos) << js;
        EXPECT_EQ(jy::ordered_json::parse(js).at("v"), c.back) << js;
        all["v" + std::to_string(i)] = c.in;
        all[c.in] = i;
    }
    // PyYAML reads every row back unchanged too.
    const auto py = pyyaml_load(jy::to_yaml_text(all));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(py.value("v" + std::to_string(i), ""), cases[i].back) << i;
        EXPECT_EQ(py.value(cases[i].back, -1), static_cast<int>(i)) << i;
    }
}

}  // namespace
