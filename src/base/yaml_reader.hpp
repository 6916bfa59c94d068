// The strict YAML reader of the program's own file formats, on libyaml's event parser. A
// document is read into a small tree, then walked with typed reads: unknown, missing and
// duplicate keys are faults, and scalars are typed by how they were written (a plain scalar
// by the YAML 1.2 core schema, a quoted, block or tagged one is a string).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace yaml_reader {

// Nodes a document may hold, or expand to once aliases are resolved.
inline constexpr std::size_t kMaxNodes = 1'000'000;

// Levels a document may nest.
inline constexpr std::size_t kMaxDepth = 256;

// Largest file the program reads as YAML.
inline constexpr std::size_t kMaxFileBytes = 10 * 1024 * 1024;

// A whole file as UTF-8 text, at most `max_bytes`. Errors: the system's ("{} (os error {})"),
// "file is larger than {} bytes" and "file is not valid UTF-8".
brenk::Result<std::string> read_file(const std::string& path, std::size_t max_bytes = kMaxFileBytes);

// The reading rules of a file format, and the form of its faults.
enum class Rules : std::uint8_t {
    // Files an operator writes (the diagnostics base). Aliases are expanded: a document may
    // expand to `max_nodes` nodes, and no node may lie deeper than `kMaxDepth` levels below
    // the root. Only the first document is read; text after a root that ends without "..."
    // must start another. A fault ends with its position, columns in bytes ("... at line 3
    // column 7"), and describes the value it met ("integer `5`").
    Expanding,
    // Data carried in the program (the reference base). Aliases are refused, the text holds
    // one document of at most `max_nodes` nodes, and collections nest at most `kMaxDepth`
    // levels. A fault starts with its position, columns in characters ("line 3, column 7:
    // ..."), and names the type it met ("an integer").
    Closed,
};

// How a plain scalar reads under the YAML 1.2 core schema: "", "~" and "null" are null, "true"
// and "False" booleans, "5", "0x1F" and "0o17" integers, "1.5", "1e3" and ".inf" floating-point
// numbers; "yes", "on" and the rest are strings.
enum class Plain : std::uint8_t { Null, Bool, Int, Float, String };
Plain classify(std::string_view text);

struct Tree;

// A node of a read document, valid while the document lives. An alias reads as the node it
// names.
class Node {
public:
    enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Node;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Node;

        Node operator*() const;
        Iterator& operator++();
        bool operator==(const Iterator& other) const { return slot_ == other.slot_; }

    private:
        friend class Node;
        Iterator(const Tree* tree, std::uint32_t slot) : tree_(tree), slot_(slot) {}
        const Tree* tree_;
        std::uint32_t slot_;
    };

    Kind kind() const;
    bool is_scalar() const { return kind() == Kind::Scalar; }
    bool is_sequence() const { return kind() == Kind::Sequence; }
    bool is_mapping() const { return kind() == Kind::Mapping; }
    // A plain scalar: not quoted, not a block, no tag. Its type comes from its text.
    bool is_plain() const;
    // A plain scalar that reads as null: nothing at all, "~", "null", "Null" or "NULL".
    bool is_null() const;
    // A scalar's value.
    std::string_view text() const;
    // 1-based position of the node's start in the rules' units; line 0: no position (the
    // null document of an empty text).
    std::size_t line() const;
    std::size_t column() const;
    Rules rules() const;

    // A sequence's items, or a mapping's keys and values alternating; nothing for a scalar.
    Iterator begin() const;
    Iterator end() const;
    // The value of the first key of a mapping with this text.
    std::optional<Node> get(std::string_view key) const;

private:
    friend class Document;
    Node(const Tree* tree, std::uint32_t slot);
    const Tree* tree_;
    std::uint32_t slot_;
};

class Document {
public:
    explicit Document(std::unique_ptr<Tree> tree);
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    Node root() const;

private:
    std::unique_ptr<Tree> tree_;
};

// Reads one document; an empty text (or comments only) is a null document. libyaml's own
// faults carry their position; a document beyond the rules' caps is refused.
brenk::Result<Document> parse(std::string_view text, Rules rules, std::size_t max_nodes = kMaxNodes);

// `message` with the node's position, placed as the node's rules place it.
brenk::Error error_at(Node node, std::string_view message);
// How a value reads in messages. Expanding: "map", "sequence", "unit value", "string \"x\"",
// "integer `5`", "floating point `1.5`", "boolean `true`". Closed: "a mapping", "a sequence",
// "null", "a string", "an integer", "a floating-point number", "a boolean".
std::string describe(Node node);
// "invalid type: {describe}, expected {expected}" at the node.
brenk::Error invalid_type(Node node, std::string_view expected);
// "`a`, `b`, `c`" for messages.
std::string quoted_list(std::initializer_list<std::string_view> words);

// Any scalar but null as its text; null reads as the empty text.
brenk::Result<std::string> any_text(Node node);
// A string: quoted, or plain when it does not read as a number, boolean or null.
brenk::Result<std::string> string(Node node);
// A string, or nothing for null.
brenk::Result<std::optional<std::string>> optional_string(Node node);
// A plain true or false.
brenk::Result<bool> boolean(Node node);
// A plain integer or decimal number (".inf", ".nan" included); `expected` "f32".
brenk::Result<double> number(Node node);
// A plain integer in any core-schema form ("5", "+5", "0x1f", "0o17") from 0 to `max`;
// `expected` names the type in both faults ("u16").
brenk::Result<std::uint64_t> unsigned_integer(Node node, std::uint64_t max, std::string_view expected);
// Plain decimal digits, an optional "+" first, from 0 to `max`: "expected an unsigned
// integer", or "invalid value: integer `{}`, expected an integer from 0 to {max}".
brenk::Result<std::uint64_t> decimal_integer(Node node, std::uint64_t max);
// One of `words`, matched exactly; else "unknown variant `{}`, expected one of ...".
brenk::Result<std::size_t> variant(Node node, std::span<const std::string_view> words);
brenk::Result<std::size_t> variant(Node node, std::initializer_list<std::string_view> words);
// A sequence's items; anything else is "invalid type: ..., expected a sequence".
brenk::Result<std::vector<Node>> sequence(Node node);
// A sequence's items, null read as none.
brenk::Result<std::vector<Node>> optional_sequence(Node node);
// A sequence of any scalars but null, as texts; null reads as empty.
brenk::Result<std::vector<std::string>> text_list(Node node);
// A sequence of strings.
brenk::Result<std::vector<std::string>> string_list(Node node);

// A mapping opened for reading: shape, repeated keys and, when asked, unknown keys are
// checked on opening; fields are then taken by name.
class Fields {
public:
    // `expected` names the record in messages ("struct Entry"). A key that is not a scalar
    // fails with "invalid type: ..., expected a field name". With `reject_unknown`, a key
    // outside `known` fails with "unknown field `{}`, expected one of `a`, `b`, ...". A
    // repeated key among `known` fails with "duplicate field `{}`"; with `reject_unknown`
    // false, other keys are ignored even when repeated.
    static brenk::Result<Fields> open(Node node, std::string_view expected,
                                      std::initializer_list<std::string_view> known, bool reject_unknown);

    // The value of a key, or nothing when the key is absent.
    std::optional<Node> find(std::string_view key) const { return node_.get(key); }
    // The value of a required key; "missing field `{}`" at the mapping when absent.
    brenk::Result<Node> require(std::string_view key) const;
    Node node() const { return node_; }

private:
    explicit Fields(Node node) : node_(node) {}
    Node node_;
};

// Walks a mapping in document order. Its keys must be among `keys` (a null key reads as its
// text), each at most once, and a fault is reported where it is met: `field` gets the index
// of each key and its value. Keys whose index is in `required` must be present.
brenk::Result<void> read_mapping(Node node, std::initializer_list<std::string_view> keys,
                                 std::initializer_list<std::size_t> required,
                                 const std::function<brenk::Result<void>(std::size_t, Node)>& field);

}  // namespace yaml_reader
