#pragma once
// USB target device of the framework: one interface, its pipes, synchronous transfers with
// a timeout and asynchronous requests completed at dispatch level on a per-pipe thread.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/wdf/Memory.h"
#include "platform/wdf/Status.h"

namespace lyr::wdf {

enum class PipeType : std::uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct EndpointInfo {
    std::uint8_t address = 0;  // bit 7 set for IN endpoints
    PipeType type = PipeType::Bulk;
    std::uint16_t maxPacketSize = 512;
};

struct TransferResult {
    NTSTATUS status = STATUS_SUCCESS;
    std::size_t bytes = 0;
};

// The device side of the bus: what a USB module (real or emulated) offers the framework.
// Transfer and Abort may be called concurrently from several threads.
class UsbBus {
public:
    virtual ~UsbBus() = default;
    // Endpoints of the module's single interface.
    [[nodiscard]] virtual std::vector<EndpointInfo> Endpoints() = 0;
    // Bulk transfer; IN when bit 7 of the endpoint is set. timeoutMs < 0 waits until the
    // transfer completes or is aborted; a timeout gives STATUS_IO_TIMEOUT.
    // A transfer ends with STATUS_CANCELLED once *cancel is set and Abort is called.
    [[nodiscard]] virtual TransferResult Transfer(std::uint8_t endpoint, void* buffer, std::size_t length,
                                                  int timeoutMs, const std::atomic<bool>* cancel = nullptr) = 0;
    // Ends every transfer in progress on the endpoint with STATUS_CANCELLED.
    virtual void Abort(std::uint8_t endpoint) = 0;
};

class Request;
class UsbPipe;
using CompletionRoutine = void (*)(Request* request, UsbPipe* target, void* context);

class UsbPipe {
public:
    UsbPipe(UsbBus* bus, const EndpointInfo& info);
    ~UsbPipe();
    UsbPipe(const UsbPipe&) = delete;
    UsbPipe& operator=(const UsbPipe&) = delete;

    [[nodiscard]] const EndpointInfo& Information() const { return m_info; }
    [[nodiscard]] bool IsIn() const { return (m_info.address & 0x80) != 0; }
    // Synchronous bulk transfer at passive level; timeoutMs as UsbBus::Transfer.
    [[nodiscard]] NTSTATUS TransferSync(void* buffer, std::size_t length, int timeoutMs, std::size_t* transferred);
    // Ends transfers in progress on the pipe (their requests complete with STATUS_CANCELLED).
    void Abort();
    // Stops accepting requests and waits until the queue is empty; used at target teardown.
    void Shutdown();

private:
    friend class Request;
    [[nodiscard]] bool Enqueue(Request* r);
    void Worker();

    UsbBus* m_bus;
    EndpointInfo m_info;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Request*> m_queue;       // guarded by m_mutex
    bool m_closed = false;              // guarded by m_mutex
    bool m_busy = false;                // guarded by m_mutex: a request is being transferred
    unsigned long m_abortGen = 0;       // guarded by m_mutex: requests queued before an abort are cancelled
    std::atomic<bool> m_cancel{false};  // set by Abort for the request in transfer
    std::thread m_worker;               // started at the first asynchronous request
};

class Request {
public:
    [[nodiscard]] static NTSTATUS Create(Request** out);
    // Frees the request; not allowed while it is in flight.
    void Delete();

    [[nodiscard]] NTSTATUS FormatRead(UsbPipe* pipe, MemoryObject* memory, std::size_t length);
    [[nodiscard]] NTSTATUS FormatWrite(UsbPipe* pipe, MemoryObject* memory, std::size_t length);
    [[nodiscard]] NTSTATUS FormatAbort(UsbPipe* pipe);
    void SetCompletionRoutine(CompletionRoutine routine, void* context);
    // Sends the formatted request to its pipe. False when it was not accepted; Status()
    // then holds the failure. The completion routine may run before Send returns.
    [[nodiscard]] bool Send();
    [[nodiscard]] NTSTATUS Reuse(NTSTATUS status);

    [[nodiscard]] NTSTATUS Status() const { return m_status; }
    [[nodiscard]] std::size_t Information() const { return m_information; }

private:
    friend class UsbPipe;
    enum class Kind { None, Read, Write, Abort };
    Request() = default;
    void Complete(NTSTATUS status, std::size_t information);

    Kind m_kind = Kind::None;
    UsbPipe* m_pipe = nullptr;
    void* m_buffer = nullptr;
    std::size_t m_length = 0;
    CompletionRoutine m_routine = nullptr;
    void* m_context = nullptr;
    NTSTATUS m_status = STATUS_SUCCESS;
    std::size_t m_information = 0;
    unsigned long m_enqueueGen = 0;
};

class UsbTargetDevice {
public:
    [[nodiscard]] static NTSTATUS Create(UsbBus* bus, std::unique_ptr<UsbTargetDevice>* out);
    ~UsbTargetDevice();

    // Selects the configuration with the module's single interface and creates its pipes.
    [[nodiscard]] NTSTATUS SelectConfigSingleInterface();
    [[nodiscard]] std::size_t ConfiguredPipeCount() const { return m_pipes.size(); }
    [[nodiscard]] UsbPipe* GetConfiguredPipe(std::size_t index) const {
        return index < m_pipes.size() ? m_pipes[index].get() : nullptr;
    }

private:
    explicit UsbTargetDevice(UsbBus* bus) : m_bus(bus) {}
    UsbBus* m_bus;
    std::vector<std::unique_ptr<UsbPipe>> m_pipes;
};

}  // namespace lyr::wdf
