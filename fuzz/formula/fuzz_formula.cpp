// A formula text (UTF-8, ill-formed bytes replaced) through blank removal and conversion over
// a dictionary with a few channels of a simulated server in virtual time, then, for every
// accepted text, the tree build and three blocks of evaluation.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "formula/engine/Compiler.h"
#include "formula/engine/Dictionary.h"
#include "formula/engine/FormulaWorker.h"
#include "formula/engine/Lexer.h"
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

// One formula slot over a simulated server whose clock stands at 1 s, so that the blocks at
// 0, 0.1 and 0.2 s are complete.
struct Slot {
    Slot()
        : sim({Channel(u"U1", 10000.0f, 1, SourceSpec::Kind::Sine, 50.0),
               Channel(u"U2", 10000.0f, 1, SourceSpec::Kind::Square, 120.0),
               Channel(u"U3", 1000.0f, 0, SourceSpec::Kind::Triangle, 10.0),
               Channel(u"a b", 1024.0f, 2, SourceSpec::Kind::Noise, 0.0),
               Channel(u"pi", 5.0f, 3, SourceSpec::Kind::Ramp, 1.0)}),
          server(sim.OpenControl()) {
        (void)server->Connect();
        sim.AdvanceTo(1.0);
        for (int32_t i = 0; i < server->GetChannelCount(); ++i) {
            int32_t id = 0;
            (void)server->GetChannelId(i, &id);
            (void)dictionary.AddChannel({server->GetChannelName(i), id, i, server->GetChannelRate(i), false});
        }
        worker.server = server.get();
        worker.dictionary = &dictionary;
        worker.tickRate = 2.4e8;
    }

    SimServer sim;
    std::unique_ptr<lyr::server::DataServer> server;
    CFormulaDictionary dictionary;
    CFormulaWorker worker;
};

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static Slot* slot = new Slot;  // lives for the whole run

    const std::u16string text = FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::u16string blankFree = RemoveBlanks(text);
    Check(blankFree.size() <= text.size());

    slot->dictionary.ClearUsedFlags();
    ConversionError error;
    const std::u16string postfix = ConvertToPostfix(blankFree, slot->dictionary, &error);
    if (postfix == u"error") {
        Check(!error.reason.empty());
        Check(error.position <= std::min<std::size_t>(blankFree.size(), 999));
        return 0;
    }
    Check(!postfix.empty() && postfix.back() == u' ');

    slot->worker.postfix = postfix;
    const BuildStatus status = BuildTree(slot->worker, 0);
    Check(slot->worker.root != nullptr);
    if (status) {
        const int n = slot->worker.root->BlockSize();
        Check(n >= 1 && n <= kMaxBlockSize);
        for (int block = 0; block < 3; ++block) {
            const float* out = slot->worker.root->Calculate(0.1 * block);
            Check(out != nullptr);
            volatile float sink = 0.0f;
            for (int i = 0; i < n; ++i) sink = sink + out[i];  // every sample must be readable
        }
    }
    DeleteTree(slot->worker.root);
    return 0;
}
