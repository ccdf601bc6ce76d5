#include "platform/wdf/Usb.h"

#include <new>

#include "platform/wdf/Level.h"

namespace wdf {

UsbPipe::UsbPipe(UsbBus* bus, const EndpointInfo& info) : bus_(bus), info_(info) {}

UsbPipe::~UsbPipe() { Shutdown(); }

NTSTATUS UsbPipe::TransferSync(void* buffer, std::size_t length, int timeoutMs, std::size_t* transferred) {
  TransferResult r = bus_->Transfer(info_.address, buffer, length, timeoutMs);
  if (transferred) *transferred = r.bytes;
  return r.status;
}

void UsbPipe::Abort() {
  {
    std::lock_guard lk(m_);
    ++abortGen_;
    cancel_ = true;
  }
  bus_->Abort(info_.address);
}

void UsbPipe::Shutdown() {
  {
    std::lock_guard lk(m_);
    if (closed_ && !worker_.joinable()) return;
    closed_ = true;
  }
  cv_.notify_all();
  // Wake a transfer in progress until the worker has drained its queue.
  for (;;) {
    Abort();
    std::unique_lock lk(m_);
    if (cv_.wait_for(lk, std::chrono::milliseconds(10), [&] { return queue_.empty() && !busy_; })) break;
  }
  if (worker_.joinable()) worker_.join();
}

bool UsbPipe::Enqueue(Request* r) {
  std::lock_guard lk(m_);
  if (closed_) return false;
  if (!worker_.joinable()) worker_ = std::thread([this] { Worker(); });
  r->enqueueGen_ = abortGen_;
  queue_.push_back(r);
  cv_.notify_all();
  return true;
}

void UsbPipe::Worker() {
  std::unique_lock lk(m_);
  for (;;) {
    cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) {
      if (closed_) return;
      continue;
    }
    Request* r = queue_.front();
    queue_.pop_front();
    busy_ = true;
    const bool skip = closed_ || r->enqueueGen_ != abortGen_;
    cancel_ = false;
    lk.unlock();
    TransferResult res{STATUS_CANCELLED, 0};
    if (!skip) res = bus_->Transfer(info_.address, r->buffer_, r->length_, -1, &cancel_);
    r->Complete(res.status, res.bytes);
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

NTSTATUS Request::Create(Request** out) {
  *out = new (std::nothrow) Request();
  return *out ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void Request::Delete() { delete this; }

NTSTATUS Request::FormatRead(UsbPipe* pipe, MemoryObject* memory, std::size_t length) {
  if (!pipe || !memory || !pipe->IsIn() || length > memory->size()) return STATUS_INVALID_PARAMETER;
  kind_ = Kind::Read;
  pipe_ = pipe;
  buffer_ = memory->data();
  length_ = length;
  return STATUS_SUCCESS;
}

NTSTATUS Request::FormatWrite(UsbPipe* pipe, MemoryObject* memory, std::size_t length) {
  if (!pipe || !memory || pipe->IsIn() || length > memory->size()) return STATUS_INVALID_PARAMETER;
  kind_ = Kind::Write;
  pipe_ = pipe;
  buffer_ = memory->data();
  length_ = length;
  return STATUS_SUCCESS;
}

NTSTATUS Request::FormatAbort(UsbPipe* pipe) {
  if (!pipe) return STATUS_INVALID_PARAMETER;
  kind_ = Kind::Abort;
  pipe_ = pipe;
  buffer_ = nullptr;
  length_ = 0;
  return STATUS_SUCCESS;
}

void Request::SetCompletionRoutine(CompletionRoutine routine, void* context) {
  routine_ = routine;
  context_ = context;
}

bool Request::Send() {
  if (kind_ == Kind::None || !pipe_) {
    status_ = STATUS_INVALID_DEVICE_STATE;
    return false;
  }
  if (kind_ == Kind::Abort) {
    // An abort must not wait behind the transfer it ends, so it runs on the sender's thread.
    pipe_->Abort();
    Complete(STATUS_SUCCESS, 0);
    return true;
  }
  status_ = STATUS_PENDING;
  if (!pipe_->Enqueue(this)) {
    status_ = STATUS_INVALID_DEVICE_STATE;
    return false;
  }
  return true;
}

NTSTATUS Request::Reuse(NTSTATUS status) {
  kind_ = Kind::None;
  status_ = status;
  information_ = 0;
  return STATUS_SUCCESS;
}

void Request::Complete(NTSTATUS status, std::size_t information) {
  status_ = status;
  information_ = information;
  if (routine_) {
    LevelScope dispatch(Level::Dispatch);
    routine_(this, pipe_, context_);
  }
}

NTSTATUS UsbTargetDevice::Create(UsbBus* bus, std::unique_ptr<UsbTargetDevice>* out) {
  if (!bus) return STATUS_INVALID_PARAMETER;
  out->reset(new (std::nothrow) UsbTargetDevice(bus));
  return *out ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

UsbTargetDevice::~UsbTargetDevice() {
  for (auto& p : pipes_) p->Shutdown();
}

NTSTATUS UsbTargetDevice::SelectConfigSingleInterface() {
  pipes_.clear();
  for (const EndpointInfo& e : bus_->Endpoints()) pipes_.push_back(std::make_unique<UsbPipe>(bus_, e));
  return STATUS_SUCCESS;
}

}  // namespace wdf
