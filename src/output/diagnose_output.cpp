// The records of diagnose: one per target, in JSON and YAML or as pretty sections.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/terminal.hpp"
#include "output/output.hpp"

jy::ordered_json DiagnoseOutput::to_json() const {
    jy::ordered_json j = jy::ordered_json::object();
    j["target"] = target;
    if (error) j["error"] = *error;
    if (http_status) j["http_status"] = *http_status;
    jy::ordered_json d = jy::ordered_json::array();
    for (const auto& x : diagnosis) d.push_back(x.to_json());
    j["diagnosis"] = std::move(d);
    if (!context.empty()) {
        jy::ordered_json c = jy::ordered_json::array();
        for (const auto& n : context) c.push_back(n.to_json());
        j["context"] = std::move(c);
    }
    if (body_excerpt) j["body_excerpt"] = *body_excerpt;
    if (body_truncated) j["body_truncated"] = true;
    return j;
}

std::string render_diagnose_output(const std::vector<DiagnoseOutput>& records) {
    std::string s;
    const auto out = [](std::string_view t, unsigned style) { return term::out(t, style); };
    for (const auto& r : records) {
        s += out(fmt::format("--- {} ---", term::escape_line(r.target)), term::Bold) + "\n";
        if (r.error)
            s += out("Probe failed:", term::Bold | term::Red) + " " + term::escape_line(*r.error) + "\n";
        else if (r.http_status)
            s += fmt::format("Probe completed: HTTP {}\n", *r.http_status);
        else
            s += "Probe completed\n";
        if (r.diagnosis.empty())
            s += "No knowledge base entry matched. Re-run with --debug for the raw exchange.\n\n";
        else
            (void)output::write_diagnosis(output::string_writer(s, term::Stream::Out), r.diagnosis);
        if (!r.context.empty()) (void)output::write_context(output::string_writer(s, term::Stream::Out), r.context);
        if (r.body_excerpt) {
            s += out("Response body:", term::Bold) + "\n";
            std::string_view body = *r.body_excerpt;
            while (!body.empty()) {
                auto nl = body.find('\n');
                std::string_view line = body.substr(0, nl);
                if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
                s += "  " + term::escape_line(line) + "\n";
                if (nl == std::string_view::npos) break;
                body.remove_prefix(nl + 1);
            }
            if (r.body_truncated) s += "  " + out("[truncated at --body-limit]", term::Dim) + "\n";
            s += "\n";
        }
    }
    return s;
}

void print_diagnose_output_pretty(const std::vector<DiagnoseOutput>& records) {
    term::write(term::Stream::Out, render_diagnose_output(records));
}
