// Build tool: reads and validates kb/reference.yaml with the program's own reader, then writes
// it as C++ values so the program never parses it at run time. The texts go into constant
// tables; a run only copies them into the records.
// Usage: kbrefgen INPUT.yaml OUTPUT.cpp
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kbref/kbref.hpp"
#include "literal.hpp"

namespace {

using namespace kbref;

// A string_view literal that keeps every byte, NUL included.
std::string lit(const std::string& s) { return c_literal(s) + "sv"; }

std::string texts(const std::vector<std::string>& v) {
    std::string out = "{";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + lit(v[i]);
    return out + "}";
}

// `target` filled from a list of literals, unless the list is empty.
std::string fill(const std::string& target, const std::vector<std::string>& v) {
    if (v.empty()) return "";
    return fmt::format("        fill({}, {});\n", target, texts(v));
}

std::string status(const StatusNote& n) {
    std::string out = "    {\n        StatusNote& n = s.statuses.emplace_back();\n";
    out += fmt::format("        n.code = {};\n        n.title = {};\n        n.summary = {};\n", n.code, lit(n.title),
                       lit(n.summary));
    if (n.generated_by) out += fmt::format("        n.generated_by.emplace({});\n", lit(*n.generated_by));
    out += fill("n.causes", n.causes) + fill("n.checks", n.checks) + fill("n.references", n.references);
    return out + "    }\n";
}

std::string header(const HeaderNote& n) {
    std::string out = "    {\n        HeaderNote& n = s.headers.emplace_back();\n";
    out += fmt::format("        n.name = {};\n        n.direction = {};\n        n.summary = {};\n", lit(n.name),
                       lit(n.direction), lit(n.summary));
    if (!n.values.empty()) {
        out += "        fill(n.values, {";
        for (std::size_t i = 0; i < n.values.size(); ++i)
            out += fmt::format("{}{{{}, {}}}", i ? ", " : "", lit(n.values[i].pattern), lit(n.values[i].meaning));
        out += "});\n";
    }
    return out + fill("n.references", n.references) + "    }\n";
}

std::string body(const BodyNote& n) {
    std::string out = "    {\n        BodyNote& n = s.bodies.emplace_back();\n";
    out += fmt::format("        n.pattern = {};\n        n.meaning = {};\n", lit(n.pattern), lit(n.meaning));
    if (n.status) out += fmt::format("        n.status = {};\n", *n.status);
    return out + fill("n.references", n.references) + "    }\n";
}

std::string topic(const Topic& t) {
    std::string out = "    {\n        Topic& t = s.topics.emplace_back();\n";
    out += fmt::format("        t.id = {};\n        t.title = {};\n", lit(t.id), lit(t.title));
    return out + fill("t.tags", t.tags) + fill("t.text", t.text) + fill("t.references", t.references) + "    }\n";
}

// One function per service keeps each generated function small.
std::string service(std::size_t index, const Service& s) {
    std::string out = fmt::format("void service_{}(Service& s) {{\n", index);
    out += fmt::format("    s.id = {};\n    s.name = {};\n    s.summary = {};\n", lit(s.id), lit(s.name), lit(s.summary));
    if (!s.detect.headers.empty()) {
        out += "    fill(s.detect.headers, {";
        for (std::size_t i = 0; i < s.detect.headers.size(); ++i)
            out += fmt::format("{}{{{}, {}}}", i ? ", " : "", lit(s.detect.headers[i].name),
                               lit(s.detect.headers[i].pattern));
        out += "});\n";
    }
    if (!s.detect.hosts.empty()) out += fmt::format("    fill(s.detect.hosts, {});\n", texts(s.detect.hosts));
    out += fmt::format("    s.statuses.reserve({});\n", s.statuses.size());
    for (const auto& n : s.statuses) out += status(n);
    out += fmt::format("    s.headers.reserve({});\n", s.headers.size());
    for (const auto& n : s.headers) out += header(n);
    out += fmt::format("    s.bodies.reserve({});\n", s.bodies.size());
    for (const auto& n : s.bodies) out += body(n);
    if (!s.errors.empty()) {
        out += "    fill(s.errors, {\n";
        for (const auto& e : s.errors)
            out += fmt::format("        {{{}, {}, {}}},\n", lit(e.name), e.http_status, lit(e.summary));
        out += "    });\n";
    }
    out += fmt::format("    s.topics.reserve({});\n", s.topics.size());
    for (const auto& t : s.topics) out += topic(t);
    return out + "}\n\n";
}

// The helpers of the generated file: constant rows in, owned records out.
constexpr const char* kPrologue = R"(// Generated from kb/reference.yaml by cmake/kbrefgen.cpp. Do not edit.
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "kbref/builtin.hpp"

namespace kbref::detail {

namespace {

using namespace std::string_view_literals;

struct Pair {
    std::string_view first, second;
};

struct ErrorRow {
    std::string_view name;
    std::uint16_t http_status;
    std::string_view summary;
};

[[maybe_unused]] void fill(std::vector<std::string>& out, std::initializer_list<std::string_view> rows) {
    out.reserve(rows.size());
    for (auto r : rows) out.emplace_back(r);
}

[[maybe_unused]] void fill(std::vector<HeaderMatch>& out, std::initializer_list<Pair> rows) {
    out.reserve(rows.size());
    for (auto r : rows) out.push_back({std::string(r.first), std::string(r.second)});
}

[[maybe_unused]] void fill(std::vector<ValueMeaning>& out, std::initializer_list<Pair> rows) {
    out.reserve(rows.size());
    for (auto r : rows) out.push_back({std::string(r.first), std::string(r.second)});
}

[[maybe_unused]] void fill(std::vector<ErrorNote>& out, std::initializer_list<ErrorRow> rows) {
    out.reserve(rows.size());
    for (auto r : rows) out.push_back({std::string(r.name), r.http_status, std::string(r.summary)});
}

)";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kbrefgen INPUT.yaml OUTPUT.cpp\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (!in) {
        std::fprintf(stderr, "kbrefgen: cannot read %s\n", argv[1]);
        return 1;
    }
    auto base = ReferenceBase::parse(buffer.str());
    if (!base) {
        std::fprintf(stderr, "%s: built in reference knowledge base is invalid: %s\n", argv[1],
                     base.error().full().c_str());
        return 1;
    }
    std::string out = kPrologue;
    for (std::size_t i = 0; i < base->services.size(); ++i) out += service(i, base->services[i]);
    out += "}  // namespace\n\nReferenceBase builtin_base() {\n    ReferenceBase b;\n";
    out += fmt::format("    b.version = {};\n    b.services.reserve({});\n", base->version, base->services.size());
    for (std::size_t i = 0; i < base->services.size(); ++i)
        out += fmt::format("    service_{}(b.services.emplace_back());\n", i);
    out += "    return b;\n}\n\n}  // namespace kbref::detail\n";
    std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
    o << out;
    if (!o) {
        std::fprintf(stderr, "kbrefgen: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
