/*
 * Reads and writes multichannel audio through libsndfile, keeping its handle and types out of the
 * public classes. Opening lets the library parse the file, then walks the chunk headers separately
 * to compare the promised data length with the frames found; a header with a zero rate is retried
 * through a patched view. The reader keeps a frame position that decides whether a short read
 * means cut-off data. The writer fixes format, title and labels in Create, before the first
 * sample, then appends frames until Close. Labels travel as escaped lines of comment text that the
 * reader decodes on opening.
 */
#include "platform/sound/Sound.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace lyr::sound {
namespace {

// Frames moved per pass by ReadChannel and WritePlanar; their buffers hold this many frames times
// the channel count, so memory use does not grow with the length of the recording.
constexpr int64_t kChunkFrames = 4096;
// First line of the comment text. DecodeLabels compares it exactly, so changing it makes the
// labels in existing files unreadable.
constexpr char kLabelsHeader[] = "lyr channels 1";

struct SndfileCloser {
    void operator()(SNDFILE* f) const {
        if (f) sf_close(f);
    }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

Error Fail(ErrorCode code, const std::string& path, const std::string& why) {
    return Error(code, "'" + path + "': " + why);
}

// Bytes one sample takes in the file for the uncompressed encodings; 0 for the others, whose
// data length says nothing about their frame count.
int SampleBytes(int format) {
    // The submask drops the container bits, so a FLAC file with 16-bit samples also yields 2 here.
    // That does no harm, because DeclaredDataBytes returns -1 for containers other than RIFF, RF64
    // and W64.
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW: return 1;
        case SF_FORMAT_PCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: return 4;
        case SF_FORMAT_DOUBLE: return 8;
        default: return 0;
    }
}

// libsndfile's own name of a container or encoding code.
std::string LibraryName(int code, const char* fallback) {
    SF_FORMAT_INFO fi{};
    fi.format = code;
    // This query needs no open file, hence the null handle. It returns 0 on success; a code the
    // library does not know, or one without a name, gives the fallback.
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) == 0 && fi.name) return fi.name;
    return fallback;
}

std::string ContainerName(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX: return "WAV";
        case SF_FORMAT_RF64: return "RF64";
        case SF_FORMAT_W64: return "W64";
        case SF_FORMAT_FLAC: return "FLAC";
        case SF_FORMAT_AIFF: return "AIFF";
        case SF_FORMAT_AU: return "AU";
        case SF_FORMAT_OGG: return "OGG";
        case SF_FORMAT_CAF: return "CAF";
        default: return LibraryName(format & SF_FORMAT_TYPEMASK, "sound file");
    }
}

std::string EncodingName(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8: return "PCM 8-bit signed";
        case SF_FORMAT_PCM_U8: return "PCM 8-bit";
        case SF_FORMAT_PCM_16: return "PCM 16-bit";
        case SF_FORMAT_PCM_24: return "PCM 24-bit";
        case SF_FORMAT_PCM_32: return "PCM 32-bit";
        case SF_FORMAT_FLOAT: return "float32";
        case SF_FORMAT_DOUBLE: return "float64";
        default: return LibraryName(format & SF_FORMAT_SUBMASK, "encoded");
    }
}

uint32_t Le32(const unsigned char* p) {
    // Each byte is widened to unsigned 32 bits before its shift, so a top byte of 0x80 or more
    // cannot run into a sign bit. The bytes 90 01 00 00 give 0x190 = 400 on a host of either byte
    // order.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t Le64(const unsigned char* p) { return uint64_t{Le32(p)} | uint64_t{Le32(p + 4)} << 32; }

// The data length the header of a RIFF, RF64 or W64 file declares; -1 when it declares none
// (another container, or a streaming writer's placeholder).
int64_t DeclaredDataBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Zero-filled and larger than the 12 bytes read: a four-byte id, a 32-bit size and the form
    // type.
    std::array<unsigned char, 16> head{};
    if (!in.read(reinterpret_cast<char*>(head.data()), 12)) return -1;
    const bool riff = std::memcmp(head.data(), "RIFF", 4) == 0;
    const bool rf64 = std::memcmp(head.data(), "RF64", 4) == 0;
    // W64 starts with a lower-case "riff", so the case of the id alone tells it from a plain RIFF
    // file.
    const bool w64 = std::memcmp(head.data(), "riff", 4) == 0;
    if (!riff && !rf64 && !w64) return -1;
    if (w64) {
        // GUID chunk headers of 24 bytes (16-byte id, 64-bit size including the header),
        // chunks aligned to 8 bytes; the file header is 40 bytes.
        uint64_t pos = 40;
        // The cap of 64 chunks ends the walk on a damaged file whose sizes lead nowhere; running
        // past the end of the file ends it too, through the failed read.
        for (int n = 0; n < 64; ++n) {
            std::array<unsigned char, 24> c{};
            in.seekg(static_cast<std::streamoff>(pos));
            if (!in.read(reinterpret_cast<char*>(c.data()), 24)) return -1;
            const uint64_t size = Le64(c.data() + 16);
            if (std::memcmp(c.data(), "data", 4) == 0) return size >= 24 ? static_cast<int64_t>(size - 24) : -1;
            // A size below the 24 header bytes it must include is corrupt, and a size of 0 would
            // leave the walk on the same chunk.
            if (size < 24) return -1;
            // Rounds up to the next multiple of 8: a chunk of size 42 advances by 48, one of size
            // 40 by exactly 40.
            pos += (size + 7) & ~uint64_t{7};
        }
        return -1;
    }
    // Filled from the ds64 chunk, which has to come before the data chunk for its 64-bit length to
    // be known when that chunk is reached.
    uint64_t ds64Data = 0;
    uint64_t pos = 12;
    for (int n = 0; n < 64; ++n) {
        std::array<unsigned char, 16> c{};
        in.seekg(static_cast<std::streamoff>(pos));
        if (!in.read(reinterpret_cast<char*>(c.data()), 8)) return -1;
        const uint32_t size = Le32(c.data() + 4);
        if (std::memcmp(c.data(), "ds64", 4) == 0) {
            if (!in.read(reinterpret_cast<char*>(c.data()), 16)) return -1;
            // The ds64 body begins with the 64-bit RIFF size, so the data size sits 8 bytes into
            // it.
            ds64Data = Le64(c.data() + 8);
        } else if (std::memcmp(c.data(), "data", 4) == 0) {
            // RF64 marks a length too large for 32 bits with all ones and keeps the real one in
            // ds64. This test must precede the next, which treats the same value as unknown.
            if (rf64 && size == 0xFFFFFFFFu) return static_cast<int64_t>(ds64Data);
            if (size == 0 || size == 0xFFFFFFFFu) return -1;  // written while streaming: length unknown
            return size;
        }
        // RIFF sizes leave out the 8-byte header, and odd-sized chunks carry a padding byte. A
        // 16-byte format chunk at 12 puts the next one at 12 + 8 + 16 = 36; a size of 5 advances
        // by 8 + 5 + 1 = 14.
        pos += 8 + uint64_t{size} + (size & 1u);
    }
    return -1;
}

// Offset of the 32-bit sample rate in the format chunk of a RIFF or RF64 file whose header
// gives 0 Hz; -1 otherwise. libsndfile refuses such files, though their samples are fine and
// the caller may know the rate.
int64_t ZeroRateOffset(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 16> c{};
    if (!in.read(reinterpret_cast<char*>(c.data()), 12)) return -1;
    if ((std::memcmp(c.data(), "RIFF", 4) != 0 && std::memcmp(c.data(), "RF64", 4) != 0) ||
        std::memcmp(c.data() + 8, "WAVE", 4) != 0)
        return -1;
    uint64_t pos = 12;
    for (int n = 0; n < 64; ++n) {
        in.seekg(static_cast<std::streamoff>(pos));
        // Sixteen bytes cover the chunk header and the first 8 bytes of its body: format tag (2),
        // channel count (2) and sample rate (4). The rate is therefore at chunk offset 12, or file
        // offset 24 when the format chunk comes first.
        if (!in.read(reinterpret_cast<char*>(c.data()), 16)) return -1;
        const uint32_t size = Le32(c.data() + 4);
        if (std::memcmp(c.data(), "fmt ", 4) == 0)
            return Le32(c.data() + 12) == 0 ? static_cast<int64_t>(pos + 12) : -1;
        pos += 8 + uint64_t{size} + (size & 1u);
    }
    return -1;
}

// A read-only file seen through libsndfile's virtual I/O with 4 bytes replaced: lets a header
// that gives 0 Hz be read as 1 Hz.
struct PatchedFile {
    std::FILE* file = nullptr;
    // Taken once when the file is opened, so that Length can answer without moving the file
    // position.
    int64_t size = 0;
    int64_t patchAt = -1;
    std::array<unsigned char, 4> patch{1, 0, 0, 0};

    ~PatchedFile() {
        if (file) std::fclose(file);
    }

    static sf_count_t Length(void* user) { return static_cast<PatchedFile*>(user)->size; }
    static sf_count_t Seek(sf_count_t offset, int whence, void* user) {
        auto* p = static_cast<PatchedFile*>(user);
        if (fseeko(p->file, offset, whence) != 0) return -1;
        return ftello(p->file);
    }
    static sf_count_t Read(void* ptr, sf_count_t count, void* user) {
        auto* p = static_cast<PatchedFile*>(user);
        // The position must be taken before fread advances it; it maps file offsets to indexes in
        // the buffer.
        const int64_t at = ftello(p->file);
        const auto got = static_cast<int64_t>(std::fread(ptr, 1, static_cast<size_t>(count), p->file));
        auto* bytes = static_cast<unsigned char*>(ptr);
        // Each byte is tested by itself because a read may cover only part of the field. With
        // patchAt 24, a read of 8 bytes at offset 20 replaces buffer bytes 4 to 7, while a read of
        // 12 bytes at 0 changes nothing.
        for (int64_t i = 0; i < 4; ++i)
            if (p->patchAt + i >= at && p->patchAt + i < at + got) bytes[p->patchAt + i - at] = p->patch[i];
        return got;
    }
    static sf_count_t Write(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t Tell(void* user) { return ftello(static_cast<PatchedFile*>(user)->file); }
};

// Makes raw tabs and line feeds occur only as separators in the label text. The backslash is
// escaped as well, so a name holding a backslash followed by "n" stays distinct from one holding a
// line feed.
std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string Unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char e = s[++i];
            // Any other escaped character stands for itself, which also turns a doubled backslash
            // back into one. A lone backslash at the end of the text is kept, because the check
            // above finds nothing after it.
            out.push_back(e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e);
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

// Gives the header line, then one line per label with name and units parted by a tab, without a
// final line feed. A label with both parts empty still produces a line holding just the tab, so it
// counts when decoded.
std::string EncodeLabels(const std::vector<ChannelLabel>& labels) {
    std::string out = kLabelsHeader;
    for (const auto& l : labels) out += "\n" + Escape(l.name) + "\t" + Escape(l.units);
    return out;
}

std::vector<ChannelLabel> DecodeLabels(const std::string& comment, int channels) {
    std::string_view rest = comment;
    const auto nextLine = [&rest]() {
        const size_t cut = rest.find('\n');
        std::string_view line = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        // Tolerates text whose line ends became CR LF. No label loses a character by this, since
        // Escape writes a carriage return as a backslash and "r".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };
    if (nextLine() != kLabelsHeader) return {};
    std::vector<ChannelLabel> out;
    while (!rest.empty() && static_cast<int>(out.size()) < channels) {
        const std::string_view line = nextLine();
        // Splitting comes before unescaping; in the other order a tab inside a name would be taken
        // for the separator.
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return {};
        out.push_back({Unescape(line.substr(0, tab)), Unescape(line.substr(tab + 1))});
    }
    // It is all or nothing, as a partial list could put names on the wrong channels. Three labels
    // decoded for two channels leave text over, and for four channels the count falls short.
    if (static_cast<int>(out.size()) != channels || !rest.empty()) return {};
    return out;
}

// ---------------------------------------------------------------------------------------------

struct SoundReader::Impl {
    std::string path;
    // Members are destroyed in reverse order, so the libsndfile handle closes while the object its
    // callbacks use still exists. It stays null for files opened directly.
    std::unique_ptr<PatchedFile> patched;  // declared before `file`: outlives it
    SndfilePtr file;
    SoundInfo info;
    // Frames from the start of the file, kept in step by Read and Seek and compared with
    // info.frames to recognise cut-off data.
    int64_t position = 0;
};

SoundReader::SoundReader(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SoundReader::SoundReader(SoundReader&&) noexcept = default;
SoundReader& SoundReader::operator=(SoundReader&&) noexcept = default;
SoundReader::~SoundReader() = default;

Result<SoundReader> SoundReader::Open(const std::string& path) {
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    SF_INFO sfi{};
    impl->file.reset(sf_open(path.c_str(), SFM_READ, &sfi));
    bool zeroRate = false;
    if (!impl->file) {
        // Kept before the second attempt, so that if this fails as well the caller still sees the
        // reason the file was first refused.
        const std::string why = sf_strerror(nullptr);
        const int64_t at = ZeroRateOffset(path);
        if (at < 0) return Fail(ErrorCode::Format, path, why);
        auto p = std::make_unique<PatchedFile>();
        p->file = std::fopen(path.c_str(), "rb");
        if (!p->file) return Fail(ErrorCode::Io, path, std::strerror(errno));
        fseeko(p->file, 0, SEEK_END);
        p->size = ftello(p->file);
        fseeko(p->file, 0, SEEK_SET);
        p->patchAt = at;
        SF_VIRTUAL_IO io{&PatchedFile::Length, &PatchedFile::Seek, &PatchedFile::Read, &PatchedFile::Write,
                         &PatchedFile::Tell};
        // Cleared after the failed attempt, since libsndfile expects a zero format field when it
        // opens such a file for reading.
        sfi = SF_INFO{};
        impl->file.reset(sf_open_virtual(&io, SFM_READ, &sfi, p.get()));
        if (!impl->file) return Fail(ErrorCode::Format, path, why);
        impl->patched = std::move(p);
        zeroRate = true;
    }
    if (sfi.channels <= 0) return Fail(ErrorCode::Format, path, "the file holds no channels");
    SoundInfo& info = impl->info;
    // The patched header makes the library report 1 Hz, so the stored value of 0 is put back for
    // the caller.
    info.rate = zeroRate ? 0.0 : sfi.samplerate;
    info.channels = sfi.channels;
    info.frames = std::max<int64_t>(0, sfi.frames);
    info.container = ContainerName(sfi.format);
    info.encoding = EncodingName(sfi.format);
    const int bytes = SampleBytes(sfi.format);
    // Only fixed-size samples allow bytes to be turned into frames; for other encodings the header
    // walk is skipped.
    const int64_t declared = bytes > 0 ? DeclaredDataBytes(path) : -1;
    if (declared >= 0) {
        // One frame is the sample size times the channels. A data chunk declaring 400 bytes of
        // 16-bit mono promises 200 frames; if libsndfile finds only 50, the file is marked
        // truncated.
        info.declaredFrames = declared / (int64_t{bytes} * sfi.channels);
        info.truncated = info.declaredFrames > info.frames;
    } else if (sfi.frames >= 0 && sfi.frames != SF_COUNT_MAX) {
        info.declaredFrames = sfi.frames;
    }
    // The result is empty when the comment was written by some other program, which is not an
    // error.
    if (const char* c = sf_get_string(impl->file.get(), SF_STR_COMMENT)) info.labels = DecodeLabels(c, sfi.channels);
    if (const char* t = sf_get_string(impl->file.get(), SF_STR_TITLE)) info.title = t;
    return SoundReader(std::move(impl));
}

// The reference points into the heap-held Impl, so it stays valid when the reader is moved. A
// later Read can change `frames` and `truncated` behind it.
const SoundInfo& SoundReader::Info() const { return m_impl->info; }

Result<int64_t> SoundReader::Read(float* interleaved, int64_t frames) {
    if (frames < 0 || (frames > 0 && interleaved == nullptr))
        return Error(ErrorCode::InvalidArgument, "bad read of " + std::to_string(frames) + " frames");
    if (frames == 0) return int64_t{0};
    const sf_count_t got = sf_readf_float(m_impl->file.get(), interleaved, frames);
    if (got < 0) return Fail(ErrorCode::Io, m_impl->path, sf_strerror(m_impl->file.get()));
    // A failed read can also show up as a short count, so the handle's error state is checked
    // before a short count is taken for the end of the data.
    if (sf_error(m_impl->file.get()) != SF_ERR_NO_ERROR)
        return Fail(ErrorCode::Io, m_impl->path, sf_strerror(m_impl->file.get()));
    m_impl->position += got;
    // The decoder ran out before the header's count: the data is cut off.
    if (got < frames && m_impl->position < m_impl->info.frames) {
        m_impl->info.truncated = true;
        // Lowered to what was really decoded, so later Seek and ReadChannel calls work with the
        // true length.
        m_impl->info.frames = m_impl->position;
    }
    return int64_t{got};
}

Status SoundReader::Seek(int64_t frame) {
    // A frame equal to the count is allowed: it is the end position, from which Read returns 0.
    if (frame < 0 || frame > m_impl->info.frames)
        return Error(ErrorCode::InvalidArgument, "frame " + std::to_string(frame) + " is outside the file");
    if (sf_seek(m_impl->file.get(), frame, SEEK_SET) < 0)
        return Fail(ErrorCode::Io, m_impl->path, "cannot seek: " + std::string(sf_strerror(m_impl->file.get())));
    m_impl->position = frame;
    return {};
}

Result<std::vector<float>> SoundReader::ReadChannel(int channel, int64_t maxFrames) {
    const int n = m_impl->info.channels;
    if (channel < 0 || channel >= n)
        return Fail(ErrorCode::NotFound, m_impl->path,
                    "channel " + std::to_string(channel) + " not present (" + std::to_string(n) + " channels)");
    // Refusing here avoids reserving memory for a file already known to be too long. The check in
    // the loop below repeats the limit against the frames actually decoded.
    if (m_impl->info.frames > maxFrames)
        return Fail(
            ErrorCode::InvalidArgument, m_impl->path,
            "holds " + std::to_string(m_impl->info.frames) + " frames (at most " + std::to_string(maxFrames) + ")");
    // Whatever position the caller had is given up; after success the reader stands at the end of
    // the data.
    if (Status s = Seek(0); !s) return s.error();
    std::vector<float> out;
    out.reserve(static_cast<size_t>(m_impl->info.frames));
    std::vector<float> chunk(static_cast<size_t>(kChunkFrames * n));
    for (;;) {
        auto got = Read(chunk.data(), kChunkFrames);
        if (!got) return got.error();
        if (*got == 0) break;
        if (static_cast<int64_t>(out.size()) + *got > maxFrames)
            return Fail(ErrorCode::InvalidArgument, m_impl->path,
                        "holds more than " + std::to_string(maxFrames) + " frames");
        // Picks one value out of each frame: with 3 channels, frame 2 of channel 1 is at index 2 *
        // 3 + 1 = 7.
        for (int64_t i = 0; i < *got; ++i) out.push_back(chunk[static_cast<size_t>(i * n + channel)]);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

struct SoundWriter::Impl {
    std::string path;
    SndfilePtr file;
    int channels = 1;
    int64_t written = 0;
    std::vector<float> scratch;  // interleaving buffer of WritePlanar
};

SoundWriter::SoundWriter(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SoundWriter::SoundWriter(SoundWriter&&) noexcept = default;
SoundWriter& SoundWriter::operator=(SoundWriter&&) noexcept = default;
SoundWriter::~SoundWriter() = default;

Result<SoundWriter> SoundWriter::Create(const std::string& path, const WriterOptions& options) {
    // The option checks all come before sf_open, which replaces an existing file, so a refused
    // request leaves the old one untouched.
    if (options.channels < 1 || options.channels > 1024)
        return Fail(ErrorCode::InvalidArgument, path, std::to_string(options.channels) + " channels (1 .. 1024)");
    // The finite test is needed for NaN, for which both range comparisons are false. The upper
    // bound keeps the rounded rate within a 32-bit int.
    if (!std::isfinite(options.rate) || options.rate < 1.0 || options.rate > 2147483647.0)
        return Fail(ErrorCode::InvalidArgument, path,
                    "rate " + std::to_string(options.rate) + " Hz is not in [1, 2^31)");
    if (!options.labels.empty() && static_cast<int>(options.labels.size()) != options.channels)
        return Fail(
            ErrorCode::InvalidArgument, path,
            std::to_string(options.labels.size()) + " labels for " + std::to_string(options.channels) + " channels");
    int sub = 0;
    switch (options.encoding) {
        case Encoding::Float32: sub = SF_FORMAT_FLOAT; break;
        case Encoding::Double: sub = SF_FORMAT_DOUBLE; break;
        case Encoding::Pcm16: sub = SF_FORMAT_PCM_16; break;
        case Encoding::Pcm24: sub = SF_FORMAT_PCM_24; break;
        case Encoding::Pcm32: sub = SF_FORMAT_PCM_32; break;
    }
    // Both WavAuto and Rf64 start as RF64; what sets WavAuto apart is the downgrade command given
    // after opening.
    int type = SF_FORMAT_RF64;
    if (options.container == Container::W64) type = SF_FORMAT_W64;
    if (options.container == Container::Flac) type = SF_FORMAT_FLAC;
    SF_INFO sfi{};
    sfi.samplerate = static_cast<int>(std::lround(options.rate));
    sfi.channels = options.channels;
    sfi.format = type | sub;
    // Lets the library judge the pairing, so float samples in FLAC are refused here without
    // creating a file.
    if (!sf_format_check(&sfi))
        return Fail(ErrorCode::InvalidArgument, path, "this container cannot hold " + EncodingName(sub) + " samples");

    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->channels = options.channels;
    impl->file.reset(sf_open(path.c_str(), SFM_WRITE, &sfi));
    if (!impl->file) return Fail(ErrorCode::Io, path, sf_strerror(nullptr));
    SNDFILE* f = impl->file.get();
    // A small recording stays a plain WAV that every program reads; RF64 only once it needs to.
    if (options.container == Container::WavAuto) sf_command(f, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // Without clipping, a value beyond full scale could wrap round to the opposite sign when
    // converted to an integer. Float and double store it as given.
    if (sub != SF_FORMAT_FLOAT && sub != SF_FORMAT_DOUBLE) sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // Title and labels are set before any samples so that they go into the header, ahead of the
    // data.
    if (options.container != Container::W64) {
        std::string title = options.title;
        if (title.empty())
            for (const auto& l : options.labels) title += (title.empty() ? "" : ", ") + l.name;
        if (!title.empty() && sf_set_string(f, SF_STR_TITLE, title.c_str()) != 0)
            return Fail(ErrorCode::Io, path, "cannot store the title: " + std::string(sf_strerror(f)));
        if (!options.labels.empty() && sf_set_string(f, SF_STR_COMMENT, EncodeLabels(options.labels).c_str()) != 0)
            return Fail(ErrorCode::Io, path, "cannot store the channel labels: " + std::string(sf_strerror(f)));
    }
    return SoundWriter(std::move(impl));
}

Status SoundWriter::Write(const float* interleaved, int64_t frames) {
    if (!m_impl->file) return Fail(ErrorCode::Closed, m_impl->path, "the writer is closed");
    if (frames < 0 || (frames > 0 && interleaved == nullptr))
        return Error(ErrorCode::InvalidArgument, "bad write of " + std::to_string(frames) + " frames");
    if (frames == 0) return {};
    const sf_count_t put = sf_writef_float(m_impl->file.get(), interleaved, frames);
    // A partial write is reported as a failure and leaves the frame count as it was.
    if (put != frames) return Fail(ErrorCode::Io, m_impl->path, sf_strerror(m_impl->file.get()));
    m_impl->written += put;
    return {};
}

Status SoundWriter::WritePlanar(const float* const* channels, int64_t frames) {
    if (frames < 0 || (frames > 0 && channels == nullptr))
        return Error(ErrorCode::InvalidArgument, "bad write of " + std::to_string(frames) + " frames");
    const int n = m_impl->channels;
    // The pointers are checked before anything is written, so a null channel cannot leave part of
    // the block in the file.
    for (int c = 0; c < n && frames > 0; ++c)
        if (channels[c] == nullptr)
            return Error(ErrorCode::InvalidArgument, "channel " + std::to_string(c) + " is null");
    m_impl->scratch.resize(static_cast<size_t>(kChunkFrames * n));
    for (int64_t done = 0; done < frames;) {
        // The last pass takes what remains: 9000 frames go out as 4096, 4096 and 808.
        const int64_t take = std::min(kChunkFrames, frames - done);
        float* out = m_impl->scratch.data();
        for (int64_t i = 0; i < take; ++i)
            for (int c = 0; c < n; ++c) *out++ = channels[c][done + i];
        // The closed state is detected in Write. If a later chunk fails, the earlier ones have
        // already been appended and counted.
        if (Status s = Write(m_impl->scratch.data(), take); !s) return s;
        done += take;
    }
    return {};
}

int64_t SoundWriter::FramesWritten() const { return m_impl->written; }

Status SoundWriter::Close() {
    // A null handle is the closed state, so closing again does nothing and succeeds.
    if (!m_impl->file) return {};
    sf_write_sync(m_impl->file.get());
    const int err = sf_error(m_impl->file.get());
    // The message is copied now because the handle it is read from is gone after the next step.
    const std::string why = err ? sf_strerror(m_impl->file.get()) : "";
    // Releasing ownership keeps the destructor from closing the handle a second time and leaves it
    // null, which makes later writes fail as closed. The close happens even if an error is
    // pending.
    const int rc = sf_close(m_impl->file.release());
    if (err) return Fail(ErrorCode::Io, m_impl->path, why);
    if (rc != 0) return Fail(ErrorCode::Io, m_impl->path, sf_error_number(rc));
    return {};
}

}  // namespace lyr::sound
