/*
 * Exercises the sound reader and writer on real files, mostly in a temporary folder of each test's
 * own. Some files come from SoundWriter and are read back; others are built byte by byte, so that
 * the reader meets headers the writer would not produce, such as a zero rate or a data length
 * larger than the data. Further tests cover refused requests and the label text by itself. One
 * test needs over 4 GB of disk space and is skipped unless an environment variable names a folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/sound/Sound.h"

namespace lyr::sound {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, created before the body and removed with its contents
// afterwards, even when an assertion fails. Tests can therefore reuse simple file names.
class SoundFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep apart test programs, and tests, that run
        // at the same time.
        m_dir = fs::temp_directory_path() / ("lyr_sound_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    static void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file, so it can be opened straight away.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    fs::path m_dir;
};

// Interleaved test signal: channel c of frame i, within [-0.9, 0.9].
float Sample(int64_t i, int c) { return static_cast<float>(0.9 * std::sin(0.01 * static_cast<double>(i) * (c + 1))); }

// Lowest byte first, as RIFF stores numbers: Le(400, 2) gives 0x90, 0x01.
std::vector<unsigned char> Le(uint64_t v, int bytes) {
    std::vector<unsigned char> out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return out;
}

// A minimal PCM WAV: RIFF header, 16-byte format chunk, data chunk whose header declares
// `declaredBytes` (the data given may be shorter).
std::vector<unsigned char> MakeWav(int channels, int rate, int bits, const std::vector<unsigned char>& data,
                                   uint32_t declaredBytes) {
    std::vector<unsigned char> w = {'R', 'I', 'F', 'F'};
    const auto add = [&w](const std::vector<unsigned char>& b) { w.insert(w.end(), b.begin(), b.end()); };
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 8 + 16 for the format chunk and 8
    // for the data chunk's header make 36, plus the data. It uses the declared length, so both
    // headers agree even when the data is short.
    add(Le(36 + declaredBytes, 4));
    add({'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    add(Le(16, 4));
    // Format tag 1 means integer PCM.
    add(Le(1, 2));
    add(Le(static_cast<uint64_t>(channels), 2));
    add(Le(static_cast<uint64_t>(rate), 4));
    // Bytes per second, then bytes per frame: 16-bit mono at 8000 Hz gives 16000 and 2.
    add(Le(static_cast<uint64_t>(rate * channels * bits / 8), 4));
    add(Le(static_cast<uint64_t>(channels * bits / 8), 2));
    add(Le(static_cast<uint64_t>(bits), 2));
    add({'d', 'a', 't', 'a'});
    add(Le(declaredBytes, 4));
    add(data);
    return w;
}

TEST_F(SoundFiles, RoundTripOfEveryContainerAndEncoding) {
    // `tolerance` is the largest allowed difference per sample: zero where float values are stored
    // without loss, about one quantisation step for 16 and 24 bits, and a bound near float's own
    // precision for 32 bits. `labels` is false for W64, where the writer stores no text.
    struct Case {
        Container container;
        Encoding encoding;
        const char* container_name;
        const char* encoding_name;
        float tolerance;
        bool labels;
    };
    const Case cases[] = {
        {Container::WavAuto, Encoding::Float32, "WAV", "float32", 0.0f, true},
        {Container::WavAuto, Encoding::Double, "WAV", "float64", 0.0f, true},
        {Container::WavAuto, Encoding::Pcm16, "WAV", "PCM 16-bit", 1.0f / 32768, true},
        {Container::WavAuto, Encoding::Pcm24, "WAV", "PCM 24-bit", 1.0f / 8388608 * 1.01f, true},
        {Container::WavAuto, Encoding::Pcm32, "WAV", "PCM 32-bit", 1e-7f, true},
        {Container::Rf64, Encoding::Float32, "RF64", "float32", 0.0f, true},
        {Container::W64, Encoding::Pcm24, "W64", "PCM 24-bit", 1.0f / 8388608 * 1.01f, false},
        {Container::Flac, Encoding::Pcm16, "FLAC", "PCM 16-bit", 1.0f / 32768, true},
        {Container::Flac, Encoding::Pcm24, "FLAC", "PCM 24-bit", 1.0f / 8388608 * 1.01f, true},
    };
    const int channels = 3;
    // ReadChannel fetches 4096 frames at a time, so this length makes it end on a short chunk of
    // 10007 - 8192 = 1815 frames.
    const int64_t frames = 10007;  // not a multiple of the writer's chunk
    std::vector<float> data(static_cast<size_t>(frames * channels));
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) data[static_cast<size_t>(i * channels + c)] = Sample(i, c);
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.container_name) + " " + k.encoding_name);
        // All cases share one extension, so the container name checked below has to come from the
        // file's content.
        const std::string path = Path("f" + std::to_string(n++) + ".snd");
        WriterOptions o;
        o.rate = 48000;
        o.channels = channels;
        // The third name holds a tab, a line feed and a backslash, the characters that would break
        // the label lines if they were not escaped. Its empty units check that a line may end
        // right after its tab.
        o.labels = {{"U1", "V"}, {"Drive shaft", "m/s\xC2\xB2"}, {"tab\there\nnew\\line", ""}};
        o.encoding = k.encoding;
        o.container = k.container;
        {
            auto w = SoundWriter::Create(path, o);
            ASSERT_TRUE(w) << w.error().reason;
            ASSERT_TRUE(w->Write(data.data(), 5000));
            // The second block continues where the first stopped; the offset is in floats, hence
            // the factor for channels. A boundary lost between two writes would shift the samples
            // compared below.
            ASSERT_TRUE(w->Write(data.data() + 5000 * channels, frames - 5000));
            EXPECT_EQ(w->FramesWritten(), frames);
            ASSERT_TRUE(w->Close());
        }
        auto r = SoundReader::Open(path);
        ASSERT_TRUE(r) << r.error().reason;
        const SoundInfo& info = r->Info();
        EXPECT_EQ(info.rate, 48000.0);
        EXPECT_EQ(info.channels, channels);
        EXPECT_EQ(info.frames, frames);
        EXPECT_FALSE(info.truncated);
        EXPECT_EQ(info.container, k.container_name);
        EXPECT_EQ(info.encoding, k.encoding_name);
        if (k.labels) {
            ASSERT_EQ(info.labels.size(), 3u);
            EXPECT_EQ(info.labels[1].name, "Drive shaft");
            EXPECT_EQ(info.labels[1].units, "m/s\xC2\xB2");
            EXPECT_EQ(info.labels[2].name, "tab\there\nnew\\line");
            // No title was given, so the writer joined the channel names. Unlike the labels, the
            // title is stored unescaped.
            EXPECT_EQ(info.title, "U1, Drive shaft, tab\there\nnew\\line");
        } else {
            EXPECT_TRUE(info.labels.empty());
        }
        // The limit equals the file's length, which must still be accepted. The middle channel is
        // used because a wrong stride or offset would bring in a neighbour's samples.
        auto ch1 = r->ReadChannel(1, frames);
        ASSERT_TRUE(ch1) << ch1.error().reason;
        ASSERT_EQ(ch1->size(), static_cast<size_t>(frames));
        float worst = 0.0f;
        for (int64_t i = 0; i < frames; ++i)
            worst = std::max(worst, std::fabs((*ch1)[static_cast<size_t>(i)] - Sample(i, 1)));
        EXPECT_LE(worst, k.tolerance);
    }
}

TEST_F(SoundFiles, PcmScalingOfHandMadeFiles) {
    // 24-bit: full-scale negative, -1, 0, 1, full-scale positive; 8-bit WAV is unsigned with 128 as zero.
    struct Case {
        int bits;
        std::vector<unsigned char> data;
        std::vector<double> expected;
    };
    // The bytes are little-endian. In the 24-bit row 00 00 80 is -8388608, which scales to -1, and
    // FF FF 7F is 8388607, just below 1. In the 8-bit row 0xC0 is 192, and (192 - 128) / 128 =
    // 0.5.
    const Case cases[] = {
        {24,
         {0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x7F},
         {-1.0, -1.0 / 8388608, 0.0, 1.0 / 8388608, 8388607.0 / 8388608}},
        {8, {0x00, 0x80, 0xC0, 0xFF}, {-1.0, 0.0, 0.5, 127.0 / 128}},
        {16, {0x00, 0x80, 0x00, 0x40, 0xFF, 0x7F}, {-1.0, 0.5, 32767.0 / 32768}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.bits);
        const std::string path = Path("pcm" + std::to_string(k.bits) + ".wav");
        WriteBytes(path, MakeWav(1, 8000, k.bits, k.data, static_cast<uint32_t>(k.data.size())));
        auto r = SoundReader::Open(path);
        ASSERT_TRUE(r) << r.error().reason;
        EXPECT_EQ(r->Info().frames, static_cast<int64_t>(k.expected.size()));
        EXPECT_FALSE(r->Info().truncated);
        // One slot more than the file has frames, filled with a value no sample can take, so that
        // a write past the end shows up.
        std::vector<float> got(k.expected.size() + 1, 42.0f);
        // Asks for one frame too many: the reader must return the true count and not an error.
        auto n = r->Read(got.data(), static_cast<int64_t>(got.size()));
        ASSERT_TRUE(n);
        ASSERT_EQ(*n, static_cast<int64_t>(k.expected.size()));
        for (size_t i = 0; i < k.expected.size(); ++i) EXPECT_NEAR(got[i], k.expected[i], 1e-9) << i;
        EXPECT_EQ(got.back(), 42.0f);  // nothing written past the frames read
    }
}

TEST_F(SoundFiles, HeaderWithZeroRateIsReadWithRateZero) {
    // libsndfile refuses such a header by itself; the samples are still there for a caller that
    // knows the rate.
    const std::string path = Path("zero.wav");
    // Two frames of two 16-bit channels: 0x4000 and 0xC000 are 0.5 and -0.5, 0x2000 and 0xE000 are
    // 0.25 and -0.25. Channel 1 is therefore -0.5, -0.25.
    WriteBytes(path, MakeWav(2, 0, 16, {0x00, 0x40, 0x00, 0xC0, 0x00, 0x20, 0x00, 0xE0}, 8));
    auto r = SoundReader::Open(path);
    ASSERT_TRUE(r) << r.error().reason;
    EXPECT_EQ(r->Info().rate, 0.0);
    EXPECT_EQ(r->Info().frames, 2);
    auto ch1 = r->ReadChannel(1, 10);
    ASSERT_TRUE(ch1);
    EXPECT_EQ(*ch1, (std::vector<float>{-0.5f, -0.25f}));
}

TEST_F(SoundFiles, DataShorterThanItsHeaderIsReadAsFarAsItGoesAndReported) {
    // A float32 recording cut off by `head -c 1000`, and a hand-made PCM16 file whose data
    // chunk declares 400 bytes but holds 101 (the odd byte is half a sample).
    const std::string full = Path("full.wav");
    {
        // Encoding and container keep their defaults, so this is a float32 WAV with 8 bytes per
        // frame and 8000 bytes of samples.
        WriterOptions o;
        o.rate = 1000;
        o.channels = 2;
        auto w = SoundWriter::Create(full, o);
        ASSERT_TRUE(w);
        std::vector<float> d(2000);
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<float>(i) * 1e-3f;
        ASSERT_TRUE(w->Write(d.data(), 1000));
        ASSERT_TRUE(w->Close());
    }
    // Header included, so fewer than 1000 / 8 = 125 frames can survive the cut.
    std::vector<char> bytes(1000);
    std::ifstream(full, std::ios::binary).read(bytes.data(), 1000);
    const std::string cut = Path("cut.wav");
    std::ofstream(cut, std::ios::binary).write(bytes.data(), 1000);
    auto r = SoundReader::Open(cut);
    ASSERT_TRUE(r) << r.error().reason;
    EXPECT_TRUE(r->Info().truncated);
    // The header still promises the full length: 8000 bytes / 8 = 1000 frames.
    EXPECT_EQ(r->Info().declaredFrames, 1000);
    // The exact number depends on how much room libsndfile's header chunks take, so it is only
    // bounded here and then used as the expected length.
    const int64_t frames = r->Info().frames;
    EXPECT_GT(frames, 50);
    EXPECT_LT(frames, 125);
    auto ch0 = r->ReadChannel(0, 1000);
    ASSERT_TRUE(ch0);
    ASSERT_EQ(static_cast<int64_t>(ch0->size()), frames);
    // Channel 0 of frame i was value 2 * i of the interleaved input. Float32 is stored as it is,
    // so the comparison can be exact.
    for (int64_t i = 0; i < frames; ++i) EXPECT_EQ((*ch0)[static_cast<size_t>(i)], static_cast<float>(2 * i) * 1e-3f);

    const std::string pcm = Path("short16.wav");
    WriteBytes(pcm, MakeWav(1, 8000, 16, std::vector<unsigned char>(101, 0x10), 400));
    auto p = SoundReader::Open(pcm);
    ASSERT_TRUE(p) << p.error().reason;
    EXPECT_TRUE(p->Info().truncated);
    // 400 declared bytes at 2 per frame make 200 frames, while the 101 present hold 50 whole ones;
    // the odd byte is dropped.
    EXPECT_EQ(p->Info().declaredFrames, 200);
    EXPECT_EQ(p->Info().frames, 50);

    const std::string whole = Path("whole16.wav");
    // The same header with all of its data present, to show that the flag is not raised for a
    // complete file.
    WriteBytes(whole, MakeWav(1, 8000, 16, std::vector<unsigned char>(400, 0x10), 400));
    auto q = SoundReader::Open(whole);
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->Info().truncated);
    EXPECT_EQ(q->Info().frames, 200);
}

TEST_F(SoundFiles, PlanarWriteAndSeek) {
    const std::string path = Path("planar.wav");
    // More than two of WritePlanar's 4096-frame chunks, so the interleaving has to carry its
    // offset across chunks and finish with one of 808.
    const int64_t frames = 9000;
    std::vector<float> a(frames), b(frames);
    for (int64_t i = 0; i < frames; ++i) {
        a[static_cast<size_t>(i)] = Sample(i, 0);
        b[static_cast<size_t>(i)] = Sample(i, 1);
    }
    WriterOptions o;
    o.rate = 50000;
    o.channels = 2;
    auto w = SoundWriter::Create(path, o);
    ASSERT_TRUE(w);
    const float* planes[] = {a.data(), b.data()};
    ASSERT_TRUE(w->WritePlanar(planes, frames));
    ASSERT_TRUE(w->Close());
    auto r = SoundReader::Open(path);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Info().labels.empty());
    // Two frames before the end, so the read of three that follows has to come back short.
    ASSERT_TRUE(r->Seek(8998));
    float tail[6] = {};
    auto n = r->Read(tail, 3);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2);
    EXPECT_EQ(tail[0], a[8998]);
    EXPECT_EQ(tail[1], b[8998]);
    // Index 3 is channel 1 of the second frame read: 1 * 2 + 1.
    EXPECT_EQ(tail[3], b[8999]);
    // A short read at the true end is ordinary; the flag is meant for data that stops before the
    // header's count.
    EXPECT_FALSE(r->Info().truncated);
    // Frame 9000 would be the end position and allowed; 9001 is the first one outside.
    EXPECT_FALSE(r->Seek(9001));
}

TEST_F(SoundFiles, RefusalsNameTheirCause) {
    const std::string text = Path("notes.wav");
    std::ofstream(text) << "not a sound file\n";
    auto r = SoundReader::Open(text);
    ASSERT_FALSE(r);
    // Only the file name is looked for, since the rest of the message is libsndfile's own wording.
    EXPECT_NE(r.error().reason.find("notes.wav"), std::string::npos);
    EXPECT_FALSE(SoundReader::Open(Path("missing.wav")));

    WriterOptions o;
    o.rate = 1000;
    o.channels = 2;
    WriterOptions noRate = o;
    // Each variant departs from the valid options in one respect, so a refusal can only come from
    // that field.
    noRate.rate = 0;
    WriterOptions badLabels = o;
    badLabels.labels = {{"only one", ""}};
    WriterOptions flacFloat = o;
    flacFloat.container = Container::Flac;
    WriterOptions noChannels = o;
    noChannels.channels = 0;
    for (const WriterOptions& bad : {noRate, badLabels, flacFloat, noChannels})
        EXPECT_FALSE(SoundWriter::Create(Path("bad.wav"), bad));
    // The options are valid here; it is the missing folder that makes opening the file fail.
    EXPECT_FALSE(SoundWriter::Create(Path("no/such/folder.wav"), o));

    auto w = SoundWriter::Create(Path("ok.wav"), o);
    ASSERT_TRUE(w);
    const float one[2] = {0.5f, 0.25f};
    ASSERT_TRUE(w->Write(one, 1));
    ASSERT_TRUE(w->Close());
    EXPECT_FALSE(w->Write(one, 1));  // closed
    auto back = SoundReader::Open(Path("ok.wav"));
    ASSERT_TRUE(back);
    // Channels count from 0, so index 2 is the first one a two-channel file lacks.
    EXPECT_FALSE(back->ReadChannel(2, 10));
    EXPECT_FALSE(back->Read(nullptr, 1));
}

TEST(SoundLabels, EncodeDecodeAndForeignComments) {
    // Chosen to upset a careless codec: a tab inside a name, a label with both parts empty, a
    // literal backslash followed by "n" that must not become a line feed, and a carriage return at
    // the end of a line, where the decoder strips raw ones.
    const std::vector<ChannelLabel> labels = {{"a\tb", "V"}, {"", ""}, {"\\n", "\r"}};
    const auto back = DecodeLabels(EncodeLabels(labels), 3);
    ASSERT_EQ(back.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].name, labels[i].name);
        EXPECT_EQ(back[i].units, labels[i].units);
    }
    EXPECT_TRUE(DecodeLabels(EncodeLabels(labels), 2).empty());  // count must match the file's
    EXPECT_TRUE(DecodeLabels(EncodeLabels(labels), 4).empty());
    // Text without the expected first line counts as an ordinary remark and gives no labels, even
    // for a channel count that one line could match.
    EXPECT_TRUE(DecodeLabels("recorded on Tuesday", 1).empty());
}

// Writes a little over 4 GiB, so it runs only when LYR_SOUND_LARGE_FILE_DIR names a folder with
// room for it: the recording must switch to RF64 and its last frames must read back.
TEST(SoundLarge, RecordingPast4GiBBecomesRf64) {
    const char* dir = std::getenv("LYR_SOUND_LARGE_FILE_DIR");
    if (!dir) GTEST_SKIP() << "set LYR_SOUND_LARGE_FILE_DIR to run (needs 4.1 GB)";
    const std::string path = (fs::path(dir) / "lyr_large.wav").string();
    WriterOptions o;
    o.rate = 50000;
    o.channels = 8;
    auto w = SoundWriter::Create(path, o);
    ASSERT_TRUE(w);
    const int64_t chunk = 1 << 16;
    std::vector<float> d(static_cast<size_t>(chunk * o.channels));
    // At 4 bytes times 8 channels, 2^32 / 32 = 134217728 frames fill exactly 4 GiB, and three more
    // chunks go past it. The sum is a multiple of the chunk, so the loop below stops at precisely
    // this count.
    const int64_t frames = (int64_t{1} << 32) / (4 * o.channels) + 3 * chunk;
    int64_t done = 0;
    while (done < frames) {
        // Only channel 0 is rewritten; the others keep the zeros from the vector's construction.
        // The values repeat every 1000 frames and are whole numbers, which float holds exactly.
        for (int64_t i = 0; i < chunk; ++i)
            d[static_cast<size_t>(i * o.channels)] = static_cast<float>((done + i) % 1000);
        ASSERT_TRUE(w->Write(d.data(), chunk));
        done += chunk;
    }
    ASSERT_TRUE(w->Close());
    auto r = SoundReader::Open(path);
    ASSERT_TRUE(r) << r.error().reason;
    // The name is .wav and the default container was asked for, so this shows that the header was
    // not downgraded to plain WAV.
    EXPECT_EQ(r->Info().container, "RF64");
    EXPECT_EQ(r->Info().frames, done);
    EXPECT_FALSE(r->Info().truncated);
    // The last frame lies beyond the 32-bit byte range, so reaching it needs 64-bit offsets. Its
    // number is 134414335, and the value expected is 335.
    ASSERT_TRUE(r->Seek(done - 1));
    std::vector<float> last(static_cast<size_t>(o.channels));
    ASSERT_TRUE(r->Read(last.data(), 1));
    EXPECT_EQ(last[0], static_cast<float>((done - 1) % 1000));
    // There is no fixture to clean up here, and the folder belongs to whoever set the variable, so
    // just the one file is removed.
    fs::remove(path);
}

}  // namespace
}  // namespace lyr::sound
