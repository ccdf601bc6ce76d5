/*
 * Feeds configuration text and small generated signal files to SimServer and checks the channels,
 * the samples or the wording of the refusal that comes back. Text goes through ParseConfig, or
 * ParseConfigFile for a file on disk, into a list of ChannelConfig, each carrying a SourceSpec;
 * Create turns such a list into a server, whose time must be advanced before a control can read
 * samples. The file tests write their inputs byte by byte into a folder of their own and hand a
 * SourceSpec to LoadFileSource, which fills in samples, rate and notice. Refusals are matched by
 * fragments, so messages may be reworded as long as they keep the line, field or value a user
 * needs. The last test covers the UTF-8 and UTF-16 conversions by themselves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/server/SimServer.h"
#include "platform/text/TextUtf.h"

namespace lyr::server {
namespace {

namespace fs = std::filesystem;

TEST(SimConfig, GoodLines) {
    std::string error;
    const auto cfg = SimServer::ParseConfig(
        "# two channels of one device\n"
        "U1 rate=10000 units=V min=-10 max=10 ref=0.5 mode=2 type=7 group=1 factor=0.25 source=sine(50,1,0)\n"
        "\"Drive shaft\" units=\"m/s\xC2\xB2\" source=square( 5 , 2 )   # trailing comment\n"
        "\r\n"
        "c source=const(-3); r rate=100 source=ramp(2,1); n source=noise(0.5,42)\n"
        "t source=triangle(+1e1) rate=1e3\n"
        "\"say \\\"hi\\\"\" source=sine(1)\n",
        &error);
    ASSERT_TRUE(cfg) << error;
    // Both a newline and ';' end a channel, and the comment line and the bare "\r\n" add none: U1,
    // Drive shaft, three on the line starting with c, then t and the escaped name make 7.
    ASSERT_EQ(cfg->size(), 7u);
    const ChannelConfig& u1 = (*cfg)[0];
    EXPECT_EQ(u1.name, u"U1");
    EXPECT_EQ(u1.units, u"V");
    EXPECT_EQ(u1.rate, 10000.0f);
    EXPECT_EQ(u1.minLevel, -10.0f);
    EXPECT_EQ(u1.maxLevel, 10.0f);
    EXPECT_EQ(u1.reference, 0.5f);
    EXPECT_EQ(u1.mode, 2);
    EXPECT_EQ(u1.deviceType, 7);
    EXPECT_EQ(u1.deviceNumber, 1);
    EXPECT_EQ(u1.factor, 0.25f);
    EXPECT_EQ(u1.source.kind, SourceSpec::Kind::Sine);
    EXPECT_EQ(u1.source.frequency, 50.0);

    EXPECT_EQ((*cfg)[1].name, u"Drive shaft");
    EXPECT_EQ((*cfg)[1].units, u"m/s\u00B2");
    EXPECT_EQ((*cfg)[1].rate, 1000.0f);  // default rate
    EXPECT_EQ((*cfg)[1].source.kind, SourceSpec::Kind::Square);
    EXPECT_EQ((*cfg)[1].source.amplitude, 2.0);
    EXPECT_EQ((*cfg)[2].source.kind, SourceSpec::Kind::Const);
    // The source kinds share the SourceSpec fields: the value of const is kept in amplitude, and
    // the second argument of ramp in phase.
    EXPECT_EQ((*cfg)[2].source.amplitude, -3.0);
    EXPECT_EQ((*cfg)[3].source.kind, SourceSpec::Kind::Ramp);
    EXPECT_EQ((*cfg)[3].source.phase, 1.0);
    EXPECT_EQ((*cfg)[4].source.kind, SourceSpec::Kind::Noise);
    EXPECT_EQ((*cfg)[4].source.seed, 42u);
    // The leading plus sign and the exponent are both accepted: +1e1 is 10 Hz, and 1e3 below is a
    // rate of 1000.
    EXPECT_EQ((*cfg)[5].source.frequency, 10.0);
    EXPECT_EQ((*cfg)[5].rate, 1000.0f);
    EXPECT_EQ((*cfg)[6].name, u"say \"hi\"");

    // Text without a channel is a valid, empty configuration, not an error, so success has to be
    // told from the returned optional and not from the number of channels.
    const auto empty = SimServer::ParseConfig("  \n# nothing\n;;\n", &error);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// Each text breaks one rule, and the message must contain each fragment listed beside it, in
// whatever order or wording.
TEST(SimConfig, BadLinesNameTheLineAndTheField) {
    struct Case {
        std::string text;
        std::vector<std::string> mention;
    };
    // The numeric cases probe different limits: 2000000 is above the rate's upper bound, 1e400
    // overflows a double, 1e39 fits a double but not a float, and 99999999999 does not fit 32
    // bits. "sine)50(" has both parentheses but in the wrong order, so looking for their presence
    // alone would let it through.
    const Case cases[] = {
        {"ok\nU1 rate=0", {"line 2", "'rate'", "(0, 1000000]"}},
        {"U1 rate=-5", {"line 1", "'rate'"}},
        {"U1 rate=2000000", {"'rate'"}},
        {"U1 rate=nan", {"'rate'"}},
        {"U1 rate=inf", {"'rate'"}},
        {"U1 rate=1e400", {"'rate'"}},
        {"U1 rate=10k", {"'rate'"}},
        {"U1 min=abc", {"'min'", "abc"}},
        {"U1 max=1e39", {"'max'"}},
        {"U1 group=1.5", {"'group'"}},
        {"U1 mode=99999999999", {"'mode'"}},
        {"U1 colour=red", {"unknown field 'colour'"}},
        {"U1 rate=1 rate=2", {"'rate'", "twice"}},
        {"U1 rate", {"field=value"}},
        {"rate=100", {"channel name"}},
        {"\"U1 rate=100", {"line 1", "quote"}},
        {"U1 source=sine(50", {"')'"}},
        {"U1 source=sine)50(", {"')'"}},
        {"U1 source=wobble(1)", {"'source'", "unknown kind 'wobble'"}},
        {"U1 source=sine()", {"'source'", "1 to 3 arguments"}},
        {"U1 source=const(1,2)", {"'source'", "const"}},
        {"U1 source=sine(x)", {"argument 1 'x'"}},
        {"U1 source=noise(-1)", {"sigma"}},
        {"U1 source=noise(1,-3)", {"seed"}},
        {"U1 source=sine", {"kind(arguments)"}},
        {"U1 source=file(/nonexistent/in.f32)", {"'source'", "/nonexistent/in.f32"}},
        {"U1 source=file(x.doc)", {"unknown type"}},
        {"U1 source=file(x.csv,-1)", {"column"}},
        {"U1 source=file()", {"1 to 2 arguments"}},
        {"U1\nU1", {"line 2", "already used on line 1"}},
        {"\"\"", {"name: empty"}},
        {"\"a\x01\"", {"control character"}},
        {"\xFF\xFE", {"UTF-8"}},
        {"U1 units=\"\xC3\"", {"'units'", "UTF-8"}},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(SimServer::ParseConfig(c.text, &error)) << c.text;
        for (const auto& m : c.mention) EXPECT_NE(error.find(m), std::string::npos) << c.text << " -> " << error;
    }
}

TEST(SimConfig, ChannelCountIsBounded) {
    std::string text;
    // The loop includes kMaxInputs itself, so the text holds one channel more than the limit, the
    // smallest count that must be refused.
    for (int i = 0; i <= SimServer::kMaxInputs; ++i) text += "c" + std::to_string(i) + "\n";
    std::string error;
    EXPECT_FALSE(SimServer::ParseConfig(text, &error));
    EXPECT_NE(error.find("too many channels"), std::string::npos) << error;
}

TEST(SimConfig, ArbitraryBytesNeverCrash) {
    // The fixed seed, with plain modulo instead of a library distribution, gives the same 2000
    // texts on each platform, so a failure can be repeated.
    std::mt19937 rng(7);
    // Built from the grammar's own words, quotes, separators and escapes, so that random texts get
    // past the first character often enough to reach the deeper parsing steps; the 0xFF byte adds
    // invalid UTF-8.
    const std::string alphabet = "U1 rate=source(sine,file)\"\\;#\n\r\t=0.5e-9x\xFF";
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        const int len = static_cast<int>(rng() % 80);
        for (int k = 0; k < len; ++k) text.push_back(alphabet[rng() % alphabet.size()]);
        std::string error;
        const auto cfg = SimServer::ParseConfig(text, &error);
        // Either outcome is fine for random text, but a refusal must say why, and an accepted
        // channel must also satisfy ValidateChannel. This keeps the parser from letting through
        // what the validator would reject.
        if (!cfg) {
            EXPECT_FALSE(error.empty()) << text;
            continue;
        }
        for (const auto& c : *cfg) {
            std::string why;
            EXPECT_TRUE(SimServer::ValidateChannel(c, &why)) << text << " -> " << why;
        }
    }
}

// Small generated fixtures of every file kind.
class FileSources : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the folder name, so tests of this fixture that run at the
        // same time in separate processes don't overwrite or remove each other's files.
        dir =
            fs::temp_directory_path() / ("simsrc-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir / name;
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the file is complete before its path is returned. Binary mode keeps "\n" and sample
        // bytes unchanged on each platform.
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }

    // The bytes are shifted out low first instead of copied from memory, so the files are
    // little-endian whatever the host's byte order.
    static void Le16(std::string& s, uint16_t v) { s.push_back(char(v & 0xFF)), s.push_back(char(v >> 8)); }
    static void Le32(std::string& s, uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
    }
    static std::string F32(const std::vector<float>& v) {
        std::string s;
        for (float f : v) {
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            Le32(s, bits);
        }
        return s;
    }
    // A WAV file of `channels` interleaved channels; `frames` is frame-major.
    static std::string Wav(uint16_t format, uint16_t bits, uint16_t channels, uint32_t rate, const std::string& frames,
                           bool withList = false) {
        std::string fmt;
        Le16(fmt, format);
        Le16(fmt, channels);
        Le32(fmt, rate);
        // Bytes per second, then bytes per frame: 2 channels of 16 bits at 8000 Hz give 32000 and
        // 4.
        Le32(fmt, rate * channels * bits / 8);
        Le16(fmt, static_cast<uint16_t>(channels * bits / 8));
        Le16(fmt, bits);
        std::string body = "WAVE";
        body += "fmt ";
        Le32(body, static_cast<uint32_t>(fmt.size()));
        body += fmt;
        if (withList) {
            body += "LIST";
            // The chunk states 3 bytes but occupies 4, since RIFF chunks start at even offsets. A
            // reader that advances by the stated size alone lands on the padding byte and misses
            // the "data" tag. The explicit length below keeps the zero byte in the string.
            Le32(body, 3);
            body += std::string("abc\0", 4);  // odd size, padded
        }
        body += "data";
        Le32(body, static_cast<uint32_t>(frames.size()));
        body += frames;
        std::string out = "RIFF";
        // The RIFF size counts from "WAVE" onwards, without the 8 bytes of the tag and the size
        // itself.
        Le32(out, static_cast<uint32_t>(body.size()));
        return out + body;
    }

    // Loads one column or channel, counted from 0, and expects success. A failure is recorded but
    // doesn't stop the test, because gtest's fatal assertions need a void function; the caller
    // then gets an empty vector, hence the check for null samples.
    std::vector<float> Load(const std::string& path, int column, float* rate = nullptr) {
        SourceSpec s;
        s.kind = SourceSpec::Kind::File;
        s.path = path;
        s.column = column;
        std::string error;
        EXPECT_TRUE(SimServer::LoadFileSource(s, &error)) << error;
        if (rate) *rate = s.fileRate;
        return s.samples ? s.samples->ToVector() : std::vector<float>{};
    }

    // The counterpart of Load: expects a refusal and returns its message for the caller to search.
    std::string LoadError(const std::string& path, int column = 0) {
        SourceSpec s;
        s.kind = SourceSpec::Kind::File;
        s.path = path;
        s.column = column;
        std::string error;
        EXPECT_FALSE(SimServer::LoadFileSource(s, &error)) << path;
        return error;
    }

    fs::path dir;
};

TEST_F(FileSources, RawFloat32) {
    const std::string p = Write("in.f32", F32({1.5f, -2.0f, 3.25f}) + "\x01");  // partial sample ignored
    EXPECT_EQ(Load(p, 0), (std::vector<float>{1.5f, -2.0f, 3.25f}));
    EXPECT_NE(LoadError(Write("empty.f32", "")).find("no samples"), std::string::npos);
    EXPECT_NE(LoadError(p, 1).find("one column"), std::string::npos);
    EXPECT_NE(LoadError(Write("inf.f32", F32({1.0f, 2.0f, INFINITY}))).find("sample 2 is not a finite"),
              std::string::npos);
    // A file longer than one read run (2^18 samples): every sample arrives, and a NaN in the
    // second run is named by its index in the file.
    std::vector<float> ramp(300000);
    // These values are multiples of 0.5 small enough for a float to hold exactly, so the
    // comparison can be exact, and no two are equal, so a lost, repeated or shifted run would
    // show.
    for (size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<float>(k) * 0.5f - 7.0f;
    EXPECT_EQ(Load(Write("long.f32", F32(ramp)), 0), ramp);
    // The second run starts at 262144, so this is its sample 6; an index counted within the run
    // would be reported as 6 instead of 262150.
    ramp[262150] = NAN;
    EXPECT_NE(LoadError(Write("nan.f32", F32(ramp))).find("sample 262150 is not a finite"), std::string::npos);
}

TEST_F(FileSources, WavFormats) {
    std::string pcm16;
    // Interleaved, these are the frames (0, 100), (16384, -200) and (-32768, 300), so channel 1 is
    // 100, -200, 300, each divided by 32768. The LIST chunk in this file must be skipped to reach
    // them.
    for (int16_t v : {int16_t(0), int16_t(100), int16_t(16384), int16_t(-200), int16_t(-32768), int16_t(300)})
        Le16(pcm16, static_cast<uint16_t>(v));
    float rate = 0;
    EXPECT_EQ(Load(Write("a.wav", Wav(1, 16, 2, 8000, pcm16, true)), 1, &rate),
              (std::vector<float>{100 / 32768.0f, -200 / 32768.0f, 300 / 32768.0f}));
    EXPECT_EQ(rate, 8000.0f);

    std::string pcm32;
    Le32(pcm32, 0x40000000u);
    Le32(pcm32, 0xC0000000u);
    // Full scale is 2^31: 0x40000000 / 2^31 = 0.5, and 0xC0000000 read as signed gives -0.5.
    EXPECT_EQ(Load(Write("b.wav", Wav(1, 32, 1, 44100, pcm32)), 0), (std::vector<float>{0.5f, -0.5f}));

    // The upper-case extension must select the WAV reader too.
    EXPECT_EQ(Load(Write("c.WAV", Wav(3, 32, 1, 48000, F32({0.25f, -1.0f}))), 0), (std::vector<float>{0.25f, -1.0f}));

    // 8-bit (unsigned), 24-bit and float64 samples, the formats of measurement recordings.
    EXPECT_EQ(Load(Write("d.wav", Wav(1, 8, 1, 8000, "\x80\xC0")), 0), (std::vector<float>{0.0f, 0.5f}));
    // Low byte first, these are 0x400000 and 0xC00000, which over 2^23 give 0.5 and -0.5. The
    // explicit length is needed because the data starts with a zero byte, which would otherwise
    // end the string.
    EXPECT_EQ(Load(Write("d24.wav", Wav(1, 24, 1, 8000, std::string("\x00\x00\x40\x00\x00\xC0", 6))), 0),
              (std::vector<float>{0.5f, -0.5f}));
    std::string f64;
    for (double d : {0.125, -3.5}) {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        Le32(f64, static_cast<uint32_t>(bits));
        Le32(f64, static_cast<uint32_t>(bits >> 32));
    }
    EXPECT_EQ(Load(Write("d64.wav", Wav(3, 64, 1, 8000, f64)), 0), (std::vector<float>{0.125f, -3.5f}));

    EXPECT_NE(LoadError(Write("e.wav", Wav(1, 16, 2, 8000, pcm16)), 2).find("channel 2"), std::string::npos);
    // The first file has the right RIFF and WAVE tags but no usable chunks, the second no header
    // at all; both messages must name the file.
    for (const char* name : {"f.wav", "g.wav"}) {
        const std::string e = LoadError(Write(name, name[0] == 'f' ? "RIFF1234WAVEjunk" : "hello"));
        EXPECT_NE(e.find(name), std::string::npos) << e;
    }
    EXPECT_NE(LoadError(Write("nan.wav", Wav(3, 32, 1, 8000, F32({1.0f, std::nanf("")})))).find("sample 1"),
              std::string::npos);
    EXPECT_NE(LoadError(Write("x.mp9", "abc")).find("unknown type"), std::string::npos);

    // A header with 0 Hz loads; its channel needs an explicit rate.
    Load(Write("h.wav", Wav(1, 16, 1, 0, pcm16)), 0, &rate);
    EXPECT_EQ(rate, 0.0f);

    // A data size beyond the end of the file reads what is there and says so.
    std::string cut = Wav(1, 16, 1, 8000, pcm16);
    // The 6 samples take 12 bytes; removing 3 leaves 9, which is 4 whole frames and a stray byte,
    // while the header still promises 6 frames. Loading succeeds, and the shortfall is told in
    // notice, not in error.
    cut.resize(cut.size() - 3);
    SourceSpec s;
    s.kind = SourceSpec::Kind::File;
    s.path = Write("i.wav", cut);
    std::string error;
    ASSERT_TRUE(SimServer::LoadFileSource(s, &error)) << error;
    EXPECT_EQ(s.samples->size(), 4u);
    EXPECT_NE(s.notice.find("4 of 6 frames"), std::string::npos) << s.notice;
    EXPECT_TRUE(Load(Write("j.wav", Wav(1, 16, 1, 8000, pcm16)), 0).size() == 6);
}

TEST_F(FileSources, ExplicitRateWinsOverTheFileRateAndZeroHzNeedsOne) {
    std::string pcm16;
    for (int16_t v : {int16_t(1000), int16_t(2000)}) Le16(pcm16, static_cast<uint16_t>(v));
    Write("zero.wav", Wav(1, 16, 1, 0, pcm16));
    Write("fast.wav", Wav(1, 16, 1, 48000, pcm16));
    std::string error;
    // The third argument is the folder against which the relative file names are resolved.
    const auto cfg = SimServer::ParseConfig("a rate=1000 source=file(zero.wav); b rate=10000 source=file(fast.wav)",
                                            &error, dir.string());
    ASSERT_TRUE(cfg) << error;
    EXPECT_EQ((*cfg)[0].rate, 1000.0f);
    EXPECT_EQ((*cfg)[1].rate, 10000.0f);
    // Without rate= the channel would take the file's 0 Hz, so parsing refuses it, and the message
    // must point to the field that solves it.
    EXPECT_FALSE(SimServer::ParseConfig("a source=file(zero.wav)", &error, dir.string()));
    EXPECT_NE(error.find("0 Hz"), std::string::npos) << error;
    EXPECT_NE(error.find("rate="), std::string::npos) << error;
}

TEST_F(FileSources, CsvColumn) {
    // Mixes comma, semicolon and tab separators, a text heading, a blank line and a CRLF ending;
    // none of these may shift a column or add a sample.
    const std::string p = Write("t.csv", "time,a;b\n0,1.5,-2\n\n0.1\t2.5\t-3\r\n0.2,3.5,-4\n");
    EXPECT_EQ(Load(p, 1), (std::vector<float>{1.5f, 2.5f, 3.5f}));
    EXPECT_EQ(Load(p, 2), (std::vector<float>{-2.0f, -3.0f, -4.0f}));
    const std::string e = LoadError(p, 3);
    EXPECT_NE(e.find("line 2"), std::string::npos) << e;
    EXPECT_NE(e.find("missing"), std::string::npos) << e;
    // Anything that is not a finite number is refused with its line, overflow included.
    for (const char* v : {"x", "nan", "inf", "-inf", "1e400", "-1e39"}) {
        const std::string bad = LoadError(Write("u.csv", std::string("1\n2\n") + v + "\n"));
        EXPECT_NE(bad.find("line 3"), std::string::npos) << bad;
        EXPECT_NE(bad.find("not a finite number"), std::string::npos) << bad;
    }
}

TEST_F(FileSources, ConfigFileLoadsRelativeToItsFolderAndTakesTheWavRate) {
    std::string pcm16;
    for (int16_t v : {int16_t(1000), int16_t(2000)}) Le16(pcm16, static_cast<uint16_t>(v));
    Write("in.wav", Wav(1, 16, 1, 22050, pcm16));
    Write("in.f32", F32({1.0f, 2.0f, 3.0f, 4.0f}));
    const std::string cfgPath =
        Write("server.cfg", "w source=file(in.wav)\nr rate=40 source=file(\"in.f32\")\nr2 source=file(in.f32)\n");
    std::string error;
    const auto cfg = SimServer::ParseConfigFile(cfgPath, &error);
    ASSERT_TRUE(cfg) << error;
    ASSERT_EQ(cfg->size(), 3u);
    EXPECT_EQ((*cfg)[0].rate, 22050.0f);
    EXPECT_EQ((*cfg)[1].rate, 40.0f);
    // Compares the sample handles, not their contents: the quoted and the bare spelling of the
    // same file must lead to one shared set of samples, even though the two channels have separate
    // settings.
    EXPECT_EQ((*cfg)[1].source.samples, (*cfg)[2].source.samples);  // loaded once

    // Played in a loop at the channel's rate.
    auto server = SimServer::Create(*cfg, {}, &error);
    ASSERT_TRUE(server) << error;
    // A new server has to be advanced before there is anything to read. The read below starts at
    // time 0 on channel 2, which is r2; six samples from a file of four show the wrap back to its
    // start.
    server->AdvanceTo(1.0);
    auto ctl = server->OpenControl();
    std::vector<float> v(6);
    ASSERT_EQ(ctl->ReadChannelBlock(2, 0, 0.0, 6, v.data()), 6);
    EXPECT_EQ(v, (std::vector<float>{1, 2, 3, 4, 1, 2}));

    EXPECT_FALSE(SimServer::ParseConfigFile((dir / "missing.cfg").string(), &error));
    EXPECT_NE(error.find("missing.cfg"), std::string::npos) << error;
    // The configuration file's own name is put before the line number, so the message shows which
    // file to edit when the fault is in a source it refers to.
    const std::string badCfg = Write("bad.cfg", "x source=file(nothere.f32)\n");
    EXPECT_FALSE(SimServer::ParseConfigFile(badCfg, &error));
    EXPECT_NE(error.find("bad.cfg: line 1"), std::string::npos) << error;
}

// Parsing accepts an acquisition source and only records device, channel and ring length, with
// channel 0 when none is given; it is Create that refuses it, with a message naming the daemon.
TEST(SimConfig, AcquisitionSourceNeedsTheDaemon) {
    std::string error;
    const auto cfg = SimServer::ParseConfig(
        "a rate=50000 source=usbdaq(usbdaqA-0,3) ring=40000; b ring=65536 source=usbdaq(usbdaqB-1);"
        "c source=usbdaq(usbdaqB-1,1)",
        &error);
    ASSERT_TRUE(cfg) << error;
    EXPECT_EQ((*cfg)[0].source.kind, SourceSpec::Kind::Pushed);
    EXPECT_EQ((*cfg)[0].source.device, "usbdaqA-0");
    EXPECT_EQ((*cfg)[0].source.channel, 3);
    EXPECT_EQ((*cfg)[1].source.channel, 0);
    // The driver ring's length, in either order with the source; 0 leaves the driver's own.
    EXPECT_EQ((*cfg)[0].source.ringSamples, 40000u);
    EXPECT_EQ((*cfg)[1].source.ringSamples, 65536u);
    EXPECT_EQ((*cfg)[2].source.ringSamples, 0u);
    // Covers device names with a path or a space, a negative channel, and ring lengths that are
    // zero, negative, followed by text or equal to 2^32, one more than 32 bits can hold. The last
    // two show that ring= is refused for a channel without an acquisition source.
    for (const char* bad :
         {"a source=usbdaq(../x)", "a source=usbdaq(A,-1)", "a source=usbdaq()", "a source=usbdaq(a b)",
          "a source=usbdaq(A) ring=0", "a source=usbdaq(A) ring=-5", "a source=usbdaq(A) ring=4096x",
          "a source=usbdaq(A) ring=4294967296", "a ring=40000 source=sine(5)", "a ring=40000"})
        EXPECT_FALSE(SimServer::ParseConfig(bad, &error)) << bad;
    EXPECT_FALSE(SimServer::Create(*cfg, {}, &error));
    EXPECT_NE(error.find("lyrserver"), std::string::npos) << error;
}

TEST(TextUtf, RoundTripAndRefusal) {
    // Holds characters of one, two, three and four UTF-8 bytes; the last one becomes a surrogate
    // pair in UTF-16, so both directions must handle pairs.
    const std::string text = "U1 \xC2\xB5m \xE2\x82\xAC \xF0\x9F\x98\x80";
    const auto wide = Utf8ToUtf16(text);
    ASSERT_TRUE(wide);
    EXPECT_EQ(*wide, u"U1 \u00B5m \u20AC \U0001F600");
    EXPECT_EQ(Utf16ToUtf8(*wide), text);
    // In order: an overlong form of '/', an encoded surrogate, a code point above U+10FFFF, a
    // sequence cut short and a continuation byte without a lead byte.
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"})
        EXPECT_FALSE(Utf8ToUtf16(bad)) << bad;
    // The literal is split because a hex escape takes in each hex digit that follows, so "\xFFb"
    // would be read as one escape.
    EXPECT_EQ(Utf8ToUtf16Lossy("a\xFF"
                               "b"),
              u"a\uFFFDb");
    // An unpaired surrogate has no UTF-8 form; this direction doesn't fail but writes U+FFFD in
    // its place.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace lyr::server
