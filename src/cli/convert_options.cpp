// The options of convert and its four subcommands.
#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <variant>

#include "base/closed_set.hpp"
#include "cli/cli.hpp"
#include "cli/internal.hpp"

namespace cli {

namespace {

// Global: also accepted after the subcommand name. No -f here.
constexpr ArgRow kConvertArgs[] = {
    {.long_name = "format", .value_name = "FORMAT", .default_text = "pretty", .values = values_of<OutputFormat>,
     .help = "Output format. `pretty` (default) prints a human-readable summary with warnings and trust-anchor "
             "labels. `json` keeps the original machine-readable shape used by scripts and the MCP layer"},
};

constexpr ArgRow kPfxToPemArgs[] = {
    {.value_name = "INPUT", .kind = Kind::Pos, .required = true, .help = "Input PKCS12/PFX file"},
    {.long_name = "password", .value_name = "PASSWORD", .env = "BRENK_CERT_PASSWORD", .env_hides_value = true,
     .secret = true, .required = true, .help = "Password for PKCS12 file (or set BRENK_CERT_PASSWORD env var)"},
    {.long_name = "output-dir", .short_name = 'o', .value_name = "OUTPUT_DIR", .default_text = ".",
     .help = "Output directory for PEM files (cert.pem, key.pem, ca.pem)"},
};

constexpr ArgRow kPemToPfxArgs[] = {
    {.long_name = "cert", .value_name = "CERT", .required = true, .help = "PEM certificate file"},
    {.long_name = "key", .value_name = "KEY", .required = true, .help = "PEM private key file (unencrypted)"},
    {.long_name = "output", .short_name = 'o', .value_name = "OUTPUT", .required = true,
     .help = "Output PFX file path"},
    {.long_name = "password", .value_name = "PASSWORD", .env = "BRENK_CERT_PASSWORD", .env_hides_value = true,
     .secret = true, .required = true, .help = "Password for the output PKCS12 file"},
    {.long_name = "ca", .value_name = "CA", .help = "Additional CA certificate PEM file to include in the chain"},
};

constexpr ArgRow kCreateKeystoreArgs[] = {
    {.long_name = "cert", .value_name = "CERT", .required = true, .help = "PEM certificate file (or chain)"},
    {.long_name = "key", .value_name = "KEY", .required = true, .help = "PEM private key file"},
    {.long_name = "output", .short_name = 'o', .value_name = "OUTPUT", .required = true,
     .help = "Output PKCS12 keystore file path"},
    {.long_name = "password", .value_name = "PASSWORD", .env = "BRENK_KEYSTORE_PASSWORD", .env_hides_value = true,
     .secret = true, .required = true, .help = "KeyStore password"},
    {.long_name = "alias", .value_name = "ALIAS", .default_text = "server", .help = "Alias for the key entry"},
    {.long_name = "explain", .kind = Kind::Flag,
     .help = "Print a beginner primer explaining what a keystore is before creating it. Aimed at users new to Java "
             "keystore/truststore concepts (e.g. external partners receiving a CA rotation request)"},
};

constexpr ArgRow kCreateTruststoreArgs[] = {
    {.value_name = "CERTS", .kind = Kind::PosList, .help = "PEM file(s) containing CA certificates to trust"},
    {.long_name = "output", .short_name = 'o', .value_name = "OUTPUT", .required = true,
     .help = "Output PKCS12 truststore file path"},
    // A plain text with a built-in default; its variable's value is still never shown.
    {.long_name = "password", .value_name = "PASSWORD", .default_text = "tulipbox", .env = "BRENK_TRUSTSTORE_PASSWORD",
     .env_hides_value = true, .help = "TrustStore password (or set BRENK_TRUSTSTORE_PASSWORD env var)"},
    {.long_name = "allow-non-ca", .kind = Kind::Flag,
     .help = "Allow non-CA (leaf/server) certificates in the truststore. By default brenk rejects leaf certs and "
             "prints guidance, because a truststore is meant to hold trust anchors (CAs) \xe2\x80\x94 the server's own "
             "cert does not belong here. Use this flag only if you know exactly why you want a leaf in your "
             "truststore"},
    {.long_name = "explain", .kind = Kind::Flag,
     .help = "Print a beginner primer explaining what a truststore is, what belongs in it, and how to rotate CAs "
             "safely. Useful when handing instructions to external partners who are unfamiliar with Java "
             "keystore/truststore concepts"},
};

constexpr std::string_view kConvertExamples[] = {
    "brenk convert pfx-to-pem cert.pfx --password mosaic",
    "brenk convert pem-to-pfx --cert cert.pem --key key.pem -o out.pfx --password mosaic",
    "brenk convert create-keystore --cert cert.pem --key key.pem -o keystore.p12 --password mosaic",
    "brenk convert create-truststore ca.pem -o truststore.p12",
    "brenk convert create-truststore --explain ca.pem -o truststore.p12   # beginner primer",
    "brenk convert --format json create-truststore ca.pem -o truststore.p12  # machine-readable",
};

ConvertMode read_pfx_to_pem(const Reader& r) {
    return PfxToPemArgs{.input = *r.text("input"), .password = *r.secret("password"), .output_dir = *r.text("output_dir")};
}

ConvertMode read_pem_to_pfx(const Reader& r) {
    return PemToPfxArgs{.cert = *r.text("cert"),
                        .key = *r.text("key"),
                        .output = *r.text("output"),
                        .password = *r.secret("password"),
                        .ca = r.text("ca")};
}

ConvertMode read_create_keystore(const Reader& r) {
    return CreateKeystoreArgs{.cert = *r.text("cert"),
                              .key = *r.text("key"),
                              .output = *r.text("output"),
                              .password = *r.secret("password"),
                              .alias = *r.text("alias"),
                              .explain = r.flag("explain")};
}

ConvertMode read_create_truststore(const Reader& r) {
    return CreateTruststoreArgs{.certs = r.list("certs"),
                                .output = *r.text("output"),
                                .password = *r.text("password"),
                                .allow_non_ca = r.flag("allow_non_ca"),
                                .explain = r.flag("explain")};
}

// The operations, in the order of the help and of the ConvertMode alternatives.
enum class ConvertOp { PfxToPem, PemToPfx, CreateKeystore, CreateTruststore, Count };

struct ConvertOpRow {
    ConvertOp value;
    std::string_view word;  // the subcommand
    std::string_view about;
    std::span<const ArgRow> args;
    ConvertMode (*read)(const Reader&);
};

constexpr ConvertOpRow kConvertOps[] = {
    {ConvertOp::PfxToPem, "pfx-to-pem", "Convert PKCS12/PFX file to PEM certificate + key files", kPfxToPemArgs,
     read_pfx_to_pem},
    {ConvertOp::PemToPfx, "pem-to-pfx", "Convert PEM certificate + key to PKCS12/PFX file", kPemToPfxArgs,
     read_pem_to_pfx},
    {ConvertOp::CreateKeystore, "create-keystore",
     "Create a PKCS12 keystore from a private key + certificate (Java-compatible since JDK 9)", kCreateKeystoreArgs,
     read_create_keystore},
    {ConvertOp::CreateTruststore, "create-truststore",
     "Create a PKCS12 truststore from CA certificates (Java-compatible since JDK 9)", kCreateTruststoreArgs,
     read_create_truststore},
};
static_assert(closed_set::covers<ConvertOp>(kConvertOps));
static_assert(std::variant_size_v<ConvertMode> == closed_set::size<ConvertOp>);
static_assert(std::all_of(std::begin(kConvertOps), std::end(kConvertOps),
                          [](const ConvertOpRow& row) { return row.read != nullptr; }));

}  // namespace

CmdSpec convert_spec(bool full) {
    CmdSpec c;
    c.name = "convert";
    c.about = "Convert certificate formats (PFX/PEM/PKCS12 keystore/truststore)";
    if (!full) return c;
    c.global_args = true;
    c.help_on_empty = true;
    c.args = make_args(kConvertArgs);
    c.examples = ExamplesBlock{.raw_lines = kConvertExamples};
    for (const auto& op : kConvertOps) c.subs.push_back(make_command(op.word, op.about, op.args));
    return c;
}

std::optional<ConvertArgs> read_convert(const Reader& top, const std::string& sub, const Reader& r) {
    const auto op = closed_set::from_word(kConvertOps, sub);
    if (!op) return std::nullopt;
    ConvertArgs a;
    a.format = *top.value<OutputFormat>("format");
    a.mode = closed_set::find(kConvertOps, *op)->read(r);
    return a;
}

}  // namespace cli
