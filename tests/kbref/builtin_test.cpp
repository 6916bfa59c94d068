// The reference base the program carries is made from kb/reference.yaml when it is built; the
// values must be exactly what the reader makes of the file.
#include <string>

#include <gtest/gtest.h>

#include "kbref/kbref.hpp"

extern const unsigned char kb_reference[];
extern const std::size_t kb_reference_size;

namespace {

using kbref::ReferenceBase;

TEST(ReferenceBuiltin, CompiledValuesEqualTheParsedFile) {
    auto parsed = ReferenceBase::parse(std::string(reinterpret_cast<const char*>(kb_reference), kb_reference_size));
    ASSERT_TRUE(parsed) << parsed.error().full();
    auto compiled = ReferenceBase::builtin();
    ASSERT_TRUE(compiled) << compiled.error().full();
    EXPECT_EQ(compiled->version, parsed->version);
    ASSERT_EQ(compiled->services.size(), parsed->services.size());
    // Note by note, so a difference names its place.
    for (std::size_t i = 0; i < parsed->services.size(); ++i) {
        const auto& want = parsed->services[i];
        const auto& got = compiled->services[i];
        SCOPED_TRACE(want.id);
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.summary, want.summary);
        EXPECT_EQ(got.detect, want.detect);
        ASSERT_EQ(got.statuses.size(), want.statuses.size());
        for (std::size_t k = 0; k < want.statuses.size(); ++k) EXPECT_EQ(got.statuses[k], want.statuses[k]) << k;
        ASSERT_EQ(got.headers.size(), want.headers.size());
        for (std::size_t k = 0; k < want.headers.size(); ++k) EXPECT_EQ(got.headers[k], want.headers[k]) << k;
        ASSERT_EQ(got.bodies.size(), want.bodies.size());
        for (std::size_t k = 0; k < want.bodies.size(); ++k) EXPECT_EQ(got.bodies[k], want.bodies[k]) << k;
        ASSERT_EQ(got.errors.size(), want.errors.size());
        for (std::size_t k = 0; k < want.errors.size(); ++k) EXPECT_EQ(got.errors[k], want.errors[k]) << k;
        ASSERT_EQ(got.topics.size(), want.topics.size());
        for (std::size_t k = 0; k < want.topics.size(); ++k) EXPECT_EQ(got.topics[k], want.topics[k]) << k;
        EXPECT_EQ(got, want);
    }
}

}  // namespace
