/*
 * Parses, prints and chooses the vendor/product pair a driver serves. A non-empty option goes to
 * ParseUsbId alone; otherwise ResolveUsbId lays the settings over the defaults, one half at a
 * time. Both build the pair in a local copy, so a failure leaves the caller's id unchanged.
 */
#include "platform/usb/libusb/UsbId.h"

#include <cstdio>

#include "platform/wdf/Device.h"

namespace lyr::usb {

namespace {

bool ParseHex16(std::string_view s, std::uint16_t* out) {
    // The prefix goes only when something follows it, so a bare "0x" fails at the 'x'. The limit
    // of four digits then keeps the value within 16 bits.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty() || s.size() > 4) return false;
    unsigned v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * 16 + d;
    }
    *out = static_cast<std::uint16_t>(v);
    return true;
}

}  // namespace

bool ParseUsbId(std::string_view text, UsbId* id, std::string* error) {
    // The split is at the first colon; a second one lands in the product part and is rejected as a
    // non-digit.
    auto colon = text.find(':');
    UsbId r;
    if (colon == std::string_view::npos || !ParseHex16(text.substr(0, colon), &r.vendor) ||
        !ParseHex16(text.substr(colon + 1), &r.product)) {
        if (error)
            *error = "USB id \"" + std::string(text) + "\" is not VID:PID with hexadecimal numbers (e.g. 1209:0001)";
        return false;
    }
    *id = r;
    return true;
}

std::string FormatUsbId(const UsbId& id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x:%04x", id.vendor, id.product);
    return buf;
}

bool ResolveUsbId(const wdf::ParametersKey* key, std::string_view option, UsbId defaults, UsbId* id,
                  std::string* error) {
    if (!option.empty()) return ParseUsbId(option, id, error);
    UsbId r = defaults;
    if (key) {
        for (auto [name, field] : {std::pair{"UsbVendorId", &r.vendor}, std::pair{"UsbProductId", &r.product}}) {
            std::uint32_t v = 0;
            const wdf::NTSTATUS s = key->QueryDword(name, &v);
            // This half keeps its default, so a site may set just one of the two keys.
            if (s == wdf::STATUS_UNSUCCESSFUL) continue;  // not set
            if (s != wdf::STATUS_SUCCESS || v > 0xFFFF) {
                if (error) *error = std::string("setting \"") + name + "\" is not a 16-bit USB id (decimal or 0x hex)";
                return false;
            }
            *field = static_cast<std::uint16_t>(v);
        }
    }
    *id = r;
    return true;
}

}  // namespace lyr::usb
