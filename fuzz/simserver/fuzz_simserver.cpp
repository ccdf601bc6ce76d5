// Feeds arbitrary text to the simulated server's channel configuration parser, then builds a
// server from whatever it accepts and reads a block of every channel.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/server/SimServer.h"

using lyr::server::SimServer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // File sources would make the fuzzer open arbitrary paths of the machine.
    if (text.find("file") != std::string_view::npos) return 0;
    std::string error;
    auto channels = SimServer::ParseConfig(text, &error);
    if (!channels) return 0;
    // Acquisition sources need the daemon; the simulated server refuses them (checked here).
    for (auto& c : *channels)
        if (c.source.kind == lyr::server::SourceSpec::Kind::Pushed) {
            if (SimServer::Create(*channels, {}, &error)) __builtin_trap();
            return 0;
        }
    SimServer::Options options;
    options.bufferSeconds = 1.0;  // the smallest buffer Create accepts
    auto server = SimServer::Create(std::move(*channels), options, &error);
    if (!server) return 0;
    auto control = server->OpenControl();
    server->AdvanceTo(0.3);
    std::vector<float> block(256);
    const int32_t count = control->GetChannelCount();
    for (int32_t ch = 0; ch < count; ++ch) {
        (void)control->ReadChannelBlock(ch, 0, 0.1, static_cast<int32_t>(block.size()), block.data());
        (void)control->GetChannelLevel(ch);
    }
    return 0;
}
