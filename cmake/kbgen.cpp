// Build tool: reads and validates kb/diagnostics.yaml exactly as the program reads an
// operator's file, then writes it as C++ values so the program never parses it at run time.
// Usage: kbgen INPUT.yaml OUTPUT.cpp
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "diagnose/diagnose.hpp"
#include "literal.hpp"

namespace {

std::string lit(const std::string& s) { return c_literal(s); }

std::string flt(float f) { return fmt::format("static_cast<float>({:a})", static_cast<double>(f)); }

// Statements that fill `target` (a vector of texts) without copying any text twice.
std::string texts(const char* target, const std::vector<std::string>& v) {
    std::string out = fmt::format("        {}.reserve({});\n", target, v.size());
    for (const auto& s : v) out += fmt::format("        {}.emplace_back({});\n", target, lit(s));
    return out;
}

std::string signal(const diagnose::Signal& s) {
    std::string out = "        {\n            Signal& s = e.signals.emplace_back();\n";
    out += fmt::format("            s.kind = static_cast<SignalKind>({});\n", static_cast<int>(s.kind));
    if (!s.codes.empty()) {
        out += "            s.codes = {";
        for (auto c : s.codes) out += fmt::format("{}, ", c);
        out += "};\n";
    }
    if (!s.name.empty()) out += fmt::format("            s.name = {};\n", lit(s.name));
    if (!s.pattern.empty()) out += fmt::format("            s.pattern = {};\n", lit(s.pattern));
    out += fmt::format("            s.value = {};\n            s.is = static_cast<RootClass>({});\n", s.value,
                       static_cast<int>(s.is));
    out += fmt::format("            s.required = {};\n            s.weight = {};\n            s.negate = {};\n        }}\n",
                       s.required, flt(s.weight), s.negate);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kbgen INPUT.yaml OUTPUT.cpp\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (!in) {
        std::fprintf(stderr, "kbgen: cannot read %s\n", argv[1]);
        return 1;
    }
    auto kb = diagnose::KnowledgeBase::parse(buffer.str());
    if (!kb) {
        std::fprintf(stderr, "%s: built in diagnostics knowledge base is invalid: %s\n", argv[1],
                     kb.error().full().c_str());
        return 1;
    }
    std::string out =
        "// Generated from kb/diagnostics.yaml by cmake/kbgen.cpp. Do not edit.\n"
        "#include \"diagnose/builtin.hpp\"\n\n"
        "namespace diagnose::detail {\n\n"
        "KnowledgeBase builtin_base() {\n"
        "    KnowledgeBase kb;\n";
    out += fmt::format("    kb.version = {};\n    kb.entries.reserve({});\n", kb->version, kb->entries.size());
    for (const auto& e : kb->entries) {
        out += "    {\n        Entry& e = kb.entries.emplace_back();\n";
        out += fmt::format("        e.id = {};\n        e.title = {};\n", lit(e.id), lit(e.title));
        out += fmt::format("        e.layer = static_cast<Layer>({});\n        e.category = static_cast<Category>({});\n",
                           static_cast<int>(e.layer), static_cast<int>(e.category));
        out += fmt::format("        e.weight = {};\n        e.signals.reserve({});\n", flt(e.weight), e.signals.size());
        for (const auto& s : e.signals) out += signal(s);
        out += fmt::format("        e.root_cause = {};\n", lit(e.root_cause));
        out += texts("e.remediation", e.remediation) + texts("e.references", e.references);
        out += fmt::format("        e.fallback = {};\n    }}\n", e.fallback);
    }
    out += "    return kb;\n}\n\n}  // namespace diagnose::detail\n";
    std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
    o << out;
    if (!o) {
        std::fprintf(stderr, "kbgen: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
