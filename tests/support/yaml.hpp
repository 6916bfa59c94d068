// The program's YAML output read back by the strict reader, as a node view shaped like the
// calls the tests make: `doc["key"][0].as<std::string>()`, `IsMap()`, `Tag()` ("!" for a
// quoted scalar, "?" for a plain one). A missing key or item is an undefined node; reading a
// value from it, or a value of another type, throws.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/yaml_reader.hpp"
#include "support/support.hpp"

namespace testsupport {

class YamlNode {
public:
    YamlNode() = default;
    YamlNode(std::shared_ptr<const yaml_reader::Document> doc, yaml_reader::Node node)
        : doc_(std::move(doc)), node_(node) {}

    bool IsDefined() const { return node_.has_value(); }
    bool IsNull() const { return node_ && node_->is_null(); }
    bool IsScalar() const { return node_ && node_->is_scalar() && !node_->is_null(); }
    bool IsSequence() const { return node_ && node_->is_sequence(); }
    bool IsMap() const { return node_ && node_->is_mapping(); }
    std::string Tag() const { return node_ && node_->is_scalar() && !node_->is_plain() ? "!" : "?"; }

    // Items of a sequence, pairs of a mapping.
    std::size_t size() const {
        if (!node_ || node_->is_scalar()) return 0;
        std::size_t n = 0;
        for (auto it = node_->begin(); it != node_->end(); ++it) ++n;
        return node_->is_mapping() ? n / 2 : n;
    }

    YamlNode operator[](std::string_view key) const {
        if (!IsMap()) return {};
        auto v = node_->get(key);
        return v ? YamlNode(doc_, *v) : YamlNode();
    }
    YamlNode operator[](const char* key) const { return (*this)[std::string_view(key)]; }
    YamlNode operator[](const std::string& key) const { return (*this)[std::string_view(key)]; }
    YamlNode operator[](std::size_t index) const {
        if (!IsSequence()) return {};
        for (auto item : *node_)
            if (index-- == 0) return YamlNode(doc_, item);
        return {};
    }
    YamlNode operator[](int index) const { return index < 0 ? YamlNode() : (*this)[std::size_t(index)]; }

    template <typename T>
    T as() const {
        if (!IsScalar()) throw std::runtime_error("not a scalar value");
        if constexpr (std::is_same_v<T, std::string>) {
            return std::string(node_->text());
        } else if constexpr (std::is_same_v<T, bool>) {
            return value(yaml_reader::boolean(*node_));
        } else if constexpr (std::is_floating_point_v<T>) {
            return static_cast<T>(value(yaml_reader::number(*node_)));
        } else {
            if (!node_->is_plain() || yaml_reader::classify(node_->text()) != yaml_reader::Plain::Int)
                throw std::runtime_error("not an integer: " + std::string(node_->text()));
            return static_cast<T>(value(yaml_reader::number(*node_)));
        }
    }

    // The key and value pairs of a mapping, in document order.
    std::vector<std::pair<YamlNode, YamlNode>> pairs() const {
        std::vector<std::pair<YamlNode, YamlNode>> out;
        if (!IsMap()) return out;
        for (auto it = node_->begin(); it != node_->end(); ++it) {
            YamlNode key(doc_, *it);
            ++it;
            out.emplace_back(key, YamlNode(doc_, *it));
        }
        return out;
    }

private:
    template <typename T>
    static T value(brenk::Result<T> r) {
        if (!r) throw std::runtime_error(r.error().full());
        return *r;
    }

    std::shared_ptr<const yaml_reader::Document> doc_;
    std::optional<yaml_reader::Node> node_;
};

// Reads one YAML document; throws with the reader's message when it is not valid.
inline YamlNode load_yaml(std::string_view text) {
    auto doc = yaml_reader::parse(text, yaml_reader::Rules::Closed);
    if (!doc) throw std::runtime_error(doc.error().full());
    auto shared = std::make_shared<const yaml_reader::Document>(std::move(*doc));
    return YamlNode(shared, shared->root());
}

// The documents of a YAML stream as PyYAML reads them (a reader apart from ours), each in its
// JSON form (dates as text); throws when the text is not a valid YAML stream.
inline nlohmann::json pyyaml_documents(const std::string& text) {
    RunOptions o;
    o.stdin_data = text;
    auto r = run({"/usr/bin/python3", "-c",
                  "import sys, json, yaml\n"
                  "print(json.dumps(list(yaml.safe_load_all(sys.stdin)), default=str))"},
                 o);
    if (r.status != 0) throw std::runtime_error("not a YAML stream: " + r.err);
    return nlohmann::json::parse(r.out);
}

}  // namespace testsupport
