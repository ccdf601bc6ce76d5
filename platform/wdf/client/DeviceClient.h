#pragma once
// Caller side of device interfaces: find the devices of an interface class, open one
// (one connection = one handle), issue device-control requests, and take part in ring
// mapping: the host hands over the ring's pages, this library maps them and reports the
// address, so samples are read straight from the shared pages.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/wdf/Status.h"

namespace lyr::wdf::client {

// The run folder as the driver hosts choose it (USBDAQ_RUN_DIR, $XDG_RUNTIME_DIR/usbdaq,
// /run/usbdaq for root); empty when none applies.
[[nodiscard]] std::string RunDir();

// Socket paths of the devices of one interface class, sorted.
[[nodiscard]] std::vector<std::string> FindDevices(const std::string& interfaceClass,
                                                   const std::string& runDir = RunDir());
// (interface class, socket path) of every published device.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> FindAllDevices(const std::string& runDir = RunDir());

class DeviceHandle {
public:
    [[nodiscard]] static std::unique_ptr<DeviceHandle> Open(const std::string& path, std::string* error);
    // Closing the handle removes the mappings this process made through it.
    ~DeviceHandle();
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    // Sends a request with inLength bytes of input and room for outLength bytes of output.
    // callerBuffer (optional) is memory a data operation names by address: its bytes travel
    // with the request and what the driver wrote comes back into it. Returns false when the
    // connection failed (LastError says why); otherwise *status is the completion status.
    [[nodiscard]] bool DeviceIoControl(std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                                       std::uint32_t outLength, std::uint32_t* bytesReturned, NTSTATUS* status,
                                       void* callerBuffer = nullptr, std::uint32_t callerLength = 0);
    // Asks the driver host itself rather than the device (a query code of the host); the
    // answer's bytes go to out. Returns false when the connection failed; *status is
    // STATUS_NOT_SUPPORTED when the host has no answer to the code.
    [[nodiscard]] bool HostQuery(std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                                 std::uint32_t outLength, std::uint32_t* bytesReturned, NTSTATUS* status);
    [[nodiscard]] const std::string& LastError() const { return m_error; }
    // Number of ring mappings this handle holds.
    [[nodiscard]] std::size_t MappingCount() const;

private:
    DeviceHandle() = default;
    bool Fail(const std::string& why);
    // One message exchange of the given kind; m_mutex held.
    bool Exchange(std::uint16_t kind, std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                  std::uint32_t outLength, std::uint32_t* bytesReturned, NTSTATUS* status, void* callerBuffer,
                  std::uint32_t callerLength);
    // Why the host ended the connection, when it said so (a refusal waiting to be read).
    std::string ClosedReason();

    int m_fd = -1;
    mutable std::mutex m_mutex;                             // one request at a time per handle
    std::vector<std::pair<void*, std::size_t>> m_mappings;  // guarded by m_mutex
    std::vector<std::uint8_t> m_rx;                         // guarded by m_mutex: receive buffer
    std::string m_error;
};

}  // namespace lyr::wdf::client
