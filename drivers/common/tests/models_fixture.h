#pragma once
// The nine drivers side by side: each driver's expected identity, block sizes, ring bounds
// and code table, written out independently of the model configurations, and a fixture
// that boots one driver against an emulated module of its family.
#include <string>
#include <vector>

#include "drivers/common/tests/DriverFixture.h"
#include "drivers/usbdaqB/ModelB.h"
#include "drivers/usbdaqC/ModelC.h"
#include "drivers/usbdaqD/ModelD.h"
#include "drivers/usbdaqE/ModelE.h"
#include "drivers/usbdaqF/ModelF.h"
#include "drivers/usbdaqG/ModelG.h"
#include "drivers/usbdaqH/ModelH.h"
#include "drivers/usbdaqI/ModelI.h"

namespace lyr::usbdaq::test {

struct ModelCase {
    const char* driver;
    const ModelConfig& (*model)();
    std::uint16_t adcChannels, dacChannels;  // the family module's channels
    std::uint32_t block, compact;
    std::uint32_t adcRingMin, adcRingMax, dacRingMin, dacRingMax;  // 0/0: no output ring
    // Code rows 0x00-0A, 0B-0C, 0D-0F, 10-11, 12-14, 15, 16-17, 19, 20-22, 23-24, 25-29,
    // 2A-2E: y present, n nop, - absent.
    const char* codes;
    const char* modelName;
    std::uint32_t driverVersion;
    bool threePipes = false;  // the family's module has the three-pipe endpoint plan
};

inline void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.driver; }

inline usb::ModuleConfig FamilyModule(const ModelCase& c) {
    usb::ModuleConfig m;
    m.adcChannels = c.adcChannels;
    m.dacChannels = c.dacChannels;
    if (c.threePipes) {
        m.endpoints = {
            {0x82, wdf::PipeType::Bulk, 512}, {0x06, wdf::PipeType::Bulk, 512}, {0x88, wdf::PipeType::Bulk, 512}};
        m.dataInEp = 0x82;
        m.cmdOutEp = 0x06;
    }
    // Families whose image carries transfer sizes at 0xC0 send packets of 252 samples.
    m.samplesPerPacket = 252;
    return m;
}

inline const std::vector<ModelCase>& ModelCases() {
    static const std::vector<ModelCase> cases = {
        {"usbdaqA", usbdaqA::Model, 32, 0, 2072, 2048, 0x7E00, 0x100000, 0x10000, 0x100000, "ynynyy--yyyy", "LYRD01",
         0x00040003},
        {"usbdaqB", usbdaqB::Model, 4, 4, 2072, 2048, 0xFC00, 0x300000, 0x10000, 0x300000, "ynynyy--yyy-", "LYRD02",
         0x00040003},
        {"usbdaqC", usbdaqC::Model, 16, 2, 2072, 2048, 0x7E00, 0x100000, 0x10000, 0x100000, "ynynyy--yyy-", "LYRD03",
         0x00040003},
        {"usbdaqD", usbdaqD::Model, 2, 1, 2072, 2048, 0xFC00, 0x400000, 0x10000, 0x400000, "ynynyy--yy--", "Q07U2",
         0x00040004},
        {"usbdaqE", usbdaqE::Model, 8, 1, 2072, 2048, 504 * 8, 0x100000, 512 * 64, 0x100000, "ynynyy--yy--", "LYRD07T8",
         0x00040004},
        {"usbdaqF", usbdaqF::Model, 16, 2, 1200, 1176, 0x7E00, 0x100000, 0x8000, 0x100000, "yny-yyy-----", "LYRD04",
         0x00040007},
        {"usbdaqG", usbdaqG::Model, 1, 0, 2072, 2048, 0x3F0, 0x100000, 0, 0, "yn-ny--yy---", "LYRD05", 0x0004000A,
         true},
        {"usbdaqH", usbdaqH::Model, 2, 0, 1200, 1176, 0x7E00, 0x100000, 0x800, 0x1000, "ynynyy------", "LYRD06",
         0x00040008},
        {"usbdaqI", usbdaqI::Model, 2, 2, 1200, 1176, 0x7E00, 0x100000, 0x8000, 0x100000, "yn-nyy------", "Q07U2",
         0x00040008},
    };
    return cases;
}

inline const ModelCase& CaseOf(const char* driver) {
    for (const ModelCase& c : ModelCases())
        if (std::string(c.driver) == driver) return c;
    throw std::runtime_error(std::string("no model case ") + driver);
}

inline std::string CaseName(const ::testing::TestParamInfo<ModelCase>& info) { return info.param.driver; }

class ModelTest : public DriverTest {
protected:
    void BootModel(const ModelConfig& model, usb::ModuleConfig config) {
        module = std::make_unique<usb::EmulatedModule>(std::move(config));
        ASSERT_EQ(DriverEntry(model, ::testing::TempDir() + "/none.conf", &driver), wdf::STATUS_SUCCESS);
        ASSERT_EQ(driver->AddDevice(module.get(), &device), wdf::STATUS_SUCCESS);
        ctx = GetDeviceContext(*device);
        ctx->commandTimeoutMs = 300;
        startStatus = device->Start();
        ASSERT_EQ(startStatus, wdf::STATUS_SUCCESS);
        file = device->OpenFile(kPid, &mapper, nullptr);
        ASSERT_TRUE(file);
    }

    // Boots a driver against its family's module, changed as the test needs.
    void BootFamily(const char* driver, const std::function<void(usb::ModuleConfig&)>& change = {}) {
        usb::ModuleConfig m = FamilyModule(CaseOf(driver));
        if (change) change(m);
        BootModel(CaseOf(driver).model(), m);
    }

    // Stops and removes the device, so the next BootModel starts afresh.
    void Shutdown() {
        TearDown();
        device.reset();
        file.reset();
    }

    // A request sized for the driver's block; the block goes in and comes back.
    DSP_PARAMS CallModel(std::uint32_t code, DSP_PARAMS r) {
        const std::size_t n = ctx->model->blockSize;
        IoResult x = Ioctl(code, &r, n, n);
        EXPECT_EQ(x.status, wdf::STATUS_SUCCESS) << std::hex << code;
        EXPECT_EQ(x.information, n);
        return r;
    }
    DSP_PARAMS GetModel() { return CallModel(IOCTL_DSP_GET_PARAMS, DSP_PARAMS{}); }
    std::uint32_t SetModelParams(const std::function<void(DSP_PARAMS&)>& change) {
        DSP_PARAMS p = GetModel();
        change(p);
        return CallModel(IOCTL_DSP_SET_PARAMS, p).result;
    }
    std::uint32_t Direction(std::uint32_t code, std::uint16_t direction) {
        DSP_PARAMS p{};
        p.direction = direction;
        return CallModel(code, p).result;
    }
    std::uint32_t Ring(std::uint16_t direction, std::uint32_t length) {
        DSP_PARAMS p{};
        p.direction = direction;
        if (direction == 0)
            p.adcRingSamples = length;
        else
            p.dacRingSamples = length;
        return CallModel(IOCTL_DSP_SET_RING_LENGTH, p).result;
    }
    bool WaitForModel(const std::function<bool(const DSP_PARAMS&)>& cond, int seconds = 20) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (cond(GetModel())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // The last frame of the code the module received; the poll timer's state queries may
    // come in between the request and the look.
    std::array<std::uint8_t, 512> LastFrame(std::uint16_t code) {
        const auto all = module->Commands();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (wdf::LoadLe<std::uint16_t>(it->data(), 0) == code) return *it;
        ADD_FAILURE() << "no frame of code " << code;
        return {};
    }
    // How many frames of the code the module has received.
    std::size_t FramesOfCode(std::uint16_t code) {
        std::size_t n = 0;
        for (const auto& f : module->Commands()) n += wdf::LoadLe<std::uint16_t>(f.data(), 0) == code;
        return n;
    }
    // Frames of code 18 the module received, from index first on.
    std::vector<std::array<std::uint8_t, 512>> ImagesSince(std::size_t first) {
        std::vector<std::array<std::uint8_t, 512>> out;
        auto all = module->Commands();
        for (std::size_t i = first; i < all.size(); ++i)
            if (wdf::LoadLe<std::uint16_t>(all[i].data(), 0) == 18) out.push_back(all[i]);
        return out;
    }
};

}  // namespace lyr::usbdaq::test
