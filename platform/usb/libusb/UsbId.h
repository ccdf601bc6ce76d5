#pragma once
// Which USB modules a driver serves: a vendor/product pair, read from the driver's
// Parameters settings ("UsbVendorId", "UsbProductId") or from a "VID:PID" option value.
#include <cstdint>
#include <string>
#include <string_view>

namespace lyr::wdf {
class ParametersKey;
}

namespace lyr::usb {

struct UsbId {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    friend bool operator==(const UsbId&, const UsbId&) = default;
};

// Placeholder pair from the range kept free for private and test use; every site sets the
// pair of its modules in the driver's settings or on the host's command line.
inline constexpr UsbId kDefaultUsbId{0x1209, 0x0001};

// "VID:PID" with four hexadecimal digits on each side ("1209:0001"; an optional 0x prefix
// is accepted). On failure returns false and names the bad text in *error.
[[nodiscard]] bool ParseUsbId(std::string_view text, UsbId* id, std::string* error);
[[nodiscard]] std::string FormatUsbId(const UsbId& id);

// The pair a driver serves: the option value when given, otherwise the settings beside
// "BreakOnEntry", otherwise `defaults`. A setting that is present but out of range is an
// error naming the key, not a silent fallback.
[[nodiscard]] bool ResolveUsbId(const wdf::ParametersKey* key, std::string_view option, UsbId defaults, UsbId* id,
                                std::string* error);

}  // namespace lyr::usb
