// Records of the reference knowledge base: context notes about a captured response.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jsonyaml.hpp"

namespace kbref {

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
    jy::ordered_json to_json() const {
        jy::ordered_json j = jy::ordered_json::object();
        j["service"] = service;
        j["kind"] = std::string(note_kind_name(kind));
        j["subject"] = subject;
        j["text"] = text;
        if (!references.empty()) j["references"] = references;
        return j;
    }
};

}  // namespace kbref
