#pragma once
// Where "usbdaqctl stream" puts the samples it copies out of the ring: a raw file of the
// 16-bit samples as the ring holds them, or a float32 WAV file with one channel per input
// channel in volts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lyr::usbdaqctl {

class SampleSink {
public:
    virtual ~SampleSink() = default;
    // Appends samples in ring order (the input channels interleaved); false with *error.
    [[nodiscard]] virtual bool Write(const std::uint16_t* samples, std::size_t count, std::string* error) = 0;
    // Completes the file; false with *error.
    [[nodiscard]] virtual bool Close(std::string* error) = 0;
};

[[nodiscard]] std::unique_ptr<SampleSink> OpenRawSink(const std::string& path, std::string* error);

// The ring interleaves the channels whose volts per count are `weights`, in that order; a
// sample is a two's-complement count. Frames are written as they complete, at `rate` frames
// per second.
[[nodiscard]] std::unique_ptr<SampleSink> OpenWavSink(const std::string& path, const std::vector<float>& weights,
                                                      int rate, std::string* error);

}  // namespace lyr::usbdaqctl
