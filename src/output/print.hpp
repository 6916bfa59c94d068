// The generic JSON/YAML printer of the commands and the rendering of any value tree. Apart from
// output.hpp so that only the files that print a tree compile the whole JSON library.
#pragma once

#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/jsonyaml.hpp"
#include "base/values.hpp"
#include "output/output.hpp"

namespace output {

// JSON (indented by two, one line feed) or YAML (the writer's text and one more line feed) of a
// value tree. A writer failure becomes the error.
brenk::Result<std::string> render_structured(cli::OutputFormat format, const jy::ordered_json& value);

namespace detail {

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// The value tree of a record: its to_json() member, a to_json_value() found by argument
// lookup, the elements of a list, or nlohmann's own conversion.
template <typename T>
jy::ordered_json to_value(const T& v) {
    if constexpr (std::is_same_v<T, jy::ordered_json>) {
        return v;
    } else if constexpr (requires { { v.to_json() } -> std::convertible_to<jy::ordered_json>; }) {
        return v.to_json();
    } else if constexpr (requires { { to_json_value(v) } -> std::convertible_to<jy::ordered_json>; }) {
        return to_json_value(v);
    } else if constexpr (is_vector<T>::value) {
        jy::ordered_json a = jy::ordered_json::array();
        for (const auto& item : v) a.push_back(to_value(item));
        return a;
    } else {
        return jy::ordered_json(v);
    }
}

}  // namespace detail

// The generic printer of the other commands: JSON or YAML of the value on stdout, or the
// caller's text printer for the pretty format.
template <typename T, typename F>
brenk::Result<void> print_structured(cli::OutputFormat format, const T& value, F&& text_printer) {
    if (format == cli::OutputFormat::Pretty) {
        std::forward<F>(text_printer)();
        return {};
    }
    jy::ordered_json tree;
    try {
        tree = detail::to_value(value);
    } catch (const std::exception& e) {
        return brenk::fail(detail::exception_text(e));
    }
    auto text = render_structured(format, tree);
    if (!text) return tl::unexpected(text.error());
    detail::write_stdout(*text);
    return {};
}

}  // namespace output
