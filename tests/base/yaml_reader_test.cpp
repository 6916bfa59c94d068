#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/yaml_reader.hpp"
#include "support/support.hpp"

namespace {

namespace yr = yaml_reader;
using yr::Rules;

std::string nested(std::size_t levels, const std::string& inner = "x") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// The error of reading `text`, or "" when it reads.
std::string parse_error(const std::string& text, Rules rules, std::size_t max_nodes = yr::kMaxNodes) {
    auto doc = yr::parse(text, rules, max_nodes);
    return doc ? "" : doc.error().full();
}

// The value of `key` in the root mapping of a text that must read.
yr::Node value_of(const yr::Document& doc, std::string_view key) {
    auto v = doc.root().get(key);
    if (!v) throw std::runtime_error("no key " + std::string(key));
    return *v;
}

TEST(YamlRead, DocumentsThatExpandWithoutBoundAreRefused) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // empty: read
    };
    const std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
                             "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
                             "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
                             "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
                             "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
                             "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n";
    const Case cases[] = {
        {"aliases within the cap", "a: &a [x, y]\nb: [*a, *a]\n", ""},
        {"alias bomb", bomb, "document expands to more than 1000000 nodes"},
        {"alias naming its own sequence", "version: 1\nd: &d [*d, *d, *d]\n", "document nests deeper than 256 levels"},
        {"alias naming its own map", "m: &m {k: *m}\n", "document nests deeper than 256 levels"},
        {"deep but within the limit", nested(200), ""},
        {"deeper than the limit", nested(300), "document nests deeper than 256 levels"},
        // Levels count nodes below the root: a scalar inside 256 sequences is on level 256.
        {"256 levels", nested(256), ""},
        {"257 levels", nested(257), "document nests deeper than 256 levels"},
        {"an empty sequence on level 256", nested(256, ""), ""},
        {"as deep as the text allows", "a: " + std::string(100000, '[') + std::string(100000, ']'),
         "document nests deeper than 256 levels"},
        {"an alias deeper than the limit", "a: &a " + nested(300) + "\nb: *a\n", "document nests deeper than 256 levels"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text, Rules::Expanding), c.error) << c.name;
}

TEST(YamlRead, TheNodeCapCountsNodesAsAliasesExpandThem) {
    // The root, two keys, [1, 2, 3] with its items, and the second list whose two aliases
    // expand to four nodes each: 16.
    const std::string text = "a: &a [1, 2, 3]\nb: [*a, *a]\n";
    EXPECT_EQ(parse_error(text, Rules::Expanding, 16), "");
    EXPECT_EQ(parse_error(text, Rules::Expanding, 15), "document expands to more than 15 nodes");
    // Without aliases the closed rules count the nodes as written.
    EXPECT_EQ(parse_error("[1, 2, 3]", Rules::Closed, 4), "");
    EXPECT_EQ(parse_error("[1, 2, 3]", Rules::Closed, 3), "the text holds more than 3 nodes");

    auto doc = yr::parse(text, Rules::Expanding);
    ASSERT_TRUE(doc) << doc.error().full();
    auto items = yr::sequence(value_of(*doc, "b"));
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ(yr::text_list((*items)[1]).value(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(YamlRead, WhatEachRulesRefuse) {
    struct Case {
        const char* name;
        std::string text;
        const char* expanding;  // empty: read
        const char* closed;
    };
    const Case cases[] = {
        {"an alias", "a: &x 1\nb: *x\n", "", "line 2, column 4: aliases are not supported"},
        {"an alias without its anchor", "a: 1\nb: *x\n", "undefined alias `x` at line 2 column 4",
         "line 2, column 4: aliases are not supported"},
        {"a second document", "a: 1\n--- [\n", "", "line 2, column 1: more than one document in the text"},
        {"text after a root without a document start", "[a, b]\nc: d\n",
         "did not find expected <document start> at line 2 column 1",
         "line 2, column 1: did not find expected <document start>"},
        {"256 levels", nested(256), "", ""},
        {"257 levels", nested(257), "document nests deeper than 256 levels",
         "line 1, column 257: nesting deeper than 256 levels"},
        // Closed counts the levels of collections, the root being the first.
        {"an empty sequence on level 257", nested(257, ""), "", "line 1, column 257: nesting deeper than 256 levels"},
        {"an unterminated quote", "a: 'x\n", "while scanning a quoted scalar found unexpected end of stream at line 2 column 1",
         "line 2, column 1: while scanning a quoted scalar found unexpected end of stream"},
        {"tab indentation", "a:\n\t- b\n", "while scanning for the next token found character that cannot start any token at line 2 column 1",
         "line 2, column 1: while scanning for the next token found character that cannot start any token"},
        {"a control character", "a: b\x01\n", "control characters are not allowed at line 1 column 5",
         "line 1, column 5: control characters are not allowed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.text, Rules::Expanding), c.expanding) << c.name;
        EXPECT_EQ(parse_error(c.text, Rules::Closed), c.closed) << c.name;
    }
}

TEST(YamlRead, EmptyTextsAreNullDocuments) {
    for (const char* text : {"", "# only a comment\n", "\n\n"}) {
        for (Rules rules : {Rules::Expanding, Rules::Closed}) {
            auto doc = yr::parse(text, rules);
            ASSERT_TRUE(doc) << text;
            EXPECT_TRUE(doc->root().is_null()) << text;
        }
    }
    // Expanding gives such a document no position; Closed puts it at the start.
    EXPECT_EQ(yr::error_at(yr::parse("", Rules::Expanding)->root(), "m").message(), "m");
    EXPECT_EQ(yr::error_at(yr::parse("", Rules::Closed)->root(), "m").message(), "line 1, column 1: m");
}

// Where a fault points, in each rules' form and units.
TEST(YamlRead, PositionsInMessages) {
    struct Case {
        const char* name;
        std::string text;
        const char* key;  // the value of this key is the node
        const char* expanding;
        const char* closed;
    };
    const Case cases[] = {
        {"a value", "a: 1\nb: [x]\n", "b", "m at line 2 column 4", "line 2, column 4: m"},
        // Columns count bytes in one form, characters in the other.
        {"after a two-byte character", "é: 1\nb: {é: x, k: v}\n", "b", "m at line 2 column 4", "line 2, column 4: m"},
        {"on a line with a two-byte character", "{é: x, b: v}\n", "b", "m at line 1 column 12", "line 1, column 11: m"},
        // An empty value stands where the next token starts, or at the start of the last line.
        {"an empty value", "a:\nb: 1\n", "a", "m at line 2 column 1", "line 1, column 3: m"},
        {"an empty value before comments", "a: # c\n  # d\n\nb: 1\n", "a", "m at line 4 column 1", "line 1, column 3: m"},
        {"an empty value at the end", "b: 1\na:", "a", "m at line 2 column 1", "line 2, column 3: m"},
        {"an empty value in a flow mapping", "{a: , b: 1}\n", "a", "m at line 1 column 5", "line 1, column 5: m"},
        {"an explicit key without a value", "b: 1\n? a\n", "a", "m at line 2 column 1", "line 3, column 1: m"},
        {"an anchored empty value", "a: &x\nb: 1\n", "a", "m at line 1 column 4", "line 1, column 4: m"},
        {"after a byte-order mark", "\xEF\xBB\xBF" "a: [x]\n", "a", "m at line 1 column 4", "line 1, column 4: m"},
    };
    for (const auto& c : cases) {
        auto expanding = yr::parse(c.text, Rules::Expanding);
        ASSERT_TRUE(expanding) << c.name << ": " << expanding.error().full();
        EXPECT_EQ(yr::error_at(value_of(*expanding, c.key), "m").message(), c.expanding) << c.name;
        auto closed = yr::parse(c.text, Rules::Closed);
        ASSERT_TRUE(closed) << c.name << ": " << closed.error().full();
        EXPECT_EQ(yr::error_at(value_of(*closed, c.key), "m").message(), c.closed) << c.name;
    }
    // Faults of libyaml's reader point at the byte that breaks the text.
    EXPECT_EQ(parse_error("a: 1\nb: \xC3(\n", Rules::Expanding), "invalid trailing UTF-8 octet at line 2 column 5");
}

// Plain scalars are typed by the YAML 1.2 core schema; quoted, block and tagged ones are strings.
TEST(YamlRead, HowValuesAreDescribed) {
    struct Case {
        const char* yaml;
        const char* expanding;
        const char* closed;
    };
    const Case cases[] = {
        {"{k: v}", "map", "a mapping"},
        {"[1]", "sequence", "a sequence"},
        {"", "unit value", "null"},
        {"~", "unit value", "null"},
        {"NULL", "unit value", "null"},
        {"x", "string \"x\"", "a string"},
        {"'5'", "string \"5\"", "a string"},
        {"\"true\"", "string \"true\"", "a string"},
        {"|\n  5\n", "string \"5\n\"", "a string"},
        {"! 5", "string \"5\"", "a string"},
        {"!!int 5", "string \"5\"", "a string"},
        {"5", "integer `5`", "an integer"},
        {"-12", "integer `-12`", "an integer"},
        {"0x1F", "integer `0x1F`", "an integer"},
        {"0o17", "integer `0o17`", "an integer"},
        {"0o19", "string \"0o19\"", "a string"},
        {"1.5", "floating point `1.5`", "a floating-point number"},
        {"1e3", "floating point `1e3`", "a floating-point number"},
        {"-.inf", "floating point `-.inf`", "a floating-point number"},
        {".NaN", "floating point `.NaN`", "a floating-point number"},
        {"True", "boolean `True`", "a boolean"},
        // YAML 1.1 words are strings.
        {"yes", "string \"yes\"", "a string"},
        {"on", "string \"on\"", "a string"},
        {"0b101", "string \"0b101\"", "a string"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("v: ") + c.yaml + "\n";
        auto expanding = yr::parse(text, Rules::Expanding);
        auto closed = yr::parse(text, Rules::Closed);
        ASSERT_TRUE(expanding && closed) << c.yaml;
        EXPECT_EQ(yr::describe(value_of(*expanding, "v")), c.expanding) << c.yaml;
        EXPECT_EQ(yr::describe(value_of(*closed, "v")), c.closed) << c.yaml;
    }
}

TEST(YamlRead, TypedReads) {
    using Read = std::function<std::string(yr::Node)>;
    auto show = [](auto r) -> std::string {
        if (!r) return "error: " + r.error().full();
        if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::vector<std::string>>) {
            std::string out;
            for (const auto& s : *r) out += "[" + s + "]";
            return out;
        } else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::optional<std::string>>) {
            return *r ? **r : "none";
        } else {
            return fmt::format("{}", *r);
        }
    };
    const Read string = [&](yr::Node n) { return show(yr::string(n)); };
    const Read any_text = [&](yr::Node n) { return show(yr::any_text(n)); };
    const Read optional_string = [&](yr::Node n) { return show(yr::optional_string(n)); };
    const Read boolean = [&](yr::Node n) { return show(yr::boolean(n)); };
    const Read number = [&](yr::Node n) { return show(yr::number(n)); };
    const Read u16 = [&](yr::Node n) { return show(yr::unsigned_integer(n, 65535, "u16")); };
    const Read decimal = [&](yr::Node n) { return show(yr::decimal_integer(n, 65535)); };
    const Read layer = [&](yr::Node n) { return show(yr::variant(n, {"edge", "origin"})); };
    const Read texts = [&](yr::Node n) { return show(yr::text_list(n)); };
    const Read strings = [&](yr::Node n) { return show(yr::string_list(n)); };
    const Read items = [&](yr::Node n) { return show(yr::optional_sequence(n).map([](auto v) { return v.size(); })); };
    const Read required_items = [&](yr::Node n) { return show(yr::sequence(n).map([](auto v) { return v.size(); })); };
    struct Case {
        const char* yaml;
        const Read* read;
        const char* expanding;
        const char* closed;  // nullptr: the value read, as with expanding
    };
    const Case cases[] = {
        {"abc", &string, "abc", nullptr},
        {"'403'", &string, "403", nullptr},
        {"403", &string, "error: invalid type: integer `403`, expected a string at line 1 column 4",
         "error: line 1, column 4: invalid type: an integer, expected a string"},
        {"", &string, "error: invalid type: unit value, expected a string at line 2 column 1",
         "error: line 1, column 3: invalid type: null, expected a string"},
        {"403", &any_text, "403", nullptr},
        {"~", &any_text, "", nullptr},
        {"[a]", &any_text, "error: invalid type: sequence, expected a string at line 1 column 4",
         "error: line 1, column 4: invalid type: a sequence, expected a string"},
        {"null", &optional_string, "none", nullptr},
        {"x", &optional_string, "x", nullptr},
        {"true", &boolean, "true", nullptr},
        {"FALSE", &boolean, "false", nullptr},
        {"yes", &boolean, "error: invalid type: string \"yes\", expected a boolean at line 1 column 4",
         "error: line 1, column 4: invalid type: a string, expected a boolean"},
        {"'true'", &boolean, "error: invalid type: string \"true\", expected a boolean at line 1 column 4",
         "error: line 1, column 4: invalid type: a string, expected a boolean"},
        {"2", &number, "2", nullptr},
        {"-0.25", &number, "-0.25", nullptr},
        {"0x10", &number, "16", nullptr},
        {".inf", &number, "inf", nullptr},
        {"'0.5'", &number, "error: invalid type: string \"0.5\", expected f32 at line 1 column 4",
         "error: line 1, column 4: invalid type: a string, expected f32"},
        {"403", &u16, "403", nullptr},
        {"+7", &u16, "7", nullptr},
        {"0x193", &u16, "403", nullptr},
        {"-0", &u16, "0", nullptr},
        {"-1", &u16, "error: invalid value: integer `-1`, expected u16 at line 1 column 4",
         "error: line 1, column 4: invalid value: integer `-1`, expected u16"},
        {"70000", &u16, "error: invalid value: integer `70000`, expected u16 at line 1 column 4",
         "error: line 1, column 4: invalid value: integer `70000`, expected u16"},
        {"'403'", &u16, "error: invalid type: string \"403\", expected u16 at line 1 column 4",
         "error: line 1, column 4: invalid type: a string, expected u16"},
        {"1.0", &u16, "error: invalid type: floating point `1.0`, expected u16 at line 1 column 4",
         "error: line 1, column 4: invalid type: a floating-point number, expected u16"},
        {"403", &decimal, "403", nullptr},
        {"+403", &decimal, "403", nullptr},
        {"-403", &decimal, "error: invalid type: integer `-403`, expected an unsigned integer at line 1 column 4",
         "error: line 1, column 4: invalid type: an integer, expected an unsigned integer"},
        {"0x193", &decimal, "error: invalid type: integer `0x193`, expected an unsigned integer at line 1 column 4",
         "error: line 1, column 4: invalid type: an integer, expected an unsigned integer"},
        {"70000", &decimal, "error: invalid value: integer `70000`, expected an integer from 0 to 65535 at line 1 column 4",
         "error: line 1, column 4: invalid value: integer `70000`, expected an integer from 0 to 65535"},
        {"99999999999999999999", &decimal,
         "error: invalid value: integer `99999999999999999999`, expected an integer from 0 to 65535 at line 1 column 4",
         "error: line 1, column 4: invalid value: integer `99999999999999999999`, expected an integer from 0 to 65535"},
        {"origin", &layer, "1", nullptr},
        {"Origin", &layer, "error: unknown variant `Origin`, expected one of `edge`, `origin` at line 1 column 4",
         "error: line 1, column 4: unknown variant `Origin`, expected one of `edge`, `origin`"},
        {"~", &layer, "error: invalid type: unit value, expected a string at line 1 column 4",
         "error: line 1, column 4: invalid type: null, expected a string"},
        {"[a, 5, 'b']", &texts, "[a][5][b]", nullptr},
        {"", &texts, "", nullptr},
        {"[a, ~]", &texts, "error: invalid type: unit value, expected a string at line 1 column 8",
         "error: line 1, column 8: invalid type: null, expected a string"},
        {"[a, 'b']", &strings, "[a][b]", nullptr},
        {"[a, 5]", &strings, "error: invalid type: integer `5`, expected a string at line 1 column 8",
         "error: line 1, column 8: invalid type: an integer, expected a string"},
        {"", &strings, "error: invalid type: unit value, expected a sequence at line 2 column 1",
         "error: line 1, column 3: invalid type: null, expected a sequence"},
        {"", &items, "0", nullptr},
        {"[1, 2]", &items, "2", nullptr},
        {"{a: 1}", &items, "error: invalid type: map, expected a sequence at line 1 column 4",
         "error: line 1, column 4: invalid type: a mapping, expected a sequence"},
        {"", &required_items, "error: invalid type: unit value, expected a sequence at line 2 column 1",
         "error: line 1, column 3: invalid type: null, expected a sequence"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("v: ") + c.yaml + "\n";
        auto expanding = yr::parse(text, Rules::Expanding);
        auto closed = yr::parse(text, Rules::Closed);
        ASSERT_TRUE(expanding && closed) << c.yaml;
        EXPECT_EQ((*c.read)(value_of(*expanding, "v")), c.expanding) << c.yaml;
        EXPECT_EQ((*c.read)(value_of(*closed, "v")), c.closed ? c.closed : c.expanding) << c.yaml;
    }
}

// Fields checks every key when a mapping is opened; read_mapping reports the first fault in
// document order, a missing key after the others.
TEST(YamlRead, KeysOfARecord) {
    struct Case {
        const char* name;
        const char* yaml;
        const char* fields;   // Fields with {"a", "b"} known, unknown refused, then a and b required
        const char* mapping;  // read_mapping with {"a", "b"}, both required, each a string
    };
    const Case cases[] = {
        {"both keys", "a: x\nb: y\n", "", ""},
        {"an unknown key", "a: x\nc: 1\nb: y\n", "unknown field `c`, expected one of `a`, `b` at line 2 column 1",
         "line 2, column 1: unknown field `c`, expected one of `a`, `b`"},
        {"a repeated key", "a: x\nb: y\na: z\n", "duplicate field `a` at line 3 column 1",
         "line 3, column 1: duplicate field `a`"},
        {"a missing key", "b: y\n", "missing field `a` at line 1 column 1", "line 1, column 1: missing field `a`"},
        {"a fault before an unknown key", "a: [x]\nc: 1\n",
         "unknown field `c`, expected one of `a`, `b` at line 2 column 1",
         "line 1, column 4: invalid type: a sequence, expected a string"},
        {"a key that is a list", "[a]: x\n", "invalid type: sequence, expected a field name at line 1 column 1",
         "line 1, column 1: invalid type: a sequence, expected a key"},
        {"a null key", "~: x\n", "invalid type: unit value, expected a field name at line 1 column 1",
         "line 1, column 1: unknown field `~`, expected one of `a`, `b`"},
        {"not a mapping", "[a, b]\n", "invalid type: sequence, expected struct R at line 1 column 1",
         "line 1, column 1: invalid type: a sequence, expected a mapping"},
    };
    for (const auto& c : cases) {
        auto expanding = yr::parse(c.yaml, Rules::Expanding);
        ASSERT_TRUE(expanding) << c.name;
        std::string got;
        auto fields = yr::Fields::open(expanding->root(), "struct R", {"a", "b"}, true);
        if (!fields) {
            got = fields.error().full();
        } else {
            for (const char* key : {"a", "b"}) {
                auto v = fields->require(key);
                if (!v) {
                    got = v.error().full();
                    break;
                }
            }
        }
        EXPECT_EQ(got, c.fields) << c.name;

        auto closed = yr::parse(c.yaml, Rules::Closed);
        ASSERT_TRUE(closed) << c.name;
        std::vector<std::string> values(2);
        auto read = yr::read_mapping(closed->root(), {"a", "b"}, {0, 1}, [&](std::size_t i, yr::Node v) -> brenk::Result<void> {
            auto s = yr::string(v);
            if (!s) return tl::unexpected(s.error());
            values[i] = *s;
            return {};
        });
        EXPECT_EQ(read ? "" : read.error().full(), c.mapping) << c.name;
        if (read) {
            EXPECT_EQ(values, (std::vector<std::string>{"x", "y"})) << c.name;
        }
    }
}

TEST(YamlRead, FieldsIgnoreOtherKeysWhenAsked) {
    auto doc = yr::parse("type: body\nextra: 1\nextra: 2\npattern: p\n", Rules::Expanding);
    ASSERT_TRUE(doc);
    auto fields = yr::Fields::open(doc->root(), "struct S", {"type", "pattern"}, false);
    ASSERT_TRUE(fields) << fields.error().full();
    EXPECT_EQ(yr::string(*fields->find("pattern")).value(), "p");
    EXPECT_FALSE(fields->find("name"));
    auto repeated = yr::parse("type: a\npattern: p\ntype: b\n", Rules::Expanding);
    ASSERT_TRUE(repeated);
    auto refused = yr::Fields::open(repeated->root(), "struct S", {"type", "pattern"}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "duplicate field `type` at line 3 column 1");
}

TEST(YamlRead, FilesAreCappedAndMustBeUtf8) {
    testsupport::TempDir dir;
    auto ok = dir.write("ok.yaml", "a: café\n");
    EXPECT_EQ(yr::read_file(ok.string()).value(), "a: café\n");
    auto big = dir.write("big.yaml", std::string(65, 'x'));
    auto too_big = yr::read_file(big.string(), 64);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().full(), "file is larger than 64 bytes");
    EXPECT_TRUE(yr::read_file(big.string(), 65));
    auto latin1 = dir.write("latin1.yaml", "a: caf\xe9\n");
    EXPECT_EQ(yr::read_file(latin1.string()).error().full(), "file is not valid UTF-8");
    auto missing = yr::read_file((dir.path() / "nope.yaml").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "No such file or directory (os error 2)");
}

}  // namespace
