// PEM text from a file or standard input: block reading, the certificate records with every
// optional field, their JSON form, and PEM re-encoding of each block read.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "cert/cert.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);

    if (auto blocks = cert::read_pem_blocks(text)) {
        for (const auto& block : *blocks) {
            auto encoded = cert::encode_pem_block(block.label, block.contents);
            if (!encoded) continue;
            auto again = cert::read_pem_blocks(*encoded);
            fuzz::require(again.has_value() && again->size() == 1, "an encoded block reads back as one block",
                          *encoded);
            fuzz::require((*again)[0].label == block.label && (*again)[0].contents == block.contents,
                          "an encoded block reads back unchanged", *encoded);
        }
    }

    for (const bool expired_only : {false, true}) {
        const cert::CertParseFlags flags{expired_only, true, true};
        auto infos = cert::parse_cert_infos_from_pem(text, flags);
        if (!infos) continue;
        for (const auto& info : *infos) (void)jy::to_json_text(cert::to_json_value(info));
    }
    return 0;
}
