// The reference knowledge base of edge-service responses: its records, the strict reader and
// validation, the lookups of `kb explain` and `kb topics`, and the context notes about a
// captured response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/jsonyaml.hpp"

namespace diagnose {
struct Evidence;
}

namespace kbref {

// ---- The base ------------------------------------------------------------------------------

struct HeaderMatch {
    std::string name;     // response header name, compared ignoring ASCII case
    std::string pattern;  // must match somewhere in the header's value

    bool operator==(const HeaderMatch&) const = default;
};

struct Detect {
    std::vector<HeaderMatch> headers;
    std::vector<std::string> hosts;  // patterns matched against the target host

    bool operator==(const Detect&) const = default;

    jy::ordered_json to_json() const;
};

struct StatusNote {
    std::uint16_t code = 0;
    std::string title;
    std::string summary;
    std::optional<std::string> generated_by;  // edge, origin or either
    std::vector<std::string> causes;
    std::vector<std::string> checks;
    std::vector<std::string> references;

    bool operator==(const StatusNote&) const = default;
};

struct ValueMeaning {
    std::string pattern;
    std::string meaning;

    bool operator==(const ValueMeaning&) const = default;
};

struct HeaderNote {
    std::string name;
    std::string direction;  // request, response or both
    std::string summary;
    std::vector<ValueMeaning> values;
    std::vector<std::string> references;

    bool operator==(const HeaderNote&) const = default;
};

struct BodyNote {
    std::string pattern;
    std::string meaning;
    std::optional<std::uint16_t> status;
    std::vector<std::string> references;

    bool operator==(const BodyNote&) const = default;
};

struct ErrorNote {
    std::string name;
    std::uint16_t http_status = 0;
    std::string summary;

    bool operator==(const ErrorNote&) const = default;
};

struct Topic {
    std::string id;
    std::string title;
    std::vector<std::string> tags;
    std::vector<std::string> text;  // paragraphs; the first is the summary
    std::vector<std::string> references;

    bool operator==(const Topic&) const = default;
};

struct Service {
    std::string id;
    std::string name;
    std::string summary;
    Detect detect;
    std::vector<StatusNote> statuses;
    std::vector<HeaderNote> headers;
    std::vector<BodyNote> bodies;
    std::vector<ErrorNote> errors;
    std::vector<Topic> topics;

    bool operator==(const Service&) const = default;

    // Whether the response came from this service: a detect header rule on the first response
    // header of its name, else a host pattern.
    bool detected(const diagnose::Evidence& evidence) const;
};

struct ReferenceBase {
    std::uint32_t version = 0;
    std::vector<Service> services;

    bool operator==(const ReferenceBase&) const = default;

    // Reads and validates a YAML text. A reader failure is "failed to parse reference YAML"
    // around the reader's message; a validation failure is returned as it is.
    static brenk::Result<ReferenceBase> parse(std::string_view text);
    // The carried base: kb/reference.yaml, read and validated when the program was built.
    static brenk::Result<ReferenceBase> builtin();
    // The first failure of the base's rules.
    brenk::Result<void> validate() const;
    // The first service whose id equals the name ignoring ASCII case.
    const Service* service(std::string_view name) const;
    // The JSON Schema (draft 2020-12) of the file format, members sorted by key.
    static jy::sorted_json json_schema();
};

// ---- Lookups ------------------------------------------------------------------------------

// One `kb explain` answer.
struct Explanation {
    std::string service;
    std::string kind;  // status, error, header, topic, body
    std::string subject;
    std::string summary;
    std::vector<std::string> details;
    std::vector<std::string> references;

    // "details" and "references" left out when empty.
    jy::ordered_json to_json() const;
};

// One `kb topics` line.
struct TopicIndex {
    std::string service;
    std::string name;
    std::vector<std::uint16_t> statuses;
    std::vector<std::string> headers;
    std::size_t error_count = 0;
    std::vector<std::string> topics;

    jy::ordered_json to_json() const;
};

// Every answer for a query (trimmed and lower-cased here), from all services or from those
// whose id equals `service` ignoring ASCII case.
std::vector<Explanation> explain(const ReferenceBase& base, std::string_view query,
                                 const std::optional<std::string>& service);
// One line per service, in base order.
std::vector<TopicIndex> index(const ReferenceBase& base);

// Whether the haystack in ASCII lower case contains the needle (taken as given).
bool contains_ci(std::string_view haystack, std::string_view needle);

// ---- Context notes ------------------------------------------------------------------------

enum class NoteKind { Status, Body, Header };

// The serialised word: "status", "body", "header".
constexpr std::string_view note_kind_name(NoteKind k) {
    switch (k) {
        case NoteKind::Status: return "status";
        case NoteKind::Body: return "body";
        case NoteKind::Header: return "header";
    }
    return "";
}

// One context note about a captured response.
struct Note {
    std::string service;  // the service id, e.g. "cloudfront"
    NoteKind kind = NoteKind::Status;
    std::string subject;  // a status code, a matched body sentence or "header: value"
    std::string text;     // the explanation
    std::vector<std::string> references;

    // Keys in declared order; "references" left out when empty.
    jy::ordered_json to_json() const;
};

// The notes of every detected service, in base order: status, then bodies, then the
// response headers it describes.
std::vector<Note> annotate(const ReferenceBase& base, const diagnose::Evidence& evidence);

// White-space runs collapsed to single spaces and trimmed; cut to 97 characters and "..."
// when longer than 100 characters.
std::string short_text(std::string_view text);

}  // namespace kbref
