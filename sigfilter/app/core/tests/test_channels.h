#pragma once
// The input channels of the program's tests: U1 a sine in м/с^2 (reference 0.0003), U2 noise
// in В, U3 in g (reference 0.00003), all at one rate.

#include <string>
#include <utility>
#include <vector>

#include "platform/server/SimServer.h"

namespace lyr::sigfilter::app::testing {

inline server::ChannelConfig Channel(std::u16string name, std::u16string units, float rate, float level,
                                     float reference, server::SourceSpec::Kind kind, double frequency,
                                     double amplitude) {
    server::ChannelConfig c;
    c.name = std::move(name);
    c.units = std::move(units);
    c.rate = rate;
    c.minLevel = -level;
    c.maxLevel = level;
    c.reference = reference;
    c.source.kind = kind;
    c.source.frequency = frequency;
    c.source.amplitude = amplitude;
    return c;
}

inline std::vector<server::ChannelConfig> Channels(float rate = 10000.0f) {
    using Kind = server::SourceSpec::Kind;
    return {Channel(u"U1", u"м/с^2", rate, 10.0f, 0.0003f, Kind::Sine, 50.0, 2.0),
            Channel(u"U2", u"В", rate, 5.0f, 1.0f, Kind::Noise, 0.0, 1.0),
            Channel(u"U3", u"g", rate, 1.0f, 0.00003f, Kind::Sine, 120.0, 0.5)};
}

}  // namespace lyr::sigfilter::app::testing
