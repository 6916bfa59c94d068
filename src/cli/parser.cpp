// The parse of an argument vector into a `Cli`: the one file that sees CLI11.
//
// CLI11 does the tokenising and option matching only. Everything it gets wrong for us is done
// here around it: values are checked by our own parsers, environment fallbacks (an empty value
// counts as set) and defaults are applied after the parse, conflicts count only typed options,
// requirements also count environment values, and help, version and errors are rendered by us.
// Secret values never reach CLI11: they are swapped for placeholders before the parse.
#include "cli/cli.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/terminal.hpp"
#include "base/text.hpp"
#include "cli/internal.hpp"

namespace cli {

// ---------------------------------------------------------------------------------------------
// Process arguments

namespace {
int g_argc = 0;
char** g_argv = nullptr;
}  // namespace

void set_process_args(int argc, char** argv) {
    g_argc = argc;
    g_argv = argv;
}

std::vector<std::string> process_args() {
    std::vector<std::string> out;
    // Reserved: a growing vector would leave the texts of short words, secrets among them,
    // behind in its old buffer.
    out.reserve(static_cast<std::size_t>(g_argc));
    for (int i = 0; i < g_argc; ++i) out.emplace_back(g_argv[i] ? g_argv[i] : "");
    return out;
}

// ---------------------------------------------------------------------------------------------
// The parse

namespace {

// Token prefixes that CLI11 never sees in user input: an escaped word (taken as it stands
// after the prefix is removed) and a secret placeholder (index into the session's store).
constexpr char kEscape = '\x1a';
constexpr char kPlaceholder = '\x1e';
// Stands in for "--": a flag every command has, so that list options stop before it.
constexpr std::string_view kEndMarkToken = "--\x1a" "end-of-options";
// Follows every "--name=value": a flag every command has, so that a list option given its
// value in that form takes no further word.
constexpr std::string_view kStopToken = "--\x1a" "end-of-value";
// The value of a list option given with no word after it.
constexpr std::string_view kNoValue = "\x1a" "no-value";

// Options whose value is or may hold a secret (the proxy URL may carry credentials).
constexpr std::array<std::string_view, 7> kSecretOptionNames = {
    "--cert-password", "--password",     "--ldap-password", "--approle-secret-id",
    "--pfx-password",  "--key-password", "--proxy",
};

bool is_secret_option(std::string_view name) {
    return std::find(kSecretOptionNames.begin(), kSecretOptionNames.end(), name) != kSecretOptionNames.end();
}

void wipe_all(std::vector<std::string>& v) {
    for (auto& s : v) secret::wipe_string(s);
    v.clear();
}

}  // namespace

// Holds the secret values taken out of the argument vector; wiped when released.
struct Session {
    std::vector<std::string> secrets;
    std::vector<bool> attached;  // given as --name=value

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { wipe_all(secrets); }

    std::string placeholder(std::string& value, bool is_attached) {
        secrets.push_back(value);
        attached.push_back(is_attached);
        secret::wipe_string(value);
        return std::string(1, kPlaceholder) + std::to_string(secrets.size() - 1);
    }
    std::string* lookup(std::string_view raw) {
        if (raw.empty() || raw.front() != kPlaceholder) return nullptr;
        auto n = parse_decimal_u64(raw.substr(1));
        if (!n || *n >= secrets.size()) return nullptr;
        return &secrets[*n];
    }
    bool lookup_attached(std::string_view raw) const {
        auto n = parse_decimal_u64(raw.substr(1));
        return n && *n < attached.size() && attached[*n];
    }
};

namespace {

std::string escape_word(std::string_view w) { return std::string(1, kEscape) + std::string(w); }

bool needs_escape(std::string_view w) {
    return !w.empty() && (w.front() == '[' || w.front() == kEscape || w.front() == kPlaceholder);
}

// Rewrites the words so that CLI11 reads them as we mean them.
std::vector<std::string> preprocess(std::vector<std::string>& words, Session& s) {
    std::vector<std::string> out;
    out.reserve(words.size() * 2 + 1);
    // No reallocation may leave copies of a secret behind.
    s.secrets.reserve(words.size());
    s.attached.reserve(words.size());
    bool positional_only = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string& w = words[i];
        if (positional_only) {
            out.push_back(escape_word(w));
            continue;
        }
        if (w == "--") {
            out.emplace_back(kEndMarkToken);
            positional_only = true;
            continue;
        }
        if (w == kEndMarkToken || w == kStopToken) {
            out.push_back(escape_word(w));
            continue;
        }
        if (is_secret_option(w) && i + 1 < words.size()) {
            out.push_back(w);
            out.push_back(s.placeholder(words[++i], false));
            continue;
        }
        if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
            auto eq = w.find('=');
            if (eq != std::string::npos) {
                std::string name = w.substr(0, eq);
                std::string value = w.substr(eq + 1);
                if (is_secret_option(name)) {
                    out.push_back(name + "=" + s.placeholder(value, true));
                    secret::wipe_string(w);
                } else {
                    // Escaped, so that "--opt=" gives an empty value instead of taking the next word.
                    out.push_back(name + "=" + escape_word(value));
                }
                out.emplace_back(kStopToken);
                continue;
            }
        }
        if (w.size() >= 3 && w[0] == '-' && w[2] == '=' && std::isalpha(static_cast<unsigned char>(w[1]))) {
            out.push_back(w.substr(0, 2));
            out.push_back(escape_word(std::string_view(w).substr(3)));
            out.emplace_back(kStopToken);
            continue;
        }
        out.push_back(needs_escape(w) ? escape_word(w) : w);
    }
    return out;
}

struct VersionRequest {
    bool long_form;
};

}  // namespace

// One command level of the parse: its spec, its CLI11 app and the options of both.
struct Level {
    const CmdSpec* spec = nullptr;
    CLI::App* app = nullptr;
    std::map<const CLI::Option*, const ArgSpec*> by_option;
    std::map<std::string, CLI::Option*> by_id;
};

namespace {

struct Tree {
    CmdSpec root;
    CLI::App app{"", "brenk"};
    std::map<const CLI::App*, const CmdSpec*> specs;  // the help word's app maps to nullptr
    std::map<const CLI::App*, Level> levels;
};

void add_args(Level& L, const CmdSpec& spec) {
    CLI::App* app = L.app;
    for (const auto& a : spec.args) {
        std::string names;
        if (a.positional()) {
            names = a.id;
        } else {
            if (a.short_name) names = fmt::format("-{},", a.short_name);
            names += "--" + a.long_name;
            for (const auto& al : a.visible_aliases) names += ",--" + al;
        }
        CLI::Option* o = nullptr;
        switch (a.kind) {
            case Kind::Flag: o = app->add_flag(names); break;
            case Kind::Single:
            case Kind::Repeat:
            case Kind::Pos: o = app->add_option(names)->expected(1); break;
            case Kind::List: o = app->add_option(names)->expected(0, 1 << 24)->default_str(std::string(kNoValue)); break;
            case Kind::PosList: o = app->add_option(names)->expected(0, -1)->allow_extra_args(true); break;
        }
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        L.by_option[o] = &a;
        L.by_id[a.id] = o;
    }
    app->add_flag(std::string(kEndMarkToken));
    app->add_flag(std::string(kStopToken));
}

// Builds the CLI11 app of a command. At the top level only the command named by `wanted`
// gets its options (the others are never reached by this parse).
void build_app(Tree& t, CLI::App* app, const CmdSpec& spec, const std::string* wanted = nullptr) {
    t.specs[app] = &spec;
    Level& L = t.levels[app];
    L.spec = &spec;
    L.app = app;
    add_args(L, spec);
    for (const auto& sub : spec.subs) {
        CLI::App* s = app->add_subcommand(sub.name, sub.about);
        for (const auto& al : sub.aliases) s->alias(al);
        if (spec.global_args) s->fallthrough(true);
        bool needed = !wanted || *wanted == sub.name ||
                      std::find(sub.aliases.begin(), sub.aliases.end(), *wanted) != sub.aliases.end();
        if (needed) build_app(t, s, sub);
    }
    if (!spec.subs.empty()) {
        CLI::App* h = app->add_subcommand("help", std::string(kHelpCommandAbout));
        h->add_option("COMMAND")->expected(0, -1)->allow_extra_args(true);
        h->add_flag(std::string(kEndMarkToken));
        h->add_flag(std::string(kStopToken));
        t.specs[h] = nullptr;
    }
}

std::unique_ptr<Tree> build_tree(const std::string& first_word) {
    auto t = std::make_unique<Tree>();
    t->root = root_spec(first_word);
    CLI::App& app = t->app;
    app.require_subcommand(0, 1);  // a maximum of one keeps sibling commands from matching later words
    app.set_help_flag("-h");
    app.set_help_all_flag("--help");
    app.add_flag_callback("-V", [] { throw VersionRequest{false}; })->trigger_on_parse();
    app.add_flag_callback("--version", [] { throw VersionRequest{true}; })->trigger_on_parse();
    build_app(*t, &app, t->root, &first_word);
    return t;
}

// The chain of selected apps, root first.
std::vector<CLI::App*> selected_chain(CLI::App& root) {
    std::vector<CLI::App*> chain{&root};
    CLI::App* cur = &root;
    while (true) {
        auto subs = cur->get_subcommands();
        if (subs.empty()) break;
        cur = subs.front();
        chain.push_back(cur);
    }
    return chain;
}

std::string unescape(std::string_view raw, Session& s) {
    if (!raw.empty() && raw.front() == kEscape) return std::string(raw.substr(1));
    if (std::string* v = s.lookup(raw)) return *v;
    return std::string(raw);
}

// Outside text quoted in a message.
std::string shown(std::string_view v) { return term::escape_line(text::lossy_utf8(v)); }

// One parse: the tree, the secrets taken out of the words and the chain of selected commands,
// root first, that CLI11 left.
struct Parser {
    std::unique_ptr<Tree> tree;
    Session& session;
    std::vector<CLI::App*> chain;

    const CmdSpec* spec_of(CLI::App* a) const {
        auto it = tree->specs.find(a);
        return it == tree->specs.end() ? nullptr : it->second;
    }
    // The deepest named command of the chain and its parents (the help word excluded).
    std::pair<const CmdSpec*, std::vector<const CmdSpec*>> current() const {
        const CmdSpec* cur = nullptr;
        std::vector<const CmdSpec*> parents;
        for (CLI::App* a : chain) {
            const CmdSpec* s = spec_of(a);
            if (!s) break;
            if (cur) parents.push_back(cur);
            cur = s;
        }
        return {cur, parents};
    }
    std::string usage() const {
        auto [c, parents] = current();
        return usage_line(*c, parents);
    }
    ParseExit usage_error(const std::string& message) const {
        term::Stream s = term::Stream::Err;
        std::string err = term::paint(s, "error:", term::Bold | term::Red) + " " + message + "\n\n" +
                          title(s, "Usage:") + " " + usage() + "\n\nFor more information, try '" +
                          term::paint(s, "--help", term::Bold) + "'.\n";
        return ParseExit{2, "", std::move(err)};
    }
    ParseExit help(bool long_help, term::Stream stream = term::Stream::Out, int status = 0) const {
        auto [c, parents] = current();
        std::string text = render_help(*c, parents, long_help, stream);
        return stream == term::Stream::Out ? ParseExit{status, std::move(text), ""} : ParseExit{status, "", std::move(text)};
    }

    // Finds the argument named by an option ("--format", "-f") in the chain, deepest first.
    const ArgSpec* find_option(std::string_view name) const {
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            auto lv = tree->levels.find(*it);
            if (lv == tree->levels.end()) continue;
            for (const auto& a : lv->second.spec->args) {
                if (a.positional()) continue;
                if (name == "--" + a.long_name) return &a;
                if (a.short_name && name == std::string{'-', a.short_name}) return &a;
                for (const auto& al : a.visible_aliases)
                    if (name == "--" + al) return &a;
            }
        }
        return nullptr;
    }

    // Whether a word taken as an option's value is really one of the command's options.
    bool looks_like_option(std::string_view v) const {
        if (v == kEndMarkToken || v == kStopToken) return true;
        if (v.size() < 2 || v.front() != '-') return false;
        if (v == "-h" || v == "--help") return true;
        std::string_view name = v;
        if (v.substr(0, 2) == "--") {
            if (auto eq = v.find('='); eq != std::string_view::npos) name = v.substr(0, eq);
        } else {
            name = v.substr(0, 2);
        }
        return find_option(name) != nullptr;
    }

    std::optional<ParseExit> validate_level(Level& L) {
        std::map<const CLI::Option*, std::size_t> seen;
        for (CLI::Option* op : L.app->parse_order()) {
            auto it = L.by_option.find(op);
            if (it == L.by_option.end()) continue;
            const ArgSpec& a = *it->second;
            std::size_t i = seen[op]++;
            const std::string& raw = op->results().at(i);
            if ((a.kind == Kind::Flag || a.kind == Kind::Single) && i >= 1)
                return usage_error(fmt::format("the argument '{}' cannot be used multiple times", a.display()));
            if (a.kind == Kind::Flag) {
                if (raw != "true")
                    return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                   shown(unescape(raw, session)), a.display()));
                continue;
            }
            if (a.kind == Kind::List && raw == kNoValue) continue;
            bool attached = (!raw.empty() && raw.front() == kEscape) ||
                            (!raw.empty() && raw.front() == kPlaceholder && session.lookup_attached(raw));
            std::string value = unescape(raw, session);
            struct Wipe {
                std::string& s;
                bool on;
                ~Wipe() {
                    if (on) secret::wipe_string(s);
                }
            } wipe{value, a.secret};
            if (!a.positional() && !attached && looks_like_option(value))
                return usage_error(fmt::format("a value is required for '{}' but none was supplied", a.display()));
            if (auto bad = check_value(a, value)) return bad;
        }
        return check_inherited(L);
    }

    // Values taken from the environment go through the same checks as typed ones.
    std::optional<ParseExit> check_inherited(const Level& L) {
        for (const auto& a : L.spec->args) {
            if (a.env.empty() || typed(L, a.id)) continue;
            const char* v = std::getenv(a.env.c_str());
            if (v == nullptr) continue;
            std::string value(v);
            auto bad = check_value(a, value);
            if (a.secret) secret::wipe_string(value);
            if (bad) return bad;
        }
        return std::nullopt;
    }

    std::optional<ParseExit> check_value(const ArgSpec& a, const std::string& value) {
        if (!a.possible.empty()) {
            bool ok = std::any_of(a.possible.begin(), a.possible.end(),
                                  [&](const PossibleValue& p) { return p.word == value; });
            if (ok) return std::nullopt;
            std::vector<std::string> words;
            for (const auto& p : a.possible) words.push_back(p.word);
            return usage_error(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", shown(value),
                                           a.display(), text::join(words, ", ")));
        }
        if (!text::is_valid_utf8(value)) return usage_error("invalid UTF-8 was detected");
        if (a.check) {
            if (auto msg = a.check(value))
                return usage_error(fmt::format("invalid value '{}' for '{}': {}", shown(value), a.display(), *msg));
        }
        return std::nullopt;
    }

    bool typed(const Level& L, const std::string& id) const {
        auto it = L.by_id.find(id);
        return it != L.by_id.end() && it->second->count() > 0;
    }
    bool given(const Level& L, const ArgSpec& a) const {
        if (typed(L, a.id)) return true;
        return !a.env.empty() && std::getenv(a.env.c_str()) != nullptr;
    }
    std::size_t first_position(const Level& L, const std::string& id) const {
        const auto& order = L.app->parse_order();
        auto it = L.by_id.find(id);
        for (std::size_t i = 0; i < order.size(); ++i)
            if (it != L.by_id.end() && order[i] == it->second) return i;
        return order.size();
    }

    std::optional<ParseExit> check_rules(Level& L) {
        const CmdSpec& c = *L.spec;
        for (const auto& [x, y] : c.conflicts) {
            if (!typed(L, x) || !typed(L, y)) continue;
            const ArgSpec* ax = c.arg(x);
            const ArgSpec* ay = c.arg(y);
            if (first_position(L, x) < first_position(L, y)) std::swap(ax, ay);
            return usage_error(fmt::format("the argument '{}' cannot be used with '{}'", ax->display(), ay->display()));
        }
        std::vector<std::string> missing;
        for (const auto& [x, y] : c.requires_) {
            const ArgSpec* ax = c.arg(x);
            const ArgSpec* ay = c.arg(y);
            if (given(L, *ax) && !given(L, *ay)) missing.push_back(ay->display());
        }
        for (const auto& a : c.args)
            if (a.required && !given(L, a)) missing.push_back(a.display());
        if (!missing.empty()) {
            std::string list;
            for (const auto& m : missing)
                if (list.find("  " + m + "\n") == std::string::npos) list += "  " + m + "\n";
            list.pop_back();
            return usage_error("the following required arguments were not provided:\n" + list);
        }
        return std::nullopt;
    }

    // The first word that no command took: an unknown subcommand or an unexpected argument.
    ParseExit unexpected_word() const {
        for (CLI::App* a : chain) {
            auto rest = a->remaining(false);
            if (rest.empty()) continue;
            const std::string& w = rest.front();
            const CmdSpec* s = spec_of(a);
            bool word_like = w.empty() || w.front() != '-';
            std::string v = shown(unescape(w, session));
            if (word_like && s && !s->subs.empty() && a->get_subcommands().empty())
                return usage_error(fmt::format("unrecognized subcommand '{}'", v));
            return usage_error(fmt::format("unexpected argument '{}' found", v));
        }
        return usage_error("unexpected argument found");
    }

    // An option given last without its value; CLI11's message starts with the option's name.
    ParseExit missing_value(const std::string& what) const {
        std::string name = what.substr(0, what.find(':'));
        const ArgSpec* a = find_option(name);
        return usage_error(
            fmt::format("a value is required for '{}' but none was supplied", a ? a->display() : name));
    }

    // The help word ("brenk vault help issue"): the long help of the named command.
    std::optional<ParseExit> help_word() {
        CLI::App* leaf = chain.back();
        if (spec_of(leaf) != nullptr || chain.size() < 2) return std::nullopt;
        std::vector<std::string> path;
        for (CLI::App* a : chain)
            if (const CmdSpec* s = spec_of(a); s && !s->is_root) path.push_back(s->name);
        for (const auto& raw : leaf->get_option("COMMAND")->results()) path.push_back(unescape(raw, session));
        const CmdSpec* c = nullptr;
        std::vector<const CmdSpec*> parents;
        std::string unknown;
        CmdSpec root = root_spec(path.empty() ? std::string_view() : std::string_view(path.front()));
        if (!resolve_path(root, path, c, parents, &unknown)) {
            chain.pop_back();
            return usage_error(fmt::format("unrecognized subcommand '{}'", shown(unknown)));
        }
        return ParseExit{0, render_help(*c, parents, true, term::Stream::Out), ""};
    }

    // A command with subcommands needs one; with no word at all some show their help instead.
    std::optional<ParseExit> missing_subcommand() const {
        CLI::App* leaf = chain.back();
        const CmdSpec* leaf_spec = spec_of(leaf);
        if (leaf_spec->subs.empty()) return std::nullopt;
        const Level& L = tree->levels.at(leaf);
        bool any_word = std::any_of(L.by_id.begin(), L.by_id.end(), [](const auto& kv) { return kv.second->count() > 0; });
        bool any_env = std::any_of(leaf_spec->args.begin(), leaf_spec->args.end(),
                                   [](const ArgSpec& a) { return !a.env.empty() && std::getenv(a.env.c_str()); });
        if (leaf_spec->help_on_empty && !any_word && !any_env) return help(false, term::Stream::Err, 2);
        std::vector<std::string> names;
        for (const auto& s : leaf_spec->subs) names.push_back(s.name);
        names.push_back("help");
        std::string who = "brenk";
        for (CLI::App* a : chain)
            if (const CmdSpec* s = spec_of(a); s && !s->is_root) who += " " + s->name;
        return usage_error(fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", who,
                                       text::join(names, ", ")));
    }
};

// Runs CLI11 over the tokens and sets the chain of selected commands; help, version and
// CLI11's errors end the parse with their exit.
std::optional<ParseExit> run_cli11(Parser& p, const std::vector<std::string>& tokens) {
    std::vector<std::string> reversed(tokens.rbegin(), tokens.rend());
    try {
        p.tree->app.parse(reversed);
        p.chain = selected_chain(p.tree->app);
        return std::nullopt;
    } catch (const VersionRequest& v) {
        std::string text = v.long_form ? fmt::format("brenk {}\n", brenk_long_version())
                                       : fmt::format("brenk {}\n", kVersion);
        return ParseExit{0, std::move(text), ""};
    } catch (const CLI::CallForHelp&) {
        p.chain = selected_chain(p.tree->app);
        return p.help(false);
    } catch (const CLI::CallForAllHelp&) {
        p.chain = selected_chain(p.tree->app);
        return p.help(true);
    } catch (const CLI::ExtrasError&) {
        p.chain = selected_chain(p.tree->app);
        return p.unexpected_word();
    } catch (const CLI::ArgumentMismatch& e) {
        p.chain = selected_chain(p.tree->app);
        return p.missing_value(e.what());
    } catch (const CLI::Error& e) {
        p.chain = selected_chain(p.tree->app);
        return p.usage_error(e.what());
    }
}

// The record of the parsed command.
tl::expected<Cli, ParseExit> read_cli(const Parser& p) {
    const CmdSpec* cmd = p.spec_of(p.chain.at(1));
    const Level& top = p.tree->levels.at(p.chain.at(1));
    Reader rt(top, p.session);
    Cli cli;
    if (cmd->name == "check") {
        cli.command.value = Command::Check{read_check(rt)};
    } else if (cmd->name == "diagnose") {
        cli.command.value = Command::Diagnose{read_check(rt)};
    } else if (cmd->name == "verify-key") {
        cli.command.value = Command::VerifyKey{read_verify_key(rt)};
    } else {
        const Level& sub = p.tree->levels.at(p.chain.at(2));
        Reader rs(sub, p.session);
        const std::string& name = sub.spec->name;
        if (cmd->name == "convert") {
            auto convert = read_convert(rt, name, rs);
            if (!convert) return tl::unexpected(p.usage_error(fmt::format("unrecognized subcommand '{}'", shown(name))));
            cli.command.value = Command::Convert{std::move(*convert)};
        } else if (cmd->name == "csr") {
            cli.command.value = Command::Csr{read_csr(name, rs)};
        } else if (cmd->name == "vault") {
            cli.command.value = Command::Vault{read_vault(rt, name, rs)};
        } else {
            cli.command.value = Command::Kb{read_kb(name, rs)};
        }
    }
    return cli;
}

tl::expected<Cli, ParseExit> parse_words(std::vector<std::string>& words) {
    Session session;
    std::vector<std::string> tokens = preprocess(words, session);
    wipe_all(words);

    Parser p{build_tree(tokens.empty() ? std::string() : tokens.front()), session, {}};
    if (auto exit = run_cli11(p, tokens)) return tl::unexpected(std::move(*exit));
    if (auto exit = p.help_word()) return tl::unexpected(std::move(*exit));
    for (CLI::App* a : p.chain) {
        auto lv = p.tree->levels.find(a);
        if (lv == p.tree->levels.end()) return tl::unexpected(p.usage_error("unexpected command line"));
        if (auto e = p.validate_level(lv->second)) return tl::unexpected(std::move(*e));
    }
    if (auto exit = p.missing_subcommand()) return tl::unexpected(std::move(*exit));
    for (CLI::App* a : p.chain)
        if (auto e = p.check_rules(p.tree->levels.at(a))) return tl::unexpected(std::move(*e));
    return read_cli(p);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

const CLI::Option* option_of(const Level& L, const std::string& id) { return L.by_id.at(id); }
const ArgSpec& arg_of(const Level& L, const std::string& id) { return *L.by_option.at(option_of(L, id)); }

}  // namespace

bool Reader::flag(const std::string& id) const { return option_of(level_, id)->count() > 0; }

std::optional<std::string> Reader::text(const std::string& id) const {
    const CLI::Option* o = option_of(level_, id);
    const ArgSpec& a = arg_of(level_, id);
    if (o->count() > 0) return unescape(o->results().back(), session_);
    if (!a.env.empty())
        if (const char* v = std::getenv(a.env.c_str())) return std::string(v);
    if (a.default_text) return *a.default_text;
    return std::nullopt;
}

std::vector<std::string> Reader::list(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& raw : option_of(level_, id)->results())
        if (raw != kNoValue) out.push_back(unescape(raw, session_));
    return out;
}

std::optional<Secret> Reader::secret(const std::string& id) const {
    const CLI::Option* o = option_of(level_, id);
    const ArgSpec& a = arg_of(level_, id);
    if (o->count() > 0) {
        const std::string& raw = o->results().back();
        if (std::string* v = session_.lookup(raw)) return Secret::take(*v);
        std::string copy = unescape(raw, session_);
        return Secret::take(copy);
    }
    if (!a.env.empty())
        if (const char* v = std::getenv(a.env.c_str())) return Secret(std::string_view(v));
    if (a.default_text) return Secret(*a.default_text);
    return std::nullopt;
}

std::optional<std::uint64_t> Reader::number(const std::string& id) const {
    auto t = text(id);
    if (!t) return std::nullopt;
    return parse_decimal_u64(*t);
}

tl::expected<Cli, ParseExit> Cli::try_parse_from(std::vector<std::string> args) {
    std::vector<std::string> words;
    if (args.size() > 1) {
        words.reserve(args.size() - 1);
        for (std::size_t i = 1; i < args.size(); ++i) words.push_back(args[i]);
    }
    wipe_all(args);
    return parse_words(words);
}

Cli Cli::parse_from(std::vector<std::string> args) {
    auto r = try_parse_from(std::move(args));
    if (r) return std::move(*r);
    std::fwrite(r.error().out.data(), 1, r.error().out.size(), stdout);
    std::fwrite(r.error().err.data(), 1, r.error().err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(r.error().status);
}

Cli Cli::parse() { return parse_from(process_args()); }

}  // namespace cli
