// lyrcalc end to end: the command line, the conversion and the run over the simulated server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/sound/Sound.h"
#include "tools/lyrcalc/LyrCalc.h"

namespace lyr::lyrcalc {
namespace {

struct Outcome {
    int status;
    std::string out, err;
};

Outcome Call(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int status = Main(args, out, err);
    return {status, out.str(), err.str()};
}

// Runs `formulas` over channels given as -c options and keeps every formula's samples.
RunResult RunAll(const std::vector<std::string>& channelSpecs, const std::vector<std::string>& formulas, double seconds,
                 double start = 0.0) {
    RunOptions options;
    for (const auto& spec : channelSpecs) {
        auto channel = ParseChannelOption(spec);
        EXPECT_TRUE(channel) << channel.error().reason;
        if (channel) options.channels.push_back(*channel);
    }
    options.formulas = formulas;
    options.seconds = seconds;
    options.start = start;
    options.tickRate = 1e9;
    options.keepSamples = true;
    auto result = RunFormulas(options);
    EXPECT_TRUE(result) << result.error().reason;
    return result ? *result : RunResult{};
}

TEST(LyrCalcCheck, PrintsThePostfixStringOrError) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{"check", "-c", "U1", "-c", "U2", "Max(<U1>, 0.5)*2+!<U2>"}, "<U1> 0.5 max 2 * <U2> ! + \n", 0},
        {{"check", "stepgen(0, 1, 2, 3)"}, "0 1 2 3 4 stepgen \n", 0},
        {{"check", "-c", "my chan", "<my chan> * 2"}, "<my chan> 2 * \n", 0},
        {{"check", "-c", "U1", "<U2>+1"}, "error\n", 1},
        {{"check", "+<U1>"}, "error\n", 1},
        {{"check", ""}, "error\n", 1},
        // Converts, but the tree builder refuses it: check says so as run would.
        {{"check", "!!2"}, "error\n", 1},
        {{"check", "!(!2)"}, "2 ! ! \n", 0},
        {{"check", "-c", "A=1000", "firwb(<A>)"}, "error\n", 1},  // whole-body needs a multiple of 640 Hz
        {{"check", "-c", "A=6400", "firwb(<A>)"}, "<A> firwb \n", 0},
    };
    for (const Case& c : cases) {
        const Outcome o = Call(c.args);
        EXPECT_EQ(o.out, c.out) << c.args.back();
        EXPECT_EQ(o.status, c.status) << c.args.back();
        if (c.status == 1) {
            EXPECT_TRUE(o.err.find("at character") != std::string::npos ||
                        o.err.find("cannot be built") != std::string::npos)
                << o.err;
        }
    }
}

TEST(LyrCalcRun, ArithmeticEdgeCases) {
    const std::vector<std::pair<std::string, float>> cases = {
        {"1/0", 1.0f / 0.11627197265625f},  // 8.6004...
        {"1/(0-0.05)", -1.0f / 0.11627197265625f},
        {"1/4", 0.25f},
        {"7%3", 1.0f},
        {"(0-7)%3", -1.0f},
        {"7.5%2", 1.5f},
        {"(0-8)^(1/3)", 0.0f},
        {"2^(0-1)", 0.5f},
        {"0^0", 1.0f},
        {"8/4/2", 1.0f},
        {"2^3^2", 64.0f},
        {"<U1>+<U2>*2", 0.0f},
        {"greater(1, 1)", 0.0f},
        {"equal(1, 1.05, 0.1)", 1.0f},
        {"equal(1, 1.1, 0.1)", 0.0f},
        {"equal3(5, 1, 2)", 1.0f},
        {"equal3(1, 5, 2)", -1.0f},
        {"equal3(1, 2, 2)", 0.0f},
        {"!(0-3)", 3.0f},
        {"|(0-2.5)", 2.5f},
        {"2!", -2.0f},
        {".5", 0.5f},
        {"<pi>*2", 2.0f * 3.1415927f},
    };
    std::vector<std::string> formulas;
    for (const auto& c : cases) formulas.push_back(c.first);
    const RunResult r = RunAll({"U1=1000:const(0)", "U2=1000:const(0)"}, formulas, 0.2);
    ASSERT_EQ(r.formulas.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(r.formulas[i].samples.size(), 200u) << cases[i].first;
        for (float v : r.formulas[i].samples) ASSERT_EQ(v, cases[i].second) << cases[i].first;
    }
}

TEST(LyrCalcRun, HalfRateChannelIsInterpolated) {
    // H's sample k has the value k; the formula runs at A's 10 kHz, twice H's rate, so output
    // sample j lies on H's sample j / 2 - 1 (from 0 before H's first sample).
    const RunResult r = RunAll({"A=10000:const(0)", "H=5000:ramp(5000)"}, {"<H>+<A>"}, 0.3);
    ASSERT_EQ(r.formulas[0].n, 1000);
    const auto& s = r.formulas[0].samples;
    ASSERT_EQ(s.size(), 3000u);
    for (std::size_t k = 2; k < s.size(); ++k) ASSERT_EQ(s[k], 0.5f * static_cast<float>(k) - 1.0f) << k;
}

TEST(LyrCalcRun, SlowChannelReadsTheTimeItIsAskedFor) {
    // A 3333 Hz channel under a 10 kHz formula carries its read position from block to block;
    // a node that asks another time (a shift, a parameter at time 0) still gets that time.
    struct Case {
        const char* formula;
        double start;
        double at;        // block whose first sample is checked
        double expected;  // the ramp's value there (one channel sample behind, as interpolation is)
    } cases[] = {
        {"timeshift(<A>,1)+<B>", 0.0, 1.5, 0.5 - 1.0 / 3333},
        {"timeshift(<A>,<time>-5)+<B>", 5.0, 5.5, 5.0 - 1.0 / 3333},
        {"timeshift(<A>,0.25)+<B>", 0.0, 1.2, 0.95 - 1.0 / 3333},
    };
    for (const Case& c : cases) {
        const RunResult r = RunAll({"A=3333:ramp(1)", "B=10000:const(0)"}, {c.formula}, 1.0 + c.at - c.start, c.start);
        const auto& s = r.formulas[0].samples;
        const std::size_t k = static_cast<std::size_t>(std::llround((c.at - c.start) * 10)) * 1000;
        ASSERT_GT(s.size(), k) << c.formula;
        EXPECT_NEAR(s[k], c.expected, 2e-4) << c.formula;
    }
    // amgen reads its level at time 0 in every block: the envelope does not follow the live signal.
    const RunResult r = RunAll({"S=3333:sine(3,1,0.2)", "B=10000:const(0)"}, {"amgen(1000,10,<S>,0)+<B>"}, 1.0);
    const auto& s = r.formulas[0].samples;
    float first = 0, later = 0;
    for (std::size_t k = 0; k < 1000; ++k) first = std::max(first, std::fabs(s[k]));
    for (std::size_t k = 1000; k < s.size(); ++k) later = std::max(later, std::fabs(s[k]));
    EXPECT_LT(first, 0.3f);
    EXPECT_NEAR(later, first, 1e-3);
}

TEST(LyrCalcRun, ThreeChannelsOfOneGroupAreShiftedByHalfSamples) {
    const RunResult r =
        RunAll({"p1=1000:ramp(1000),group=1", "p2=1000:ramp(1000),group=1", "p3=1000:ramp(1000),group=1"},
               {"<p1>", "<p2>", "<p3>"}, 0.3);
    const float h[] = {0.5f, 0.0f, -0.5f};
    for (int f = 0; f < 3; ++f) {
        const auto& s = r.formulas[f].samples;
        ASSERT_EQ(s.size(), 300u);
        for (std::size_t k = 3; k < s.size(); ++k) ASSERT_NEAR(s[k], k - 3.0f + h[f], 1e-4f) << f << " " << k;
    }
}

TEST(LyrCalcRun, OutputRateIsTheFormulasRate) {
    // F1 reads a 10 kHz and a 1 kHz channel: its output is published at 10 kHz, so a formula
    // over F1 alone runs at 10 kHz too and sees F1's samples one to one.
    const RunResult r = RunAll({"A=10000:ramp(10000)", "B=1000:const(1)"}, {"<A>+<B>", "<F1>"}, 0.3);
    EXPECT_EQ(r.formulas[0].n, 1000);
    EXPECT_EQ(r.formulas[1].n, 1000);
    EXPECT_EQ(r.formulas[1].samples, r.formulas[0].samples);
}

TEST(LyrCalcRun, WritesCsvAndF32Files) {
    const auto dir = std::filesystem::temp_directory_path() / ("lyrcalc_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string csv = (dir / "out.csv").string();
    Outcome o = Call({"run", "-c", "A=1000:ramp(1000)", "-c", "B=500:const(2)", "-f", "<A>", "-f", "<B>*<B>", "-u",
                      "V^2", "-f", "<B>+0", "--seconds", "0.2", "--tick-rate", "1e9", "-o", csv});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("3 formulas, 2 blocks"), std::string::npos) << o.out;
    std::ifstream in(csv);
    std::string header, row;
    std::getline(in, header);
    EXPECT_EQ(header, "time [s],F1: <A>,F2: <B>*<B> [V^2],F3: <B>+0");
    std::vector<std::string> rows;
    while (std::getline(in, row)) rows.push_back(row);
    ASSERT_EQ(rows.size(), 200u);
    EXPECT_EQ(rows[5], "0.005000000,5,,");  // F2 and F3 run at 500 Hz: every second cell is empty
    EXPECT_EQ(rows[6], "0.006000000,6,4,2");

    o = Call({"run", "-f", "<U1>", "-f", "<U3>", "--seconds", "0.5", "--tick-rate", "1e9", "-o",
              (dir / "out.f32").string()});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(std::filesystem::file_size(dir / "out1.f32"), 5u * 1000 * 4);  // U1: 10 kHz
    EXPECT_EQ(std::filesystem::file_size(dir / "out2.f32"), 5u * 100 * 4);   // U3: 1 kHz
    std::filesystem::remove_all(dir);
}

TEST(LyrCalcRun, ErrorsNameTheFormulaOrTheOptionAndTheReason) {
    // Exit 2 for a bad command line, 1 for a formula that cannot run; the message names what.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"run", "-f", "(<U1>+)<U2>"}, 1, "formula 1 ((<U1>+)<U2>): '+' takes 2 operands but finds 1"},
        {{"run", "-f", "1", "-f", "nosuch(<U1>)"}, 1, "formula 2 (nosuch(<U1>)): error at character"},
        {{"run", "-f", "<F2>", "-f", "1"}, 1, "formula 1 (<F2>) reads F2, which has no data"},
        {{"run", "-f", "<F1>"}, 1, "formula 1 (<F1>): error"},  // a slot never sees its own output
        {{"run", "-c", "A=5:const(1)", "-f", "<A>"}, 1, "block size is 0"},
        {{"run", "-c", "A=1000", "-f", "1"}, 2, "expected NAME=RATE:SOURCE"},
        {{"run", "-c", "A=const(1)", "-f", "1"}, 2, "a RATE is needed"},
        {{"run", "-c", "A=1000:wobble(3)", "-f", "1"}, 2, "-c A=1000:wobble(3)"},
        {{"run", "-c", "A=1000:const(1),color=red", "-f", "1"}, 2, "unknown option 'color=red'"},
        {{"run", "-c", "A=1000:const(1)", "-c", "A=10:const(1)", "-f", "1"}, 2, "channel name given twice"},
        {{"run", "-c", "A=1000:const(1)", "--server-config", "x.cfg", "-f", "1"}, 2, "not both"},
        {{"run", "-f", "1", "-o", "out.txt"}, 2, "option -o: \"out.txt\" must end in .csv, .f32 or .wav"},
        {{"run"}, 2, "no formula given"},
        {{"run", "--seconds", "abc", "-f", "1"}, 2, "option --seconds: \"abc\" is not a number"},
        {{"run", "--seconds", "-1", "-f", "1"}, 2, "option --seconds: \"-1\" is outside"},
        {{"run", "--tick-rate", "0", "-f", "1"}, 2, "option --tick-rate"},
        {{"run", "-u", "V", "-f", "1"}, 2, "option -u: follows a -f FORMULA"},
        {{"run", "-F", "/nonexistent/formulas.txt"}, 2, "cannot be read"},
        {{"run", "--frobnicate"}, 2, "unknown argument '--frobnicate'"},
        {{"run", "--server", "bogus", "-f", "1"}, 2, "option --server: \"bogus\" is not sim"},
        {{"run", "--server", "lyrserver:", "-f", "1"}, 2, "option --server"},
        {{"run", "--server", "sim", "-c", "A=1000:const(1)", "-f", "1"}, 2, "no -c, --server-config or --start"},
        {{"run", "--server", "sim", "--start", "3", "-f", "1"}, 2, "no -c, --server-config or --start"},
        {{"run", "--server", "sim:/nonexistent/server.cfg", "-f", "1"}, 1, "/nonexistent/server.cfg"},
        {{"run", "--server", "lyrserver:/nonexistent/lyrserver.sock", "-f", "1"}, 1, "no server answers"},
        {{"frobnicate"}, 2, "unknown command"},
        {{}, 2, "usage:"},
        {{"functions", "nosuch"}, 2, "no function, operator or constant named"},
    };
    for (const Case& c : cases) {
        const Outcome o = Call(c.args);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
}

// In real time against the simulated server: the run starts at the server's newest complete
// block, follows its clock block by block and computes from the server's own samples.
TEST(LyrCalcRun, AgainstAServerInRealTimeFromItsCurrentBlock) {
    const std::string config = ::testing::TempDir() + "lyrcalc_rt_" + std::to_string(::getpid()) + ".cfg";
    std::ofstream(config) << "R rate=1000 source=ramp(1)\n";
    RunOptions options;
    options.server = "sim:" + config;
    options.formulas = {"<R>*2", "<F1>+1"};
    options.seconds = 0.3;
    options.keepSamples = true;
    const auto wallStart = std::chrono::steady_clock::now();
    auto result = RunFormulas(options);
    ASSERT_TRUE(result) << result.error().reason;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    EXPECT_EQ(result->blocks, 3);
    EXPECT_FALSE(result->interrupted);
    // The clock's newest complete block when the run began: on the 0.1 s grid.
    const double t0 = result->startTime;
    EXPECT_GE(t0, 0.0);
    EXPECT_NEAR(t0 * 10.0, std::round(t0 * 10.0), 1e-6);
    // Three blocks of server time: the first is there at once, the other two come in real time.
    EXPECT_GE(wall, 0.15);
    // The ramp's value is its time; a later slot reads the earlier one's output.
    const auto& doubled = result->formulas[0].samples;
    const auto& plusOne = result->formulas[1].samples;
    ASSERT_EQ(doubled.size(), 300u);
    ASSERT_EQ(plusOne.size(), 300u);
    for (std::size_t k = 0; k < doubled.size(); ++k) {
        ASSERT_NEAR(doubled[k], 2.0 * (t0 + static_cast<double>(k) / 1000.0), 1e-5) << k;
        ASSERT_EQ(plusOne[k], doubled[k] + 1.0f) << k;
    }

    // An interrupt ends the run after the block it is in, as a signal does.
    std::atomic<bool> stop{true};
    options.interrupt = &stop;
    options.seconds = 100;
    auto stopped = RunFormulas(options);
    ASSERT_TRUE(stopped) << stopped.error().reason;
    EXPECT_TRUE(stopped->interrupted);
    EXPECT_LE(stopped->blocks, 1);
    std::remove(config.c_str());
}

// A 16-bit PCM WAV of one channel: a 50 Hz tone at `rate` for one second.
void WriteWav(const std::string& path, double rate) {
    lyr::sound::WriterOptions o;
    o.rate = rate;
    o.encoding = lyr::sound::Encoding::Pcm16;
    auto w = lyr::sound::SoundWriter::Create(path, o);
    ASSERT_TRUE(w) << w.error().reason;
    std::vector<float> tone(static_cast<std::size_t>(rate));
    for (std::size_t k = 0; k < tone.size(); ++k)
        tone[k] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 50.0 * k / rate));
    ASSERT_TRUE(w->Write(tone.data(), static_cast<int64_t>(tone.size())));
    ASSERT_TRUE(w->Close());
}

TEST(LyrCalcRun, SoundFileChannelsRunAtTheFilesOwnRate) {
    const std::string wav = ::testing::TempDir() + "lyrcalc_48k_" + std::to_string(::getpid()) + ".wav";
    WriteWav(wav, 48000);
    // Without a rate the file's own: maxfreq finds the 50 Hz tone.
    const RunResult r = RunAll({"A=file(" + wav + ")"}, {"maxfreq(<A>)"}, 2.0);
    ASSERT_EQ(r.formulas[0].n, 4800);
    EXPECT_NEAR(r.formulas[0].samples.back(), 50.0f, 1.0f);
    // A rate that is not the file's is refused with both rates.
    auto refused = ParseChannelOption("A=10000:file(" + wav + ")");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().reason.find("48000 Hz, not 10000 Hz"), std::string::npos) << refused.error().reason;
    EXPECT_TRUE(ParseChannelOption("A=48000:file(" + wav + ")"));

    // Cut off after 1000 bytes: read as far as it goes, and said on standard error.
    const std::string cut = wav + ".cut.wav";
    {
        std::ifstream in(wav, std::ios::binary);
        std::string bytes(1000, '\0');
        in.read(bytes.data(), 1000);
        std::ofstream(cut, std::ios::binary) << bytes;
    }
    const Outcome o = Call({"run", "-c", "A=file(" + cut + ")", "-f", "<A>", "--seconds", "0.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("its header says 48000; it is played as far as it goes"), std::string::npos) << o.err;
    std::remove(cut.c_str());
    std::remove(wav.c_str());
}

TEST(LyrCalcRun, WritesAFloatWavThatRunsAgainAsASource) {
    const std::string wav = ::testing::TempDir() + "lyrcalc_out_" + std::to_string(::getpid()) + ".wav";
    Outcome o =
        Call({"run", "-c", "A=1000:ramp(1000)", "-f", "<A>", "-u", "V", "-f", "<A>*2", "--seconds", "0.5", "-o", wav});
    ASSERT_EQ(o.status, 0) << o.err;
    auto reader = lyr::sound::SoundReader::Open(wav);
    ASSERT_TRUE(reader) << reader.error().reason;
    EXPECT_EQ(reader->Info().rate, 1000.0);
    EXPECT_EQ(reader->Info().channels, 2);
    EXPECT_EQ(reader->Info().encoding, "float32");
    ASSERT_EQ(reader->Info().labels.size(), 2u);
    EXPECT_EQ(reader->Info().labels[0].name, "F1");
    EXPECT_EQ(reader->Info().labels[0].units, "V");
    auto second = reader->ReadChannel(1, 1000);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 500u);
    for (std::size_t k = 0; k < 500; ++k) ASSERT_EQ((*second)[k], 2.0f * static_cast<float>(k)) << k;
    // The recording goes straight back in as a source at its own rate.
    const RunResult r = RunAll({"W=file(" + wav + ",1)"}, {"<W>+1"}, 0.3);
    ASSERT_EQ(r.formulas[0].n, 100);
    EXPECT_EQ(r.formulas[0].samples[150], 301.0f);
    // Formulas at different rates do not fit one WAV.
    o = Call({"run", "-f", "<U1>", "-f", "<U3>", "-o", wav});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("a WAV file holds one rate"), std::string::npos) << o.err;
    std::remove(wav.c_str());
}

TEST(LyrCalcRun, FormulasFromAFileWithUnitsAndTheirOwnNoise) {
    const std::string path = ::testing::TempDir() + "lyrcalc_formulas_" + std::to_string(::getpid()) + ".txt";
    std::ofstream(path) << "# two noise formulas and a gain\n<whitenoise>\n\n<whitenoise>\tV\r\n<U1> * 2\tmV\n";
    auto lines = ReadFormulaFile(path);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 3u);
    EXPECT_EQ((*lines)[1].formula, "<whitenoise>");
    EXPECT_EQ((*lines)[1].units, "V");
    EXPECT_EQ((*lines)[2].units, "mV");
    const std::string csv = ::testing::TempDir() + "lyrcalc_formulas_" + std::to_string(::getpid()) + ".csv";
    const Outcome o = Call({"run", "-F", path, "--seconds", "0.2", "-o", csv});
    ASSERT_EQ(o.status, 0) << o.err;
    std::ifstream in(csv);
    std::string header, row;
    std::getline(in, header);
    EXPECT_EQ(header, "time [s],F1: <whitenoise>,F2: <whitenoise> [V],F3: <U1> * 2 [mV]");
    // Each slot draws from a generator of its own, as each worker thread of the program does.
    int rows = 0;
    while (std::getline(in, row)) {
        const std::size_t a = row.find(','), b = row.find(',', a + 1), c = row.find(',', b + 1);
        ASSERT_EQ(row.substr(a + 1, b - a - 1), row.substr(b + 1, c - b - 1)) << row;
        ++rows;
    }
    EXPECT_EQ(rows, 2000);
    std::remove(path.c_str());
    std::remove(csv.c_str());
}

TEST(LyrCalcRun, FiltersTooShortForTheirBandAreReportedInTheMessages) {
    const Outcome o = Call({"run", "-c", "A=50000:sine(50)", "-f", "firl(<A>,60)", "-f", "firl(<A>,5000)",
                            "--tick-rate", "2.4e9", "--seconds", "0.2"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("F1: firl: 1666 taps give a transition width of about 93"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("F2:"), std::string::npos) << o.err;
}

TEST(LyrCalc, MessagesNeverEchoRawBytes) {
    const std::string bin = ::testing::TempDir() + "lyrcalc_binary_" + std::to_string(::getpid());
    std::ofstream(bin, std::ios::binary) << std::string("\x01\xff\xfe<A>\x1b[2J\x00z", 12);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"run", "--server-config", bin, "-f", "1"}, {"run", "-F", bin}, {"check", "\x1b[2J\xff"}}) {
        const Outcome o = Call(args);
        EXPECT_NE(o.status, 0);
        for (char c : o.err) {
            const auto u = static_cast<unsigned char>(c);
            ASSERT_TRUE(u == '\n' || (u >= 0x20 && u < 0x7f)) << o.err;
        }
    }
    std::remove(bin.c_str());
}

TEST(LyrCalc, HelpAndVersionOnStandardOutput) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"},
                                                                                      {"-h"},
                                                                                      {"run", "--help"},
                                                                                      {"check", "-h"},
                                                                                      {"functions", "--help"},
                                                                                      {"run", "-f", "1", "-h"}}) {
        const Outcome o = Call(args);
        EXPECT_EQ(o.status, 0) << args.back();
        EXPECT_NE(o.out.find("usage:"), std::string::npos) << args.back();
        EXPECT_TRUE(o.err.empty()) << o.err;
    }
    const Outcome v = Call({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "lyrcalc 0.1\n");
}

}  // namespace
}  // namespace lyr::lyrcalc
