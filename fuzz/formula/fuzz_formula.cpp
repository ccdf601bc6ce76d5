// A formula text (UTF-8, ill-formed bytes replaced) through a formula slot's cycle over a few
// channels of a simulated server in virtual time: blank removal and conversion, then, for every
// accepted text, the tree build and three blocks computed and written to the slot's output.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "formula/engine/Compiler.h"
#include "formula/engine/Lexer.h"
#include "formula/runtime/BlockClock.h"
#include "formula/runtime/FormulaSlot.h"
#include "platform/server/SimServer.h"

namespace {

using namespace lyr::formula;
using lyr::server::ChannelConfig;
using lyr::server::SimServer;
using lyr::server::SourceSpec;

ChannelConfig Channel(const char16_t* name, float rate, int group, SourceSpec::Kind kind, double frequency) {
    ChannelConfig c;
    c.name = name;
    c.rate = rate;
    c.deviceNumber = group;
    c.source.kind = kind;
    c.source.frequency = frequency;
    return c;
}

// One formula slot over a simulated server in virtual time.
struct Rig {
    Rig()
        : sim({Channel(u"U1", 10000.0f, 1, SourceSpec::Kind::Sine, 50.0),
               Channel(u"U2", 10000.0f, 1, SourceSpec::Kind::Square, 120.0),
               Channel(u"U3", 1000.0f, 0, SourceSpec::Kind::Triangle, 10.0),
               Channel(u"a b", 1024.0f, 2, SourceSpec::Kind::Noise, 0.0),
               Channel(u"pi", 5.0f, 3, SourceSpec::Kind::Ramp, 1.0)}),
          server(sim.OpenControl()),
          clock(sim) {
        (void)server->Connect();
        (void)server->CreateOutputChannels(1);
        slot = std::make_unique<FormulaSlot>(0, *server, 2.4e8);
        slot->FillChannelTable();
    }

    SimServer sim;
    std::unique_ptr<lyr::server::DataServer> server;
    VirtualClock clock;
    std::unique_ptr<FormulaSlot> slot;
};

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static Rig* rig = new Rig;  // lives for the whole run
    FormulaSlot& slot = *rig->slot;

    const std::u16string text = FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::u16string blankFree = RemoveBlanks(text);
    Check(blankFree.size() <= text.size());

    auto postfix = slot.Convert(text);
    if (!postfix) {
        Check(!postfix.error().reason.empty());
        Check(postfix.error().position >= 0 &&
              static_cast<std::size_t>(postfix.error().position) <= std::min<std::size_t>(blankFree.size(), 999));
        return 0;
    }
    Check(!postfix->empty() && postfix->back() == u' ');

    const lyr::Status built = slot.Build();
    Check(slot.Worker().root != nullptr);
    if (built) {
        const int n = slot.BlockSize();
        Check(n >= 1 && n <= kMaxBlockSize);
        slot.StartAt(0.0);
        for (int block = 0; block < 3; ++block) {
            if (rig->clock.Poll(slot, {}) != BlockClock::Wait::Ready) break;
            const float* out = slot.Step();
            Check(out != nullptr);
            volatile float sink = 0.0f;
            for (int i = 0; i < n; ++i) sink = sink + out[i];  // every sample must be readable
        }
    }
    return 0;
}
