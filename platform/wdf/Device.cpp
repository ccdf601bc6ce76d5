/*
 * Runs a driver's callbacks in framework order. Driver::AddDevice hands a DeviceInit to the
 * device-add callback, whose call to Device::Create parks the new device in that init until
 * AddDevice takes it. Start, Suspend, Resume and Stop then move the device along two flags,
 * hardware prepared and in D0; no lock guards them, so transitions must come one at a time.
 * OpenFile and CloseFile bracket a handle's life, and DeviceControl passes a request to the queue
 * callback, which leaves its result in the request.
 */
#include "platform/wdf/Device.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <new>

#include "platform/wdf/Level.h"

namespace lyr::wdf {

NTSTATUS ParametersKey::QueryDword(const std::string& name, std::uint32_t* value) const {
    auto it = m_values.find(name);
    if (it == m_values.end()) return STATUS_UNSUCCESSFUL;
    try {
        std::size_t used = 0;
        // Base 0 lets a 0x prefix select hex, so "0x10" and "16" both give 16. Text without a
        // number makes stoul throw, which the catch turns into an error.
        unsigned long v = std::stoul(it->second, &used, 0);
        // The whole value must be consumed: "12ms" stops at used = 2 of 4 characters and is
        // rejected.
        if (used != it->second.size() || v > 0xFFFFFFFFul) return STATUS_INVALID_PARAMETER;
        *value = static_cast<std::uint32_t>(v);
    } catch (...) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// m_inputLength is declared before m_system, so the size is read before input is moved from;
// swapping the members would record a moved-from length.
DeviceControlRequest::DeviceControlRequest(FileObject* file, std::uint32_t pid, std::uint32_t code,
                                           std::vector<std::uint8_t> input, std::size_t outputLength,
                                           CallerBuffer caller)
    : m_file(file),
      m_pid(pid),
      m_code(code),
      m_inputLength(input.size()),
      m_outputLength(outputLength),
      m_system(std::move(input)),
      m_caller(std::move(caller)) {
    // With 8 input and 64 output bytes the shared buffer grows to 64, and the 56 added bytes are
    // zero.
    m_system.resize(std::max(m_inputLength, m_outputLength));
}

NTSTATUS DeviceControlRequest::RetrieveInputBuffer(std::size_t minimum, void** buffer, std::size_t* length) {
    if (m_inputLength < minimum) return STATUS_BUFFER_TOO_SMALL;
    *buffer = m_system.data();
    if (length) *length = m_system.size();
    return STATUS_SUCCESS;
}

NTSTATUS DeviceControlRequest::ProbeCallerBuffer(std::uint64_t address, std::size_t length, bool forWrite,
                                                 std::span<std::uint8_t>* out) {
    const std::uint64_t base = m_caller.address;
    const std::uint64_t size = m_caller.bytes.size();
    // Subtracting instead of adding keeps a huge length from wrapping. For base 0x1000 and size
    // 0x100, address 0x10F0 leaves 0x10 bytes: length 0x10 passes, 0x11 fails.
    if (address == 0 || base == 0 || address < base || address - base > size || length > size - (address - base))
        return STATUS_INVALID_PARAMETER;
    *out = std::span<std::uint8_t>(m_caller.bytes.data() + (address - base), length);
    // Set by the probe, not by an actual write: one successful write probe marks the entire caller
    // buffer for return.
    if (forWrite) m_callerWritten = true;
    return STATUS_SUCCESS;
}

void DeviceControlRequest::CompleteWithInformation(NTSTATUS status, std::size_t information) {
    m_completed = true;
    m_status = status;
    m_information = information;
}

std::span<const std::uint8_t> DeviceControlRequest::Output() const {
    // Information 100 with a 16-byte output buffer yields 16 bytes here, while Information() still
    // reports 100.
    std::size_t n = std::min({m_information, m_outputLength, m_system.size()});
    return {m_system.data(), n};
}

NTSTATUS Device::Create(DeviceInit& init, void (*cleanup)(Device&), Device** out) {
    std::unique_ptr<Device> d(new (std::nothrow) Device());
    if (!d) return STATUS_INSUFFICIENT_RESOURCES;
    d->m_bus = init.m_bus;
    d->m_pnp = init.m_pnp;
    d->m_file = init.m_file;
    d->m_cleanup = cleanup;
    *out = d.get();
    // The init owns the device from here, so if device add fails later, the device is destroyed
    // with the init and its cleanup callback runs.
    init.m_created = std::move(d);
    return STATUS_SUCCESS;
}

Device::~Device() {
    // The callback runs before the context is cleared because it may still need it.
    if (m_cleanup) m_cleanup(*this);
    context.Clear();
}

NTSTATUS Device::CreateDefaultQueue(const QueueConfig& config) {
    if (!config.deviceControl) return STATUS_INVALID_PARAMETER;
    m_queue = config;
    m_hasQueue = true;
    return STATUS_SUCCESS;
}

NTSTATUS Device::CreateDeviceInterface(const std::string& classId) {
    if (classId.empty()) return STATUS_INVALID_PARAMETER;
    m_interfaceClass = classId;
    return STATUS_SUCCESS;
}

NTSTATUS Device::Start() {
    if (!m_hardwarePrepared) {
        if (m_pnp.prepareHardware) {
            NTSTATUS s = m_pnp.prepareHardware(*this);
            if (!NT_SUCCESS(s)) return s;
        }
        // Stays set when the D0 entry below fails, so a repeated Start does not prepare the
        // hardware twice and Stop still releases it.
        m_hardwarePrepared = true;
    }
    return Resume(SystemPowerAction::None);
}

NTSTATUS Device::Suspend(SystemPowerAction action) {
    if (!m_inD0) return STATUS_INVALID_DEVICE_STATE;
    m_action = action;
    NTSTATUS s = m_pnp.d0Exit ? m_pnp.d0Exit(*this, PowerState::D3) : STATUS_SUCCESS;
    m_action = SystemPowerAction::None;
    // D0 counts as left even when the callback failed, so a later Resume is accepted.
    m_inD0 = false;
    return s;
}

NTSTATUS Device::Resume(SystemPowerAction action) {
    if (m_inD0 || !m_hardwarePrepared) return STATUS_INVALID_DEVICE_STATE;
    m_action = action;
    NTSTATUS s = m_pnp.d0Entry ? m_pnp.d0Entry(*this, PowerState::D3) : STATUS_SUCCESS;
    m_action = SystemPowerAction::None;
    if (NT_SUCCESS(s)) m_inD0 = true;
    return s;
}

// Undoes Start in reverse order; a second call finds both flags clear and does nothing.
void Device::Stop() {
    if (m_inD0) (void)Suspend(SystemPowerAction::None);
    if (m_hardwarePrepared && m_pnp.releaseHardware) (void)m_pnp.releaseHardware(*this);
    m_hardwarePrepared = false;
}

std::shared_ptr<FileObject> Device::OpenFile(std::uint32_t pid, CallerMapper* mapper, NTSTATUS* status) {
    auto f = std::make_shared<FileObject>();
    f->m_device = this;
    f->m_mapper = mapper;
    f->m_currentPid = pid;
    NTSTATUS s = m_file.create ? m_file.create(*this, *f) : STATUS_SUCCESS;
    if (status) *status = s;
    // A rejected open gets no cleanup callback; its context goes away with the file object.
    if (!NT_SUCCESS(s)) return nullptr;
    return f;
}

void Device::CloseFile(FileObject& file, std::uint32_t pid) {
    file.m_currentPid = pid;
    if (m_file.cleanup) m_file.cleanup(file);
    // Cleared here and not with the last reference, since a shared pointer to the file may outlive
    // the close.
    file.context.Clear();
}

void Device::DeviceControl(DeviceControlRequest& request) {
    LevelScope passive(Level::Passive);
    if (!m_hasQueue) {
        request.CompleteWithInformation(STATUS_INVALID_DEVICE_STATE, 0);
        return;
    }
    m_queue.deviceControl(*this, request, request.OutputLength(), request.InputLength(), request.Code());
}

NTSTATUS Driver::Create(const DriverConfig& config, std::string parametersFile, std::unique_ptr<Driver>* out) {
    if (!config.deviceAdd) return STATUS_INVALID_PARAMETER;
    out->reset(new (std::nothrow) Driver());
    if (!*out) return STATUS_INSUFFICIENT_RESOURCES;
    (*out)->m_config = config;
    (*out)->m_parametersFile = std::move(parametersFile);
    return STATUS_SUCCESS;
}

NTSTATUS Driver::OpenParametersKey(std::unique_ptr<ParametersKey>* key) const {
    std::ifstream in(m_parametersFile);
    if (!in) return STATUS_UNSUCCESSFUL;
    auto k = std::make_unique<ParametersKey>();
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        auto trim = [](std::string s) {
            // For a blank string the search returns npos, so this erase empties it; the next one
            // then starts at npos + 1 = 0 and has nothing to remove.
            s.erase(0, s.find_first_not_of(" \t\r"));
            s.erase(s.find_last_not_of(" \t\r") + 1);
            return s;
        };
        // Splits at the first '=', so later ones stay in the value. A repeated name keeps its last
        // value.
        k->m_values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    *key = std::move(k);
    return STATUS_SUCCESS;
}

NTSTATUS Driver::AddDevice(UsbBus* bus, std::unique_ptr<Device>* device) {
    DeviceInit init(bus);
    NTSTATUS s = m_config.deviceAdd(*this, init);
    if (!NT_SUCCESS(s)) return s;
    // A callback that reports success without having called Device::Create is treated as a
    // failure.
    if (!init.m_created) return STATUS_INVALID_DEVICE_STATE;
    *device = std::move(init.m_created);
    return STATUS_SUCCESS;
}

}  // namespace lyr::wdf
