#pragma once
// The channel reference of a formula: reads its server channel's samples for each block,
// stretches a slower channel to the formula's block length by linear interpolation and
// corrects the delay between channels acquired by one device.

#include <cstdint>
#include <string>
#include <vector>

#include "formula/engine/Operation.h"

namespace lyr::formula {

class COText final : public COperation {
public:
    // Bound to server channel `serverIndex`; asks the server for the channel's identifier.
    // Needs ctx.server. All buffers are allocated here; Calculate allocates nothing.
    COText(const NodeContext& ctx, int32_t serverIndex, std::u16string reference);

    int32_t ServerIndex() const { return m_index; }
    int32_t ChannelId() const { return m_id; }
    const std::u16string& Reference() const { return m_reference; }

    // The channel's state is kept across Restart: it describes where the channel's data
    // stands, not a history of the formula.
    void Restart() override {}

    // The delay fraction h of channel `serverIndex` among the channels of its group, or
    // nothing when the channel is not corrected (group number below 1, or alone in its group).
    [[nodiscard]] static bool DelayFraction(lyr::server::DataServer& server, int32_t serverIndex, float* h);

protected:
    void Compute(double t, float* out) override;

private:
    // Reads `count` samples (at most n + 2) starting at `time` into `into`.
    void Read(double time, int count, float* into);
    // Rates that are multiples of 10 Hz: one block's m = 0.1 r samples from time t,
    // stretched with the block-aligned loop.
    void StretchAligned(double t, float rate, float* out);
    // Other rates: the position within the channel's sample stream is carried from block
    // to block while the asked times follow each other, and each block reads the samples that
    // its positions fall between; a time that does not follow is sought afresh.
    void StretchCarried(double t, float rate, float* out);

    int32_t m_index;
    int32_t m_id = 0;
    std::u16string m_reference;

    std::vector<float> m_raw;  // samples as read; capacity n + 2 (enough for every path)
    float m_lastRaw = 0.0f;    // the sample just before the block's first position
    float m_reset = 1.0f;      // not 0: the next block starts from cleared state
    float m_history[3] = {};   // last three uncorrected samples of the previous block
    // The three history values followed by the working copy of the block: n + 3 samples,
    // one contiguous run for the cubic, and room for two more that a read may bring.
    std::vector<float> m_run;

    // Carried position (StretchCarried): next unread sample index of the channel (-1: not
    // started), and the position of the next output sample in samples after index next-1,
    // in [0, 1).
    int64_t m_next = -1;
    double m_frac = 0.0;
    double m_nextTime = 0.0;  // the read time that follows the last block's
};

}  // namespace lyr::formula
