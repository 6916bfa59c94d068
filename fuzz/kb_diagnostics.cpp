// An operator's diagnostics knowledge-base file (--kb-file, `kb validate`). A base that loads
// must survive its written forms: the YAML of `kb show` and the JSON of the same ten keys read
// back to the same base. It merges over the built-in one by id and is scored against a fixed
// probe without fault; aliases cannot blow a small text up past the node cap.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/jsonyaml.hpp"
#include "base/text.hpp"
#include "diagnose/diagnose.hpp"
#include "fuzz_support.hpp"

namespace {

using diagnose::KnowledgeBase;

// Every text of the base is valid UTF-8: the writers replace invalid bytes, by design.
bool all_utf8(const KnowledgeBase& kb) {
    auto ok = [](const std::string& s) { return text::is_valid_utf8(s); };
    for (const auto& e : kb.entries) {
        if (!ok(e.id) || !ok(e.title) || !ok(e.root_cause)) return false;
        for (const auto& s : e.remediation)
            if (!ok(s)) return false;
        for (const auto& s : e.references)
            if (!ok(s)) return false;
        for (const auto& s : e.signals)
            if (!ok(s.name) || !ok(s.pattern)) return false;
    }
    return true;
}

jy::ordered_json written(const KnowledgeBase& kb) {
    jy::ordered_json root = jy::ordered_json::object();
    root["version"] = kb.version;
    jy::ordered_json entries = jy::ordered_json::array();
    for (const auto& e : kb.entries) entries.push_back(e.to_json());
    root["entries"] = std::move(entries);
    return root;
}

void reads_back(const KnowledgeBase& kb, const std::string& text, const char* form) {
    auto again = KnowledgeBase::parse(text);
    if (!again) fuzz::fail(form, text + "\n" + again.error().full());
    fuzz::require(again->version == kb.version && again->entries == kb.entries, form, text);
}

const diagnose::Evidence& probe() {
    static const diagnose::Evidence evidence = [] {
        diagnose::Evidence e;
        e.host = "api.example.com";
        e.http_status = 403;
        e.proxy_status = 407;
        e.http_headers = {{"server", "CloudFront"}, {"x-cache", "Error from cloudfront"}, {"via", "1.1 x.cloudfront.net"}};
        e.proxy_headers = {{"proxy-authenticate", "Basic realm=\"proxy\""}};
        e.body = "<html>The request could not be satisfied. Request blocked.</html>";
        e.error = "tls handshake failed: certificate verify failed (unable to get local issuer certificate)";
        e.tls_version = "TLSv1.3";
        e.alpn = "h2";
        e.verify_result = "unable to get local issuer certificate";
        e.chain_names = {"CN=api.example.com", "CN=Corporate Inspection CA"};
        e.proxy_applies = true;
        e.client_auth_required = true;
        e.root_class = diagnose::RootClass::PrivatePki;
        return e;
    }();
    return evidence;
}

void scores(const KnowledgeBase& kb) {
    const auto report = diagnose::diagnose(kb, probe());
    for (std::size_t i = 0; i < report.diagnoses.size(); ++i) {
        const auto& d = report.diagnoses[i];
        fuzz::require(d.confidence >= 0.0f && d.confidence <= 1.0f, "a confidence lies between 0 and 1", d.id);
        fuzz::require(kb.get(d.id) != nullptr, "a diagnosis names an entry of the base", d.id);
        if (i > 0)
            fuzz::require(report.diagnoses[i - 1].layer <= d.layer, "diagnoses come in layer order", d.id);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const KnowledgeBase builtin = [] {
        auto kb = KnowledgeBase::builtin();
        if (!kb) fuzz::fail("the built-in base loads", kb.error().full());
        return *kb;
    }();

    const auto kb = KnowledgeBase::parse(fuzz::as_text(data, size));
    if (!kb) return 0;
    if (all_utf8(*kb)) {
        reads_back(*kb, jy::to_yaml_text(written(*kb)), "the YAML form reads back as the same base");
        reads_back(*kb, jy::to_json_text(written(*kb)), "the JSON form reads back as the same base");
    }

    KnowledgeBase merged = builtin;
    merged.merge(*kb);
    std::size_t added = 0;
    for (const auto& e : kb->entries) {
        if (builtin.get(e.id) == nullptr) ++added;
        const auto* got = merged.get(e.id);
        fuzz::require(got != nullptr && *got == e, "the file's entry stands in the merged base", e.id);
    }
    fuzz::require(merged.entries.size() == builtin.entries.size() + added,
                  "a merge replaces entries by id and appends the new ones");
    scores(*kb);
    return 0;
}
