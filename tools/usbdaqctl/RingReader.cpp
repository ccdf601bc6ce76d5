/*
 * Turns successive ring heads into a continuous run of samples, with zeros where data was lost.
 * Step copies from m_next to the published head, then uses a second head to blank what was lapped
 * meanwhile. A reader joining a running stream calls StartAt first; otherwise counting begins at
 * sample 0.
 */
#include "tools/usbdaqctl/RingReader.h"

#include <algorithm>
#include <cstring>

namespace lyr::usbdaqctl {

// Capping the transfer at the ring size keeps the oldest safe index at or below the head, so the
// unsigned subtractions in Step can't wrap.
RingReader::RingReader(const std::uint16_t* ring, std::uint32_t ringSamples, std::uint32_t samplesPerPacket,
                       std::uint32_t transferSamples)
    : m_ring(ring),
      m_ringSamples(ringSamples),
      m_samplesPerPacket(samplesPerPacket),
      m_transferSamples(std::min(transferSamples, ringSamples)) {}

std::uint64_t RingReader::Step(const RingHead& now, const std::function<std::optional<RingHead>()>& again,
                               std::vector<std::uint16_t>* out) {
    const std::uint64_t R = m_ringSamples;
    const std::uint64_t head = now.packet * m_samplesPerPacket;
    if (now.position >= R || head % R != now.position || head < m_next) {
        // The numbering restarted (or the head is not where its count says): nothing before
        // it can be placed; go on from here.
        ++m_resyncs;
        m_next = head;
        return 0;
    }
    if (head == m_next) return 0;
    // With R = 8, T = 2, head = 20 and m_next = 10, safe is 14: samples 10 to 13 become zeros and
    // 14 to 19 are copied.
    const std::uint64_t safe = head + m_transferSamples > R ? head + m_transferSamples - R : 0;
    const std::uint64_t from = std::max(m_next, safe);
    const std::size_t base = out->size();
    const std::uint64_t gap = from - m_next;
    out->resize(base + (head - m_next), 0);
    std::uint16_t* dst = out->data() + base + gap;
    for (std::uint64_t i = from; i < head;) {
        const std::uint64_t at = i % R;
        // Stops at the ring's end, so a wrapped range takes two copies: indices 6 to 7, then 0 to
        // 3 in that example.
        const std::uint64_t n = std::min(head - i, R - at);
        std::memcpy(dst, m_ring + at, n * 2);
        dst += n;
        i += n;
    }
    // What the writer reached while we copied is not what it was when we started.
    std::uint64_t lapped = 0;
    if (std::optional<RingHead> after = again ? again() : std::nullopt) {
        const std::uint64_t h2 = after->packet * m_samplesPerPacket;
        const std::uint64_t overwritten = h2 + m_transferSamples > R ? h2 + m_transferSamples - R : 0;
        if (overwritten > from) lapped = std::min(overwritten, head) - from;
    }
    if (lapped) std::memset(out->data() + base + gap, 0, lapped * 2);
    m_lost += gap + lapped;
    m_delivered += head - from - lapped;
    const std::uint64_t appended = head - m_next;
    m_next = head;
    return appended;
}

}  // namespace lyr::usbdaqctl
