// The kb command: list, show, validate and the schema of the diagnostics base; explain, topics
// and the schema of the reference base.
#include <fmt/format.h>

#include "app/app.hpp"
#include "base/terminal.hpp"
#include "base/text.hpp"
#include "base/yaml_reader.hpp"
#include "diagnose/diagnose.hpp"
#include "kbref/kbref.hpp"
#include "output/output.hpp"
#include "output/print.hpp"

namespace {

// One line of `kb list`, borrowed from an entry.
struct Row {
    // The views point into the entry's strings, so a Row must not outlive the KnowledgeBase it was
    // built from.
    std::string_view id;
    diagnose::Layer layer = diagnose::Layer::LocalProxyEnv;
    diagnose::Category category = diagnose::Category::Tls;
    std::string_view title;

    // "id", "layer", "category", "title".
    jy::ordered_json to_json() const;
};

// ordered_json keeps insertion order, so the keys come out in this order. Layer and category are
// written as their names, not as numbers.
jy::ordered_json Row::to_json() const {
    jy::ordered_json j = jy::ordered_json::object();
    j["id"] = std::string(id);
    j["layer"] = std::string(diagnose::layer_name(layer));
    j["category"] = std::string(diagnose::category_name(category));
    j["title"] = std::string(title);
    return j;
}

// One row per entry, in the base's order. The reserve avoids regrowth.
std::vector<Row> rows(const diagnose::KnowledgeBase& kb) {
    std::vector<Row> out;
    out.reserve(kb.entries.size());
    for (const auto& e : kb.entries) out.push_back(Row{e.id, e.layer, e.category, e.title});
    return out;
}

// A header line with the count and version, then one line per entry. The id is padded to 46
// columns and the layer label to 24. The id and title are escaped for the terminal. The pretty
// form uses layer_label, while the JSON form uses layer_name.
std::string render_list(const diagnose::KnowledgeBase& kb) {
    std::string s = fmt::format("{} entries (knowledge base version {})\n", kb.entries.size(), kb.version);
    for (const auto& e : kb.entries)
        s += fmt::format("  {:46} {:24} {}\n", term::escape_line(e.id), diagnose::layer_label(e.layer),
                         term::escape_line(e.title));
    return s;
}

// The file is parsed alone first, so a broken file is reported on its own. It is then merged into
// the built-in base so that the overrides can be counted.
brenk::Result<std::string> validate_file(const std::string& path) {
    auto text = yaml_reader::read_file(path);
    if (!text) return tl::unexpected(std::move(text.error()).context(fmt::format("Failed to read {}", path)));
    auto file = diagnose::KnowledgeBase::parse(*text);
    if (!file)
        return tl::unexpected(std::move(file.error()).context(fmt::format("{} is not a valid knowledge base", path)));
    auto merged = diagnose::KnowledgeBase::builtin();
    if (!merged) return brenk::pass_on(merged);
    const std::size_t in_file = file->entries.size();
    const std::size_t builtin = merged->entries.size();
    merged->merge(std::move(*file));
    // Entries that did not grow the merged base count as overrides. For example, 5 in the file, 40
    // built in and 43 after the merge gives 2 overrides and 3 new.
    const std::size_t overrides = in_file + builtin - merged->entries.size();
    return fmt::format("{} {}: {} entries ({} override built in entries, {} new)\n",
                       term::out("OK", term::Bold | term::Green), term::escape_line(path), in_file, overrides,
                       in_file - overrides);
}


// Widths add up to 100 columns: 4 spaces plus 96 for the summary, and the 8 columns of "      - "
// plus 92 for details. Continuation lines of a detail are indented 8 spaces, under the text after
// the dash. Each explanation ends with an empty line.
std::string render_explanations(const std::vector<kbref::Explanation>& answers) {
    std::string s;
    for (const auto& x : answers) {
        s += fmt::format("{} {} {}\n", term::out(text::ascii_upper(x.kind), term::Bold | term::Cyan),
                         term::out(x.subject, term::Bold), term::out(fmt::format("[{}]", x.service), term::Dim));
        for (const auto& line : output::wrap_lines(x.summary, 96)) s += fmt::format("    {}\n", line);
        for (const auto& d : x.details) {
            auto lines = output::wrap_lines(d, 92);
            for (std::size_t i = 0; i < lines.size(); ++i) s += (i == 0 ? "      - " : "        ") + lines[i] + "\n";
        }
        for (const auto& r : x.references) s += fmt::format("      {}\n", term::out(r, term::Dim));
        s += "\n";
    }
    return s;
}

// Status codes are joined with spaces, while headers and topics are joined with commas. API errors
// are shown only as a count.
std::string render_topics(const std::vector<kbref::TopicIndex>& topics) {
    std::string s;
    for (const auto& t : topics) {
        std::vector<std::string> codes;
        for (auto c : t.statuses) codes.push_back(std::to_string(c));
        s += fmt::format("{} {}\n", term::out(t.name, term::Bold), term::out(fmt::format("[{}]", t.service), term::Dim));
        s += fmt::format("  status codes: {}\n", text::join(codes, " "));
        s += fmt::format("  headers:      {}\n", text::join(t.headers, ", "));
        s += fmt::format("  api errors:   {} names (try `brenk kb explain <ExceptionName>`)\n", t.error_count);
        s += fmt::format("  topics:       {}\n", text::join(t.topics, ", "));
        s += "\n";
    }
    return s;
}

// An unknown service is refused before any lookup, listing every known service id. Answers are
// printed even when there are none. No match then adds a note on standard error and returns status
// 2.
brenk::Status run_explain(const cli::KbExplainArgs& a) {
    auto base = kbref::ReferenceBase::builtin();
    if (!base) return tl::unexpected(base.error());
    if (a.service && !base->service(*a.service)) {
        std::vector<std::string> ids;
        for (const auto& s : base->services) ids.push_back(s.id);
        return brenk::failf("unknown service '{}'; known services: {}", *a.service, text::join(ids, ", "));
    }
    auto answers = kbref::explain(*base, a.query, a.service);
    auto printed = output::print_structured(a.format, answers, [&] { term::write(term::Stream::Out, render_explanations(answers)); });
    if (!printed) return tl::unexpected(printed.error());
    if (!answers.empty()) return 0;
    term::write(term::Stream::Err,
                fmt::format("{} nothing in the reference base matches '{}'; try `brenk kb topics` for what can be looked up\n",
                            term::err("Note:", term::Bold | term::Yellow), a.query));
    return 2;
}

brenk::Status run_topics(const cli::KbTopicsArgs& a) {
    auto base = kbref::ReferenceBase::builtin();
    if (!base) return tl::unexpected(base.error());
    auto topics = kbref::index(*base);
    auto printed = output::print_structured(a.format, topics, [&] { term::write(term::Stream::Out, render_topics(topics)); });
    if (!printed) return tl::unexpected(printed.error());
    return 0;
}

// Handles the reference-base modes. nullopt means the mode is left for run_kb's diagnostics-base
// branches.
std::optional<brenk::Status> run_kb_reference(const cli::KbMode& mode) {
    if (const auto* e = std::get_if<cli::KbExplainArgs>(&mode)) return run_explain(*e);
    if (const auto* t = std::get_if<cli::KbTopicsArgs>(&mode)) return run_topics(*t);
    if (const auto* s = std::get_if<cli::KbSchemaArgs>(&mode); s && s->reference) {
        term::write(term::Stream::Out, jy::to_json_text(kbref::ReferenceBase::json_schema()));
        return 0;
    }
    return std::nullopt;
}


brenk::Status not_available() { return brenk::fail("kb is not available in this build"); }

// Drops the value of a successful Result, giving status 0, and passes an error on.
template <typename T>
brenk::Status printed(brenk::Result<T> r) {
    if (!r) return brenk::pass_on(r);
    return 0;
}

}  // namespace

// Reference modes are tried first, then list, show, validate and schema. Any other mode is
// reported as not available.
brenk::Status run_kb(cli::KbArgs args) {
    using diagnose::KnowledgeBase;
    if (auto done = run_kb_reference(args.mode)) return std::move(*done);
    if (auto* list = std::get_if<cli::KbListArgs>(&args.mode)) {
        auto kb = KnowledgeBase::load(list->kb_file);
        if (!kb) return brenk::pass_on(kb);
        return printed(output::print_structured(list->format, rows(*kb), [&] {
            term::write(term::Stream::Out, render_list(*kb));
        }));
    }
    if (auto* show = std::get_if<cli::KbShowArgs>(&args.mode)) {
        auto kb = KnowledgeBase::load(show->kb_file);
        if (!kb) return brenk::pass_on(kb);
        const diagnose::Entry* entry = kb->get(show->id);
        if (!entry) return brenk::failf("no knowledge base entry with id '{}'", show->id);
        // Structured formats get an empty pretty callback, because the pretty form is handled
        // below.
        if (show->format != cli::OutputFormat::Pretty) return printed(output::print_structured(show->format, *entry, [] {}));
        // The pretty form is the YAML text; an empty line when it cannot be written.
        auto yaml = output::render_structured(cli::OutputFormat::Yaml, entry->to_json());
        term::write(term::Stream::Out, yaml ? *yaml : std::string("\n"));
        return 0;
    }
    if (auto* validate = std::get_if<cli::KbValidateArgs>(&args.mode)) {
        // On success, the single OK line goes to standard output with status 0.
        auto line = validate_file(validate->file);
        if (!line) return brenk::pass_on(line);
        term::write(term::Stream::Out, *line);
        return 0;
    }
    if (auto* schema = std::get_if<cli::KbSchemaArgs>(&args.mode)) {
        if (schema->reference) return not_available();
        // The diagnostics schema is written as JSON text, whatever format is set.
        term::write(term::Stream::Out, jy::to_json_text(KnowledgeBase::json_schema()));
        return 0;
    }
    return not_available();
}
