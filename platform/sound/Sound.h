#pragma once
// Sound files through libsndfile: every format it reads (PCM 8/16/24/32-bit, float, double WAV,
// RF64, W64, FLAC, AIFF, ...) as float frames, and float32 WAV recordings that switch to RF64
// when they would pass 4 GiB. Channel names and units travel in the file's comment text (a
// RIFF LIST/INFO chunk), so a recording names its channels when it is read back.
//
// Values: PCM samples are scaled to [-1, 1) (full scale of the integer type); float and double
// samples are read as stored. Readers and writers are movable, not copyable, and not shared
// between threads without a lock of the caller's.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/Result.h"

namespace lyr::sound {

// One channel's label as written to and read from a file.
struct ChannelLabel {
    std::string name;   // UTF-8
    std::string units;  // UTF-8
};

struct SoundInfo {
    double rate = 0.0;  // frames per second as stored in the file; 0 when a WAV header says 0 Hz
    int channels = 0;
    int64_t frames = 0;           // frames that can be read
    int64_t declaredFrames = -1;  // frames the header promises; -1 when it does not say
    // The data chunk is shorter than its header says (a cut-off copy or a recording that was
    // not closed): the frames that exist are read and this flag is set for the caller to report.
    bool truncated = false;
    std::string container;             // "WAV", "RF64", "W64", "FLAC", ...
    std::string encoding;              // "PCM 16-bit", "float32", ...
    std::vector<ChannelLabel> labels;  // empty, or one per channel when the file carries them
    std::string title;
};

class SoundReader {
public:
    // Opens any file libsndfile understands; the error names the file.
    static Result<SoundReader> Open(const std::string& path);

    SoundReader(SoundReader&&) noexcept;
    SoundReader& operator=(SoundReader&&) noexcept;
    ~SoundReader();

    const SoundInfo& Info() const;
    // Reads up to `frames` interleaved frames (frames * channels floats) from the current
    // position; returns the frames read, 0 at the end. A read that ends before the header's
    // frame count marks Info().truncated.
    Result<int64_t> Read(float* interleaved, int64_t frames);
    // Moves the read position to frame `frame` (0 .. frames).
    Status Seek(int64_t frame);
    // One channel (from 0) of the whole file from the start, at most `maxFrames` frames
    // (an error when the file holds more).
    Result<std::vector<float>> ReadChannel(int channel, int64_t maxFrames);

private:
    struct Impl;
    explicit SoundReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

enum class Encoding { Float32, Double, Pcm16, Pcm24, Pcm32 };
enum class Container {
    WavAuto,  // WAV, switching to RF64 when the file passes 4 GiB
    Rf64,     // RF64 from the start
    W64,      // no channel labels (W64 holds no text chunks)
    Flac,     // Pcm16 or Pcm24 only
};

struct WriterOptions {
    double rate = 0.0;  // 1 .. 2^31-1 frames per second, rounded to a whole number (the header holds an integer)
    int channels = 1;   // 1 .. 1024
    std::vector<ChannelLabel> labels;  // empty, or one per channel
    std::string title;                 // optional; a list of the channel names when empty and labels are given
    Encoding encoding = Encoding::Float32;
    Container container = Container::WavAuto;
};

class SoundWriter {
public:
    // Creates (or replaces) `path`.
    static Result<SoundWriter> Create(const std::string& path, const WriterOptions& options);

    SoundWriter(SoundWriter&&) noexcept;
    SoundWriter& operator=(SoundWriter&&) noexcept;
    // Closes the file if Close was not called; errors are then lost, so call Close.
    ~SoundWriter();

    // Appends `frames` interleaved frames. PCM encodings clip values outside [-1, 1].
    Status Write(const float* interleaved, int64_t frames);
    // Appends `frames` frames given one array per channel (channels() pointers).
    Status WritePlanar(const float* const* channels, int64_t frames);
    int64_t FramesWritten() const;
    // Completes the header; the file is valid only after a successful Close.
    Status Close();

private:
    struct Impl;
    explicit SoundWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The comment text that carries channel labels, and its inverse (nullopt-like: an empty vector
// when the text is not such a list). Exposed for tests and for tools that print it.
std::string EncodeLabels(const std::vector<ChannelLabel>& labels);
std::vector<ChannelLabel> DecodeLabels(const std::string& comment, int channels);

}  // namespace lyr::sound
