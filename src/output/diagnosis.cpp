// The diagnosis and context sections of the pretty reports, and the destinations they write to.
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "output/internal.hpp"
#include "output/output.hpp"

namespace output {
namespace {

std::string_view note_kind_label(kbref::NoteKind k) {
    switch (k) {
        case kbref::NoteKind::Status: return "status";
        case kbref::NoteKind::Body: return "body  ";
        case kbref::NoteKind::Header: return "header";
    }
    return "";
}

long confidence_percent(float confidence) {
    return std::lround(static_cast<double>(confidence) * 100.0);
}

}  // namespace

// ---- Text destinations -----------------------------------------------------------------------

Writer file_writer(std::FILE* file, term::Stream colour) {
    return Writer{[file](std::string_view text) -> brenk::Result<void> {
                      errno = 0;
                      if (std::fwrite(text.data(), 1, text.size(), file) != text.size())
                          return brenk::fail(brenk::os_error_text(errno ? errno : EIO));
                      return {};
                  },
                  colour};
}

Writer string_writer(std::string& out_text, term::Stream colour) {
    return Writer{[&out_text](std::string_view text) -> brenk::Result<void> {
                      out_text.append(text);
                      return {};
                  },
                  colour};
}

// ---- Diagnosis and context sections ----------------------------------------------------------

namespace {
// Writes the lines of one section in order; after a failed write the rest are skipped, and
// `status` holds the first error.
class SectionWriter {
public:
    explicit SectionWriter(const Writer& w) : w_(w) {}
    void operator()(std::string_view text) {
        if (status) status = w_.write(text);
    }
    brenk::Result<void> status;

private:
    const Writer& w_;
};
}  // namespace

brenk::Result<void> write_diagnosis(const Writer& w, const std::vector<diagnose::Diagnosis>& diagnoses) {
    Paint p{w.colour};
    SectionWriter section(w);
    section(p("=== Diagnosis ===", term::Bold) + "\n");
    for (std::size_t i = 0; i < diagnoses.size(); ++i) {
        const auto& d = diagnoses[i];
        std::string label = i == 0 ? p("PRIMARY  ", term::Bold | term::Red) : p("SECONDARY", term::Yellow);
        section(fmt::format("{} {} {} ({}, {}% confidence)\n", label, p(esc(d.title), term::Bold),
                            p(fmt::format("[{}]", esc(d.id)), term::Dim), diagnose::layer_label(d.layer),
                            confidence_percent(d.confidence)));
        for (const auto& line : textwrap_lines(d.root_cause, 96)) section(fmt::format("    {}\n", esc(line)));
        if (!d.evidence.empty()) {
            section(fmt::format("    {}\n", p("Evidence:", term::Bold)));
            for (const auto& e : d.evidence) section(fmt::format("      - {}\n", esc(e)));
        }
        if (!d.remediation.empty()) {
            section(fmt::format("    {}\n", p("Next steps:", term::Bold)));
            for (const auto& r : d.remediation) section(fmt::format("      - {}\n", esc(r)));
        }
        if (!d.references.empty()) {
            section(fmt::format("    {}\n", p("References:", term::Bold)));
            for (const auto& r : d.references) section(fmt::format("      {}\n", p(esc(r), term::Dim)));
        }
        section("\n");
    }
    return section.status;
}

void print_diagnosis_pretty(const std::vector<diagnose::Diagnosis>& diagnoses) {
    StreamLock lock(stdout);
    (void)write_diagnosis(file_writer(stdout, term::Stream::Out), diagnoses);
}

brenk::Result<void> write_context(const Writer& w, const std::vector<kbref::Note>& notes) {
    Paint p{w.colour};
    SectionWriter section(w);
    section(p("=== Context ===", term::Bold) + "\n");
    for (const auto& n : notes) {
        section(fmt::format("  {} {} {}\n", p(note_kind_label(n.kind), term::Dim), p(esc(n.subject), term::Bold),
                            p(fmt::format("[{}]", esc(n.service)), term::Dim)));
        for (const auto& line : textwrap_lines(n.text, 92)) section(fmt::format("      {}\n", esc(line)));
    }
    section("\n");
    return section.status;
}

}  // namespace output
