// A reference knowledge-base text read and validated as the built-in one is. On a base that
// loads, `kb explain` finds every status code and topic the base lists, a service filter keeps
// only that service's answers, `kb topics` has a line per service, and the context notes of a
// captured response come only from services that recognise it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "diagnose/diagnose.hpp"
#include "fuzz_support.hpp"
#include "kbref/kbref.hpp"

namespace {

// A query that `kb explain` reads as a status code rather than as text.
bool numeric(std::string_view q) {
    q = text::trim(q);
    if (!q.empty() && q.front() == '+') q.remove_prefix(1);
    if (q.empty()) return false;
    for (char c : q)
        if (c < '0' || c > '9') return false;
    return true;
}

bool has_answer(const std::vector<kbref::Explanation>& answers, const kbref::Service& s, std::string_view kind) {
    for (const auto& a : answers)
        if (a.service == s.id && a.kind == kind) return true;
    return false;
}

diagnose::Evidence captured(const kbref::ReferenceBase& base) {
    diagnose::Evidence e;
    e.host = "d111111abcdef8.cloudfront.net";
    e.http_status = 403;
    e.http_headers = {{"server", "CloudFront"}, {"x-cache", "Error from cloudfront"}, {"x-amzn-errortype", "ForbiddenException"}};
    e.body = "<H1>403 ERROR</H1>\n<H2>The request could not be satisfied.</H2> Request blocked.";
    // The base's own names as headers, so its header notes are reached too.
    for (const auto& s : base.services) {
        for (const auto& h : s.headers) e.http_headers.push_back({text::ascii_lower(h.name), s.id + " \x1b[2J value"});
        if (!s.statuses.empty() && e.http_headers.size() % 2 == 0) e.http_status = s.statuses.front().code;
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto base = kbref::ReferenceBase::parse(fuzz::as_text(data, size));
    if (!base) return 0;
    fuzz::require(kbref::index(*base).size() == base->services.size(), "kb topics has one line per service");

    for (const auto& s : base->services) {
        for (const auto& st : s.statuses) {
            const auto answers = kbref::explain(*base, std::to_string(st.code), s.id);
            fuzz::require(has_answer(answers, s, "status"), "a listed status code is explained", s.id);
            for (const auto& a : answers)
                fuzz::require(text::iequals_ascii(a.service, s.id), "a service filter keeps to that service", a.service);
        }
        for (const auto& t : s.topics) {
            if (numeric(t.id)) continue;
            fuzz::require(has_answer(kbref::explain(*base, t.id, std::nullopt), s, "topic"), "a listed topic is found",
                          t.id);
        }
        for (const auto& h : s.headers) (void)kbref::explain(*base, h.name, std::nullopt);
        for (const auto& e : s.errors) (void)kbref::explain(*base, e.name, s.id);
    }
    for (const char* q : {"403", "+502", "x-cache", "waf", "throttl", "", "  LimitExceededException "})
        (void)kbref::explain(*base, q, std::nullopt);

    const auto evidence = captured(*base);
    for (const auto& note : kbref::annotate(*base, evidence)) {
        bool detected = false;
        for (const auto& s : base->services) detected = detected || (s.id == note.service && s.detected(evidence));
        fuzz::require(detected, "a note comes from a service that recognised the response", note.service);
        (void)note.to_json();
    }
    return 0;
}
