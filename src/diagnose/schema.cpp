// The JSON Schema (draft 2020-12) of the knowledge-base file.
#include <cstddef>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "diagnose/diagnose.hpp"

namespace diagnose {
namespace {

using J = jy::sorted_json;

J described(J schema, const char* description) {
    schema["description"] = description;
    return schema;
}

J string_schema() { return J{{"type", "string"}}; }
J boolean_schema() { return J{{"type", "boolean"}}; }
J float_schema() { return J{{"type", "number"}, {"format", "float"}}; }
J ref(const char* name) { return J{{"$ref", std::string("#/$defs/") + name}}; }
J array_of(J items) { return J{{"type", "array"}, {"items", std::move(items)}}; }
J u16_schema() { return J{{"type", "integer"}, {"format", "uint16"}, {"minimum", 0}, {"maximum", 65535}}; }

J with_default(J schema, J value) {
    schema["default"] = std::move(value);
    return schema;
}

template <typename Row, std::size_t N>
J enumeration(const Row (&rows)[N], const char* description) {
    J e = J::array();
    for (const Row& r : rows) e.push_back(std::string(r.word));
    return J{{"type", "string"}, {"enum", std::move(e)}, {"description", description}};
}

J field_schema(const std::string& field) {
    if (field == "codes") return array_of(u16_schema());
    if (field == "is") return ref("RootClass");
    if (field == "value") return boolean_schema();
    return string_schema();
}

J signal_schema() {
    // One variant per kind: the tag and the kind's parameters, all required.
    constexpr std::pair<unsigned, const char*> kParams[] = {
        {kCodesParam, "codes"}, {kNameParam, "name"}, {kPatternParam, "pattern"}, {kValueParam, "value"}, {kIsParam, "is"},
    };
    J one_of = J::array();
    for (const SignalKindRow& kind : signal_kinds()) {
        J properties = J::object();
        properties["type"] = J{{"type", "string"}, {"const", std::string(kind.word)}};
        J required = J::array();
        required.push_back("type");
        for (const auto& [param, field] : kParams) {
            if (!(kind.params & param)) continue;
            properties[field] = field_schema(field);
            required.push_back(field);
        }
        one_of.push_back(J{{"type", "object"},
                           {"properties", std::move(properties)},
                           {"required", std::move(required)},
                           {"description", std::string(kind.description)}});
    }
    J properties = J::object();
    properties["required"] = described(with_default(boolean_schema(), false),
                                       "The entry cannot match unless this signal matches.");
    properties["weight"] =
        described(with_default(float_schema(), 1.0), "Contribution to the confidence score (default 1).");
    properties["negate"] = described(with_default(boolean_schema(), false),
                                     "Invert the signal: it matches when the condition does not hold.");
    return J{{"type", "object"},
             {"oneOf", std::move(one_of)},
             {"properties", std::move(properties)},
             {"description", "A weighted, optionally required, optionally negated signal."}};
}

J entry_schema() {
    J p = J::object();
    p["id"] = described(string_schema(), "Stable identifier, e.g. `cloudfront.edge.waf-blocked`.");
    p["title"] = string_schema();
    p["layer"] = ref("Layer");
    p["category"] = ref("Category");
    p["weight"] =
        described(with_default(float_schema(), 1.0), "Maximum confidence when every signal matches (0 to 1).");
    p["signals"] = array_of(ref("Signal"));
    p["root_cause"] = string_schema();
    p["remediation"] = with_default(array_of(string_schema()), J::array());
    p["references"] = with_default(array_of(string_schema()), J::array());
    p["fallback"] = described(with_default(boolean_schema(), false),
                              "A catch all for its layer: reported only when no other entry in the\n"
                              "same layer matched.");
    return J{{"type", "object"},
             {"additionalProperties", false},
             {"description", "One failure signature with its explanation."},
             {"properties", std::move(p)},
             {"required", {"id", "title", "layer", "category", "signals", "root_cause"}}};
}

}  // namespace

jy::sorted_json KnowledgeBase::json_schema() {
    J defs = J::object();
    defs["Category"] = enumeration(kCategories, "Broad grouping used for filtering and display.");
    defs["Entry"] = entry_schema();
    defs["Layer"] = enumeration(kLayers,
                                "Where in the request path a failure is attributed. The order is the order\n"
                                "in which a probe traverses the path, and the order diagnoses are reported.");
    defs["RootClass"] = enumeration(kRootClasses,
                                    "Root trust classes a signal can test for; mirrors [`RootTrustClass`].");
    defs["Signal"] = signal_schema();
    J root = J::object();
    root["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    root["title"] = "KnowledgeBase";
    root["description"] = "The whole knowledge base file.";
    root["type"] = "object";
    root["additionalProperties"] = false;
    J props = J::object();
    props["version"] = J{{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}};
    props["entries"] = array_of(ref("Entry"));
    root["properties"] = std::move(props);
    root["required"] = {"version", "entries"};
    root["$defs"] = std::move(defs);
    return root;
}

}  // namespace diagnose
