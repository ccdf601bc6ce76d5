// Driver entry, device add, hardware preparation and release, power transitions with the
// save and restore of the parameter block, the status poll, device cleanup and handles.
#include "drivers/common/Driver.h"

#include <cstring>

#include "platform/wdf/Counter.h"

namespace lyr::usbdaq {

namespace {

// Carries the model row from DriverEntry to EvtDeviceAdd, which copies the pointer into each
// device context.
struct DriverContext {
    const ModelConfig* model = nullptr;
};

// Sizes are in 16-bit samples and doubled for bytes: 4096 samples make an 8192-byte buffer. A size
// of 0 skips that buffer and leaves its pointer null and its count 0, which counts as success.
wdf::NTSTATUS AllocateRing(DSP_RING& r, std::uint32_t ringSamples, std::uint32_t bounceSamples, const char* name) {
    if (bounceSamples) {
        wdf::NTSTATUS s = wdf::MemoryObject::Create(std::size_t{bounceSamples} * 2, &r.bounce);
        if (!wdf::NT_SUCCESS(s)) return s;
        r.bounceAddress = static_cast<std::uint16_t*>(r.bounce->data());
        r.bounceSamples = bounceSamples;
    }
    if (ringSamples) {
        wdf::NTSTATUS s = wdf::RingMemory::Create(std::size_t{ringSamples} * 2, name, &r.ring);
        if (!wdf::NT_SUCCESS(s)) {
            // Drops the bounce buffer made above as well, so a failed call never leaves a
            // half-filled ring behind.
            r = DSP_RING{};
            return s == wdf::STATUS_SUCCESS ? wdf::STATUS_INSUFFICIENT_RESOURCES : s;
        }
        r.ringAddress = static_cast<std::uint16_t*>(r.ring->data());
        r.ringSamples = ringSamples;
    }
    return wdf::STATUS_SUCCESS;
}

void ReleaseRing(DSP_RING& r) { r = DSP_RING{}; }

// Binds the configured pipes by the plan's endpoint addresses (a planned 0 is not
// required).
enum class Binding { Bound, PipeMissing, BadConfiguration };
// The result separates a plan that does not fit (PipeMissing) from an interface that no plan can
// fit (BadConfiguration), because only the former is worth a second try with other addresses.
Binding BindPipes(DEVICE_CONTEXT& ctx, const EndpointPlan& plan) {
    ctx.dataOutPipe = ctx.dataInPipe = ctx.cmdOutPipe = ctx.cmdInPipe = nullptr;
    for (std::size_t i = 0; i < ctx.usb->ConfiguredPipeCount(); ++i) {
        wdf::UsbPipe* pipe = ctx.usb->GetConfiguredPipe(i);
        if (!pipe) return Binding::BadConfiguration;
        const wdf::EndpointInfo& info = pipe->Information();
        if (info.address == 0 || info.type != wdf::PipeType::Bulk) return Binding::BadConfiguration;
        // A pipe takes one role at most, and the first match wins. If a plan gave dataOut and
        // cmdOut the same address, only dataOut would be bound and the check below would report
        // PipeMissing. Bulk pipes that the plan does not name are ignored.
        if (plan.dataOut && info.address == plan.dataOut)
            ctx.dataOutPipe = pipe;
        else if (plan.cmdOut && info.address == plan.cmdOut)
            ctx.cmdOutPipe = pipe;
        else if (plan.dataIn && info.address == plan.dataIn)
            ctx.dataInPipe = pipe;
        else if (plan.cmdIn && info.address == plan.cmdIn)
            ctx.cmdInPipe = pipe;
    }
    if ((plan.dataOut && !ctx.dataOutPipe) || (plan.dataIn && !ctx.dataInPipe) || (plan.cmdOut && !ctx.cmdOutPipe) ||
        (plan.cmdIn && !ctx.cmdInPipe)) {
        // Clears a partial binding, so callers see either the whole plan bound or no pipe at all.
        ctx.dataOutPipe = ctx.dataInPipe = ctx.cmdOutPipe = ctx.cmdInPipe = nullptr;
        return Binding::PipeMissing;
    }
    return Binding::Bound;
}

wdf::NTSTATUS EvtPrepareHardware(wdf::Device& device) {
    DEVICE_CONTEXT& ctx = *GetDeviceContext(device);
    // The pipe pointers refer to objects reached through ctx.usb, so they are cleared before the
    // target is replaced.
    ctx.dataOutPipe = ctx.dataInPipe = ctx.cmdOutPipe = ctx.cmdInPipe = nullptr;
    ctx.usb.reset();
    wdf::NTSTATUS s = wdf::UsbTargetDevice::Create(device.Bus(), &ctx.usb);
    if (!wdf::NT_SUCCESS(s)) return s;
    s = ctx.usb->SelectConfigSingleInterface();
    if (!wdf::NT_SUCCESS(s)) return s;
    // Binding needs the configuration selected above. The fallback plan is tried only after
    // PipeMissing, and BindPipes starts again from null pointers, so the two plans never mix.
    Binding bound = BindPipes(ctx, ctx.model->endpoints);
    if (bound == Binding::PipeMissing && ctx.model->hasFallbackEndpoints)
        bound = BindPipes(ctx, ctx.model->fallbackEndpoints);
    if (bound != Binding::Bound) return wdf::STATUS_DEVICE_CONFIGURATION_ERROR;
    // Idle and wake power policy: the framework's selective suspend is not modelled; the
    // settings have no effect here, as their results are ignored by design.
    std::lock_guard cl(ctx.commandLock);
    if (InitializeModule(ctx) != 0) return wdf::STATUS_IO_DEVICE_ERROR;
    return wdf::STATUS_SUCCESS;
}

wdf::NTSTATUS EvtReleaseHardware(wdf::Device& device) {
    DEVICE_CONTEXT& ctx = *GetDeviceContext(device);
    std::lock_guard sl(ctx.stateLock);
    // PollTimerCallback reads this flag under the same lock and, once it is set, returns without
    // querying the module or re-arming the timer.
    ctx.params.released = 1;
    return wdf::STATUS_SUCCESS;
}

// Only these two actions save the block on the way down and restore it on the way up; for other
// actions D0 entry and exit touch only the poll timer.
bool SaveAction(wdf::SystemPowerAction a) {
    return a == wdf::SystemPowerAction::Sleep || a == wdf::SystemPowerAction::Hibernate;
}

wdf::NTSTATUS EvtD0Entry(wdf::Device& device, wdf::PowerState) {
    DEVICE_CONTEXT& ctx = *GetDeviceContext(device);
    const wdf::SystemPowerAction action = device.GetSystemPowerAction();
    if (SaveAction(action)) {
        std::lock_guard cl(ctx.commandLock);
        (void)InitializeModule(ctx);
        // Holds only if the last exit saved a complete block for this same action. The marker is
        // then cleared, so one save is restored once at most.
        if (ctx.savedPowerAction == static_cast<std::uint32_t>(action)) {
            ctx.savedPowerAction = 0;
            {
                // The inner scope gives up stateLock before SendParameters starts its exchange
                // with the module; commandLock stays held throughout.
                std::lock_guard sl(ctx.stateLock);
                ctx.params = ctx.savedParams;
                // Streams are not restarted by a power transition: the restored block says so.
                ctx.params.adcRunning = 0;
                ctx.params.dacRunning = 0;
            }
            (void)SendParameters(ctx, RunRequest::Stop, RunRequest::Stop);
        }
        std::lock_guard sl(ctx.stateLock);
        // Runs whether or not a block was restored, so handles that compare counts notice the
        // transition. A saved count of 7 becomes 8, and 65535 wraps to 0.
        ctx.params.changeCount = static_cast<std::uint16_t>(ctx.savedParams.changeCount + 1);
    }
    if (ctx.pollTimer) ctx.pollTimer->Start(std::chrono::milliseconds(10));
    return wdf::STATUS_SUCCESS;
}

wdf::NTSTATUS EvtD0Exit(wdf::Device& device, wdf::PowerState) {
    DEVICE_CONTEXT& ctx = *GetDeviceContext(device);
    // Done before commandLock is taken: the poll callback takes that lock itself, so waiting for
    // it with the lock held could never end.
    if (ctx.pollTimer) ctx.pollTimer->Stop(true);
    const wdf::SystemPowerAction action = device.GetSystemPowerAction();
    if (SaveAction(action)) {
        std::lock_guard cl(ctx.commandLock);
        // Refreshes params from the module first, so the saved block holds its latest state. The
        // query runs before stateLock is taken.
        std::uint32_t r = QueryState(ctx);
        std::lock_guard sl(ctx.stateLock);
        if (r == 0) {
            ctx.savedParams = ctx.params;
            ctx.savedPowerAction = static_cast<std::uint32_t>(action);
        } else {
            // A failed query leaves nothing worth restoring: 0 makes the next entry skip the
            // restore, while the saved count still lets it bump changeCount correctly.
            ctx.savedPowerAction = 0;
            ctx.savedParams.changeCount = ctx.params.changeCount.get();
        }
    }
    return wdf::STATUS_SUCCESS;
}

void EvtDeviceCleanup(wdf::Device& device) {
    DEVICE_CONTEXT* ctx = GetDeviceContext(device);
    if (!ctx) return;
    // The poll and the stream requests refer to the context and the bounce buffers; they go
    // first. Tearing down the USB target cancels requests in flight and waits for them.
    ctx->pollTimer.reset();
    ctx->usb.reset();
    ReleaseRing(ctx->dac);
    ReleaseRing(ctx->adc);
}

wdf::NTSTATUS EvtFileCreate(wdf::Device&, wdf::FileObject& file) {
    auto* fctx = file.context.Allocate<DSP_FILE_CONTEXT>();
    fctx->lock = std::make_unique<wdf::SpinLock>();
    return wdf::STATUS_SUCCESS;
}

void EvtFileCleanup(wdf::FileObject& file) {
    auto* fctx = file.context.Get<DSP_FILE_CONTEXT>();
    if (!fctx || !fctx->lock) return;
    const std::uint32_t pid = file.CurrentProcessId();
    // Entries are copied out under the lock and unmapped after it is released, so Unmap never runs
    // under the spin lock. Eight slots are enough because the table holds no more.
    DSP_MAPPING mine[8];
    std::uint32_t n = 0;
    {
        std::lock_guard lk(*fctx->lock);
        for (std::uint32_t i = fctx->count; i-- > 0;) {
            if (fctx->mappings[i].processId == pid) mine[n++] = fctx->mappings[i];
        }
        fctx->count = 0;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        // Clearing the low 12 bits turns the stored address into the start of its 4 KiB page:
        // 0x12345678 becomes 0x12345000.
        if (file.Mapper() && mine[i].mdl)
            file.Mapper()->Unmap(mine[i].address & ~std::uint64_t{0xFFF}, mine[i].mdl->size());
    }
    // The guard's scope has ended, so the lock is not destroyed while held. With the lock gone, a
    // second cleanup of the same file returns at the top.
    fctx->lock.reset();
    *fctx = DSP_FILE_CONTEXT{};
}

wdf::NTSTATUS EvtDeviceAdd(wdf::Driver& driver, wdf::DeviceInit& init) {
    const ModelConfig* model = driver.context.Get<DriverContext>()->model;
    wdf::PnpPowerCallbacks pnp;
    pnp.d0Entry = EvtD0Entry;
    pnp.d0Exit = EvtD0Exit;
    pnp.prepareHardware = EvtPrepareHardware;
    pnp.releaseHardware = EvtReleaseHardware;
    // The callbacks go into init before the device is created from it.
    init.SetPnpPowerCallbacks(pnp);
    wdf::FileObjectConfig files;
    files.create = EvtFileCreate;
    files.cleanup = EvtFileCleanup;
    init.SetFileObjectConfig(files);

    wdf::Device* device = nullptr;
    wdf::NTSTATUS s = wdf::Device::Create(init, EvtDeviceCleanup, &device);
    if (!wdf::NT_SUCCESS(s)) return s;
    DEVICE_CONTEXT* ctx = device->context.Allocate<DEVICE_CONTEXT>();
    ctx->model = model;
    ctx->device = device;
    device->SetSurpriseRemovalOk(true);

    wdf::QueueConfig queue;
    queue.deviceControl = EvtIoDeviceControl;
    s = device->CreateDefaultQueue(queue);
    if (!wdf::NT_SUCCESS(s)) return s;

    // Only created here; EvtD0Entry starts it. The lambda keeps a raw context pointer, which is
    // why EvtDeviceCleanup destroys the timer before anything else.
    if (model->pollTimer) ctx->pollTimer = std::make_unique<wdf::Timer>([ctx] { PollTimerCallback(*ctx); });

    s = AllocateRing(ctx->adc, model->adcRingSamples, model->adcBounceSamples, "dsp-adc-ring");
    if (!wdf::NT_SUCCESS(s)) return s;
    s = AllocateRing(ctx->dac, model->dacRingSamples, model->dacBounceSamples, "dsp-dac-ring");
    if (!wdf::NT_SUCCESS(s)) return s;
    // Comes last, so the queue and both rings exist before the interface through which callers
    // reach them.
    return device->CreateDeviceInterface(model->interfaceClass);
}

}  // namespace

DEVICE_CONTEXT* GetDeviceContext(wdf::Device& device) { return device.context.Get<DEVICE_CONTEXT>(); }

// After the first start at D0 entry the poll keeps itself going: each run re-arms the timer for 60
// seconds after its query ends. A failed query is ignored and does not end the polling.
void PollTimerCallback(DEVICE_CONTEXT& ctx) {
    std::lock_guard cl(ctx.commandLock);
    bool released;
    {
        // Held just for this read, in the order commandLock then stateLock, and dropped again
        // before the query.
        std::lock_guard sl(ctx.stateLock);
        released = ctx.params.released != 0;
    }
    if (released) return;
    (void)QueryState(ctx);
    ctx.pollTimer->Start(std::chrono::seconds(60));
}

// Keeps the address of model, not a copy, so the row must outlive the driver object. A missing key
// or value does not fail the entry; only the driver's creation decides the result.
wdf::NTSTATUS DriverEntry(const ModelConfig& model, const std::string& parametersFile,
                          std::unique_ptr<wdf::Driver>* driver) {
    wdf::DriverConfig config;
    config.deviceAdd = EvtDeviceAdd;
    wdf::NTSTATUS s = wdf::Driver::Create(config, parametersFile, driver);
    if (!wdf::NT_SUCCESS(s)) return s;
    (*driver)->context.Allocate<DriverContext>()->model = &model;
    std::uint32_t breakOnEntry = 0;
    std::unique_ptr<wdf::ParametersKey> key;
    if (wdf::NT_SUCCESS((*driver)->OpenParametersKey(&key))) (void)key->QueryDword("BreakOnEntry", &breakOnEntry);
    (void)breakOnEntry;  // read for compatibility; it has no effect
    return s;
}

}  // namespace lyr::usbdaq
