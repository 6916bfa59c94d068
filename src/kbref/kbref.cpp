#include "kbref/kbref.hpp"

#include <re2/re2.h>

#include <charconv>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/patterns.hpp"
#include "base/text.hpp"
#include "base/yaml_reader.hpp"
#include "diagnose/diagnose.hpp"

namespace kbref {

namespace {

namespace yr = yaml_reader;
using yr::Node;
using Unit = brenk::Result<void>;

constexpr std::uint64_t kU16 = 0xFFFF;
constexpr std::uint64_t kU32 = 0xFFFFFFFF;

// Reads `n` into `out` with one of the typed readers.
template <typename T, typename R>
Unit assign(brenk::Result<R> r, T& out) {
    if (!r) return tl::unexpected(r.error());
    out = static_cast<T>(std::move(*r));
    return {};
}

Unit read_strings(Node n, std::vector<std::string>& out) { return assign(yr::string_list(n), out); }
Unit read_string(Node n, std::string& out) { return assign(yr::string(n), out); }
Unit read_u16(Node n, std::uint16_t& out) { return assign(yr::decimal_integer(n, kU16), out); }

// A list of records, each read by `one`.
template <typename T, typename F>
Unit read_list(Node n, std::vector<T>& out, F one) {
    auto items = yr::sequence(n);
    if (!items) return tl::unexpected(items.error());
    for (Node item : *items) {
        T v;
        if (auto r = one(item, v); !r) return r;
        out.push_back(std::move(v));
    }
    return {};
}

Unit read_header_match(Node n, HeaderMatch& m) {
    return yr::read_mapping(n, {"name", "pattern"}, {0, 1}, [&](std::size_t i, Node v) -> Unit {
        return read_string(v, i == 0 ? m.name : m.pattern);
    });
}

Unit read_detect(Node n, Detect& d) {
    return yr::read_mapping(n, {"headers", "hosts"}, {}, [&](std::size_t i, Node v) -> Unit {
        if (i == 0) return read_list(v, d.headers, read_header_match);
        return read_strings(v, d.hosts);
    });
}

Unit read_status(Node n, StatusNote& s) {
    return yr::read_mapping(
        n, {"code", "title", "summary", "generated_by", "causes", "checks", "references"}, {0, 1, 2},
        [&](std::size_t i, Node v) -> Unit {
            switch (i) {
                case 0: return read_u16(v, s.code);
                case 1: return read_string(v, s.title);
                case 2: return read_string(v, s.summary);
                case 3: return assign(yr::optional_string(v), s.generated_by);
                case 4: return read_strings(v, s.causes);
                case 5: return read_strings(v, s.checks);
                default: return read_strings(v, s.references);
            }
        });
}

Unit read_value_meaning(Node n, ValueMeaning& m) {
    return yr::read_mapping(n, {"pattern", "meaning"}, {0, 1}, [&](std::size_t i, Node v) -> Unit {
        return read_string(v, i == 0 ? m.pattern : m.meaning);
    });
}

Unit read_header(Node n, HeaderNote& h) {
    return yr::read_mapping(n, {"name", "direction", "summary", "values", "references"}, {0, 1, 2},
                            [&](std::size_t i, Node v) -> Unit {
                                switch (i) {
                                    case 0: return read_string(v, h.name);
                                    case 1: return read_string(v, h.direction);
                                    case 2: return read_string(v, h.summary);
                                    case 3: return read_list(v, h.values, read_value_meaning);
                                    default: return read_strings(v, h.references);
                                }
                            });
}

Unit read_body(Node n, BodyNote& b) {
    return yr::read_mapping(n, {"pattern", "meaning", "status", "references"}, {0, 1},
                            [&](std::size_t i, Node v) -> Unit {
                                switch (i) {
                                    case 0: return read_string(v, b.pattern);
                                    case 1: return read_string(v, b.meaning);
                                    case 2: {
                                        if (v.is_null()) return {};
                                        std::uint16_t status = 0;
                                        if (auto r = read_u16(v, status); !r) return r;
                                        b.status = status;
                                        return {};
                                    }
                                    default: return read_strings(v, b.references);
                                }
                            });
}

Unit read_error(Node n, ErrorNote& e) {
    return yr::read_mapping(n, {"name", "http_status", "summary"}, {0, 1, 2}, [&](std::size_t i, Node v) -> Unit {
        if (i == 1) return read_u16(v, e.http_status);
        return read_string(v, i == 0 ? e.name : e.summary);
    });
}

Unit read_topic(Node n, Topic& t) {
    return yr::read_mapping(n, {"id", "title", "tags", "text", "references"}, {0, 1, 3},
                            [&](std::size_t i, Node v) -> Unit {
                                switch (i) {
                                    case 0: return read_string(v, t.id);
                                    case 1: return read_string(v, t.title);
                                    case 2: return read_strings(v, t.tags);
                                    case 3: return read_strings(v, t.text);
                                    default: return read_strings(v, t.references);
                                }
                            });
}

Unit read_service(Node n, Service& s) {
    return yr::read_mapping(
        n, {"id", "name", "summary", "detect", "statuses", "headers", "bodies", "errors", "topics"}, {0, 1, 2},
        [&](std::size_t i, Node v) -> Unit {
            switch (i) {
                case 0: return read_string(v, s.id);
                case 1: return read_string(v, s.name);
                case 2: return read_string(v, s.summary);
                case 3: return read_detect(v, s.detect);
                case 4: return read_list(v, s.statuses, read_status);
                case 5: return read_list(v, s.headers, read_header);
                case 6: return read_list(v, s.bodies, read_body);
                case 7: return read_list(v, s.errors, read_error);
                default: return read_list(v, s.topics, read_topic);
            }
        });
}

Unit read_base(Node n, ReferenceBase& b) {
    return yr::read_mapping(n, {"version", "services"}, {0, 1}, [&](std::size_t i, Node v) -> Unit {
        if (i == 0) return assign(yr::decimal_integer(v, kU32), b.version);
        return read_list(v, b.services, read_service);
    });
}

RE2::Options pattern_options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
}

// Checks that a pattern compiles; the failure wraps the engine's message.
Unit check_pattern(const Service& s, std::string_view label, const std::string& pattern) {
    RE2 re(pattern, pattern_options());
    if (re.ok()) return {};
    return tl::unexpected(brenk::Error(re.error()).context(
        fmt::format("service '{}': invalid {} regex '{}'", s.id, label, pattern)));
}

// Whether a pattern compiles and matches somewhere in the text; each pattern is compiled once
// per run, when the annotation first tries it.
bool pattern_search(const std::string& pattern, std::string_view text, std::string_view* match = nullptr) {
    const auto m = patterns::find(pattern, text);
    if (!m) return false;
    if (match) *match = *m;
    return true;
}

Unit validate_service(const Service& s) {
    for (const auto& h : s.detect.headers) {
        if (auto r = check_pattern(s, "detect header", h.pattern); !r) return r;
    }
    for (const auto& h : s.detect.hosts) {
        if (auto r = check_pattern(s, "detect host", h); !r) return r;
    }
    std::set<std::uint16_t> codes;
    for (const auto& st : s.statuses) {
        if (st.code < 100 || st.code > 599) return brenk::failf("service '{}': status code {} is out of range", s.id, st.code);
        if (!codes.insert(st.code).second) return brenk::failf("service '{}': status code {} is listed twice", s.id, st.code);
        if (text::trim(st.summary).empty()) return brenk::failf("service '{}': status {} has no summary", s.id, st.code);
        if (st.generated_by && *st.generated_by != "edge" && *st.generated_by != "origin" && *st.generated_by != "either")
            return brenk::failf("service '{}': status {} generated_by must be edge, origin or either", s.id, st.code);
    }
    std::unordered_set<std::string> names;
    for (const auto& h : s.headers) {
        if (!names.insert(text::ascii_lower(h.name)).second)
            return brenk::failf("service '{}': header '{}' is listed twice", s.id, h.name);
        if (h.direction != "request" && h.direction != "response" && h.direction != "both")
            return brenk::failf("service '{}': header '{}' direction must be request, response or both", s.id, h.name);
        for (const auto& v : h.values) {
            if (auto r = check_pattern(s, "header value", v.pattern); !r) return r;
        }
    }
    for (const auto& b : s.bodies) {
        if (auto r = check_pattern(s, "body", b.pattern); !r) return r;
    }
    std::unordered_set<std::string> topics;
    for (const auto& t : s.topics) {
        if (!topics.insert(t.id).second) return brenk::failf("service '{}': topic '{}' is listed twice", s.id, t.id);
        if (t.text.empty()) return brenk::failf("service '{}': topic '{}' has no text", s.id, t.id);
    }
    return {};
}

const http::HttpHeader* first_header(const diagnose::Evidence& r, std::string_view name) {
    for (const auto& h : r.http_headers) {
        if (text::iequals_ascii(h.name, name)) return &h;
    }
    return nullptr;
}

}  // namespace

// ---- The base ------------------------------------------------------------------------------

jy::ordered_json Detect::to_json() const {
    jy::ordered_json j = jy::ordered_json::object();
    jy::ordered_json hs = jy::ordered_json::array();
    for (const auto& h : headers) {
        jy::ordered_json m = jy::ordered_json::object();
        m["name"] = h.name;
        m["pattern"] = h.pattern;
        hs.push_back(std::move(m));
    }
    j["headers"] = std::move(hs);
    j["hosts"] = hosts;
    return j;
}

brenk::Result<ReferenceBase> ReferenceBase::parse(std::string_view yaml) {
    ReferenceBase base;
    auto doc = yr::parse(yaml, yr::Rules::Closed);
    Unit read = doc ? read_base(doc->root(), base) : Unit(tl::unexpected(doc.error()));
    if (!read) return tl::unexpected(std::move(read.error()).context("failed to parse reference YAML"));
    if (auto v = base.validate(); !v) return tl::unexpected(v.error());
    return base;
}

brenk::Result<void> ReferenceBase::validate() const {
    if (version != 1) return brenk::failf("unsupported reference knowledge base version {}", version);
    std::unordered_set<std::string> ids;
    for (const auto& s : services) {
        if (text::trim(s.id).empty() || !ids.insert(s.id).second)
            return brenk::failf("service id '{}' is empty or duplicated", s.id);
        if (auto r = validate_service(s); !r) return r;
    }
    return {};
}

const Service* ReferenceBase::service(std::string_view name) const {
    for (const auto& s : services) {
        if (text::iequals_ascii(s.id, name)) return &s;
    }
    return nullptr;
}

bool Service::detected(const diagnose::Evidence& response) const {
    for (const auto& rule : detect.headers) {
        const http::HttpHeader* h = first_header(response, rule.name);
        if (h && pattern_search(rule.pattern, h->value)) return true;
    }
    for (const auto& host : detect.hosts) {
        if (pattern_search(host, response.host)) return true;
    }
    return false;
}

// ---- Lookups ------------------------------------------------------------------------------

bool contains_ci(std::string_view haystack, std::string_view needle) {
    return text::ascii_lower(haystack).find(needle) != std::string::npos;
}

jy::ordered_json Explanation::to_json() const {
    jy::ordered_json j = jy::ordered_json::object();
    j["service"] = service;
    j["kind"] = kind;
    j["subject"] = subject;
    j["summary"] = summary;
    if (!details.empty()) j["details"] = details;
    if (!references.empty()) j["references"] = references;
    return j;
}

jy::ordered_json TopicIndex::to_json() const {
    jy::ordered_json j = jy::ordered_json::object();
    j["service"] = service;
    j["name"] = name;
    j["statuses"] = statuses;
    j["headers"] = headers;
    j["error_count"] = error_count;
    j["topics"] = topics;
    return j;
}

namespace {

// A decimal number that fits in 16 bits: digits only, an optional leading "+".
std::optional<std::uint16_t> numeric_query(std::string_view q) {
    if (q.starts_with('+')) q.remove_prefix(1);
    if (q.empty()) return std::nullopt;
    for (char c : q) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : q) {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > kU16) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

Explanation error_answer(const Service& s, const ErrorNote& e) {
    return {s.id, "error", e.name, fmt::format("HTTP {}: {}", e.http_status, trimmed(e.summary)), {}, {}};
}

void explain_number(const Service& s, std::uint16_t code, std::vector<Explanation>& out) {
    for (const auto& st : s.statuses) {
        if (st.code != code) continue;
        Explanation x{s.id, "status", fmt::format("{} {}", st.code, st.title), trimmed(st.summary), {}, st.references};
        if (st.generated_by) x.details.push_back(fmt::format("generated by: {}", *st.generated_by));
        for (const auto& c : st.causes) x.details.push_back(fmt::format("cause: {}", c));
        for (const auto& c : st.checks) x.details.push_back(fmt::format("check: {}", c));
        out.push_back(std::move(x));
    }
    for (const auto& e : s.errors) {
        if (e.http_status == code) out.push_back(error_answer(s, e));
    }
}

void explain_text(const Service& s, const std::string& q, std::vector<Explanation>& out) {
    for (const auto& h : s.headers) {
        if (!contains_ci(h.name, q)) continue;
        Explanation x{s.id, "header", fmt::format("{} ({})", h.name, h.direction), trimmed(h.summary), {}, h.references};
        for (const auto& v : h.values) x.details.push_back(fmt::format("{} => {}", v.pattern, v.meaning));
        out.push_back(std::move(x));
    }
    for (const auto& e : s.errors) {
        bool hit = q.size() > 3 ? contains_ci(e.name, q) : text::iequals_ascii(e.name, q);
        if (hit) out.push_back(error_answer(s, e));
    }
    for (const auto& t : s.topics) {
        bool hit = contains_ci(t.id, q) || contains_ci(t.title, q);
        for (const auto& tag : t.tags) hit = hit || contains_ci(tag, q);
        if (!hit) continue;
        Explanation x{s.id, "topic", fmt::format("{} ({})", t.title, t.id), t.text.empty() ? "" : t.text.front(),
                      {}, t.references};
        if (t.text.size() > 1) x.details.assign(t.text.begin() + 1, t.text.end());
        out.push_back(std::move(x));
    }
    if (q.size() <= 3) return;
    for (const auto& b : s.bodies) {
        if (!contains_ci(b.pattern, q) && !contains_ci(b.meaning, q)) continue;
        Explanation x{s.id, "body", b.pattern, trimmed(b.meaning), {}, b.references};
        if (b.status) x.details.push_back(fmt::format("status: {}", *b.status));
        out.push_back(std::move(x));
    }
}

}  // namespace

std::vector<Explanation> explain(const ReferenceBase& base, std::string_view query,
                                 const std::optional<std::string>& service) {
    const std::string q = text::ascii_lower(text::trim(query));
    const auto number = numeric_query(q);
    std::vector<Explanation> out;
    for (const auto& s : base.services) {
        if (service && !text::iequals_ascii(s.id, *service)) continue;
        if (number)
            explain_number(s, *number, out);
        else
            explain_text(s, q, out);
    }
    return out;
}

std::vector<TopicIndex> index(const ReferenceBase& base) {
    std::vector<TopicIndex> out;
    for (const auto& s : base.services) {
        TopicIndex t{s.id, s.name, {}, {}, s.errors.size(), {}};
        for (const auto& st : s.statuses) t.statuses.push_back(st.code);
        for (const auto& h : s.headers) t.headers.push_back(h.name);
        for (const auto& tp : s.topics) t.topics.push_back(tp.id);
        out.push_back(std::move(t));
    }
    return out;
}

// ---- Context notes ------------------------------------------------------------------------

namespace {

// Decodes one UTF-8 scalar at `i` (invalid bytes count as one character each).
char32_t decode(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (len == 1 || i + len > s.size()) {
        ++i;
        return b;
    }
    char32_t c = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return c;
}

bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string usually(std::string_view generated_by) {
    if (generated_by == "edge") return "generated at the edge";
    if (generated_by == "origin") return "generated by the origin";
    return "generated at the edge or by the origin";
}

void annotate_service(const Service& s, const diagnose::Evidence& r, std::vector<Note>& out) {
    if (r.http_status) {
        for (const auto& st : s.statuses) {
            if (st.code != *r.http_status) continue;
            std::string t = fmt::format("{}: {}", st.title, text::trim(st.summary));
            if (st.generated_by) t += fmt::format(" (usually {})", usually(*st.generated_by));
            out.push_back({s.id, NoteKind::Status, std::to_string(st.code), std::move(t), st.references});
            break;
        }
    }
    if (r.body) {
        for (const auto& b : s.bodies) {
            std::string_view m;
            if (pattern_search(b.pattern, *r.body, &m))
                out.push_back({s.id, NoteKind::Body, short_text(m), trimmed(b.meaning), b.references});
        }
    }
    for (const auto& h : s.headers) {
        if (h.direction == "request") continue;
        const http::HttpHeader* got = first_header(r, h.name);
        if (!got) continue;
        std::string t = trimmed(h.summary);
        for (const auto& v : h.values) {
            if (pattern_search(v.pattern, got->value)) {
                t += " " + trimmed(v.meaning);
                break;
            }
        }
        out.push_back({s.id, NoteKind::Header, fmt::format("{}: {}", h.name, short_text(got->value)), std::move(t),
                       h.references});
    }
}

}  // namespace

std::string short_text(std::string_view in) {
    std::string out;
    std::size_t chars = 0, cut = std::string::npos;  // byte length after 97 characters
    bool pending_space = false;
    for (std::size_t i = 0; i < in.size();) {
        std::size_t start = i;
        char32_t c = decode(in, i);
        if (unicode_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out += ' ';
            if (++chars == 97) cut = out.size();
            pending_space = false;
        }
        out.append(in.substr(start, i - start));
        if (++chars == 97) cut = out.size();
    }
    if (chars <= 100) return out;
    out.resize(cut);
    return out + "...";
}

std::vector<Note> annotate(const ReferenceBase& base, const diagnose::Evidence& response) {
    std::vector<Note> out;
    for (const auto& s : base.services) {
        if (s.detected(response)) annotate_service(s, response, out);
    }
    return out;
}

jy::ordered_json Note::to_json() const {
    jy::ordered_json j = jy::ordered_json::object();
    j["service"] = service;
    j["kind"] = std::string(note_kind_name(kind));
    j["subject"] = subject;
    j["text"] = text;
    if (!references.empty()) j["references"] = references;
    return j;
}

}  // namespace kbref

// ---- JSON Schema ----------------------------------------------------------------------------

namespace kbref {

namespace {

using J = jy::sorted_json;

J str() { return J{{"type", "string"}}; }
J u16() { return J{{"type", "integer"}, {"format", "uint16"}, {"minimum", 0}, {"maximum", 65535}}; }
J ref(std::string_view name) { return J{{"$ref", fmt::format("#/$defs/{}", name)}}; }
J array_of(J items) { return J{{"type", "array"}, {"items", std::move(items)}}; }
J strings() { return array_of(str()); }

// A field schema with a default and an optional description.
J with(J schema, J def, std::string_view description = {}) {
    schema["default"] = std::move(def);
    if (!description.empty()) schema["description"] = std::string(description);
    return schema;
}
J described(J schema, std::string_view description) {
    schema["description"] = std::string(description);
    return schema;
}
J optional_of(J schema) {
    schema["type"] = J::array({schema["type"], "null"});
    return schema;
}

// A record: the properties in declaration order name the required ones.
struct Field {
    std::string_view name;
    J schema;
    bool required;
};
J record(std::string_view description, std::initializer_list<Field> fields) {
    J props = J::object();
    J required = J::array();
    for (const auto& f : fields) {
        props[std::string(f.name)] = f.schema;
        if (f.required) required.push_back(std::string(f.name));
    }
    J r{{"type", "object"}, {"additionalProperties", false}, {"description", std::string(description)}, {"properties", props}};
    if (!required.empty()) r["required"] = std::move(required);
    return r;
}

}  // namespace

jy::sorted_json ReferenceBase::json_schema() {
    const J empty = J::array();
    J defs = J::object();
    defs["Service"] = record("One AWS service and everything brenk knows about its responses.",
                             {{"id", described(str(), "Stable identifier, e.g. `cloudfront` or `api_gateway`."), true},
                              {"name", str(), true},
                              {"summary", str(), true},
                              {"detect",
                               with(ref("Detect"), J::parse(Detect{}.to_json().dump()),
                                    "How a probe recognises that a response came from this service."),
                               false},
                              {"statuses", with(array_of(ref("StatusNote")), empty), false},
                              {"headers", with(array_of(ref("HeaderNote")), empty), false},
                              {"bodies", with(array_of(ref("BodyNote")), empty), false},
                              {"errors",
                               with(array_of(ref("ErrorNote")), empty,
                                    "Control plane (API) exceptions, for `kb explain <ExceptionName>`."),
                               false},
                              {"topics", with(array_of(ref("Topic")), empty), false}});
    defs["Detect"] = record(
        "Signals that identify the service in a captured response.",
        {{"headers", with(array_of(ref("HeaderMatch")), empty, "Any of these response headers matching marks the service as present."), false},
         {"hosts", with(strings(), empty, "Any of these patterns matching the target host marks the service as present."), false}});
    defs["HeaderMatch"] = record("A header name and a pattern its value must match.",
                                 {{"name", str(), true}, {"pattern", str(), true}});
    defs["StatusNote"] = record(
        "What one HTTP status code means when this service returns it.",
        {{"code", u16(), true},
         {"title", str(), true},
         {"summary", str(), true},
         {"generated_by", with(optional_of(str()), nullptr, "`edge`, `origin` or `either`: which hop usually generates it."), false},
         {"causes", with(strings(), empty), false},
         {"checks", with(strings(), empty), false},
         {"references", with(strings(), empty), false}});
    defs["HeaderNote"] = record(
        "What one header means, with optional per value meanings.",
        {{"name", str(), true},
         {"direction",
          described(str(), "`request` (added or removed on the way to the origin), `response`\n(visible to the viewer) or `both`."),
          true},
         {"summary", str(), true},
         {"values", with(array_of(ref("ValueMeaning")), empty), false},
         {"references", with(strings(), empty), false}});
    defs["ValueMeaning"] = record("A value pattern and what it means.", {{"pattern", str(), true}, {"meaning", str(), true}});
    defs["BodyNote"] = record(
        "A canonical sentence in an error body and what it means.",
        {{"pattern", str(), true},
         {"meaning", str(), true},
         {"status", with(optional_of(u16()), nullptr, "The status the sentence normally accompanies, when it is fixed."), false},
         {"references", with(strings(), empty), false}});
    defs["ErrorNote"] = record("One control plane exception.",
                               {{"name", str(), true}, {"http_status", u16(), true}, {"summary", str(), true}});
    defs["Topic"] = record("A longer explanation on one subject (mTLS modes, limits, ciphers).",
                           {{"id", str(), true},
                            {"title", str(), true},
                            {"tags", with(strings(), empty), false},
                            {"text", described(strings(), "Paragraphs or bullet lines, printed in order."), true},
                            {"references", with(strings(), empty), false}});
    J root = record("The whole reference file.",
                    {{"version", J{{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}}, true},
                     {"services", array_of(ref("Service")), true}});
    root["title"] = "ReferenceBase";
    root["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    root["$defs"] = std::move(defs);
    return root;
}

}  // namespace kbref
