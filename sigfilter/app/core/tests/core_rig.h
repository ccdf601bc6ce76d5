#pragma once
// A filter core over a simulated server in virtual time, a host of the test's own and a main
// thread that is the test's: posted tasks run when the test drains them.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/server/SimServer.h"
#include "recording_server.h"
#include "sigfilter/app/core/FilterCore.h"
#include "suite/Srvctrl1.h"
#include "test_channels.h"

namespace lyr::sigfilter::app::testing {

struct FakeHost : FilterHostPort {
    int32_t attachResult = 1;  // not hosted
    bool partner = false;
    std::vector<std::tuple<int32_t, std::optional<float>, int32_t>> replies;
    std::vector<std::vector<std::byte>> sent;
    int32_t commandCode = 0;
    std::string commandText;
    int detached = 0;

    int32_t AttachWindow() override { return attachResult; }
    int32_t DetachWindow() override { return ++detached, 0; }
    int32_t GetCommandString(int32_t* code, std::string* text) override {
        *code = commandCode;
        *text = commandText;
        return 0;
    }
    int32_t SendReply(int32_t first, float* value, int32_t last) override {
        replies.emplace_back(first, value ? std::optional<float>(*value) : std::nullopt, last);
        return 0;
    }
    bool HasPartner() const override { return partner; }
    intptr_t SendCopyData(uint32_t, std::span<const std::byte> data) override {
        sent.emplace_back(data.begin(), data.end());
        return 1;
    }
};

class CoreRig {
public:
    explicit CoreRig(std::vector<server::ChannelConfig> channels = Channels())
        : sim(std::make_unique<server::SimServer>(std::move(channels))) {
        auto rec = std::make_unique<RecordingServer>(sim->OpenControl());
        recorder = rec.get();
        control = std::make_unique<suite::CSrvctrl1>(std::move(rec));
        core = std::make_unique<FilterCore>(*control, host, [this](std::function<void()> task) {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
        });
        dir = std::filesystem::temp_directory_path() /
              ("sigfilter_core_" + std::to_string(::getpid()) + "_" + std::to_string(++Serial()));
        std::filesystem::create_directories(dir);
        options.configDir = dir.string() + "/";
        options.idCaptureDelayMs = 50;
    }
    ~CoreRig() {
        (void)core->Close();
        core.reset();
        std::filesystem::remove_all(dir);
    }

    void Start() { core->Start(options); }

    // Runs the posted tasks and the timers as the main thread would, until `done` or the
    // timeout (seconds).
    bool WaitFor(const std::function<bool()>& done, double seconds = 5.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            Drain();
            core->PollTimers();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        Drain();
        return done();
    }
    void Drain() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(m_mutex);
                if (m_tasks.empty()) return;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }
    // Advances the virtual clock block by block to `t`. Before each step and after the last the
    // outputs of every filter must have reached the newest complete block: a core that lags
    // behind the clock (a loaded machine, a sanitizer) would otherwise restart its blocks at a
    // later whole second, or let its input leave the buffer. Posted tasks are not run meanwhile,
    // so no event starts a setup half way. False when the core does not keep up within
    // `secondsPerBlock` of one block.
    [[nodiscard]] bool AdvanceTo(double t, double secondsPerBlock = 10.0) {
        for (;;) {
            if (!KeepUp(secondsPerBlock)) return false;
            if (sim->Now() + 1e-9 >= t) return true;
            sim->AdvanceTo(std::min(t, sim->Now() + 0.1));
        }
    }
    // The time of the newest block written to output `row` (the server's output channel).
    double OutputTime(int row) {
        const int index = core->OutputIndex(row);
        return index < 0 ? -1.0 : control->GetChannelTime(index);
    }

    std::unique_ptr<server::SimServer> sim;
    RecordingServer* recorder = nullptr;
    std::unique_ptr<suite::CSrvctrl1> control;
    FakeHost host;
    CoreOptions options;
    std::unique_ptr<FilterCore> core;
    std::filesystem::path dir;

private:
    // Waits until the output of each of the core's filters that has one is at the inputs' newest
    // complete block (every input completes its blocks at the same server times).
    bool KeepUp(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        const auto caughtUp = [&] {
            const double newest = control->GetChannelTime(0);
            for (int row = 0; row < core->Count(); ++row)
                if (core->OutputIndex(row) >= 0 && OutputTime(row) + 1e-6 < newest) return false;
            return true;
        };
        while (!caughtUp()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    static int& Serial() {
        static int n = 0;
        return n;
    }
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
};

}  // namespace lyr::sigfilter::app::testing
