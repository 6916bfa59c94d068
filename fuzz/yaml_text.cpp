// The YAML writer: outside strings (certificate names, headers, bodies) as keys, values and
// list items must read back as the same strings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/jsonyaml.hpp"
#include "base/text.hpp"
#include "base/yaml_reader.hpp"
#include "fuzz_support.hpp"

namespace {

// The value's text when it reads back as a string, or a marker that no string can equal.
std::string text_of(const std::optional<yaml_reader::Node>& node) {
    if (!node) return std::string("\0<missing>", 10);
    auto s = yaml_reader::string(*node);
    return s ? *s : std::string("\0<not a string>", 15);
}

std::optional<yaml_reader::Node> item(yaml_reader::Node list, std::size_t i) {
    if (!list.is_sequence()) return std::nullopt;
    for (auto node : list)
        if (i-- == 0) return node;
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto fields = fuzz::split_nul(fuzz::as_text(data, size));
    if (fields.size() > 16) return 0;
    for (const auto& f : fields)
        if (!text::is_valid_utf8(f)) return 0;  // written as replacement characters, by design

    jy::ordered_json tree = jy::ordered_json::object();
    jy::ordered_json list = jy::ordered_json::array();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        tree["k" + std::to_string(i)] = fields[i];
        list.push_back(fields[i]);
    }
    tree["list"] = list;
    const bool own_key = !fields[0].empty() && fields[0] != "list" && fields[0].rfind('k', 0) != 0;
    if (own_key) tree[fields[0]] = "key";
    const std::string yaml = jy::to_yaml_text(tree);

    auto back = yaml_reader::parse(yaml, yaml_reader::Rules::Closed);
    if (!back) fuzz::fail("the YAML text reads back", yaml + "\n" + back.error().full());
    const yaml_reader::Node root = back->root();
    const auto list_node = root.get("list");
    fuzz::require(list_node.has_value(), "the list reads back", yaml);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        fuzz::require(text_of(root.get("k" + std::to_string(i))) == fields[i], "a value reads back unchanged", yaml);
        fuzz::require(text_of(item(*list_node, i)) == fields[i], "a list item reads back unchanged", yaml);
    }
    if (own_key) fuzz::require(text_of(root.get(fields[0])) == "key", "a key reads back unchanged", yaml);
    return 0;
}
