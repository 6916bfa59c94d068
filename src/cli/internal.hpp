// Shared inside cli/: the command tree as data (arguments, commands, examples), the option
// tables' row type, the help renderer and the reading of parsed values into the records.
//
// Only parser.cpp sees CLI11; everything here is our own types, so the option tables and the
// help compile without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "base/terminal.hpp"
#include "base/values.hpp"
#include "cli/cli.hpp"

namespace cli {

// ---------------------------------------------------------------------------------------------
// The command tree: arguments and commands as data, shared by the parse and the help.

enum class Kind {
    Flag,     // no value, at most once
    Single,   // one value, at most once
    Repeat,   // one value per occurrence, any number of occurrences
    List,     // zero or more values per occurrence, any number of occurrences
    Pos,      // one positional value
    PosList,  // any number of positional values
};

// Checks a typed or inherited value; returns the reason for a refusal.
using Checker = std::optional<std::string> (*)(std::string_view);

struct PossibleValue {
    std::string word;
    std::string help;
};

// The possible values of a closed value set, in help order.
using PossibleValues = std::vector<PossibleValue> (*)();

template <typename E>
std::vector<PossibleValue> values_of() {
    std::vector<PossibleValue> out;
    for (const auto& v : values(E{})) out.push_back({std::string(v.word), std::string(v.help)});
    return out;
}

struct ArgSpec {
    std::string id;  // the name the readers ask for
    char short_name = 0;
    std::string long_name;
    std::string value_name;
    Kind kind = Kind::Single;
    std::string help;
    std::string long_help;  // empty: the short help
    std::optional<std::string> default_text;
    bool hide_default = false;
    bool hide_possible = false;  // the help text lists the values already
    std::string env;
    bool env_hides_value = false;  // the variable may hold a password or credentials
    bool secret = false;           // the value is a Secret: wiped wherever the parse copies it
    bool required = false;
    std::vector<std::string> visible_aliases;  // extra long names shown in help
    std::vector<PossibleValue> possible;
    Checker check = nullptr;

    bool positional() const { return kind == Kind::Pos || kind == Kind::PosList; }
    // How the argument is named in messages and help: "--format <FORMAT>", "[TARGETS]...".
    std::string display() const;
};

struct Example {
    std::string_view command;
    std::string_view description;  // empty: the command stands alone
};

struct ExamplesBlock {
    std::size_t pad = 43;  // the column of the descriptions, after the two-space indent
    std::span<const Example> rows;
    std::span<const std::string_view> raw_lines;  // used as they stand when set
};

struct CmdSpec {
    std::string name;
    std::vector<std::string> aliases;  // accepted, never shown
    std::string about;
    std::string long_about;  // empty: the about text
    std::vector<ArgSpec> args;
    std::vector<CmdSpec> subs;
    std::optional<ExamplesBlock> examples;
    std::vector<std::pair<std::string, std::string>> conflicts;
    std::vector<std::pair<std::string, std::string>> requires_;  // first needs second
    bool global_args = false;    // the arguments also apply after a subcommand name
    bool help_on_empty = false;  // no word at all after the command: help on stderr, status 2
    bool is_root = false;

    const ArgSpec* arg(std::string_view id) const;
    // The subcommand named `word` (name or alias).
    const CmdSpec* sub(std::string_view word) const;
};

// ---------------------------------------------------------------------------------------------
// Option tables: one plain row per argument, turned into an ArgSpec when its command is built.

struct ArgRow {
    std::string_view long_name;  // empty for a positional
    char short_name = 0;
    std::string_view value_name;
    Kind kind = Kind::Single;
    const char* default_text = nullptr;
    std::string_view env;
    bool env_hides_value = false;
    bool secret = false;
    bool required = false;
    bool hide_default = false;
    bool hide_possible = false;
    std::string_view alias;  // an extra long name, shown in help
    PossibleValues values = nullptr;
    Checker check = nullptr;
    std::string_view help;
    std::string_view long_help_tail;  // the long help is the help followed by this
};

// The row with another help text.
constexpr ArgRow with_help(ArgRow row, std::string_view help) {
    row.help = help;
    return row;
}

// -f/--format of most commands.
inline constexpr ArgRow kFormatRow{.long_name = "format",
                                   .short_name = 'f',
                                   .value_name = "FORMAT",
                                   .default_text = "pretty",
                                   .values = values_of<OutputFormat>,
                                   .help = "Output format"};

// The argument of a row. Its id is the long name with '_' for '-', or for a positional the
// value name in lower case ("body-limit" -> "body_limit", "CSR_FILE" -> "csr_file").
ArgSpec make_arg(const ArgRow& row);
std::vector<ArgSpec> make_args(std::span<const ArgRow> rows);
// A subcommand: name, about text and arguments.
CmdSpec make_command(std::string_view name, std::string_view about, std::span<const ArgRow> rows = {});

// Value checks of the option tables (value_parsers.cpp): decimal numbers and their ranges,
// targets, headers, body limits and connect overrides.
std::optional<std::string> check_u64(std::string_view v);
std::optional<std::string> check_expiry_warn_days(std::string_view v);
std::optional<std::string> check_watch_seconds(std::string_view v);
std::optional<std::string> check_kv_version(std::string_view v);
std::optional<std::string> check_target(std::string_view v);
std::optional<std::string> check_header(std::string_view v);
std::optional<std::string> check_body_limit(std::string_view v);
std::optional<std::string> check_resolve(std::string_view v);
std::optional<std::string> check_connect_to(std::string_view v);

// ---------------------------------------------------------------------------------------------
// The commands. Each builder returns the whole command when `full`, else only its name,
// aliases and about text (all that the top-level help and the parse of another command need).

CmdSpec check_spec(bool diagnose, bool full);
CmdSpec verify_key_spec(bool full);
CmdSpec convert_spec(bool full);
CmdSpec csr_spec(bool full);
CmdSpec vault_spec(bool full);
CmdSpec kb_spec(bool full);
// The command tree; only the command named `wanted` (name or alias) is built in full.
CmdSpec root_spec(std::string_view wanted);

// ---------------------------------------------------------------------------------------------
// Help (help.cpp)

inline constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// A section title ("Usage:", "Options:", "Examples:"): bold.
std::string title(term::Stream s, std::string_view t);
// "brenk vault issue [OPTIONS] <PATH>".
std::string usage_line(const CmdSpec& c, const std::vector<const CmdSpec*>& parents);
std::string render_help(const CmdSpec& c, const std::vector<const CmdSpec*>& parents, bool long_help,
                        term::Stream s);
// Resolves a path of command words (aliases accepted) from the root; on failure names the
// first unknown word in `unknown` when given.
bool resolve_path(const CmdSpec& root, const std::vector<std::string>& path, const CmdSpec*& out,
                  std::vector<const CmdSpec*>& parents, std::string* unknown);

// ---------------------------------------------------------------------------------------------
// Reading the parse into the records. The reader works on the parser's own types, which only
// parser.cpp sees; each command's reading lives with its option table.

struct Level;    // one command level of the parse
struct Session;  // the secret values taken out of the argument vector

// Reads the values of one command level by argument id: the last typed value, else the
// variable's value (an empty value counts), else the default.
class Reader {
public:
    Reader(const Level& level, Session& session) : level_(level), session_(session) {}

    bool flag(const std::string& id) const;
    std::optional<std::string> text(const std::string& id) const;
    // Every typed value, in order (no fallbacks).
    std::vector<std::string> list(const std::string& id) const;
    // A typed secret is taken out of the session's store, which wipes it there.
    std::optional<Secret> secret(const std::string& id) const;
    std::optional<std::uint64_t> number(const std::string& id) const;
    template <typename E>
    std::optional<E> value(const std::string& id) const {
        auto t = text(id);
        if (!t) return std::nullopt;
        return from_word<E>(*t);
    }

private:
    const Level& level_;
    Session& session_;
};

// `top` reads the command's level, `r` its subcommand's.
std::unique_ptr<CheckArgs> read_check(const Reader& r);
VerifyKeyArgs read_verify_key(const Reader& r);
// Empty for a word that names no operation.
std::optional<ConvertArgs> read_convert(const Reader& top, const std::string& sub, const Reader& r);
CsrArgs read_csr(const std::string& sub, const Reader& r);
std::unique_ptr<VaultArgs> read_vault(const Reader& top, const std::string& sub, const Reader& r);
KbArgs read_kb(const std::string& sub, const Reader& r);

}  // namespace cli
