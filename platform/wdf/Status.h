#pragma once
// Status values of the driver framework layer. Values are those the drivers' callers and
// tests compare against, so they are fixed numbers, not an enumeration of our own.
#include <cstdint>

namespace lyr::wdf {

using NTSTATUS = std::uint32_t;

inline constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = 0xC0000023;
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = 0xC000009D;
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = 0xC00000B5;
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr NTSTATUS STATUS_CANCELLED = 0xC0000120;
inline constexpr NTSTATUS STATUS_DEVICE_CONFIGURATION_ERROR = 0xC0000182;
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = 0xC0000185;
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = 0xC0000184;

[[nodiscard]] constexpr bool NT_SUCCESS(NTSTATUS s) { return static_cast<std::int32_t>(s) >= 0; }

}  // namespace lyr::wdf
