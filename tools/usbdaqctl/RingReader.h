#pragma once
// Follows a device's input ring mapped into this process and copies out what the driver
// writes, never a sample the driver may have overwritten meanwhile.
//
// The driver writes a whole transfer (P packets of S samples) into the ring, then publishes
// the write position and the packet number together. With H = packet number × S the count
// of samples written so far, the ring holds the samples [H − R, H) at index (i mod R), and
// the transfer being written behind H overwrites [H − R, H − R + T), T = P × S. So only
// [H + T − R, H) may be copied, and a copy is valid only for the part that the head read
// after it has not reached: the reader reads the head again after every copy and counts
// what was lapped as lost.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace lyr::usbdaqctl {

struct RingHead {
    std::uint32_t position = 0;  // adcWritePosition
    std::uint64_t packet = 0;    // adcPacketNumber: number of the last packet written
};

class RingReader {
public:
    // ringSamples R, samplesPerPacket S, transferSamples T (the most the driver writes behind
    // a published head).
    RingReader(const std::uint16_t* ring, std::uint32_t ringSamples, std::uint32_t samplesPerPacket,
               std::uint32_t transferSamples);

    // Copies the samples up to `now` and appends them to *out, each lost sample as a 0 (so
    // the output keeps one entry per sample written and channels stay in step). `again`
    // reads the head once more after the copy; nullopt when it cannot be read (then the copy
    // is taken as it is). Returns the samples appended.
    std::uint64_t Step(const RingHead& now, const std::function<std::optional<RingHead>()>& again,
                       std::vector<std::uint16_t>* out);

    // Starts at this head: what was written before it is neither handed out nor counted
    // (a reader that joins a running stream). Returns the index of the next sample.
    std::uint64_t StartAt(const RingHead& head) { return m_next = head.packet * m_samplesPerPacket; }

    [[nodiscard]] std::uint64_t Delivered() const { return m_delivered; }  // valid samples copied out
    [[nodiscard]] std::uint64_t Lost() const { return m_lost; }            // overwritten before copied
    // Heads that did not fit the ring (position out of range or not the packet count's
    // place): the numbering restarted, and the reader went on from that head.
    [[nodiscard]] std::uint64_t Resyncs() const { return m_resyncs; }

private:
    const std::uint16_t* m_ring;
    std::uint32_t m_ringSamples;
    std::uint32_t m_samplesPerPacket;
    std::uint32_t m_transferSamples;
    std::uint64_t m_next = 0;  // index of the next sample to hand out (samples before it are handed out)
    std::uint64_t m_delivered = 0;
    std::uint64_t m_lost = 0;
    std::uint64_t m_resyncs = 0;
};

}  // namespace lyr::usbdaqctl
