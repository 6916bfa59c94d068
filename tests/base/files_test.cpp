#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;

// Two output paths that lead to one file, whether or not that file exists yet.
TEST(FilesSameFile, PathsThatLeadToOneFile) {
    testsupport::TempDir dir;
    const fs::path d = dir.path();
    dir.write("real/a.pem", "a");
    dir.write("real/b.pem", "b");
    fs::create_directory(d / "sub");
    fs::create_directory_symlink(d / "real", d / "alias");
    fs::create_symlink(d / "real" / "a.pem", d / "link-to-a.pem");
    fs::create_symlink("new.pem", d / "dangling.pem");  // relative, target not made yet
    fs::create_hard_link(d / "real" / "a.pem", d / "hard-a.pem");

    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {"x.pem", "x.pem", true},                // neither exists
        {"x.pem", "./x.pem", true},
        {"sub/../x.pem", "x.pem", true},
        {"alias/new.pem", "real/new.pem", true},  // through a linked directory
        {"dangling.pem", "new.pem", true},        // a write through the link creates new.pem
        {"link-to-a.pem", "real/a.pem", true},
        {"hard-a.pem", "real/a.pem", true},
        {"real/a.pem", "real/b.pem", false},
        {"x.pem", "y.pem", false},
        {"x.pem", "sub/x.pem", false},
        {"real/a.pem", "real/a.pem.bak", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(files::same_file((d / c.a).string(), (d / c.b).string()), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(files::same_file((d / c.b).string(), (d / c.a).string()), c.same) << c.b << " / " << c.a;
    }
}

}  // namespace
