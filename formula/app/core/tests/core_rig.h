/*
 * Builds the server, its control and a private folder first, and the core only when Make is
 * called, so a test can write a configuration file and set options or the host's answers in
 * between. RunUntil then keeps the main thread's event loop turning, which lets calls from the
 * core's workers be served while the test waits. WaitOutput combines the two sides: it moves the
 * virtual clock and reads the slot's newest block back through LastBlock.
 */
#pragma once
// A formula core over a simulated server with a virtual clock, driven from the test's main
// thread, which runs the Qt event loop while the test waits.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formula/app/core/FormulaCore.h"
#include "platform/server/SimServer.h"
#include "suite/Srvctrl1.h"

namespace lyr::formula::app::test {

// Qt allows one application object per process and keeps referring to argc and argv, so all of
// them are static and outlive each test.
inline QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "formula_core_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs the event loop until `done` holds or `timeoutMs` passed; returns `done()`.
inline bool RunUntil(const std::function<bool()>& done, int timeoutMs = 3000) {
    App();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        // The condition is tested before the deadline, so one that already holds succeeds even
        // with a timeout of 0. Each turn then handles events for about 2 ms.
        if (std::chrono::steady_clock::now() > deadline) return false;
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

inline void RunFor(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The extra second keeps RunUntil's own deadline from ending the wait before the requested
    // time has passed.
    RunUntil([&] { return std::chrono::steady_clock::now() >= until; }, ms + 1000);
}

class FakeHost : public FormulaHostPort {
public:
    int32_t attachResult = 1;  // no host
    bool partner = false;
    int attached = 0, detached = 0;
    std::vector<std::byte> sent;
    uint32_t sentId = 0;
    intptr_t sendResult = 1;

    int32_t AttachWindow() override {
        ++attached;
        return attachResult;
    }
    int32_t DetachWindow() override {
        ++detached;
        return 0;
    }
    bool HasPartner() const override { return partner; }
    intptr_t SendCopyData(uint32_t identifier, std::span<const std::byte> data) override {
        sentId = identifier;
        // Copies the bytes, since the span only refers to memory of the caller.
        sent.assign(data.begin(), data.end());
        return sendResult;
    }
};

// Constant inputs make results easy to predict: U1 is 2 and U2 is 3. A block of 0.1 s holds 100
// samples of U1 and 50 of U2.
inline std::vector<server::ChannelConfig> TestChannels() {
    server::ChannelConfig u1;
    u1.name = u"U1";
    u1.rate = 1000.0f;
    u1.source.kind = server::SourceSpec::Kind::Const;
    u1.source.amplitude = 2.0;
    server::ChannelConfig u2 = u1;
    u2.name = u"U2";
    u2.rate = 500.0f;
    u2.source.amplitude = 3.0;
    return {u1, u2};
}

struct Rig {
    // The virtual clock starts at `start` seconds (0: no input block is complete yet).
    explicit Rig(std::vector<server::ChannelConfig> channels = TestChannels(), bool virtualClock = true,
                 double start = 1.0) {
        App();
        server::SimServer::Options o;
        o.clock = virtualClock ? server::SimServer::ClockMode::Virtual : server::SimServer::ClockMode::RealTime;
        std::string error;
        sim = server::SimServer::Create(std::move(channels), o, &error);
        control = std::make_unique<suite::CSrvctrl1>(sim->OpenControl());
        // Takes the running test's name, so a Rig can only be built inside a test body; outside
        // one, current_test_info() is null.
        folder =
            std::filesystem::temp_directory_path() / ("lyr_fcore_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        options.configFolder = folder.string() + "/";
        options.tickRate = 1e9;
        options.levelTickMilliseconds = 20;
        options.recreatePauseMilliseconds = 0;
        if (virtualClock) sim->AdvanceTo(start);
    }
    // The core works through the control and the host, so it goes before the control, and the
    // folder is removed only after both.
    ~Rig() {
        core.reset();
        control.reset();
        std::filesystem::remove_all(folder);
    }
    FormulaCore& Make() {
        core = std::make_unique<FormulaCore>(*control, &host, options);
        return *core;
    }
    std::string ConfigPath() const { return options.configFolder + "LYRFormula.cfg"; }

    // The newest block the slot wrote: n samples at the output's last block time.
    std::vector<float> LastBlock(int slot, int n) {
        const int32_t ch = core->Channel(slot).outputChannel;
        std::vector<float> out(static_cast<std::size_t>(n), -12345.0f);
        // Taking the slack off the reported time gives the block's start. A negative start or a
        // channel number of 0 or less means there is no block yet, and the result is empty.
        const double t = control->GetChannelTime(ch) - server::SimServer::kTimeSlack;
        if (ch <= 0 || t < 0) return {};
        const int32_t got = control->ReadChannelBlock(ch, 0, t, n, out.data());
        out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return out;
    }
    // Advances the virtual clock block by block until the slot's output holds `value`.
    bool WaitOutput(int slot, float value, int n, int timeoutMs = 3000) {
        return RunUntil(
            [&] {
                // One step is one block of 0.1 s, so each poll gives the workers something new to
                // compute. A real-time server moves by itself.
                if (sim->Mode() == server::SimServer::ClockMode::Virtual) sim->Advance(0.1);
                const auto b = LastBlock(slot, n);
                return !b.empty() && b.front() == value && b.back() == value;
            },
            timeoutMs);
    }

    // The control is opened from the server, so the server is declared first and is destroyed
    // last.
    std::unique_ptr<server::SimServer> sim;
    std::unique_ptr<suite::CSrvctrl1> control;
    std::filesystem::path folder;
    FormulaCoreOptions options;
    FakeHost host;
    std::unique_ptr<FormulaCore> core;
};

}  // namespace lyr::formula::app::test
