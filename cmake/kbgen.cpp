// Build tool: reads and validates kb/diagnostics.yaml exactly as the program reads an
// operator's file, then writes it as C++ values so the program never parses it at run time.
// Usage: kbgen INPUT.yaml OUTPUT.cpp
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "diagnose.hpp"

namespace {

std::string lit(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\{:03o}", c);
        }
    }
    return out + "\"";
}

std::string flt(float f) { return fmt::format("static_cast<float>({:a})", static_cast<double>(f)); }

std::string texts(const std::vector<std::string>& v) {
    std::string out = "{";
    for (const auto& s : v) out += lit(s) + ", ";
    return out + "}";
}

std::string signal(const diagnose::Signal& s) {
    std::string codes = "{";
    for (auto c : s.codes) codes += fmt::format("{}, ", c);
    codes += "}";
    return fmt::format("Signal{{static_cast<SignalKind>({}), {}, {}, {}, {}, static_cast<RootClass>({}), {}, {}, {}}}",
                       static_cast<int>(s.kind), codes, lit(s.name), lit(s.pattern), s.value, static_cast<int>(s.is),
                       s.required, flt(s.weight), s.negate);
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
        out += "    kb.entries.push_back(Entry{" + lit(e.id) + ", " + lit(e.title) +
               fmt::format(", static_cast<Layer>({}), static_cast<Category>({}), ", static_cast<int>(e.layer),
                           static_cast<int>(e.category)) +
               flt(e.weight) + ", {";
        for (const auto& s : e.signals) out += signal(s) + ", ";
        out += "}, " + lit(e.root_cause) + ", " + texts(e.remediation) + ", " + texts(e.references) + ", " +
               (e.fallback ? "true" : "false") + "});\n";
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
