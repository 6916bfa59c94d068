// A mail or file-transfer server's plain-text replies before the upgrade to TLS: the whole
// dialogue of one protocol (the first input byte chooses it), or reply after reply, read from a
// plain socket or from a stream that hands the bytes out one TLS record per chunk. Both must
// give what the line and reply rules give for the whole stream: the same replies, the same
// refusals and the same commands sent.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/terminal.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "probe/tls/tls.hpp"
#include "reply_stream.hpp"

namespace {

constexpr std::size_t kLineCap = 4096;
constexpr std::size_t kReplyCap = 65536;

// What a read should give: a text, or an error whose message is `text` (or starts with it).
struct Expected {
    bool ok = true;
    std::string text;
    bool prefix_only = false;
};

Expected error(std::string text, bool prefix_only = false) { return {false, std::move(text), prefix_only}; }

bool matches(const brenk::Result<std::string>& got, const Expected& want) {
    if (got) return want.ok && *got == want.text;
    if (want.ok) return false;
    const auto& m = got.error().full();
    return want.prefix_only ? text::starts_with(m, want.text) : m == want.text;
}

bool matches(const brenk::Result<void>& got, const Expected& want) {
    if (got) return want.ok;
    if (want.ok) return false;
    const auto& m = got.error().full();
    return want.prefix_only ? text::starts_with(m, want.text) : m == want.text;
}

std::string shown(const brenk::Result<std::string>& r) { return r ? "reply: " + *r : "error: " + r.error().full(); }
std::string shown(const brenk::Result<void>& r) { return r ? "ok" : "error: " + r.error().full(); }

// The line and reply rules over the whole stream. `broken`: the stream ends in a read error
// instead of its end.
class Rules {
public:
    Rules(std::string_view stream, bool broken) : stream_(stream), broken_(broken) {}

    Expected line() {
        const auto lf = stream_.find('\n', pos_);
        const std::size_t stop = lf == std::string_view::npos ? stream_.size() : lf;
        if (stop - pos_ > kLineCap) return error("STARTTLS: server response line too long");
        if (lf == std::string_view::npos && broken_) return error("STARTTLS: read error: ", true);
        const std::string l(stream_.substr(pos_, (lf == std::string_view::npos ? stream_.size() : lf + 1) - pos_));
        pos_ += l.size();
        if (!text::is_valid_utf8(l)) return error("STARTTLS: invalid UTF-8 response: invalid utf-8 sequence of ", true);
        return {true, l};
    }

    Expected reply() {
        std::string all;
        for (;;) {
            auto l = line();
            if (!l.ok) return l;
            all += l.text;
            if (all.size() > kReplyCap) return error("STARTTLS: server response too long (more than 65536 bytes)");
            if (l.text.size() < 4 || l.text[3] != '-') return {true, all};
        }
    }

private:
    std::string_view stream_;
    bool broken_;
    std::size_t pos_ = 0;
};

struct Step {
    std::string_view command;
    bool whole_reply;
    std::optional<std::string_view> starts_with;
    std::optional<std::string_view> contains;
    std::string_view rejection;
};

std::vector<Step> steps_of(cli::StarttlsProtocol p) {
    switch (p) {
        case cli::StarttlsProtocol::Smtp:
            return {{"", true, "220", std::nullopt, "SMTP: unexpected banner: "},
                    {"EHLO brenk\r\n", true, "250", std::nullopt, "SMTP: EHLO rejected: "},
                    {"STARTTLS\r\n", true, "220", std::nullopt, "SMTP: STARTTLS rejected: "}};
        case cli::StarttlsProtocol::Imap:
            return {{"", false, std::nullopt, std::nullopt, ""},
                    {"a001 STARTTLS\r\n", false, std::nullopt, "a001 OK", "IMAP: STARTTLS rejected: "}};
        case cli::StarttlsProtocol::Pop3:
            return {{"", false, "+OK", std::nullopt, "POP3: unexpected banner: "},
                    {"STLS\r\n", false, "+OK", std::nullopt, "POP3: STLS rejected: "}};
        case cli::StarttlsProtocol::Ftp:
            return {{"", true, std::nullopt, std::nullopt, ""},
                    {"AUTH TLS\r\n", true, "234", std::nullopt, "FTP: AUTH TLS rejected: "}};
        case cli::StarttlsProtocol::Count: break;
    }
    return {};
}

// The dialogue's outcome and the commands it sends, step by step over the rules.
Expected dialogue_by_rules(Rules& rules, cli::StarttlsProtocol p, std::string& commands) {
    for (const Step& s : steps_of(p)) {
        commands += s.command;
        Expected r = s.whole_reply ? rules.reply() : rules.line();
        if (!r.ok) return r;
        const bool ok = (!s.starts_with || text::starts_with(r.text, *s.starts_with)) &&
                        (!s.contains || r.text.find(*s.contains) != std::string::npos);
        if (!ok) return error(std::string(s.rejection) + std::string(text::trim(r.text)));
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto flags = in.ConsumeIntegral<std::uint8_t>();
    const auto protocol = static_cast<cli::StarttlsProtocol>(flags & 3);
    const bool over_tls = flags & 4;
    const auto end = over_tls ? static_cast<fuzz::TlsEnd>(((flags >> 3) & 3) % 3) : fuzz::TlsEnd::CloseNotify;
    const bool verbose = flags & 64;
    const bool whole_dialogue = !(flags & 128);
    auto chunks = fuzz::take_chunks(in);
    // Past the reply cap over TLS only: a plain socket is read one byte per system call.
    if (over_tls && (flags & 32)) chunks = fuzz::repeated(chunks, kReplyCap + 2 * kLineCap);
    const std::string& stream = chunks.bytes;

    fuzz::FedReader fed(chunks, over_tls, end);
    auto& reader = fed.reader;
    reader.set_deadline(std::chrono::steady_clock::now() + std::chrono::minutes(1));
    Rules rules(stream, end != fuzz::TlsEnd::CloseNotify);

    if (whole_dialogue) {
        const auto got = tls::starttls_dialogue(reader, protocol, verbose);
        std::string commands;
        const Expected want = dialogue_by_rules(rules, protocol, commands);
        fuzz::require(matches(got, want), "the dialogue ends as the reply rules say", shown(got));
        const std::string sent = fed.received();
        fuzz::require(sent == commands, "the dialogue sends the commands of the steps it reached", sent);
        if (!got) fuzz::require(!fuzz::has_terminal_control(term::escape(got.error().message())), "the error escapes");
        return 0;
    }
    for (int i = 0; i < 64; ++i) {
        const auto got = tls::read_response(reader);
        const Expected want = rules.reply();
        fuzz::require(matches(got, want), "each reply is what the line and reply rules give", shown(got));
        if (!got || got->empty()) break;
        fuzz::require(got->size() <= kReplyCap, "a reply stays within 64 KiB");
    }
    return 0;
}
