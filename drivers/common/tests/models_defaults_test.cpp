// The defaults each driver writes when it initialises its module, single-family and
// dual-family drivers alike.
#include "drivers/common/tests/models_fixture.h"

namespace lyr::usbdaq::test {
namespace {

// One row holds what the module reports, then what the block must contain after initialisation.
// The rows are filled by position, so a field added, removed or moved here needs the same change
// in each row; a neighbour of a compatible type would otherwise take the value without a compile
// error.
struct Defaults {
    const char* driver;
    // A function pointer lets the table be built without calling the driver's code; the
    // configuration is fetched when the test runs.
    const ModelConfig& (*model)();
    usb::ModuleConfig module;
    const char* modelName;
    std::uint8_t moduleMode;
    // The doubles are compared exactly, so a literal in the table must convert to the very value
    // the driver stores. The one clock is expected for both input and output.
    double adcRate, clock, dacRate;
    std::uint32_t adcSetting, dacSetting;
    std::uint16_t limits[4];
    std::uint16_t word820;
    double adcCountWeight, dacCountWeight;
    std::uint16_t adcSpp, dacSpp, adcPpt, dacPpt;
    // These maxima need not equal samples times packets. In usbdaqG they do, 252 * 2 = 504
    // (0x1F8), but usbdaqB has 240 * 32 = 7680 samples against a maximum of 0x7E00 = 32256.
    std::uint32_t adcTransferMax, dacTransferMax;
    double value1096, value1104, value1112;
    std::uint32_t word1340, word1344;  // 2072-byte blocks only
    std::uint32_t adcMask;
    std::uint16_t adcCount, adcChannels, dacChannels;
};

// The model name is printed as well because usbdaqD, usbdaqE and usbdaqI each appear in two rows.
void PrintTo(const Defaults& d, std::ostream* os) { *os << d.driver << " " << d.modelName; }

// Builds the module side of a row. The channel numbers are what the module reports, which may
// differ from what the block ends up with: usbdaqA is given 40 inputs and must settle on 32.
usb::ModuleConfig Module(std::uint16_t in, std::uint16_t out, std::uint16_t mode = 1, std::uint16_t word130 = 1) {
    usb::ModuleConfig m;
    m.adcChannels = in;
    m.dacChannels = out;
    m.moduleMode = mode;
    m.word130 = word130;
    m.adcWeightBits = 0;  // the module gives no count weights: the driver's own apply
    m.dacWeightBits = 0;
    m.samplesPerPacket = 252;
    return m;
}

// Takes the configuration by value and returns the changed copy, so it can wrap a call to Module
// inside the table.
usb::ModuleConfig ThreePipes(usb::ModuleConfig m) {
    m.endpoints = {
        {0x82, wdf::PipeType::Bulk, 512}, {0x06, wdf::PipeType::Bulk, 512}, {0x88, wdf::PipeType::Bulk, 512}};
    // Both addresses must appear in the endpoint list above. In USB addresses the top bit marks
    // the direction towards the host, so 0x82 and 0x88 are inputs and 0x06 is an output.
    m.dataInEp = 0x82;
    m.cmdOutEp = 0x06;
    return m;
}

// A dual-family driver has one row per family, and the reported values choose between them: mode 1
// or 0 for usbdaqD, word130 of 1 or 2 for usbdaqI. For usbdaqE the rows differ in both word130 and
// the number of inputs. The mode in the block is an expectation of its own and may differ from the
// reported one, as in the first usbdaqE row, where 1 is reported and 2 expected. Input masks have
// one low bit per channel, so 4 inputs give 0xF and 16 give 0xFFFF.
const Defaults kDefaults[] = {
    {"usbdaqA",
     usbdaqA::Model,
     Module(40, 3),
     "LYRD01",
     1,
     8000.0,
     14880000.0,
     8000.0,
     1,
     1,
     {32, 16, 2, 1},
     8,
     0.00029583740234375,
     0.000308990478515625,
     160,
     250,
     1,
     40,
     0x3F00,
     0x8000,
     200000.0,
     200000.0,
     200000.0,
     40000,
     0x200000,
     0xFFFFFFFF,
     32,
     32,
     0},
    {"usbdaqB",
     usbdaqB::Model,
     Module(4, 0),
     "LYRD02",
     1,
     50000.0,
     12800000.0,
     100000.0,
     2,
     2,
     {32, 32, 2, 2},
     8,
     4.610046744346619e-09,
     1.1801719665527344e-06,
     240,
     240,
     32,
     32,
     0x7E00,
     0x8000,
     50000.0,
     12800000.0,
     100000.0,
     0,
     0x3D0900,
     0xF,
     4,
     4,
     0},
    {"usbdaqC",
     usbdaqC::Model,
     Module(16, 2),
     "LYRD03",
     1,
     500.0,
     14880000.0,
     8000.0,
     1,
     1,
     {32, 16, 2, 1},
     8,
     0.00029583740234375,
     0.000308990478515625,
     160,
     250,
     1,
     40,
     0x3F00,
     0x8000,
     200000.0,
     200000.0,
     200000.0,
     40000,
     0x200000,
     0xFFFF,
     16,
     16,
     2},
    {"usbdaqD",
     usbdaqD::Model,
     Module(2, 1, 1),
     "Q07U2",
     1,
     50000.0,
     500000.0,
     500000.0,
     10,
     5,
     {16, 16, 1, 1},
     8,
     0.00029583740234375,
     0.000308990478515625,
     250,
     250,
     20,
     40,
     0x7E00,
     0x8000,
     200000.0,
     200000.0,
     1000000.0,
     200000,
     0x200000,
     3,
     2,
     2,
     1},
    {"usbdaqD",
     usbdaqD::Model,
     Module(2, 1, 0),
     "Q08U2",
     1,  // the mode selects the family's defaults; the block keeps the default mode
     250000.0,
     1000000.0,
     250000.0,
     4,
     2,
     {16, 16, 1, 1},
     8,
     0.00029583740234375,
     0.000308990478515625,
     250,
     250,
     100,
     100,
     0x7E00,
     0x8000,
     500000.0,
     500000.0,
     500000.0,
     500000,
     0x200000,
     3,
     2,
     2,
     1},
    {"usbdaqE",
     usbdaqE::Model,
     Module(8, 0, 1, 1),
     "LYRD07T8",
     2,
     25000.0,
     500000.0,
     50000.0,
     160,
     400,
     {16, 16, 1, 1},
     14,
     0.00029583740234375,
     0.000308990478515625,
     252,
     256,
     8,
     64,
     0x3F00,
     0x4000,
     200000.0,
     200000.0,
     200000.0,
     0x4000,
     0x4000,
     0xFF,
     8,
     8,
     1},
    {"usbdaqE",
     usbdaqE::Model,
     Module(4, 1, 1, 2),
     "LYRD08U4",
     0,
     250000.0,
     500000.0,
     500000.0,
     320,
     160,
     {16, 16, 1, 1},
     14,
     0.00029583740234375,
     0.000308990478515625,
     252,
     256,
     8,
     64,
     0x3F00,
     0x4000,
     500000.0,
     500000.0,
     500000.0,
     0x40000,
     0x40000,
     0xF,
     4,
     4,
     1},
    {"usbdaqF",
     usbdaqF::Model,
     Module(16, 0),
     "LYRD04",
     0,
     25000.0,
     96000000.0,
     125000.0,
     240,
     960,
     {16, 16, 1, 1},
     14,
     0.0,
     7.62939453125e-05,
     252,
     256,
     64,
     64,
     0x3F00,
     0x4000,
     100000.0,
     96000000.0,
     1000000.0,
     0,
     0,
     0xFFFF,
     16,
     16,
     2},
    {"usbdaqG",
     usbdaqG::Model,
     ThreePipes(Module(1, 0)),
     "LYRD05",
     0,
     0.0,
     80000000.0,
     0.0,
     0,
     0,
     {16, 0, 1, 0},
     0,
     0.00029583740234375,
     0.0,
     252,
     0,
     2,
     0,
     0x1F8,
     0,
     0.0,
     0.0,
     0.0,
     0,
     0,
     1,
     1,
     1,
     0},
    {"usbdaqH",
     usbdaqH::Model,
     Module(2, 0),
     "LYRD06",
     0,
     25000.0,
     8000000.0,
     40000.0,
     100,
     0,
     {16, 0, 0, 0},
     8,
     1.6021728515625e-05,
     0.0,
     252,
     256,
     8,
     4,
     0x3F00,
     0x400,
     0.0,
     0.0,
     0.0,
     0,
     0,
     3,
     2,
     2,
     0},
    {"usbdaqI",
     usbdaqI::Model,
     Module(2, 1, 1, 1),
     "Q07U2",
     0,
     25000.0,
     8000000.0,
     50000.0,
     320,
     40,
     {20, 16, 2, 1},
     8,
     1.6021728515625e-05,
     0.0001220703125,
     252,
     256,
     64,
     64,
     0x3F00,
     0x4000,
     200000.0,
     8000000.0,
     200000.0,
     0,
     0,
     3,
     2,
     2,
     1},
    {"usbdaqI",
     usbdaqI::Model,
     Module(2, 0, 1, 2),
     "Q08U2",
     1,
     250000.0,
     8000000.0,
     500000.0,
     320,
     160,
     {16, 16, 1, 1},
     8,
     0.000341796875,
     0.0001220703125,
     252,
     256,
     64,
     64,
     0x3F00,
     0x4000,
     500000.0,
     8000000.0,
     1000000.0,
     0,
     0,
     3,
     2,
     2,
     2},
};

class InitialDefaults : public ModelTest, public ::testing::WithParamInterface<Defaults> {};

TEST_P(InitialDefaults, MatchTheFamily) {
    const Defaults& e = GetParam();
    // The row supplies both configurations, so two rows of one driver differ here only in what the
    // module reports.
    BootModel(e.model(), e.module);
    const DSP_PARAMS p = GetModel();
    EXPECT_STREQ(p.modelName, e.modelName);
    EXPECT_EQ(p.moduleMode, e.moduleMode);
    EXPECT_EQ(p.adcRate.get(), e.adcRate);
    EXPECT_EQ(p.adcClock.get(), e.clock);
    EXPECT_EQ(p.dacClock.get(), e.clock);
    EXPECT_EQ(p.dacRate.get(), e.dacRate);
    EXPECT_EQ(p.adcSetting, e.adcSetting);
    EXPECT_EQ(p.dacSetting, e.dacSetting);
    // The index is added to the message because the four words share this one check.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.limitWords[i], e.limits[i]) << i;
    EXPECT_EQ(p.word820, e.word820);
    EXPECT_EQ(p.adcCountWeight.get(), e.adcCountWeight);
    EXPECT_EQ(p.dacCountWeight.get(), e.dacCountWeight);
    EXPECT_EQ(p.adcSamplesPerPacket, e.adcSpp);
    EXPECT_EQ(p.dacSamplesPerPacket, e.dacSpp);
    EXPECT_EQ(p.adcPacketsPerTransfer, e.adcPpt);
    EXPECT_EQ(p.dacPacketsPerTransfer, e.dacPpt);
    EXPECT_EQ(p.adcTransferSamplesMax, e.adcTransferMax);
    EXPECT_EQ(p.dacTransferSamplesMax, e.dacTransferMax);
    EXPECT_EQ(p.value1096.get(), e.value1096);
    EXPECT_EQ(p.value1104.get(), e.value1104);
    EXPECT_EQ(p.value1112.get(), e.value1112);
    // These two words are read from the driver's own block, not from the copy returned to the
    // caller. Rows such as usbdaqF expect 0 in both.
    EXPECT_EQ(ctx->params.word1340, e.word1340);
    EXPECT_EQ(ctx->params.word1344, e.word1344);
    EXPECT_EQ(p.adcChannelMask, e.adcMask);
    EXPECT_EQ(p.adcChannelCount, e.adcCount);
    EXPECT_EQ(p.adcChannels, e.adcChannels);
    EXPECT_EQ(p.dacChannels, e.dacChannels);
    // The first output is enabled when the module reports outputs and the driver has any.
    const bool output = e.module.dacChannels != 0 && e.dacChannels != 0;
    // For example, usbdaqC reports 2 outputs and has 2, so one is enabled. usbdaqA reports 3 but
    // has none, and usbdaqF has 2 but its module reports 0, so both start with no output enabled.
    EXPECT_EQ(p.dacChannelCount, output ? 1 : 0);
    EXPECT_EQ(p.dacChannelMask, output ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, InitialDefaults, ::testing::ValuesIn(kDefaults),
                         [](const ::testing::TestParamInfo<Defaults>& i) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores. The index separates rows of one driver, as in
                             // usbdaqD_3 and usbdaqD_4, and it changes when a row is inserted
                             // earlier in the table.
                             return std::string(i.param.driver) + "_" + std::to_string(i.index);
                         });

}  // namespace
}  // namespace lyr::usbdaq::test
