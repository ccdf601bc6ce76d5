#pragma once
// A formula slot over the scripted server: dictionary, worker, and what BuildTree reported.

#include <string>
#include <tuple>
#include <vector>

#include "formula/engine/Compiler.h"
#include "formula/engine/Dictionary.h"
#include "formula/engine/FormulaWorker.h"
#include "formula/engine/tests/tree_test_server.h"

namespace lyr::formula::testing {

struct TestSlot {
    explicit TestSlot(std::vector<FakeChannel> channels) : server(std::move(channels)) {
        for (int i = 0; i < server.GetChannelCount(); ++i)
            dictionary.AddChannel({server.channels[i].name, 100 + i, i, server.channels[i].rate, false});
        worker.server = &server;
        worker.dictionary = &dictionary;
        worker.onInputRate = [this](int slot, int channel, int rate) { inputRates.emplace_back(slot, channel, rate); };
    }

    // Builds `postfix` with the named channels marked used, as the conversion would.
    BuildStatus Build(std::u16string postfix, std::vector<std::u16string> used = {}, int slot = 0) {
        dictionary.ClearUsedFlags();
        for (int i = 0; i < dictionary.channelCount; ++i)
            for (const auto& name : used)
                if (dictionary.channels[i].name == name) dictionary.channels[i].used = true;
        worker.postfix = std::move(postfix);
        return BuildTree(worker, slot);
    }

    // First sample of the root's block at t.
    float First(double t = 0.0) { return worker.root->Calculate(t)[0]; }

    FakeServer server;
    CFormulaDictionary dictionary;
    CFormulaWorker worker;
    std::vector<std::tuple<int, int, int>> inputRates;  // slot, channel, output rate
};

}  // namespace lyr::formula::testing
