// Certificate conversions (PKCS#12 and PEM, Java keystores and truststores) and the writing of
// the files they produce.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/jsonyaml.hpp"

namespace convert {

// ---- Results ----------------------------------------------------------------------------

enum class CertRole { RootCa, IntermediateCa, Leaf };

// "root_ca", "intermediate_ca", "leaf".
std::string_view role_word(CertRole role);

// One certificate that went into a conversion. All six keys are always written.
struct CertSummary {
    CertRole role = CertRole::Leaf;
    std::string subject;             // entry values joined by ", "
    std::string issuer;
    std::string not_after;           // "YYYY-MM-DD" (UTC); empty when unreadable
    std::string fingerprint_sha256;  // "AB:CD:..."
    bool expired = false;

    jy::ordered_json to_json() const;
};

// What a conversion did. Field order is the key order of its JSON/YAML form; cert_subject and
// key_type are left out when absent, cert_roles and warnings when empty.
struct ConvertResult {
    std::string input_format;   // "PKCS12/PFX" or "PEM"
    std::string output_format;  // "PEM", "PKCS12/PFX", "PKCS12 KeyStore", "PKCS12 TrustStore"
    std::vector<std::string> output_files;  // in the order written
    std::optional<std::string> cert_subject;
    std::optional<std::string> key_type;
    std::uint64_t ca_certs_count = 0;
    std::vector<CertSummary> cert_roles;
    std::vector<std::string> warnings;

    jy::ordered_json to_json() const;
};

// ---- Conversions ------------------------------------------------------------------------

// Decrypts a PKCS#12 file and writes "cert.pem", "key.pem" (0600) and "ca.pem" (only the
// parts it holds) into `output_dir`, creating it. Files protected with RC2-40 or RC4 are read
// through OpenSSL's legacy provider. A file to write that is the input itself is refused before
// any is written.
brenk::Result<ConvertResult> pfx_to_pem(const std::string& input, std::string_view password,
                                        const std::string& output_dir);

// What pem_to_pfx makes of a CA file without any certificate: a file the user named is meant
// to add a chain, so it is refused ("No certificates found in: {}"); a file made by the
// program may simply have nothing to add.
enum class EmptyCaFile { Accept, Refuse };

// Builds a password-protected PKCS#12 file (friendly name "brenk-export", 0600) from the first
// certificate of `cert_path`, the unencrypted PEM key of `key_path` and, when given, every
// certificate of the CA file. An output that is the same file as an input is refused before
// anything is read.
brenk::Result<ConvertResult> pem_to_pfx(const std::string& cert_path, const std::string& key_path,
                                        std::string_view password, const std::string& output_path,
                                        const std::optional<std::string>& ca_path,
                                        EmptyCaFile empty_ca = EmptyCaFile::Accept);

// A PKCS#12 keystore for Java: the key and the certificate chain of `cert_path` (leaf first)
// under `alias`. Warns about a lone leaf, a CA first, expired certificates and a password Java
// cannot take. An output that is one of the inputs is refused before anything is read.
brenk::Result<ConvertResult> create_keystore(const std::string& cert_path, const std::string& key_path,
                                             std::string_view password, const std::string& output_path,
                                             const std::string& alias);

// A PKCS#12 truststore for Java: one trusted-certificate entry per distinct certificate of
// the files, each under an alias Java keeps apart from the others. Leaf certificates are refused
// unless `allow_non_ca`; a password Java cannot take is warned about. An output that is one of
// the inputs is refused before anything is read.
brenk::Result<ConvertResult> create_truststore(const std::vector<std::string>& cert_paths,
                                               std::string_view password, const std::string& output_path,
                                               bool allow_non_ca);

// ---- Shared helpers ---------------------------------------------------------------------

// leaf unless the first basic-constraints extension says cA; root_ca when subject and issuer
// are the same name, intermediate_ca otherwise.
CertRole classify_cert(const X509* certificate);

// The summary of one certificate. Fails only when it cannot be encoded or digested.
brenk::Result<CertSummary> cert_summary(const X509* certificate);

// "{algorithm} ({bits} bits)", e.g. "RSA (2048 bits)".
std::string key_type_name(const EVP_PKEY* key);

// ---- Safe file writing ------------------------------------------------------------------

// The safe writer of every sensitive file (it lives with the other file helpers).
using files::write_replacing_links;

// The path of `file_name` inside `directory`; refuses a directory that is a symbolic link and
// a file path that is one.
brenk::Result<std::string> output_file_path(std::string_view directory, std::string_view file_name);

}  // namespace convert
