// The JSON and YAML forms: the record of one check target and the generic printer.
#include <fmt/format.h>

#include "output/output.hpp"
#include "output/print.hpp"

namespace output {

// ---- StructuredOutput -----------------------------------------------------------------------

StructuredOutput::StructuredOutput(const TargetResult& r)
    : certificates(r.certificates),
      connection(r.connection),
      compliance(r.compliance),
      root_trust(r.root_trust),
      diagnosis(r.diagnosis),
      context(r.context) {}

jy::ordered_json StructuredOutput::to_json() const {
    jy::ordered_json j = jy::ordered_json::object();
    jy::ordered_json certs = jy::ordered_json::array();
    for (const auto& c : certificates) certs.push_back(cert::to_json_value(c));
    j["certificates"] = std::move(certs);
    if (connection) j["connection"] = connection->to_json();
    if (compliance) j["compliance"] = compliance::to_json_value(*compliance);
    if (root_trust) j["root_trust"] = root_trust->to_json();
    if (!diagnosis.empty()) {
        jy::ordered_json a = jy::ordered_json::array();
        for (const auto& d : diagnosis) a.push_back(d.to_json());
        j["diagnosis"] = std::move(a);
    }
    if (!context.empty()) {
        jy::ordered_json a = jy::ordered_json::array();
        for (const auto& n : context) a.push_back(n.to_json());
        j["context"] = std::move(a);
    }
    return j;
}

// ---- Structured printer ----------------------------------------------------------------------

namespace detail {
void write_stdout(std::string_view text) { term::write(term::Stream::Out, text); }
std::string exception_text(const std::exception& e) { return fmt::format("failed to serialise output: {}", e.what()); }
}  // namespace detail

brenk::Result<std::string> render_structured(cli::OutputFormat format, const jy::ordered_json& value) {
    try {
        if (format == cli::OutputFormat::Yaml) return jy::to_yaml_text(value) + "\n";
        return jy::to_json_text(value);
    } catch (const std::exception& e) {
        return brenk::fail(detail::exception_text(e));
    }
}

}  // namespace output
