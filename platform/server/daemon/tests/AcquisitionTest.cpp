#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "drivers/common/DspProtocol.h"
#include "platform/server/daemon/Acquisition.h"

namespace lyr::server::daemon {
namespace {

TEST(Acquisition, CountWeightOfTheBlock) {
    usbdaq::DSP_PARAMS p{};
    p.adcCountWeight = 0.00029583740234375;
    p.adcChannelWeightBits[1] = std::bit_cast<uint32_t>(0.0009765625f);
    p.adcChannelWeightBits[2] = std::bit_cast<uint32_t>(0.0009765625f);
    p.adcGainFactor[2] = 0.5;
    p.adcGainFactor[3] = 4.0;
    p.adcChannelWeightBits[4] = 0x7FC00000u;  // NaN bits: the block's count weight instead
    p.adcGainFactor[5] = std::nan("");
    struct Case {
        int channel;
        double weight;
    };
    const Case cases[] = {
        {0, 0.00029583740234375},        // no channel weight, no gain factor
        {1, 0.0009765625},               // the channel's own weight
        {2, 0.0009765625 * 0.5},         // times its gain factor
        {3, 0.00029583740234375 * 4.0},  // gain factor on the block's weight
        {4, 0.00029583740234375},
        {5, 0.00029583740234375},
        {31, 0.00029583740234375},
        {32, 0.00029583740234375},  // out of the table
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(CountWeight(&p, c.channel), c.weight) << c.channel;
}

}  // namespace
}  // namespace lyr::server::daemon
