// `cmake --install` of this build gives a tree an application can build against: the shared library
// with its SONAME links, the two public headers, the CMake package (find_package(Tarnwell), target
// Tarnwell::tarnwell) and tarnwell.pc. Each test installs into a temporary prefix, moves the tree
// elsewhere (both package files find their prefix from where they lie), builds
// tests/support/installed_consumer against it and runs the program.
#include <gtest/gtest.h>

#include <string>

#include "support/Subprocess.h"

using tw::test::RunCommand;

namespace {

// Installs the build once into a scratch tree, moves that tree, then examines it from outside: the
// file list, links and ELF header, a program built through CMake and one built through pkg-config.
// The suite setup fills the shared root, prefix and success flag, and a test asserts the flag
// first because its commands read from the prefix. Both build tests end in the same helper, which
// runs the program and checks which library it loads. The work is done by shell command lines, so
// paths are wrapped in single quotes; a path that holds a single quote itself would break out of
// them.
std::string Quoted(const std::string& s) { return "'" + s + "'"; }

class InstalledPackage : public ::testing::Test {
 protected:
  // The staged tree is renamed after the install, so an absolute path to the staging folder
  // written into a package file would no longer resolve and the consumer builds would fail. The
  // commands are chained with &&, so a failed step stops the ones after it. The outcome goes into
  // a flag that the tests assert.
  static void SetUpTestSuite() {
    s_root = tw::test::UniqueTempPath("install");
    s_prefix = s_root + "/moved";
    bool ok = false;
    const std::string log = RunCommand("mkdir -p " + Quoted(s_root) + " && " + TW_CMAKE_COMMAND + " --install " +
                                           Quoted(TW_TEST_BINARY_DIR) + " --prefix " + Quoted(s_root + "/staged") +
                                           " 2>&1 && mv " + Quoted(s_root + "/staged") + " " + Quoted(s_prefix),
                                       "", &ok);
    s_installed = ok;
    if (!ok) std::fprintf(stderr, "%s\n", log.c_str());
  }
  static void TearDownTestSuite() { RunCommand("rm -rf " + Quoted(s_root), ""); }

  // Runs the built consumer; it prints what it found and exits 0 when everything worked.
  static void ExpectConsumerRuns(const std::string& program, const std::string& env = "") {
    bool ok = false;
    // The environment text stands before the command as a shell assignment, so it reaches that one
    // process; when empty it adds just a space.
    const std::string ldd = RunCommand(env + " ldd " + Quoted(program), "", &ok);
    // ldd prints the path the loader resolved, which shows that the program uses the library in
    // the moved tree and not another copy on the machine.
    EXPECT_NE(ldd.find(s_prefix + "/lib/libtarnwell.so.5"), std::string::npos) << ldd;
    const std::string out = RunCommand(env + " " + Quoted(program), "", &ok);
    EXPECT_TRUE(ok) << out;
    EXPECT_NE(out.find("version 5.9.1.1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("base64 dGFybndlbGw=\n"), std::string::npos) << out;
    EXPECT_NE(out.find("listening 127.0.0.1 on a port\n"), std::string::npos) << out;
  }

  static inline std::string s_root, s_prefix;
  static inline bool s_installed = false;
};

TEST_F(InstalledPackage, HoldsTheVersionedLibraryAndThePublicHeaders) {
  ASSERT_TRUE(s_installed);
  bool ok = false;
  const std::string files =
      RunCommand("cd " + Quoted(s_prefix) + " && find . \\( -type f -o -type l \\) | LC_ALL=C sort", "", &ok);
  // Names are searched with their newline, otherwise ./lib/libtarnwell.so would be found inside
  // ./lib/libtarnwell.so.5.
  for (const char* f :
       {"./include/Tarnwell.h", "./include/tarnwell/WinTypes.h", "./lib/libtarnwell.so", "./lib/libtarnwell.so.5",
        "./lib/libtarnwell.so.5.9.1", "./lib/cmake/Tarnwell/TarnwellConfig.cmake",
        "./lib/cmake/Tarnwell/TarnwellConfigVersion.cmake", "./lib/pkgconfig/tarnwell.pc"})
    EXPECT_NE(files.find(std::string(f) + "\n"), std::string::npos) << f << " missing from\n" << files;
  // The link targets are bare file names, so the chain .so to .so.5 to .so.5.9.1 still holds after
  // the tree has moved.
  EXPECT_EQ(RunCommand("readlink " + Quoted(s_prefix + "/lib/libtarnwell.so"), ""), "libtarnwell.so.5\n");
  EXPECT_EQ(RunCommand("readlink " + Quoted(s_prefix + "/lib/libtarnwell.so.5"), ""), "libtarnwell.so.5.9.1\n");
  const std::string dynamic = RunCommand("readelf -d " + Quoted(s_prefix + "/lib/libtarnwell.so.5.9.1"), "", &ok);
  EXPECT_NE(dynamic.find("Library soname: [libtarnwell.so.5]"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos) << "no build-tree search path in the installed library";
}

TEST_F(InstalledPackage, FindPackageBuildsAProgram) {
  ASSERT_TRUE(s_installed);
  const std::string build = s_root + "/cmake-build";
  bool ok = false;
  // The package registry is switched off so that a copy registered by some other build cannot
  // satisfy find_package. The consumer flags go to both the compile and the link step, as options
  // that bring a runtime library need.
  const std::string log = RunCommand(
      std::string(TW_CMAKE_COMMAND) + " -G " + Quoted(TW_CMAKE_GENERATOR) + " -S " +
          Quoted(std::string(TW_TEST_SOURCE_DIR) + "/tests/support/installed_consumer") + " -B " + Quoted(build) +
          " -DCMAKE_PREFIX_PATH=" + Quoted(s_prefix) +
          " -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_CXX_COMPILER=" + Quoted(TW_CXX_COMPILER) +
          " -DCMAKE_CXX_FLAGS=" + Quoted(TW_CONSUMER_FLAGS) + " -DCMAKE_EXE_LINKER_FLAGS=" + Quoted(TW_CONSUMER_FLAGS) +
          " 2>&1 && " + TW_CMAKE_COMMAND + " --build " + Quoted(build) + " 2>&1",
      "", &ok);
  ASSERT_TRUE(ok) << log;
  ExpectConsumerRuns(build + "/consumer");
}

TEST_F(InstalledPackage, PkgConfigBuildsAProgram) {
  ASSERT_TRUE(s_installed);
  const std::string pc = "PKG_CONFIG_PATH=" + Quoted(s_prefix + "/lib/pkgconfig");
  bool ok = false;
  EXPECT_EQ(RunCommand(pc + " pkg-config --modversion tarnwell", "", &ok), "5.9.1\n");
  const std::string program = s_root + "/pc-consumer";
  // The pkg-config output follows the source file because a linker may drop a library named before
  // the code that uses it.
  const std::string log =
      RunCommand(std::string(TW_CXX_COMPILER) + " " + TW_CONSUMER_FLAGS + " -o " + Quoted(program) + " " +
                     Quoted(std::string(TW_TEST_SOURCE_DIR) + "/tests/support/installed_consumer/consumer.cpp") +
                     " $(" + pc + " pkg-config --cflags --libs tarnwell) 2>&1",
                 "", &ok);
  ASSERT_TRUE(ok) << log;
  // The prefix is no system library folder, so the loader is told where to look.
  ExpectConsumerRuns(program, "LD_LIBRARY_PATH=" + Quoted(s_prefix + "/lib"));
}

}  // namespace
