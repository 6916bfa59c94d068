// One DER certificate: the record with every optional field, compliance rules over it, and
// its pretty, JSON and YAML reports. The pretty text must never carry a raw control byte.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "base/jsonyaml.hpp"
#include "cert/cert.hpp"
#include "cert/compliance.hpp"
#include "fuzz_support.hpp"
#include "output/output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto der = fuzz::as_text(data, size);
    X509* x = cert::parse_der_shared(der);
    if (x == nullptr) return 0;

    // A fixed clock keeps a run reproducible; 2025-06-01T00:00:00Z.
    const std::chrono::sys_seconds now{std::chrono::seconds{1748736000}};
    auto record = cert::process_certificate_at(x, der, 0, cert::CertParseFlags{false, true, true}, now);
    (void)cert::extract_common_name(x);
    (void)cert::aia_uris(x, cert::AiaMethod::Ocsp);
    (void)cert::aia_uris(x, cert::AiaMethod::CaIssuers);
    X509_free(x);
    if (!record || !*record) return 0;

    std::vector<cert::CertInfo> chain{**record};
    const auto report = compliance::check_chain_compliance_at(chain, now);
    (void)jy::to_yaml_text(compliance::to_json_value(report));
    (void)jy::to_yaml_text(cert::to_json_value(chain[0]));

    const std::string pretty = output::render_pretty(chain, output::PrettyContext{});
    fuzz::require(!fuzz::has_terminal_control(pretty), "no raw control byte in the certificate report", pretty);
    const std::string findings = output::render_compliance(report);
    fuzz::require(!fuzz::has_terminal_control(findings), "no raw control byte in the compliance report", findings);
    const std::string diff = output::render_diff("a", chain, "b", {});
    fuzz::require(!fuzz::has_terminal_control(diff), "no raw control byte in the comparison", diff);
    return 0;
}
