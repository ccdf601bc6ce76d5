#pragma once
// Driver, device and file objects of the framework, the default queue's device-control
// requests, and the PnP/power sequencing that calls a driver's callbacks.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/wdf/Memory.h"
#include "platform/wdf/Status.h"
#include "platform/wdf/Usb.h"

namespace lyr::wdf {

class Device;
class Driver;
class FileObject;
class DeviceControlRequest;

enum class SystemPowerAction : std::uint32_t { None = 0, Sleep = 2, Hibernate = 3 };
enum class PowerState { D0, D3 };

struct PnpPowerCallbacks {
    NTSTATUS (*prepareHardware)(Device&) = nullptr;
    NTSTATUS (*releaseHardware)(Device&) = nullptr;
    NTSTATUS (*d0Entry)(Device&, PowerState previous) = nullptr;
    NTSTATUS (*d0Exit)(Device&, PowerState target) = nullptr;
};

struct FileObjectConfig {
    NTSTATUS (*create)(Device&, FileObject&) = nullptr;
    void (*cleanup)(FileObject&) = nullptr;
};

// Default queue with parallel dispatch: device-control requests are delivered on the
// threads that issue them, at passive level, any number at a time.
struct QueueConfig {
    void (*deviceControl)(Device&, DeviceControlRequest&, std::size_t outputLength, std::size_t inputLength,
                          std::uint32_t code) = nullptr;
};

// Type-erased context storage: one context object per framework object.
class ContextHolder {
public:
    template <class T>
    T* Allocate() {
        auto p = std::make_shared<T>();
        m_ctx = p;
        return p.get();
    }
    template <class T>
    [[nodiscard]] T* Get() const {
        return static_cast<T*>(m_ctx.get());
    }
    void Clear() { m_ctx.reset(); }

private:
    std::shared_ptr<void> m_ctx;
};

// Service settings: "Name=value" lines (decimal or 0x hex); a missing file is an empty key.
class ParametersKey {
public:
    [[nodiscard]] NTSTATUS QueryDword(const std::string& name, std::uint32_t* value) const;

private:
    friend class Driver;
    std::map<std::string, std::string> m_values;
};

class DeviceInit {
public:
    explicit DeviceInit(UsbBus* bus) : m_bus(bus) {}
    void SetPnpPowerCallbacks(const PnpPowerCallbacks& c) { m_pnp = c; }
    void SetFileObjectConfig(const FileObjectConfig& c) { m_file = c; }
    [[nodiscard]] UsbBus* Bus() const { return m_bus; }

private:
    friend class Device;
    friend class Driver;
    UsbBus* m_bus;
    PnpPowerCallbacks m_pnp;
    FileObjectConfig m_file;
    std::unique_ptr<Device> m_created;
};

class FileObject {
public:
    ContextHolder context;
    [[nodiscard]] Device& GetDevice() const { return *m_device; }
    [[nodiscard]] CallerMapper* Mapper() const { return m_mapper; }
    // The process closing the handle, valid in the cleanup callback. Requests carry their
    // own caller's process (DeviceControlRequest::ProcessId).
    [[nodiscard]] std::uint32_t CurrentProcessId() const { return m_currentPid; }

private:
    friend class Device;
    Device* m_device = nullptr;
    CallerMapper* m_mapper = nullptr;
    std::uint32_t m_currentPid = 0;
};

// The caller's memory that a data operation names, as carried with the request. The driver
// reaches it only through ProbeCallerBuffer, which checks the address range.
struct CallerBuffer {
    std::uint64_t address = 0;
    std::vector<std::uint8_t> bytes;
};

class DeviceControlRequest {
public:
    DeviceControlRequest(FileObject* file, std::uint32_t pid, std::uint32_t code, std::vector<std::uint8_t> input,
                         std::size_t outputLength, CallerBuffer caller = {});

    [[nodiscard]] std::uint32_t Code() const { return m_code; }
    [[nodiscard]] FileObject* File() const { return m_file; }
    [[nodiscard]] std::uint32_t ProcessId() const { return m_pid; }
    [[nodiscard]] std::size_t InputLength() const { return m_inputLength; }
    [[nodiscard]] std::size_t OutputLength() const { return m_outputLength; }
    // With buffered transfer input and output share one system buffer of
    // max(input, output) bytes; fails with STATUS_BUFFER_TOO_SMALL below minimum.
    [[nodiscard]] NTSTATUS RetrieveInputBuffer(std::size_t minimum, void** buffer, std::size_t* length);
    [[nodiscard]] NTSTATUS ProbeCallerBuffer(std::uint64_t address, std::size_t length, bool forWrite,
                                             std::span<std::uint8_t>* out);
    void CompleteWithInformation(NTSTATUS status, std::size_t information);

    [[nodiscard]] bool Completed() const { return m_completed; }
    [[nodiscard]] NTSTATUS CompletionStatus() const { return m_status; }
    [[nodiscard]] std::size_t Information() const { return m_information; }
    // Output bytes as completed: the first min(information, output length) bytes.
    [[nodiscard]] std::span<const std::uint8_t> Output() const;
    [[nodiscard]] const CallerBuffer& Caller() const { return m_caller; }
    [[nodiscard]] bool CallerWritten() const { return m_callerWritten; }

private:
    FileObject* m_file;
    std::uint32_t m_pid;
    std::uint32_t m_code;
    std::size_t m_inputLength;
    std::size_t m_outputLength;
    std::vector<std::uint8_t> m_system;
    CallerBuffer m_caller;
    bool m_callerWritten = false;
    bool m_completed = false;
    NTSTATUS m_status = STATUS_PENDING;
    std::size_t m_information = 0;
};

class Device {
public:
    ContextHolder context;

    // Called from a driver's device-add callback; the framework keeps the device.
    [[nodiscard]] static NTSTATUS Create(DeviceInit& init, void (*cleanup)(Device&), Device** out);
    ~Device();

    [[nodiscard]] UsbBus* Bus() const { return m_bus; }
    [[nodiscard]] NTSTATUS CreateDefaultQueue(const QueueConfig& config);
    [[nodiscard]] NTSTATUS CreateDeviceInterface(const std::string& classId);
    [[nodiscard]] const std::string& InterfaceClass() const { return m_interfaceClass; }
    void SetSurpriseRemovalOk(bool ok) { m_surpriseRemovalOk = ok; }
    // The system power action of the transition being processed (valid in D0 callbacks).
    [[nodiscard]] SystemPowerAction GetSystemPowerAction() const { return m_action; }

    // PnP manager side, called by the host (or tests); one transition at a time.
    [[nodiscard]] NTSTATUS Start();                            // prepare hardware, D0 entry
    [[nodiscard]] NTSTATUS Suspend(SystemPowerAction action);  // D0 exit to D3
    [[nodiscard]] NTSTATUS Resume(SystemPowerAction action);   // D0 entry from D3
    void Stop();                                               // D0 exit if in D0, release hardware
    [[nodiscard]] bool InD0() const { return m_inD0; }

    // I/O manager side. A file object lives from Open to Close; any thread may call.
    [[nodiscard]] std::shared_ptr<FileObject> OpenFile(std::uint32_t pid, CallerMapper* mapper, NTSTATUS* status);
    void CloseFile(FileObject& file, std::uint32_t pid);
    void DeviceControl(DeviceControlRequest& request);

private:
    Device() = default;
    UsbBus* m_bus = nullptr;
    PnpPowerCallbacks m_pnp;
    FileObjectConfig m_file;
    QueueConfig m_queue;
    bool m_hasQueue = false;
    void (*m_cleanup)(Device&) = nullptr;
    std::string m_interfaceClass;
    bool m_surpriseRemovalOk = false;
    SystemPowerAction m_action = SystemPowerAction::None;
    bool m_hardwarePrepared = false;
    bool m_inD0 = false;
};

struct DriverConfig {
    NTSTATUS (*deviceAdd)(Driver&, DeviceInit&) = nullptr;
};

class Driver {
public:
    ContextHolder context;
    // parametersFile is the service's Parameters key.
    [[nodiscard]] static NTSTATUS Create(const DriverConfig& config, std::string parametersFile,
                                         std::unique_ptr<Driver>* out);
    [[nodiscard]] NTSTATUS OpenParametersKey(std::unique_ptr<ParametersKey>* key) const;
    // PnP: a module arrived; runs device add and hands over the device it created.
    [[nodiscard]] NTSTATUS AddDevice(UsbBus* bus, std::unique_ptr<Device>* device);

private:
    Driver() = default;
    DriverConfig m_config;
    std::string m_parametersFile;
};

}  // namespace lyr::wdf
