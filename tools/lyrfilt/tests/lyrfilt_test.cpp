/*
 * Checks the command line, the file run and the setup report from the outside, through the same
 * entry points the program's main uses. Parse turns words into a Parsed, and its options feed
 * RunFile or RunSetup, so the file and setup tests also depend on parsing. The file tests share a
 * fixture that gives them a scratch directory and raw float32 helpers; their expected samples come
 * from driving a FilterChain by hand or from a second run on another file format. Errors are
 * matched by a fragment of their text, so rewording a message can break a test.
 */
#include "tools/lyrfilt/LyrFilt.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sound/Sound.h"
#include "sigfilter/FilterChain.h"

namespace lyr::lyrfilt {
namespace {

// Puts the program name in front, because ParseCommandLine expects argv[0] and the cases list just
// the words after it.
Result<Parsed> Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "lyrfilt");
    return ParseCommandLine(args);
}

TEST(LyrFiltCommandLine, HelpAndVersionEverywhere) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"setup", "--help"}, {"run", "-h"}, {"run", "--fs", "100", "--help"}}) {
        // The last case leaves --in and --out unset, yet help must still win over the complaint
        // about missing options. The text is found by a Russian mode name, so this source and the
        // usage text must both stay UTF-8.
        auto p = Parse(args);
        ASSERT_TRUE(p) << args[0];
        EXPECT_FALSE(p->options);
        EXPECT_EQ(p->exitCode, 0);
        EXPECT_NE(p->text.find("интегр. 2"), std::string::npos) << "the modes are explained";
    }
    auto v = Parse({"--version"});
    ASSERT_TRUE(v);
    // rfind with start position 0 can match nowhere but at the beginning, so this tests a prefix
    // and leaves the version itself open.
    EXPECT_EQ(v->text.rfind("lyrfilt ", 0), 0u);
}

TEST(LyrFiltCommandLine, BadLinesNameTheOptionAndValue) {
    struct Case {
        std::vector<std::string> args;
        // The fragment the error must contain: the option when it is unknown, missing or lacks its
        // value, or the bad value in its quotes. Searching for "-5" with the quotes keeps the
        // match from succeeding on some other part of the message.
        const char* named;
    };
    const Case cases[] = {
        {{"setup", "--fs", "abc"}, "--fs"},
        {{"setup", "--fs", "-5"}, "\"-5\""},
        {{"setup", "--fs", "100", "--mode", "1.5"}, "\"1.5\""},
        {{"run", "--fs", "100", "--in", "a", "--out", "b", "--block", "0"}, "--block"},
        {{"run", "--fs", "100", "--in", "a", "--out", "b", "--block", "5x"}, "\"5x\""},
        {{"setup", "--fs", "100", "--lowpass"}, "--lowpass"},
        {{"setup", "--fs", "100", "--colour", "red"}, "--colour"},
        {{"setup"}, "--fs"},
        {{"filter"}, "filter"},
        {{"run", "--fs", "100"}, "--in"},
    };
    for (const Case& c : cases) {
        auto p = Parse(c.args);
        ASSERT_FALSE(p) << c.named;
        EXPECT_NE(p.error().reason.find(c.named), std::string::npos) << p.error().reason;
    }
}

// Gives each test a directory of its own under the system's temporary directory and removes it
// with its contents afterwards. The process id in the name keeps test processes running at the
// same time apart; tests within one process reuse the name one after another.
class LyrFiltFiles : public testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() / ("lyrfilt_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Path(const char* name) const { return (m_dir / name).string(); }
    // Writes the samples as raw float32 in the machine's byte order. With extraBytes from 1 to 3
    // the file ends in the middle of a sample: 1234 samples and 3 extra bytes make 4939 bytes.
    static void WriteFloats(const std::string& path, const std::vector<float>& v, std::size_t extraBytes = 0) {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
        for (std::size_t i = 0; i < extraBytes; ++i) f.put('\0');
    }
    // The division rounds down, so a trailing part of a sample is dropped. The bytes are copied
    // with memcpy because a char buffer may not be read as floats through a cast pointer.
    static std::vector<float> ReadFloats(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
        std::vector<float> v(bytes.size() / 4);
        std::memcpy(v.data(), bytes.data(), v.size() * 4);
        return v;
    }
    // The shared settings: at 1000 Hz the default block of 0.1 s is 100 samples, the step the
    // block test below repeats by hand.
    Options RunOptions(std::string in, std::string out) {
        auto p = Parse({"run", "--fs", "1000", "--mode", "1", "--lowpass", "100", "--in", in, "--out", out});
        EXPECT_TRUE(p);
        return *p->options;
    }
    std::filesystem::path m_dir;
};

// The output may not be the input under any name: the input stays whole.
TEST_F(LyrFiltFiles, RefusesTheInputAsOutput) {
    const std::vector<float> x(2500, 1.5f);
    WriteFloats(Path("a.f32"), x);
    std::filesystem::create_hard_link(Path("a.f32"), Path("b.f32"));
    std::filesystem::create_symlink(Path("a.f32"), Path("c.f32"));
    // The three names reach one file: its own path, a hard link with the same inode, and a
    // symbolic link that resolves to it. Comparing path strings would catch just the first.
    for (const char* out : {"a.f32", "b.f32", "c.f32"}) {
        const Status st = RunFile(RunOptions(Path("a.f32"), Path(out)), stderr);
        ASSERT_FALSE(st) << out;
        EXPECT_NE(st.error().reason.find("is the input file"), std::string::npos);
    }
    // Checked after all three attempts: opening the output with truncation before the comparison
    // would have emptied the input even though the run was refused.
    EXPECT_EQ(ReadFloats(Path("a.f32")), x);
}

// A file is filtered exactly as the chain filters it in 0.1 s blocks; a trailing part of a
// sample is reported, the samples before it are written.
TEST_F(LyrFiltFiles, RunIsTheChainBlockByBlock) {
    std::vector<float> x(1234);
    // A sine on a slow ramp gives every block different content, so a block that is skipped,
    // repeated or out of order changes the result.
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = float(std::sin(0.05 * double(k)) + 0.001 * double(k));
    WriteFloats(Path("in.f32"), x, 3);
    const Options o = RunOptions(Path("in.f32"), Path("out.f32"));
    const Status st = RunFile(o, stderr);
    // The run ends in an error because of the 3 extra bytes, but the output is still compared
    // below: the whole samples must have been written before the error was returned.
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().reason.find("ends inside a sample"), std::string::npos);

    sigfilter::FilterChain chain;
    // A copy, because setup may change the settings it is given; the chain then has to process
    // with the settings as setup left them.
    sigfilter::FilterSettings s = o.settings;
    ASSERT_TRUE(chain.SetupFilterChain(0, s, o.input));
    std::vector<float> expected;
    // 1234 samples make 12 blocks of 100 and a last one of 34. The filter keeps its state between
    // blocks, so one chain has to take them in order.
    for (std::size_t pos = 0; pos < x.size(); pos += 100) {
        const std::size_t n = std::min<std::size_t>(100, x.size() - pos);
        std::copy_n(x.begin() + std::ptrdiff_t(pos), n, chain.InputBuffer().begin());
        const auto y = chain.ProcessFilterBlock(0, s, n);
        expected.insert(expected.end(), y.begin(), y.end());
    }
    // Exact equality with no tolerance: both sides must do the same arithmetic on the same block
    // boundaries.
    EXPECT_EQ(ReadFloats(Path("out.f32")), expected);
}

// A sound file is filtered into a float32 WAV with the same samples as the raw file gives; a
// rate other than FS is refused with both named.
TEST_F(LyrFiltFiles, SoundFilesInAndOut) {
    std::vector<float> x(2345);
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = float(0.5 * std::sin(0.07 * double(k)));
    WriteFloats(Path("in.f32"), x);
    {
        // The inner scope destroys the writer before the file is read, so that the WAV is finished
        // by then.
        sound::WriterOptions w;
        w.rate = 1000;
        auto writer = sound::SoundWriter::Create(Path("in.wav"), w);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->Write(x.data(), int64_t(x.size())));
    }
    ASSERT_TRUE(RunFile(RunOptions(Path("in.f32"), Path("out.f32")), stderr));
    ASSERT_TRUE(RunFile(RunOptions(Path("in.wav"), Path("out.wav")), stderr));
    auto reader = sound::SoundReader::Open(Path("out.wav"));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->Info().rate, 1000.0);
    // Asks for far more than the 2345 samples, so surplus samples at the end of the output would
    // show up in the comparison.
    auto y = reader->ReadChannel(0, 100000);
    ASSERT_TRUE(y);
    EXPECT_EQ(*y, ReadFloats(Path("out.f32")));

    auto p = Parse({"run", "--fs", "2000", "--in", Path("in.wav"), "--out", Path("x.wav")});
    ASSERT_TRUE(p);
    const Status st = RunFile(*p->options, stderr);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().reason.find("1000 Hz"), std::string::npos) << st.error().reason;
}

// Hands f a temporary stream and returns what was written to it, because RunSetup prints to a
// FILE* and not to a string. The rewind is needed between writing and reading the same stream.
std::string Capture(const std::function<void(std::FILE*)>& f) {
    std::FILE* t = std::tmpfile();
    f(t);
    std::rewind(t);
    std::string s;
    for (int c; (c = std::fgetc(t)) != EOF;) s += char(c);
    std::fclose(t);
    return s;
}

// setup names the stages in the order they run and the states in words; every clamped setting
// is reported with the value asked and the value used.
TEST(LyrFiltSetup, StagesInWordsAndClampsReported) {
    auto p = Parse({"setup", "--fs", "50000", "--mode", "7", "--unit", "m/s^2", "--reference", "0.0003", "--highpass",
                    "30000", "--lowpass", "10000", "--envelope", "1000"});
    ASSERT_TRUE(p);
    std::string err;
    // The two captures are nested so that one call of RunSetup fills both: the inner one collects
    // the warnings, the outer one the report.
    const std::string out =
        Capture([&](std::FILE* o) { err = Capture([&](std::FILE* e) { EXPECT_EQ(RunSetup(*p->options, o, e), 0); }); });
    // The whole line is matched, so the order of the stages counts as well as their names. The
    // high-pass shows the value used, 24998 Hz, which is 2 Hz under half the 50000 Hz rate, and
    // not the 30000 Hz asked.
    EXPECT_NE(out.find("stages: DC blocker 1, DC blocker 2, mode stage (интегр. 2, row 7), scale 1, second "
                       "integrator, low-pass 10000 Hz (10 poles), high-pass 24998 Hz (2 poles), square, envelope "
                       "section 1, envelope section 2, square root\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("mode: 4 (интегр. 2)\n"), std::string::npos);
    EXPECT_NE(out.find("lowpass_state: 2 (on, designed)\n"), std::string::npos);
    EXPECT_NE(out.find("unit: mm\n"), std::string::npos) << "m/s^2 integrated twice is mm, in Latin letters";
    EXPECT_NE(err.find("--mode: asked 7, used 4"), std::string::npos) << err;
    EXPECT_NE(err.find("--highpass: asked 30000 Hz, used 24998 Hz"), std::string::npos) << err;
    EXPECT_NE(err.find("--envelope: asked 1000 ms, used 500 ms"), std::string::npos) << err;
    EXPECT_EQ(err.find("--lowpass"), std::string::npos) << "a setting within its band is not reported";
}

}  // namespace
}  // namespace lyr::lyrfilt
