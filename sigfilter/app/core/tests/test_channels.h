#pragma once
// The input channels of the program's tests: U1 a sine in м/с^2 (reference 0.0003), U2 noise
// in В, U3 in g (reference 0.00003), all at one rate.

#include <vector>

#include "platform/server/SimServer.h"

namespace lyr::sigfilter::app::testing {

inline std::vector<server::ChannelConfig> Channels(float rate = 10000.0f) {
    using server::SourceSpec;
    std::vector<server::ChannelConfig> c(3);
    c[0].name = u"U1";
    c[0].units = u"м/с^2";
    c[0].rate = rate;
    c[0].minLevel = -10.0f;
    c[0].maxLevel = 10.0f;
    c[0].reference = 0.0003f;
    c[0].source.kind = SourceSpec::Kind::Sine;
    c[0].source.frequency = 50.0;
    c[0].source.amplitude = 2.0;
    c[1].name = u"U2";
    c[1].units = u"В";
    c[1].rate = rate;
    c[1].minLevel = -5.0f;
    c[1].maxLevel = 5.0f;
    c[1].reference = 1.0f;
    c[1].source.kind = SourceSpec::Kind::Noise;
    c[1].source.frequency = 0.0;
    c[1].source.amplitude = 1.0;
    c[2].name = u"U3";
    c[2].units = u"g";
    c[2].rate = rate;
    c[2].minLevel = -1.0f;
    c[2].maxLevel = 1.0f;
    c[2].reference = 0.00003f;
    c[2].source.kind = SourceSpec::Kind::Sine;
    c[2].source.frequency = 120.0;
    c[2].source.amplitude = 0.5;
    return c;
}

}  // namespace lyr::sigfilter::app::testing
