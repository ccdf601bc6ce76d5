/*
 * Appends ring samples to a file in one of two forms, chosen by which open function is called. The
 * raw form passes the 16-bit words straight to stdio. The WAV form turns each word into volts with
 * its channel's weight and hands only whole frames to the sound writer, so a partial frame and the
 * channel position carry over between Write calls. Opening returns null with *error set on
 * failure; on success the caller writes any number of times, then calls Close once to learn
 * whether the file was completed.
 */
#include "tools/usbdaqctl/SampleSink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/sound/Sound.h"

namespace lyr::usbdaqctl {

namespace {

class RawSink final : public SampleSink {
public:
    RawSink(std::FILE* f, std::string path) : m_file(f), m_path(std::move(path)) {}
    ~RawSink() override {
        // Closes the file when the sink is dropped without Close, as after a failed write; Close
        // nulls the pointer, so it is not closed twice.
        if (m_file) std::fclose(m_file);
    }
    bool Write(const std::uint16_t* samples, std::size_t count, std::string* error) override {
        // The ring's samples are little-endian, as the file is.
        if (std::fwrite(samples, 2, count, m_file) == count) return true;
        *error = "cannot write \"" + m_path + "\": " + std::strerror(errno);
        return false;
    }
    bool Close(std::string* error) override {
        // stdio buffers writes, so a full disk may show up only here, after every Write has
        // succeeded.
        const int rc = std::fclose(m_file);
        m_file = nullptr;
        if (rc == 0) return true;
        *error = "cannot write \"" + m_path + "\": " + std::strerror(errno);
        return false;
    }

private:
    std::FILE* m_file;
    std::string m_path;
};

class WavSink final : public SampleSink {
public:
    WavSink(sound::SoundWriter writer, std::vector<float> weights)
        : m_writer(std::move(writer)), m_weights(std::move(weights)) {}
    bool Write(const std::uint16_t* samples, std::size_t count, std::string* error) override {
        // The weights must not be empty, since C divides the frame count below.
        const std::size_t C = m_weights.size();
        for (std::size_t i = 0; i < count; ++i) {
            // Reads the word as signed: 0xFFFF is -1, which a weight of 0.5 makes -0.5 V.
            const auto n = static_cast<std::int16_t>(samples[i]);
            m_frames.push_back(static_cast<float>(n) * m_weights[m_channel]);
            if (++m_channel == C) m_channel = 0;
        }
        // With 2 channels and 5 samples held, 2 frames go out and 1 sample stays for the next
        // call.
        const std::size_t whole = m_frames.size() / C;
        if (whole == 0) return true;
        if (Status s = m_writer.Write(m_frames.data(), static_cast<std::int64_t>(whole)); !s) {
            *error = s.error().reason;
            return false;
        }
        m_frames.erase(m_frames.begin(), m_frames.begin() + static_cast<std::ptrdiff_t>(whole * C));
        return true;
    }
    bool Close(std::string* error) override {
        // An incomplete last frame (the stream stopped within it) is left out.
        if (Status s = m_writer.Close(); !s) {
            *error = s.error().reason;
            return false;
        }
        return true;
    }

private:
    sound::SoundWriter m_writer;
    std::vector<float> m_weights;
    std::vector<float> m_frames;  // interleaved volts not yet written (less than one frame after Write)
    std::size_t m_channel = 0;    // channel of the next sample
};

}  // namespace

std::unique_ptr<SampleSink> OpenRawSink(const std::string& path, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot write \"" + path + "\": " + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<RawSink>(f, path);
}

std::unique_ptr<SampleSink> OpenWavSink(const std::string& path, const std::vector<float>& weights, int rate,
                                        std::string* error) {
    sound::WriterOptions options;
    options.rate = rate;
    options.channels = static_cast<int>(weights.size());
    // Labels count positions in the weights, not channel numbers of the device.
    for (std::size_t i = 0; i < weights.size(); ++i) options.labels.push_back({"input " + std::to_string(i), "V"});
    auto writer = sound::SoundWriter::Create(path, options);
    if (!writer) {
        *error = writer.error().reason;
        return nullptr;
    }
    return std::make_unique<WavSink>(std::move(*writer), weights);
}

}  // namespace lyr::usbdaqctl
