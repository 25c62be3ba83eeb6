// Tests of the SDK as the build lays it out under build/sdk: the command
// lines of popc and pop-objdump exactly as the kernel compile runs them,
// their refusals and exit statuses, the kernel compile itself against this
// SDK, and the bootloader file.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "ipu_elf/inspect.hpp"
#include "ipu_elf/object_reader.hpp"
#include "ipu_sdk/bootloader.hpp"
#include "ipu_toolchain/toolchain.hpp"
#include "support/file.hpp"

namespace ipu_sdk {
namespace {

namespace fs = std::filesystem;

// IPU_BUILD_DIR is optional: when it is unset the result is the relative path build/sdk. That
// path, like device/static_runtime.S and the ipu-elf test data named below, resolves against the
// working directory of the test process.
fs::path sdk_dir() {
  const char* build = std::getenv("IPU_BUILD_DIR");
  return fs::path(build != nullptr ? build : "build") / "sdk";
}

// The status stays -1 unless the command exits normally, so a run ended by a signal cannot match
// an expected 0 or 1.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command line, collecting its output streams.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time in different
    // directories, for example ipu_sdk_tools_1234_CommandLinesAndExitStatuses.
    dir_ = fs::temp_directory_path() /
           ("ipu_sdk_tools_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, and a killed run leaves its directory behind. Stale files there
    // would upset the checks that a refused source leaves no output. Removing a path that does not
    // exist is not an error.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const std::string& name) const { return dir_ / name; }

  void write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // tool started next sees the whole text. An existing file of that name is replaced.
    std::ofstream(path(name)) << text;
  }

  // Reads in binary mode because the extracted object passes through here, zero bytes included. A
  // file that cannot be opened gives an empty string.
  static std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The arguments go into the shell line unquoted, so spaces separate operands, and a path with a
  // space in it would arrive as two. Both capture files are overwritten by the next call, but the
  // returned strings are copies, so an earlier ToolRun stays valid.
  ToolRun run(const std::string& tool, const std::string& arguments) const {
    const std::string line = (sdk_dir() / "bin" / tool).string() + " " + arguments + " >" +
                             path("stdout").string() + " 2>" + path("stderr").string();
    // This is a wait status, not the exit code: on Linux an exit with 1 arrives as 256. The macros
    // on the next lines turn it back into 1.
    const int raw = std::system(line.c_str());
    ToolRun result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = slurp(path("stdout"));
    result.err = slurp(path("stderr"));
    return result;
  }

  fs::path dir_;
};

// The names are in alphabetical order, and the comparison with the object's summary is by
// position, so a new routine has to be inserted at its place. The readelf count of 10 further down
// must change with this list.
const std::vector<std::string> runtime_definitions = {
    "korvane_static_breakcheck",    "korvane_static_complete",     "korvane_static_copy_u16",
    "korvane_static_host_run",      "korvane_static_patch_row",    "korvane_static_patch_word",
    "korvane_static_repeat_call",   "korvane_static_sample_cycle", "korvane_static_start",
    "korvane_static_worker_barrier"};
// These are the symbols the runtime refers to but leaves for others to define. Order matters here
// as well, and the readelf count of 6 follows this list.
const std::vector<std::string> runtime_externals = {
    "korvane_static_completion",        "korvane_static_host_staging",
    "korvane_static_prng_seed",         "korvane_static_program",
    "korvane_static_worker_stack_base", "korvane_static_worker_sync_context"};

using Tools = Sandbox;

TEST_F(Tools, CompileTheRuntimeAsTheKernelCompileDoes) {
  const std::string gp = path("X.gp").string();
  ToolRun popc = run("popc", "--target ipu21 -O2 device/static_runtime.S -o " + gp);
  ASSERT_EQ(popc.status, 0) << popc.err;
  // Exit status 0 is not enough: a warning on standard error fails the test too.
  EXPECT_EQ(popc.err, "");
  // The extract subcommand writes the object to standard output, so extract.out holds the raw ELF
  // bytes that the later checks parse.
  ToolRun extract = run("pop-objdump", "extract ipu21 " + gp);
  ASSERT_EQ(extract.status, 0) << extract.err;
  const std::vector<std::uint8_t> object(extract.out.begin(), extract.out.end());

  auto summary = ipu_elf::inspect_object(object);
  // These assertions leave the test before an empty result is dereferenced.
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(summary->defined_symbols, runtime_definitions);
  EXPECT_EQ(summary->undefined_symbols, runtime_externals);
  auto reader = ipu_elf::ObjectReader::from_bytes(object);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->header().elf_class, 1);  // ELFCLASS32
  EXPECT_EQ(reader->header().data, 1);       // ELFDATA2LSB
  EXPECT_EQ(reader->header().type, 1);       // ET_REL
  EXPECT_EQ(reader->header().machine, 248);
  for (const auto& symbol : reader->symbols()) {
    // A symbol without a name becomes an empty string, which is not in the list, so the checks
    // below pass over it.
    const std::string name = symbol.name.value_or("");
    if (std::find(runtime_definitions.begin(), runtime_definitions.end(), name) !=
        runtime_definitions.end()) {
      EXPECT_EQ(symbol.binding, 1) << name;  // STB_GLOBAL
      // Section index 0 marks an undefined symbol, so any other value means the object itself
      // holds the definition.
      EXPECT_NE(symbol.shndx, 0) << name;
    }
  }

  ToolRun metadata = run("pop-objdump", "metadata ipu21 " + gp);
  ASSERT_EQ(metadata.status, 0) << metadata.err;
  const auto doc = nlohmann::json::parse(metadata.out);
  EXPECT_EQ(doc["target"], "ipu21");
  // The metadata repeats the source path as it was given on the command line, so this expectation
  // is tied to the relative path passed to popc above.
  EXPECT_EQ(doc["source"], "device/static_runtime.S");
  EXPECT_EQ(doc["options"], nlohmann::json::array({"-O2"}));
  // A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits. Checking the length alone lets the
  // runtime source change without touching this test.
  EXPECT_EQ(doc["source_sha256"].get<std::string>().size(), 64u);
  // The total in the metadata must equal the sum over the sections. The later check against zero
  // is needed because two zeros would agree as well.
  std::size_t relocations = 0;
  for (const auto& section : doc["sections"])
    relocations += section["relocations"].get<std::size_t>();
  EXPECT_EQ(doc["relocation_count"], relocations);
  EXPECT_GT(relocations, 0u);

  // Here disasm gets the container itself, not the extracted object, and takes no target operand.
  ToolRun disasm = run("pop-objdump", "disasm " + gp);
  ASSERT_EQ(disasm.status, 0) << disasm.err;
  EXPECT_NE(disasm.out.find("<korvane_static_breakcheck>:"), std::string::npos);
  EXPECT_NE(disasm.out.find("trap 0"), std::string::npos);
  // This name is one of runtime_externals, so the listing has to take it from a relocation: the
  // object has no label for it.
  EXPECT_NE(disasm.out.find("; R3 korvane_static_worker_stack_base"), std::string::npos);

  // binutils agrees with our reader.
  if (std::system("command -v readelf >/dev/null 2>&1") != 0) GTEST_SKIP() << "no readelf";
  // Reached only where readelf exists, since the skip above returns from the test. By then the
  // checks that need no outside tool have already run.
  std::ofstream(path("X.o"), std::ios::binary) << extract.out;
  const std::string readelf =
      "readelf -h -s --wide " + path("X.o").string() + " >" + path("readelf").string();
  ASSERT_EQ(std::system(readelf.c_str()), 0);
  const std::string listing = slurp(path("readelf"));
  EXPECT_NE(listing.find("ELF32"), std::string::npos);
  EXPECT_NE(listing.find("little endian"), std::string::npos);
  EXPECT_NE(listing.find("REL (Relocatable file)"), std::string::npos);
  std::size_t global_defined = 0;
  std::size_t undefined = 0;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // The prefix picks the runtime's own symbols out of the header and the other rows. Among the
    // global ones, UND in the section column separates references from definitions.
    const bool runtime_name = line.find("korvane_static_") != std::string::npos;
    if (runtime_name && line.find(" GLOBAL ") != std::string::npos) {
      (line.find(" UND ") != std::string::npos ? undefined : global_defined) += 1;
    }
  }
  EXPECT_EQ(global_defined, 10u);
  EXPECT_EQ(undefined, 6u);
}

// The cache variable names a path inside the fresh test directory, so results of earlier runs are
// not found there.
TEST_F(Tools, KernelCompileRunsAgainstThisSdk) {
  ::setenv("IPU_KERNEL_CACHE", path("cache").c_str(), 1);
  const auto toolchain = ipu_elf::Toolchain::from_sdk(sdk_dir());
  // One list is empty, one has two options and one has a single option, so passing on none,
  // several and one is covered.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"-O3", "-g"},
        std::vector<std::string>{"-Ofast"}}) {
    auto artifact = toolchain.compile("device/static_runtime.S", "static_runtime", options);
    ASSERT_TRUE(artifact.has_value()) << support::report(artifact.error());
    EXPECT_TRUE(artifact->inspect().has_value());
  }
  ::unsetenv("IPU_KERNEL_CACHE");
}

// The rows run in order and share out.gp. The successful popc rows come first and leave a
// container there, which the pop-objdump rows then name, so those refusals are about the arguments
// and not about an absent file.
TEST_F(Tools, CommandLinesAndExitStatuses) {
  write("good.S", "    halt\n");
  write("bad.S", "    halt\n    frob $m1\n");
  const std::string good = path("good.S").string();
  const std::string out = path("out.gp").string();
  struct Case {
    const char* tool;
    std::string arguments;
    int status;
    std::string error;  // a part of standard error, for failures
  };
  // Positions count from 1: in bad.S the word frob follows four spaces on the second line, which
  // gives 2:5.
  const Case cases[] = {
      {"popc", "--target ipu21 " + good + " -o " + out, 0, ""},
      {"popc", "--target ipu21 -O0 -g " + good + " -o " + out, 0, ""},
      {"popc", "--target ipu21 -O3 -g " + good + " -o " + out, 0, ""},
      {"popc", "--target ipu21 -Os " + good + " -o " + out, 0, ""},
      {"popc", "--target ipu21 -Ofast " + good + " -o " + out, 0, ""},
      {"popc", "--target ipu21 -O1 -O2 " + good + " -o " + out, 0, ""},
      {"popc", "--help", 0, ""},
      {"popc", good + " -o " + out, 1, "--target is required"},
      {"popc", "--target ipu9 " + good + " -o " + out, 1,
       "unsupported target 'ipu9' (the only target is ipu21)"},
      {"popc", "--target ipu21 -O4 " + good + " -o " + out, 1, "popc: error:"},
      {"popc", "--target ipu21 --frobnicate " + good + " -o " + out, 1, "popc: error:"},
      {"popc", "--target ipu21 " + good, 1, "-o is required"},
      {"popc", "--target ipu21 " + path("missing.S").string() + " -o " + out, 1,
       "cannot access " + path("missing.S").string()},
      {"popc", "--target ipu21 " + path("bad.S").string() + " -o " + out, 1,
       path("bad.S").string() + ":2:5: error: unknown instruction 'frob'\n"},
      {"pop-objdump", "extract ipu20 " + out, 1, "unsupported target 'ipu20'"},
      {"pop-objdump", "extract ipu21 " + path("missing.gp").string(), 1,
       "pop-objdump: error: " + path("missing.gp").string() +
           ": No such file or directory (os error 2)\n"},
      {"pop-objdump", "extract ipu21 " + good, 1, "not a popc container"},
      // Usage errors say what the subcommand wants, whichever operand is missing.
      {"pop-objdump", "metadata ipu21", 1,
       "pop-objdump: error: metadata wants a target and a container file\n"},
      {"pop-objdump", "metadata " + out, 1,
       "pop-objdump: error: metadata wants a target and a container file\n"},
      {"pop-objdump", "metadata ipu21 " + out + " " + out, 1,
       "pop-objdump: error: metadata wants a target and a container file\n"},
      {"pop-objdump", "extract " + out, 1,
       "pop-objdump: error: extract wants a target and a container file\n"},
      {"pop-objdump", "extract --frob ipu21 " + out, 1,
       "pop-objdump: error: extract wants a target and a container file\n"},
      {"pop-objdump", "disasm", 1,
       "pop-objdump: error: disasm wants one file: a container, object or executable\n"},
      {"pop-objdump", "disasm " + out + " " + out, 1,
       "pop-objdump: error: disasm wants one file: a container, object or executable\n"},
      {"pop-objdump", "frob ipu21 " + out, 1,
       "pop-objdump: error: unknown subcommand 'frob': expected extract, metadata or disasm\n"},
      {"pop-objdump", "", 1,
       "pop-objdump: error: expected a subcommand: extract, metadata or disasm\n"},
      {"pop-objdump", "disasm " + good, 1, "pop-objdump: error:"},
      // A fill into a section without bytes once crashed popc.
      {"popc", "--target ipu21 fuzz/regressions/fuzz_assemble/popc-segv-fill.S -o " + out, 1,
       "popc-segv-fill.S:60:16: error: fill value 11 in section .bss, which holds no data\n"},
      // Every input is a regular file read up to 64 MiB, so an endless
      // device is refused.
      {"popc", "--target ipu21 /dev/zero -o " + out, 1,
       "popc: error: cannot access /dev/zero\n\nCaused by:\n    /dev/zero is a character "
       "device, not a regular file\n"},
      {"pop-objdump", "extract ipu21 /dev/zero", 1,
       "pop-objdump: error: /dev/zero: /dev/zero is a character device, not a regular file\n"},
      {"pop-objdump", "disasm /dev/zero", 1,
       "pop-objdump: error: /dev/zero: /dev/zero is a character device, not a regular file\n"},
  };
  for (const Case& c : cases) {
    const ToolRun result = run(c.tool, c.arguments);
    EXPECT_EQ(result.status, c.status) << c.tool << " " << c.arguments << "\n" << result.err;
    // A failing row needs its text somewhere in standard error, while a successful one must leave
    // standard error empty. The help row is exempt from that second check.
    if (c.status != 0) {
      EXPECT_NE(result.err.find(c.error), std::string::npos) << c.tool << " " << c.arguments << "\n"
                                                             << result.err;
    } else if (c.arguments != "--help") {
      EXPECT_EQ(result.err, "") << c.arguments;
    }
  }
  // A failed assembly writes no output file.
  fs::remove(out);
  // The successful rows above left out.gp behind, so without the removal just before this the
  // existence check would find the old file.
  EXPECT_EQ(run("popc", "--target ipu21 " + path("bad.S").string() + " -o " + out).status, 1);
  EXPECT_FALSE(fs::exists(out));
}

// disasm lists only tile code: any other machine, class, byte order or file
// type is refused with what it is, in one line that names the file.
TEST_F(Tools, DisasmRefusesWhatIsNotATileObject) {
  // A real object is built first and then altered in one byte, so the file type is the sole reason
  // to refuse it.
  write("good.S", "    halt\n");
  const std::string gp = path("good.gp").string();
  ASSERT_EQ(run("popc", "--target ipu21 " + path("good.S").string() + " -o " + gp).status, 0);
  ToolRun extract = run("pop-objdump", "extract ipu21 " + gp);
  ASSERT_EQ(extract.status, 0);
  std::string shared = extract.out;
  // The identification bytes fill offsets 0 to 15, and e_type is the 16-bit field after them. In a
  // little-endian file offset 16 is its low byte, so 1 becomes 3 while the high byte stays 0.
  shared[16] = 3;  // e_type ET_DYN
  std::ofstream(path("shared.o"), std::ios::binary) << shared;

  struct Case {
    std::string file;
    std::string message;  // after "FILE: "
  };
  // The order of the tool's checks shows in the messages: aarch64.o has a foreign machine too, yet
  // its class is what gets reported. arm_le.o has the right class and byte order, so there the
  // machine is named.
  const Case cases[] = {
      {"ipu-elf/tests/data/aarch64.o",
       "ELF error: not an IPU tile object: the file is little-endian ELF64, not little-endian "
       "ELF32"},
      {"ipu-elf/tests/data/arm_be.o",
       "ELF error: not an IPU tile object: the file is big-endian ELF32, not little-endian ELF32"},
      {"ipu-elf/tests/data/arm_le.o", "ELF error: ELF machine 0x28 is not an IPU tile object"},
      {path("shared.o").string(),
       "ELF error: ELF type 3 is neither a relocatable object (1) nor an executable (2)"},
      {path("good.S").string(),
       "cannot read the ELF file: not an ELF file: it does not begin with the ELF magic 7f 45 4c "
       "46"},
      {path("missing.o").string(), "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    const ToolRun result = run("pop-objdump", "disasm " + c.file);
    EXPECT_EQ(result.status, 1) << c.file;
    // The refusal has to come before any listing is printed.
    EXPECT_EQ(result.out, "") << c.file;
    // The whole of standard error is compared, so a second message or a changed word fails, unlike
    // the substring search in the command line table.
    EXPECT_EQ(result.err, "pop-objdump: error: " + c.file + ": " + c.message + "\n");
  }
}

// The refusals the assembler must make, seen from the command line: one
// diagnostic naming file, line and column, and exit status 1.
TEST_F(Tools, PopcRefusesBadSourcesWithExitStatusOne) {
  struct Case {
    const char* source;
    const char* diagnostic;  // after "FILE:"
  };
  // The range row is one past the limit: 0x100000 is 1048576 and the largest accepted value is
  // 0xfffff. Columns point at the operand: after four spaces, "setzi $m0, " fills columns 5 to 15,
  // so the number starts at 16.
  const Case cases[] = {
      {"    halt\n    mov $m0, $m1\n", "2:5: error: unknown instruction 'mov'"},
      {"    setzi $m0, 0x100000\n",
       "1:16: error: operand 2 of setzi out of range: 1048576 (expected 0 to 0xfffff)"},
      {"    brz $m0, .Lmissing\n", "1:14: error: undefined local label '.Lmissing'"},
      {"again:\n    halt\nagain:\n",
       "3:1: error: duplicate label 'again' (first defined on line 1)"},
      {"#include \"tile.h\"\n    halt\n",
       "1:1: error: preprocessor directive '#include' is not supported: popc assembles its input "
       "without a preprocessor"},
  };
  for (const Case& c : cases) {
    write("bad.S", c.source);
    const std::string source = path("bad.S").string();
    const ToolRun result =
        run("popc", "--target ipu21 -O2 " + source + " -o " + path("bad.gp").string());
    EXPECT_EQ(result.status, 1) << c.source;
    // Equality with a single line also proves that one mistake does not set off further
    // diagnostics.
    EXPECT_EQ(result.err, source + ":" + c.diagnostic + "\n");
    EXPECT_FALSE(fs::exists(path("bad.gp")));
  }
}

TEST_F(Tools, BootloaderIsOneSignedLoadSegment) {
  const fs::path file = sdk_dir() / "bin" / "ipu" / bootloader_file_name;
  auto bytes = support::read_file(file, support::input_limit);
  ASSERT_TRUE(bytes.has_value()) << file;
  auto reader = ipu_elf::ObjectReader::from_bytes(*bytes);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->header().elf_class, 1);
  EXPECT_EQ(reader->header().data, 1);
  EXPECT_EQ(reader->header().type, 2);  // ET_EXEC
  EXPECT_EQ(reader->header().machine, 248);
  // The index and the call for segment 0 below rely on this count.
  ASSERT_EQ(reader->segments().size(), 1u);
  const auto& segment = reader->segments()[0];
  EXPECT_EQ(segment.type, 1u);  // PT_LOAD
  EXPECT_EQ(segment.virtual_address, bootloader_load_address);
  EXPECT_LE(segment.memory_size, bootloader_max_size);
  // Equal sizes mean that no part of the segment is zero-filled at load time: the whole image is
  // in the file.
  EXPECT_EQ(segment.file_size, segment.memory_size);
  const auto contents = reader->segment_contents(0);
  ASSERT_TRUE(contents.has_value());
  // The comparison below is given no end for the contents, so they must be at least as long as the
  // signature.
  ASSERT_GE(contents->size(), bootloader_signature.size());
  EXPECT_TRUE(
      std::equal(bootloader_signature.begin(), bootloader_signature.end(), contents->begin()));
  // The text is spelled out here as well, so a change to the signature constant does not pass
  // unnoticed.
  EXPECT_EQ(std::string(contents->begin(), contents->begin() + 16), "KOR@VAN@BOO@T21@");
  const ToolRun disasm = run("pop-objdump", "disasm " + file.string());
  ASSERT_EQ(disasm.status, 0) << disasm.err;
  // The signature is listed as code. Its first four bytes, K O R @, are 4b 4f 52 40, which read as
  // a little-endian word give 40524f4b, shown as sync with the low 24 bits, 0x524f4b, as operand.
  EXPECT_NE(disasm.out.find("0004c000 <tile_bootloader_start>:\n"
                            "   4c000:\t40524f4b\tsync 0x524f4b\n"),
            std::string::npos)
      << disasm.out;

  if (std::system("command -v readelf >/dev/null 2>&1") != 0) GTEST_SKIP() << "no readelf";
  const std::string readelf = "readelf -l --wide " + file.string() + " >" + path("l").string();
  ASSERT_EQ(std::system(readelf.c_str()), 0);
  const std::string listing = slurp(path("l"));
  std::size_t loads = 0;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // Rows of the program header table for other segment types, and the text around the table, are
    // passed over.
    if (line.find("  LOAD ") == std::string::npos) continue;
    ++loads;
    EXPECT_NE(line.find(" 0x0004c000 "), std::string::npos) << line;
  }
  // The address check inside the loop never runs if no LOAD row is found, so the count is what
  // makes that case fail.
  EXPECT_EQ(loads, 1u);
}

}  // namespace
}  // namespace ipu_sdk
