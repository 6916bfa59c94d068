// JSON and YAML text output from nlohmann value trees.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace jy {

using ordered_json = nlohmann::ordered_json;  // declared key order
using sorted_json = nlohmann::json;           // keys sorted by bytes

// A 32-bit float as the double that prints in its shortest 32-bit decimal form.
double f32_value(float f);

// Indented by two spaces, invalid UTF-8 replaced, followed by one line feed. Floats are written
// in the same layout in JSON and YAML, always with a decimal point ("1.0", "1.0e-07").
std::string to_json_text(const ordered_json& v);
std::string to_json_text(const sorted_json& v);

// Block-style YAML: mappings as "key: value", sequences as "- item" indented under their key,
// strings quoted whenever a YAML reader could take them for another type, double-quoted with
// escapes when they hold characters a reader would not take as written. Ends with a line feed.
std::string to_yaml_text(const ordered_json& v);
std::string to_yaml_text(const sorted_json& v);

// True when a string must be quoted to read back as the same string.
bool yaml_needs_quotes(const std::string& s);

}  // namespace jy
