#pragma once
// The simulated device registry: which devices exist at (type, number) and how they answer.
// Text format (README.md): one "device" line per device with key=value fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lyr::ladc {

// An injected answer for one command code: a send or receive error code, or a reply status.
struct CommandFault {
    uint16_t code = 0;
    int value = 0;
};

struct SimDevice {
    int type = 0;    // 0..29
    int number = 0;  // 0..29
    int serial = 0;
    int channels = 1;
    std::string version = "1.0";
    int versionResult = 0;  // result of AdcGetVersion
    int enable = 1;         // out value of AdcGetEnableAdc
    int enableResult = 0;   // result of AdcGetEnableAdc
    int ready = 1;          // value of LnetGetReady
    bool busy = false;      // LExclusive1Open refuses
    uint16_t slot = 0;      // recorder: slot number its configuration reply names
    std::vector<CommandFault> sendFaults;
    std::vector<CommandFault> receiveFaults;
    std::vector<CommandFault> statusFaults;
};

// Parses registry text. On failure returns nullopt and sets `error` to "line N: ..." naming
// the bad field.
std::optional<std::vector<SimDevice>> ParseRegistry(std::string_view text, std::string* error);

}  // namespace lyr::ladc
