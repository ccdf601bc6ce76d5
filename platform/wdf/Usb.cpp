/*
 * Moves data over the endpoints of a bus, either directly on the caller's thread or through
 * requests that a worker thread per pipe takes in order. A read or write request is formatted,
 * sent, queued by its pipe, transferred by the worker and then completed through its routine at
 * dispatch level. An abort request skips the queue and completes inside Send. The queue, the
 * closed and busy flags and the abort count share the pipe's mutex, which the worker releases
 * during transfers and completion routines.
 */
#include "platform/wdf/Usb.h"

#include <new>

#include "platform/wdf/Level.h"

namespace lyr::wdf {

UsbPipe::UsbPipe(UsbBus* bus, const EndpointInfo& info) : m_bus(bus), m_info(info) {}

UsbPipe::~UsbPipe() { Shutdown(); }

NTSTATUS UsbPipe::TransferSync(void* buffer, std::size_t length, int timeoutMs, std::size_t* transferred) {
    TransferResult r = m_bus->Transfer(m_info.address, buffer, length, timeoutMs);
    if (transferred) *transferred = r.bytes;
    return r.status;
}

void UsbPipe::Abort() {
    {
        std::lock_guard lk(m_mutex);
        ++m_abortGen;
        m_cancel = true;
    }
    m_bus->Abort(m_info.address);
}

void UsbPipe::Shutdown() {
    {
        std::lock_guard lk(m_mutex);
        if (m_closed && !m_worker.joinable()) return;
        // From here on Enqueue refuses new requests, and the worker completes those still queued
        // as cancelled without a transfer. Shutdown must not run on the worker thread, which
        // cannot join itself.
        m_closed = true;
    }
    m_cv.notify_all();
    // Wake a transfer in progress until the worker has drained its queue.
    for (;;) {
        Abort();
        std::unique_lock lk(m_mutex);
        if (m_cv.wait_for(lk, std::chrono::milliseconds(10), [&] { return m_queue.empty() && !m_busy; })) break;
    }
    if (m_worker.joinable()) m_worker.join();
}

bool UsbPipe::Enqueue(Request* r) {
    std::lock_guard lk(m_mutex);
    if (m_closed) return false;
    if (!m_worker.joinable()) m_worker = std::thread([this] { Worker(); });
    r->m_enqueueGen = m_abortGen;
    m_queue.push_back(r);
    m_cv.notify_all();
    return true;
}

void UsbPipe::Worker() {
    std::unique_lock lk(m_mutex);
    for (;;) {
        m_cv.wait(lk, [&] { return !m_queue.empty() || m_closed; });
        if (m_queue.empty()) {
            if (m_closed) return;
            continue;
        }
        Request* r = m_queue.front();
        m_queue.pop_front();
        m_busy = true;
        // A request queued at count 3 is skipped once an abort raises the count to 4, while one
        // queued afterwards carries 4 and runs. The flag reset below happens under the same lock,
        // so an abort arriving after the unlock still reaches the transfer through m_cancel.
        const bool skip = m_closed || r->m_enqueueGen != m_abortGen;
        m_cancel = false;
        lk.unlock();
        TransferResult res{STATUS_CANCELLED, 0};
        if (!skip) res = m_bus->Transfer(m_info.address, r->m_buffer, r->m_length, -1, &m_cancel);
        r->Complete(res.status, res.bytes);
        lk.lock();
        m_busy = false;
        m_cv.notify_all();
    }
}

NTSTATUS Request::Create(Request** out) {
    *out = new (std::nothrow) Request();
    return *out ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void Request::Delete() { delete this; }

NTSTATUS Request::FormatRead(UsbPipe* pipe, MemoryObject* memory, std::size_t length) {
    if (!pipe || !memory || !pipe->IsIn() || length > memory->size()) return STATUS_INVALID_PARAMETER;
    m_kind = Kind::Read;
    m_pipe = pipe;
    m_buffer = memory->data();
    m_length = length;
    return STATUS_SUCCESS;
}

NTSTATUS Request::FormatWrite(UsbPipe* pipe, MemoryObject* memory, std::size_t length) {
    if (!pipe || !memory || pipe->IsIn() || length > memory->size()) return STATUS_INVALID_PARAMETER;
    m_kind = Kind::Write;
    m_pipe = pipe;
    m_buffer = memory->data();
    m_length = length;
    return STATUS_SUCCESS;
}

NTSTATUS Request::FormatAbort(UsbPipe* pipe) {
    if (!pipe) return STATUS_INVALID_PARAMETER;
    m_kind = Kind::Abort;
    m_pipe = pipe;
    m_buffer = nullptr;
    m_length = 0;
    return STATUS_SUCCESS;
}

void Request::SetCompletionRoutine(CompletionRoutine routine, void* context) {
    m_routine = routine;
    m_context = context;
}

bool Request::Send() {
    if (m_kind == Kind::None || !m_pipe) {
        m_status = STATUS_INVALID_DEVICE_STATE;
        return false;
    }
    if (m_kind == Kind::Abort) {
        // An abort must not wait behind the transfer it ends, so it runs on the sender's thread.
        m_pipe->Abort();
        Complete(STATUS_SUCCESS, 0);
        return true;
    }
    // Set before queueing because the worker may complete the request, and its routine delete it,
    // before Enqueue returns; on success no member is touched afterwards.
    m_status = STATUS_PENDING;
    if (!m_pipe->Enqueue(this)) {
        m_status = STATUS_INVALID_DEVICE_STATE;
        return false;
    }
    return true;
}

// Keeps the completion routine and its context, but Send refuses the request until it is formatted
// again.
NTSTATUS Request::Reuse(NTSTATUS status) {
    m_kind = Kind::None;
    m_status = status;
    m_information = 0;
    return STATUS_SUCCESS;
}

void Request::Complete(NTSTATUS status, std::size_t information) {
    m_status = status;
    m_information = information;
    if (m_routine) {
        LevelScope dispatch(Level::Dispatch);
        m_routine(this, m_pipe, m_context);
    }
}

NTSTATUS UsbTargetDevice::Create(UsbBus* bus, std::unique_ptr<UsbTargetDevice>* out) {
    if (!bus) return STATUS_INVALID_PARAMETER;
    out->reset(new (std::nothrow) UsbTargetDevice(bus));
    return *out ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

UsbTargetDevice::~UsbTargetDevice() {
    // Stops all pipes before m_pipes destroys the first, so completion routines still running find
    // the other pipes alive.
    for (auto& p : m_pipes) p->Shutdown();
}

NTSTATUS UsbTargetDevice::SelectConfigSingleInterface() {
    // Destroys the earlier pipes, so pointers obtained from GetConfiguredPipe become invalid.
    m_pipes.clear();
    for (const EndpointInfo& e : m_bus->Endpoints()) m_pipes.push_back(std::make_unique<UsbPipe>(m_bus, e));
    return STATUS_SUCCESS;
}

}  // namespace lyr::wdf
