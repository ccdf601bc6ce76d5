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

namespace wdf {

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
    ctx_ = p;
    return p.get();
  }
  template <class T>
  [[nodiscard]] T* Get() const {
    return static_cast<T*>(ctx_.get());
  }
  void Clear() { ctx_.reset(); }

 private:
  std::shared_ptr<void> ctx_;
};

// Service settings: "Name=value" lines (decimal or 0x hex); a missing file is an empty key.
class ParametersKey {
 public:
  [[nodiscard]] NTSTATUS QueryDword(const std::string& name, std::uint32_t* value) const;

 private:
  friend class Driver;
  std::map<std::string, std::string> values_;
};

class DeviceInit {
 public:
  explicit DeviceInit(UsbBus* bus) : bus_(bus) {}
  void SetPnpPowerCallbacks(const PnpPowerCallbacks& c) { pnp_ = c; }
  void SetFileObjectConfig(const FileObjectConfig& c) { file_ = c; }
  [[nodiscard]] UsbBus* Bus() const { return bus_; }

 private:
  friend class Device;
  friend class Driver;
  UsbBus* bus_;
  PnpPowerCallbacks pnp_;
  FileObjectConfig file_;
  std::unique_ptr<Device> created_;
};

class FileObject {
 public:
  ContextHolder context;
  [[nodiscard]] Device& GetDevice() const { return *device_; }
  [[nodiscard]] CallerMapper* Mapper() const { return mapper_; }
  // The process closing the handle, valid in the cleanup callback. Requests carry their
  // own caller's process (DeviceControlRequest::ProcessId).
  [[nodiscard]] std::uint32_t CurrentProcessId() const { return currentPid_; }

 private:
  friend class Device;
  Device* device_ = nullptr;
  CallerMapper* mapper_ = nullptr;
  std::uint32_t currentPid_ = 0;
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

  [[nodiscard]] std::uint32_t Code() const { return code_; }
  [[nodiscard]] FileObject* File() const { return file_; }
  [[nodiscard]] std::uint32_t ProcessId() const { return pid_; }
  [[nodiscard]] std::size_t InputLength() const { return inputLength_; }
  [[nodiscard]] std::size_t OutputLength() const { return outputLength_; }
  // With buffered transfer input and output share one system buffer of
  // max(input, output) bytes; fails with STATUS_BUFFER_TOO_SMALL below minimum.
  [[nodiscard]] NTSTATUS RetrieveInputBuffer(std::size_t minimum, void** buffer, std::size_t* length);
  [[nodiscard]] NTSTATUS ProbeCallerBuffer(std::uint64_t address, std::size_t length, bool forWrite,
                                           std::span<std::uint8_t>* out);
  void CompleteWithInformation(NTSTATUS status, std::size_t information);

  [[nodiscard]] bool Completed() const { return completed_; }
  [[nodiscard]] NTSTATUS CompletionStatus() const { return status_; }
  [[nodiscard]] std::size_t Information() const { return information_; }
  // Output bytes as completed: the first min(information, output length) bytes.
  [[nodiscard]] std::span<const std::uint8_t> Output() const;
  [[nodiscard]] const CallerBuffer& Caller() const { return caller_; }
  [[nodiscard]] bool CallerWritten() const { return callerWritten_; }

 private:
  FileObject* file_;
  std::uint32_t pid_;
  std::uint32_t code_;
  std::size_t inputLength_;
  std::size_t outputLength_;
  std::vector<std::uint8_t> system_;
  CallerBuffer caller_;
  bool callerWritten_ = false;
  bool completed_ = false;
  NTSTATUS status_ = STATUS_PENDING;
  std::size_t information_ = 0;
};

class Device {
 public:
  ContextHolder context;

  // Called from a driver's device-add callback; the framework keeps the device.
  [[nodiscard]] static NTSTATUS Create(DeviceInit& init, void (*cleanup)(Device&), Device** out);
  ~Device();

  [[nodiscard]] UsbBus* Bus() const { return bus_; }
  [[nodiscard]] NTSTATUS CreateDefaultQueue(const QueueConfig& config);
  [[nodiscard]] NTSTATUS CreateDeviceInterface(const std::string& classId);
  [[nodiscard]] const std::string& InterfaceClass() const { return interfaceClass_; }
  void SetSurpriseRemovalOk(bool ok) { surpriseRemovalOk_ = ok; }
  // The system power action of the transition being processed (valid in D0 callbacks).
  [[nodiscard]] SystemPowerAction GetSystemPowerAction() const { return action_; }

  // PnP manager side, called by the host (or tests); one transition at a time.
  [[nodiscard]] NTSTATUS Start();                               // prepare hardware, D0 entry
  [[nodiscard]] NTSTATUS Suspend(SystemPowerAction action);     // D0 exit to D3
  [[nodiscard]] NTSTATUS Resume(SystemPowerAction action);      // D0 entry from D3
  void Stop();                                                  // D0 exit if in D0, release hardware
  [[nodiscard]] bool InD0() const { return inD0_; }

  // I/O manager side. A file object lives from Open to Close; any thread may call.
  [[nodiscard]] std::shared_ptr<FileObject> OpenFile(std::uint32_t pid, CallerMapper* mapper, NTSTATUS* status);
  void CloseFile(FileObject& file, std::uint32_t pid);
  void DeviceControl(DeviceControlRequest& request);

 private:
  Device() = default;
  UsbBus* bus_ = nullptr;
  PnpPowerCallbacks pnp_;
  FileObjectConfig file_;
  QueueConfig queue_;
  bool hasQueue_ = false;
  void (*cleanup_)(Device&) = nullptr;
  std::string interfaceClass_;
  bool surpriseRemovalOk_ = false;
  SystemPowerAction action_ = SystemPowerAction::None;
  bool hardwarePrepared_ = false;
  bool inD0_ = false;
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
  DriverConfig config_;
  std::string parametersFile_;
};

}  // namespace wdf
