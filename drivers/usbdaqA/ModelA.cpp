#include "drivers/usbdaqA/ModelA.h"

#include "drivers/common/InterfaceClasses.h"

namespace lyr::usbdaqA {

namespace {

usbdaq::ModelConfig Build() {
    usbdaq::ModelConfig m{};
    m.driverName = "usbdaqA";
    m.interfaceClass = usbdaq::kInterfaceClassA;
    m.builtInName = "LYRD01";
    m.driverVersion = 0x00040003;
    m.versionText = "Driver USB version 4.0.3 Mar 29 2012";
    m.adcRingSamples = 0x100000;
    m.adcBounceSamples = 0x4000;
    m.dacRingSamples = 0x100000;
    m.dacBounceSamples = 0x8000;
    m.adcRingMin = 0x7E00;
    m.dacRingMin = 0x10000;
    m.adcChannelsMax = 32;
    m.dacChannelsMax = 0;
    m.pollTimer = true;
    m.blockedPolicy = usbdaq::BlockedPolicy::Refuses;
    using K = usbdaq::CodeKind;
    for (unsigned n = 0x00; n <= 0x0A; ++n) m.codes[n] = K::Block;
    m.codes[0x0B] = m.codes[0x0C] = K::Nop;
    for (unsigned n = 0x0D; n <= 0x0F; ++n) m.codes[n] = K::Block;
    m.codes[0x10] = m.codes[0x11] = K::Nop;
    for (unsigned n = 0x12; n <= 0x15; ++n) m.codes[n] = K::Block;
    for (unsigned n = 0x20; n <= 0x2E; ++n) m.codes[n] = K::Block;
    return m;
}

}  // namespace

const usbdaq::ModelConfig& Model() {
    static const usbdaq::ModelConfig model = Build();
    return model;
}

}  // namespace lyr::usbdaqA
