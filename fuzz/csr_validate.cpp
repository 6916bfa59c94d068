// `csr validate`: a request file judged against the public CA rules. The first byte chooses the
// form: odd, the rest is the file's text as it stands; even, the rest is a DER request that the
// target wraps in PEM, so mutations reach the ASN.1 and not only the base64. The pretty report
// of a judged request carries no byte that drives a terminal and its structured forms serialise.
#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include "base/jsonyaml.hpp"
#include "csr/csr.hpp"
#include "fuzz_support.hpp"

namespace {

std::string as_pem(std::string_view der) {
    BIO* bio = BIO_new(BIO_s_mem());
    std::string out;
    if (bio != nullptr &&
        PEM_write_bio(bio, "CERTIFICATE REQUEST", "", reinterpret_cast<const unsigned char*>(der.data()),
                      static_cast<long>(der.size())) > 0) {
        BUF_MEM* mem = nullptr;
        BIO_get_mem_ptr(bio, &mem);
        out.assign(mem->data, mem->length);
    }
    BIO_free(bio);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto rest = fuzz::as_text(data + 1, size - 1);
    const std::string pem = data[0] % 2 == 1 ? std::string(rest) : as_pem(rest);

    const auto result = csr::validate_csr(pem);
    if (!result) return 0;
    const std::string report = csr::render_csr_validation(*result);
    fuzz::require(!fuzz::has_terminal_control(report), "the pretty report escapes the request's texts", report);
    fuzz::require(report.find("Result: ") != std::string::npos, "the report ends with its result", report);

    if (result->subject_alternative_names.empty())
        fuzz::require(!result->compliant, "a request without SANs is not compliant");

    (void)jy::to_json_text(result->to_json());
    (void)jy::to_yaml_text(result->to_json());
    return 0;
}
