#pragma once
// The input channels of the program's tests: U1 a sine in м/с^2 (reference 0.0003), U2 noise
// in В, U3 in g (reference 0.00003), all at one rate.

#include <vector>

#include "platform/server/SimServer.h"

namespace lyr::sigfilter::app::testing {

inline std::vector<server::ChannelConfig> Channels(float rate = 10000.0f) {
    using server::SourceSpec;
    std::vector<server::ChannelConfig> c(3);
    c[0] = {u"U1", u"м/с^2", rate, -10.0f, 10.0f, 0.0003f};
    c[0].source = {SourceSpec::Kind::Sine, 50.0, 2.0};
    c[1] = {u"U2", u"В", rate, -5.0f, 5.0f, 1.0f};
    c[1].source = {SourceSpec::Kind::Noise, 0.0, 1.0};
    c[2] = {u"U3", u"g", rate, -1.0f, 1.0f, 0.00003f};
    c[2].source = {SourceSpec::Kind::Sine, 120.0, 0.5};
    return c;
}

}  // namespace lyr::sigfilter::app::testing
