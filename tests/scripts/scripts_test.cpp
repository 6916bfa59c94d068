// The set-up scripts, run against stand-ins for the package installer, CMake and the programs
// they build: what reaches standard output, and what gets built.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::RunOptions;
using testsupport::TempDir;

// A copy of one script of scripts/ in a scratch tree, with a `cmake` of the test's first on PATH.
class ScriptTree {
public:
    ScriptTree(const std::string& script, const std::string& cmake_body) {
        fs::create_directories(dir_.path() / "scripts");
        fs::create_directories(dir_.path() / "bin");
        fs::copy_file(testsupport::source_dir() / "scripts" / script, dir_.path() / "scripts" / script);
        executable("bin/cmake", "#!/bin/sh\necho \"$*\" >> \"$TREE/cmake.log\"\n" + cmake_body);
    }
    void executable(const std::string& name, const std::string& body) const {
        const fs::path p = dir_.write(name, body);
        ::chmod(p.c_str(), 0755);
    }
    testsupport::RunResult run(const std::string& script, const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"/bin/bash", (dir_.path() / "scripts" / script).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        o.stdin_from_null = true;
        o.env["PATH"] = (dir_.path() / "bin").string() + ":" + std::getenv("PATH");
        o.env["TREE"] = dir_.path().string();
        o.env["BRENK_BUILD_JOBS"] = "1";
        return testsupport::run(argv, o);
    }
    // The cmake calls, one line each; empty when cmake never ran.
    std::string cmake_log() const {
        return fs::exists(dir_.path() / "cmake.log") ? testsupport::read_file(dir_.path() / "cmake.log") : "";
    }
    const fs::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
};

// The installer and the build print what they do on standard output, as apt and ninja do; the
// built brenk prints its arguments. Only the latter may reach the script's standard output.
TEST(RunScript, StandardOutputIsTheProgramsAlone) {
    ScriptTree tree("run.sh",
                    "echo '-- Configuring done'\n"
                    "[ \"$1\" = --build ] && echo '[0/2] Re-checking globbed directories...' && echo 'ninja: no work to do.'\n"
                    "exit 0\n");
    tree.executable("build/release/brenk", "#!/bin/sh\necho \"brenk $*\"\n");
    tree.executable("scripts/install-deps.sh", "#!/bin/sh\necho 'Reading package lists... Done'\n");

    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"check", "-f", "json", "cert.pem"}, "brenk check -f json cert.pem\n"},
        {{}, "brenk check /etc/ssl/certs/ca-certificates.crt\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        auto r = tree.run("run.sh", c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        for (const char* line : {"Reading package lists", "Configuring done", "Re-checking", "no work to do"})
            EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
}

// --replay builds the fuzz targets named and only those; a name with no target fails before
// anything is built.
TEST(FuzzScript, BuildsOnlyTheTargetsNamed) {
    // The stand-in build makes each target asked for: a fuzzer that accepts every seed.
    ScriptTree tree("fuzz.sh",
                    "while [ $# -gt 0 ]; do\n"
                    "  if [ \"$1\" = --target ]; then\n"
                    "    shift\n"
                    "    while [ $# -gt 0 ]; do\n"
                    "      mkdir -p \"$TREE/build/fuzz/fuzz\"\n"
                    "      printf '#!/bin/sh\\nexit 0\\n' > \"$TREE/build/fuzz/fuzz/$1\"\n"
                    "      chmod +x \"$TREE/build/fuzz/fuzz/$1\"; shift\n"
                    "    done\n"
                    "  else shift; fi\n"
                    "done\n");
    for (const char* t : {"pkcs12", "cli"}) {
        tree.executable(std::string("fuzz/") + t + ".cpp", "");
        tree.executable(std::string("fuzz/corpus/") + t + "/seed", "x");
    }

    auto one = tree.run("fuzz.sh", {"--replay", "pkcs12"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, "replayed pkcs12: 1 seeds\n");
    const std::string built = tree.cmake_log();
    EXPECT_NE(built.find("--build build/fuzz -j 1 --target fuzz_pkcs12\n"), std::string::npos) << built;
    EXPECT_EQ(built.find("fuzz_cli"), std::string::npos) << built;

    fs::remove(tree.path() / "cmake.log");
    for (const std::string name : {"nosuch", "../scripts/fuzz", "pkcs12 cli"}) {
        SCOPED_TRACE(name);
        auto unknown = tree.run("fuzz.sh", {"--replay", "pkcs12", name});
        EXPECT_EQ(unknown.status, 2);
        EXPECT_EQ(unknown.err, "no fuzz target " + name + "\n");
        EXPECT_EQ(tree.cmake_log(), "");
    }

    auto all = tree.run("fuzz.sh", {"--replay"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_NE(tree.cmake_log().find("--target fuzz_cli fuzz_pkcs12\n"), std::string::npos) << tree.cmake_log();
}

}  // namespace
