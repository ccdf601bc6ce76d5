#include "platform/wdf/Device.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <new>

#include "platform/wdf/Level.h"

namespace wdf {

NTSTATUS ParametersKey::QueryDword(const std::string& name, std::uint32_t* value) const {
  auto it = values_.find(name);
  if (it == values_.end()) return STATUS_UNSUCCESSFUL;
  try {
    std::size_t used = 0;
    unsigned long v = std::stoul(it->second, &used, 0);
    if (used != it->second.size() || v > 0xFFFFFFFFul) return STATUS_INVALID_PARAMETER;
    *value = static_cast<std::uint32_t>(v);
  } catch (...) {
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

DeviceControlRequest::DeviceControlRequest(FileObject* file, std::uint32_t pid, std::uint32_t code,
                                           std::vector<std::uint8_t> input, std::size_t outputLength,
                                           CallerBuffer caller)
    : file_(file),
      pid_(pid),
      code_(code),
      inputLength_(input.size()),
      outputLength_(outputLength),
      system_(std::move(input)),
      caller_(std::move(caller)) {
  system_.resize(std::max(inputLength_, outputLength_));
}

NTSTATUS DeviceControlRequest::RetrieveInputBuffer(std::size_t minimum, void** buffer, std::size_t* length) {
  if (inputLength_ < minimum) return STATUS_BUFFER_TOO_SMALL;
  *buffer = system_.data();
  if (length) *length = system_.size();
  return STATUS_SUCCESS;
}

NTSTATUS DeviceControlRequest::ProbeCallerBuffer(std::uint64_t address, std::size_t length, bool forWrite,
                                                 std::span<std::uint8_t>* out) {
  const std::uint64_t base = caller_.address;
  const std::uint64_t size = caller_.bytes.size();
  if (address == 0 || base == 0 || address < base || address - base > size || length > size - (address - base))
    return STATUS_INVALID_PARAMETER;
  *out = std::span<std::uint8_t>(caller_.bytes.data() + (address - base), length);
  if (forWrite) callerWritten_ = true;
  return STATUS_SUCCESS;
}

void DeviceControlRequest::CompleteWithInformation(NTSTATUS status, std::size_t information) {
  completed_ = true;
  status_ = status;
  information_ = information;
}

std::span<const std::uint8_t> DeviceControlRequest::Output() const {
  std::size_t n = std::min({information_, outputLength_, system_.size()});
  return {system_.data(), n};
}

NTSTATUS Device::Create(DeviceInit& init, void (*cleanup)(Device&), Device** out) {
  std::unique_ptr<Device> d(new (std::nothrow) Device());
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  d->bus_ = init.bus_;
  d->pnp_ = init.pnp_;
  d->file_ = init.file_;
  d->cleanup_ = cleanup;
  *out = d.get();
  init.created_ = std::move(d);
  return STATUS_SUCCESS;
}

Device::~Device() {
  if (cleanup_) cleanup_(*this);
  context.Clear();
}

NTSTATUS Device::CreateDefaultQueue(const QueueConfig& config) {
  if (!config.deviceControl) return STATUS_INVALID_PARAMETER;
  queue_ = config;
  hasQueue_ = true;
  return STATUS_SUCCESS;
}

NTSTATUS Device::CreateDeviceInterface(const std::string& classId) {
  if (classId.empty()) return STATUS_INVALID_PARAMETER;
  interfaceClass_ = classId;
  return STATUS_SUCCESS;
}

NTSTATUS Device::Start() {
  if (!hardwarePrepared_) {
    if (pnp_.prepareHardware) {
      NTSTATUS s = pnp_.prepareHardware(*this);
      if (!NT_SUCCESS(s)) return s;
    }
    hardwarePrepared_ = true;
  }
  return Resume(SystemPowerAction::None);
}

NTSTATUS Device::Suspend(SystemPowerAction action) {
  if (!inD0_) return STATUS_INVALID_DEVICE_STATE;
  action_ = action;
  NTSTATUS s = pnp_.d0Exit ? pnp_.d0Exit(*this, PowerState::D3) : STATUS_SUCCESS;
  action_ = SystemPowerAction::None;
  inD0_ = false;
  return s;
}

NTSTATUS Device::Resume(SystemPowerAction action) {
  if (inD0_ || !hardwarePrepared_) return STATUS_INVALID_DEVICE_STATE;
  action_ = action;
  NTSTATUS s = pnp_.d0Entry ? pnp_.d0Entry(*this, PowerState::D3) : STATUS_SUCCESS;
  action_ = SystemPowerAction::None;
  if (NT_SUCCESS(s)) inD0_ = true;
  return s;
}

void Device::Stop() {
  if (inD0_) (void)Suspend(SystemPowerAction::None);
  if (hardwarePrepared_ && pnp_.releaseHardware) (void)pnp_.releaseHardware(*this);
  hardwarePrepared_ = false;
}

std::shared_ptr<FileObject> Device::OpenFile(std::uint32_t pid, CallerMapper* mapper, NTSTATUS* status) {
  auto f = std::make_shared<FileObject>();
  f->device_ = this;
  f->mapper_ = mapper;
  f->currentPid_ = pid;
  NTSTATUS s = file_.create ? file_.create(*this, *f) : STATUS_SUCCESS;
  if (status) *status = s;
  if (!NT_SUCCESS(s)) return nullptr;
  return f;
}

void Device::CloseFile(FileObject& file, std::uint32_t pid) {
  file.currentPid_ = pid;
  if (file_.cleanup) file_.cleanup(file);
  file.context.Clear();
}

void Device::DeviceControl(DeviceControlRequest& request) {
  LevelScope passive(Level::Passive);
  if (!hasQueue_) {
    request.CompleteWithInformation(STATUS_INVALID_DEVICE_STATE, 0);
    return;
  }
  queue_.deviceControl(*this, request, request.OutputLength(), request.InputLength(), request.Code());
}

NTSTATUS Driver::Create(const DriverConfig& config, std::string parametersFile, std::unique_ptr<Driver>* out) {
  if (!config.deviceAdd) return STATUS_INVALID_PARAMETER;
  out->reset(new (std::nothrow) Driver());
  if (!*out) return STATUS_INSUFFICIENT_RESOURCES;
  (*out)->config_ = config;
  (*out)->parametersFile_ = std::move(parametersFile);
  return STATUS_SUCCESS;
}

NTSTATUS Driver::OpenParametersKey(std::unique_ptr<ParametersKey>* key) const {
  std::ifstream in(parametersFile_);
  if (!in) return STATUS_UNSUCCESSFUL;
  auto k = std::make_unique<ParametersKey>();
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t\r"));
      s.erase(s.find_last_not_of(" \t\r") + 1);
      return s;
    };
    k->values_[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  *key = std::move(k);
  return STATUS_SUCCESS;
}

NTSTATUS Driver::AddDevice(UsbBus* bus, std::unique_ptr<Device>* device) {
  DeviceInit init(bus);
  NTSTATUS s = config_.deviceAdd(*this, init);
  if (!NT_SUCCESS(s)) return s;
  if (!init.created_) return STATUS_INVALID_DEVICE_STATE;
  *device = std::move(init.created_);
  return STATUS_SUCCESS;
}

}  // namespace wdf
