#pragma once
// A software acquisition module on the framework's USB bus: one interface with bulk
// endpoints, 512-byte command frames answered by 512-byte state replies, numbered 512-byte
// input packets while the input runs, output packets kept for inspection, and faults on
// demand for tests.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/wdf/Usb.h"

namespace lyr::usb {

struct ModuleConfig {
    std::vector<wdf::EndpointInfo> endpoints = {{0x02, wdf::PipeType::Bulk, 512},
                                                {0x86, wdf::PipeType::Bulk, 512},
                                                {0x04, wdf::PipeType::Bulk, 512},
                                                {0x88, wdf::PipeType::Bulk, 512}};
    std::uint16_t moduleConfig = 0x0001;
    std::uint16_t adcChannels = 8;                         // reply word 0x0E
    std::uint16_t dacChannels = 0;                         // reply word 0x10
    std::uint16_t moduleMode = 1;                          // reply word 0xBA
    std::uint32_t adcWeightBits = 0x3A9B1000;              // single-precision bits at 0x140
    std::uint32_t dacWeightBits = 0;                       // at 0x148
    std::array<std::uint32_t, 32> adcChannelWeightBits{};  // at 0x150; zero = same as adcWeightBits
    std::array<std::uint32_t, 4> dacChannelWeightBits{};   // at 0x1D0
    // Modules of the LYRD07/LYRD08 families with up to four inputs keep the input weights in
    // every second word, at 0x154, 0x15C, ... instead of consecutive words from 0x150.
    bool spacedInputWeights = false;
    std::string name;                      // up to 16 bytes at 0x10C (16 or more: no terminator)
    std::uint16_t moduleCount = 1;         // at 0x1F8
    std::uint32_t identity1 = 0x00010005;  // at 0x12C
    std::uint32_t identity2 = 0x12345678;  // at 0x134
    std::uint16_t word130 = 1;             // at 0x130
    std::uint64_t moduleWord = 0;          // at 0x48
    std::string text = "emulated module";  // at 0xEC
    // Input packets per second; 0 sends as fast as the reader takes them.
    double packetRate = 0.0;
    // Reply length stated by read-block commands (773, 776, 768); 0 answers what was asked.
    std::int32_t blockReplyLength = 0;
    // Endpoint of each role (a family may use other numbers than the usual four).
    std::uint8_t dataOutEp = 0x02, dataInEp = 0x86, cmdOutEp = 0x04, cmdInEp = 0x88;
    // Samples in each input packet; 0 takes the image's word at 0xC0 (at most 252). Families
    // whose image carries the transfer size there send a fixed packet.
    std::uint16_t samplesPerPacket = 0;
    // Calibration table kept by the module (command 19/20 with word 2 = 1 or 2), as
    // single-precision bits.
    std::vector<std::uint32_t> calibration;
};

// Reads "key = value" lines (see ModuleConfig; lists comma-separated, endpoints as
// "0x86:bulk"). On failure returns false and names the bad line in *error.
[[nodiscard]] bool ParseModuleConfig(const std::string& text, ModuleConfig* config, std::string* error);
[[nodiscard]] bool LoadModuleConfig(const std::string& path, ModuleConfig* config, std::string* error);

class EmulatedModule final : public wdf::UsbBus {
public:
    explicit EmulatedModule(ModuleConfig config = {});
    ~EmulatedModule() override;

    // The sample the module sends at index i of packet number n.
    [[nodiscard]] static std::uint16_t SampleValue(std::uint64_t n, unsigned i) {
        return static_cast<std::uint16_t>((n << 8) + i);
    }

    std::vector<wdf::EndpointInfo> Endpoints() override;
    wdf::TransferResult Transfer(std::uint8_t endpoint, void* buffer, std::size_t length, int timeoutMs,
                                 const std::atomic<bool>* cancel = nullptr) override;
    void Abort(std::uint8_t endpoint) override;

    // Faults. Numbering faults act once, when the numbering reaches them.
    void DropPackets(std::set<std::uint64_t> numbers);
    void JumpAfter(std::uint64_t after, std::uint64_t to);
    void RestartAfter(std::uint64_t after);
    void SetSilent(bool silent);              // commands are accepted but never answered
    void SetShortReplies(bool shortReplies);  // replies of 100 bytes
    void StallPipe(std::uint8_t endpoint, bool stalled);
    void Unplug();  // every transfer fails from now on
    void SetPacketRate(double packetsPerSecond);
    void SetBlockReplyLength(std::int32_t length);
    // Sends at most this many packets per run request (0: no limit); reads then wait.
    void SetPacketLimit(std::uint64_t packets);
    // Queues an unsolicited reply (a stale answer the next command's drain must remove).
    void InjectReply(std::vector<std::uint8_t> reply);

    // Inspection.
    [[nodiscard]] bool InputRunning() const;
    [[nodiscard]] bool OutputRunning() const;
    [[nodiscard]] std::uint64_t PacketsSent() const;
    [[nodiscard]] std::vector<std::uint8_t> OutputBytes() const;  // every byte received on 0x02 (first 8 MiB)
    [[nodiscard]] std::uint64_t OutputPacketCount() const;
    [[nodiscard]] std::vector<std::array<std::uint8_t, 512>> Commands() const;  // frames received on 0x04
    [[nodiscard]] std::array<std::uint8_t, 512> State() const;
    [[nodiscard]] std::array<std::uint8_t, 256> UserArea() const;
    [[nodiscard]] std::array<std::uint8_t, 504> Calibration() const;

private:
    void HandleCommand(const std::uint8_t* frame, std::size_t length);     // m_mutex held
    [[nodiscard]] bool Aborted(std::uint8_t ep, unsigned long gen) const;  // m_mutex held
    [[nodiscard]] std::uint64_t NextNumber();                              // m_mutex held

    ModuleConfig m_config;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    // All fields below are guarded by m_mutex.
    std::array<std::uint8_t, 512> m_state{};
    std::deque<std::vector<std::uint8_t>> m_replies;
    std::vector<std::array<std::uint8_t, 512>> m_commands;
    std::array<std::uint8_t, 256> m_userArea{};
    std::array<std::uint8_t, 64> m_info{};
    std::array<std::uint8_t, 504> m_block{};
    std::array<std::uint8_t, 504> m_calibration{};
    std::map<std::uint8_t, unsigned long> m_abortGen;
    std::set<std::uint8_t> m_stalled;
    bool m_unplugged = false;
    bool m_silent = false;
    bool m_shortReplies = false;
    bool m_inputRunning = false;
    bool m_outputRunning = false;
    std::uint64_t m_nextNumber = 1;
    std::uint64_t m_packetsSent = 0;
    std::uint64_t m_streamPackets = 0;  // packets since the input was told to run
    std::chrono::steady_clock::time_point m_streamStart;
    unsigned m_samplesPerPacket = 160;
    std::set<std::uint64_t> m_drop;
    std::uint64_t m_jumpAfter = 0, m_jumpTo = 0;
    std::uint64_t m_restartAfter = 0;
    std::uint64_t m_packetLimit = 0;
    std::vector<std::uint8_t> m_output;
    std::uint64_t m_outputPackets = 0;
};

}  // namespace lyr::usb
