#pragma once
// The unit control's messages as values: a command from the host (code, value, text) and a reply
// from the program (two integers and an optional float). Both ends use these, so the payload
// layout (HostProtocol.h, UnitCommandLayout) is written and read in one place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Result.h"
#include "platform/host/Link.h"

namespace lyr::host {

struct UnitCommand {
    int32_t code = 0;
    double value = 0.0;
    std::u16string text;  // at most kMaxCommandText code units
};

struct UnitReply {
    int32_t first = 0;
    std::optional<float> value;  // none for the keep-alive
    int32_t last = 0;

    bool IsKeepAlive() const { return first == 0 && !value && last == 255; }
};

// The text is cut to kMaxCommandText code units.
Message EncodeUnitCommand(const UnitCommand& command);
Result<UnitCommand> DecodeUnitCommand(const Message& message);

Message EncodeUnitReply(const UnitReply& reply);
Result<UnitReply> DecodeUnitReply(const Message& message);

// A message naming an endpoint (SetHost, ClosingNotice, UnitAttach, UnitDetach).
Message EncodeNamed(MessageType type, std::string_view endpointName);
std::string NameOf(const Message& message);

}  // namespace lyr::host
