#pragma once
#include <array>
#include <string_view>
// Device interface class identifiers of the nine acquisition drivers, one per driver and
// all different. A caller finds a module only through its driver's class, so the driver,
// the client library and the tools must use these same values.
namespace lyr::usbdaq {

inline constexpr const char* kInterfaceClassA = "7c1e5a20-3b6f-4d0e-9a41-5d2f8e0c6a01";
inline constexpr const char* kInterfaceClassB = "7c1e5a20-3b6f-4d0e-9a41-5d2f8e0c6a02";
inline constexpr const char* kInterfaceClassC = "7c1e5a20-3b6f-4d0e-9a41-5d2f8e0c6a03";
inline constexpr const char* kInterfaceClassD = "7c1e5a20-3b6f-4d0e-9a41-5d2f8e0c6a04";
inline constexpr const char* kInterfaceClassE = "7c1e5a20-3b6f-4d0e-9a41-5d2f8e0c6a05";
inline constexpr const char* kInterfaceClassF = "7c1e5a20-3b6f-4d0e-9a41-5d2f8e0c6a06";
inline constexpr const char* kInterfaceClassG = "7c1e5a20-3b6f-4d0e-9a41-5d2f8e0c6a07";
inline constexpr const char* kInterfaceClassH = "7c1e5a20-3b6f-4d0e-9a41-5d2f8e0c6a08";
inline constexpr const char* kInterfaceClassI = "7c1e5a20-3b6f-4d0e-9a41-5d2f8e0c6a09";

struct DriverInterfaceClass {
    const char* driverName;
    const char* interfaceClass;
};

inline constexpr std::array<DriverInterfaceClass, 9> kDriverInterfaceClasses{{
    {"usbdaqA", kInterfaceClassA},
    {"usbdaqB", kInterfaceClassB},
    {"usbdaqC", kInterfaceClassC},
    {"usbdaqD", kInterfaceClassD},
    {"usbdaqE", kInterfaceClassE},
    {"usbdaqF", kInterfaceClassF},
    {"usbdaqG", kInterfaceClassG},
    {"usbdaqH", kInterfaceClassH},
    {"usbdaqI", kInterfaceClassI},
}};

// The class of a driver by its name ("usbdaqA" ...), or null for an unknown name.
inline const char* InterfaceClassOfDriver(std::string_view driverName) {
    for (const auto& d : kDriverInterfaceClasses)
        if (driverName == d.driverName) return d.interfaceClass;
    return nullptr;
}

// The driver that owns a class, or null.
inline const char* DriverOfInterfaceClass(std::string_view interfaceClass) {
    for (const auto& d : kDriverInterfaceClasses)
        if (interfaceClass == d.interfaceClass) return d.driverName;
    return nullptr;
}

}  // namespace lyr::usbdaq
