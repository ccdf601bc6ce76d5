/*
 * Serves USB modules through libusb: it finds and opens them, runs their transfers and reports
 * arrivals and removals, turning libusb codes into framework statuses and readable text. A context
 * runs two threads. The event thread pumps libusb, which completes transfers and queues hot-plug
 * notices, and the notification thread takes those notices and runs callbacks with no lock held. A
 * transfer is submitted on its caller's thread, which sleeps until the event thread marks it done.
 * Removals seen by hot-plug and by a failing transfer meet in BeginRemoval, which lets the first
 * one win. Where both mutexes are held, the context's is taken before the bus's, never the other
 * way round.
 */
#include "platform/usb/libusb/LibusbBus.h"

#include <libusb.h>

#include <algorithm>
#include <climits>
#include <cstdio>

namespace lyr::usb {

namespace {

// Owns libusb's device array for one scope. The device pointers in it stay valid only while this
// object lives, unless something else holds a reference, as an open handle does.
struct DeviceList {
    libusb_device** list = nullptr;
    ssize_t count = 0;
    explicit DeviceList(libusb_context* ctx) : count(libusb_get_device_list(ctx, &list)) {
        // libusb returns a negative error code as the count; zero makes the callers' loops run no
        // pass.
        if (count < 0) count = 0;
    }
    ~DeviceList() {
        // The 1 also drops the reference the list holds on each device.
        if (list) libusb_free_device_list(list, 1);
    }
};

// The values come from what libusb keeps in memory for the device, so this needs no transfer and
// also works inside a hot-plug callback. If the descriptor cannot be read, the id keeps its
// default while bus and address are still set.
UsbLocation LocationOf(libusb_device* dev) {
    UsbLocation w;
    w.bus = libusb_get_bus_number(dev);
    w.address = libusb_get_device_address(dev);
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(dev, &d) == 0) w.id = {d.idVendor, d.idProduct};
    return w;
}

}  // namespace

std::string UsbLocation::Node() const {
    char buf[32];
    // Both numbers are padded to three digits: bus 1, address 12 gives /dev/bus/usb/001/012. Each
    // is at most 255, so the text takes 20 characters plus the terminator and fits the buffer.
    std::snprintf(buf, sizeof buf, "/dev/bus/usb/%03u/%03u", bus, address);
    return buf;
}

wdf::NTSTATUS StatusFromLibusbError(int error) {
    switch (error) {
        case LIBUSB_SUCCESS: return wdf::STATUS_SUCCESS;
        case LIBUSB_ERROR_TIMEOUT: return wdf::STATUS_IO_TIMEOUT;
        case LIBUSB_ERROR_NO_DEVICE: return wdf::STATUS_DEVICE_NOT_CONNECTED;
        case LIBUSB_ERROR_NOT_FOUND:
        case LIBUSB_ERROR_INVALID_PARAM: return wdf::STATUS_INVALID_PARAMETER;
        case LIBUSB_ERROR_NO_MEM: return wdf::STATUS_INSUFFICIENT_RESOURCES;
        case LIBUSB_ERROR_BUSY: return wdf::STATUS_INVALID_DEVICE_STATE;
        case LIBUSB_ERROR_INTERRUPTED: return wdf::STATUS_CANCELLED;
        case LIBUSB_ERROR_IO:
        case LIBUSB_ERROR_PIPE:
        case LIBUSB_ERROR_OVERFLOW: return wdf::STATUS_IO_DEVICE_ERROR;
        // LIBUSB_ERROR_ACCESS ends here too; the permission problem is told apart only in the text
        // of DescribeOpenError.
        default: return wdf::STATUS_UNSUCCESSFUL;
    }
}

wdf::NTSTATUS StatusFromTransferStatus(int transferStatus) {
    switch (transferStatus) {
        case LIBUSB_TRANSFER_COMPLETED: return wdf::STATUS_SUCCESS;
        case LIBUSB_TRANSFER_TIMED_OUT: return wdf::STATUS_IO_TIMEOUT;
        case LIBUSB_TRANSFER_CANCELLED: return wdf::STATUS_CANCELLED;
        case LIBUSB_TRANSFER_NO_DEVICE: return wdf::STATUS_DEVICE_NOT_CONNECTED;
        case LIBUSB_TRANSFER_STALL:
        case LIBUSB_TRANSFER_OVERFLOW:
        case LIBUSB_TRANSFER_ERROR: return wdf::STATUS_IO_DEVICE_ERROR;
        default: return wdf::STATUS_UNSUCCESSFUL;
    }
}

wdf::PipeType PipeTypeFromAttributes(std::uint8_t attributes) {
    // Only the low two bits hold the transfer type; isochronous endpoints use higher bits for
    // other things. For example 0x0D masks to 1, isochronous. After masking only 3 is left for the
    // default, which is interrupt.
    switch (attributes & LIBUSB_TRANSFER_TYPE_MASK) {
        case LIBUSB_ENDPOINT_TRANSFER_TYPE_CONTROL: return wdf::PipeType::Control;
        case LIBUSB_ENDPOINT_TRANSFER_TYPE_ISOCHRONOUS: return wdf::PipeType::Isochronous;
        case LIBUSB_ENDPOINT_TRANSFER_TYPE_BULK: return wdf::PipeType::Bulk;
        default: return wdf::PipeType::Interrupt;
    }
}

// Builds one sentence from place, step and libusb's own message, then adds advice for the codes a
// user can act on. Other codes end after libusb's message.
std::string DescribeOpenError(int error, const UsbLocation& where, std::string_view step) {
    std::string s = "USB module " + FormatUsbId(where.id) + " at " + where.Node() + ": " + std::string(step) +
                    " failed: " + libusb_strerror(static_cast<libusb_error>(error));
    switch (error) {
        case LIBUSB_ERROR_ACCESS:
            s += "; this user may not open " + where.Node() +
                 " (install the udev rule of docs/usb.md, add the user to its group, then re-plug the module)";
            break;
        case LIBUSB_ERROR_BUSY:
            s += "; the module is claimed by another program or kernel driver (close the other program that uses it)";
            break;
        case LIBUSB_ERROR_NO_DEVICE: s += "; the module was unplugged"; break;
        default: break;
    }
    return s;
}

// ---------------------------------------------------------------------------------------
// Context

std::shared_ptr<LibusbContext> LibusbContext::Create(std::string* error) {
    // The constructor is private, so make_shared cannot be used. If libusb_init fails, the
    // destructor still runs on this object, which is why it checks m_ctx and whether each thread
    // was started.
    std::shared_ptr<LibusbContext> c(new LibusbContext());
    const int r = libusb_init(&c->m_ctx);
    if (r != 0) {
        c->m_ctx = nullptr;
        if (error) *error = std::string("libusb cannot start: ") + libusb_strerror(static_cast<libusb_error>(r));
        return nullptr;
    }
    // The threads get a plain pointer: a shared one would keep the count above zero while the
    // loops run, and the destructor that ends them would never start.
    c->m_events = std::thread([p = c.get()] { p->EventLoop(); });
    c->m_notifier = std::thread([p = c.get()] { p->NotifyLoop(); });
    return c;
}

LibusbContext::~LibusbContext() {
    // Teardown order matters: the hot-plug callback goes first, then both threads are stopped and
    // joined, and only then is the libusb context they use released.
    StopWatching();
    {
        std::lock_guard lk(m_mutex);
        // Set under m_mutex so that NotifyLoop cannot test its condition, miss the change and then
        // sleep through the notify below.
        m_stop = true;
    }
    m_cv.notify_all();
    // Wakes the event thread at once instead of letting it sit out its current wait.
    if (m_ctx) libusb_interrupt_event_handler(m_ctx);
    if (m_events.joinable()) m_events.join();
    if (m_notifier.joinable()) m_notifier.join();
    if (m_ctx) libusb_exit(m_ctx);
}

void LibusbContext::EventLoop() {
    while (!m_stop.load()) {
        // Waits at most 100,000 microseconds, a tenth of a second, so m_stop is looked at again
        // even when no event comes.
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(m_ctx, &tv, nullptr);
    }
}

void LibusbContext::NotifyLoop() {
    std::unique_lock lk(m_mutex);
    for (;;) {
        m_cv.wait(lk, [&] { return m_stop.load() || !m_notices.empty(); });
        // Stop is tested before the queue, so notices still waiting at shutdown are dropped.
        if (m_stop.load()) return;
        auto [where, arrived] = m_notices.front();
        m_notices.pop_front();
        // The removal is marked while m_mutex keeps the bus registered (a bus unregisters before it
        // closes); its callback runs after m_mutex is released, as it may call back into the context.
        std::function<void()> removed;
        // BeginRemoval takes the bus's mutex while m_mutex is held here. Code that holds a bus's
        // mutex must therefore not call into Register, Unregister or IsOpen, or the two threads
        // could deadlock.
        if (!arrived)
            for (LibusbBus* b : m_open)
                if (b->Location() == where) removed = b->BeginRemoval();
        // A copy is called, because StopWatching may clear m_hotplug while the callback runs
        // unlocked. m_notifying tells it to wait for that call to end.
        HotplugCallback cb = m_hotplug;
        m_notifying = true;
        lk.unlock();
        // The bus's own callback runs before the watcher's, so the watcher hears of a removal
        // after the bus's owner does.
        if (removed) removed();
        if (cb) cb(where, arrived);
        lk.lock();
        m_notifying = false;
        m_cv.notify_all();
    }
}

void LibusbContext::StopWatching() {
    if (m_hotplugHandle) {
        libusb_hotplug_deregister_callback(m_ctx, *m_hotplugHandle);
        m_hotplugHandle.reset();
    }
    std::unique_lock lk(m_mutex);
    m_hotplug = nullptr;
    // Queued notices are discarded, removals included; from here on a bus learns that its module
    // is gone from its own transfers or from MarkRemoved.
    m_notices.clear();
    m_cv.wait(lk, [&] { return !m_notifying; });
}

// Runs inside libusb's event handling, where blocking calls are not allowed, so it only queues the
// place and the direction. NotifyLoop does the rest on its own thread.
int LibusbContext::HotplugThunk(libusb_context*, libusb_device* dev, int event, void* user) {
    auto* self = static_cast<LibusbContext*>(user);
    {
        std::lock_guard lk(self->m_mutex);
        self->m_notices.emplace_back(LocationOf(dev), event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    }
    self->m_cv.notify_all();
    // Zero keeps the callback registered; any other value would make libusb remove it.
    return 0;
}

bool LibusbContext::WatchHotplug(const UsbId& id, HotplugCallback callback, std::string* error) {
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        if (error) *error = "this libusb has no hot-plug support; modules plugged in later are not served";
        return false;
    }
    if (m_hotplugHandle) {
        if (error) *error = "hot-plug is already watched on this context";
        return false;
    }
    {
        // Stored before registering, so that a notice queued right after registration finds its
        // callback.
        std::lock_guard lk(m_mutex);
        m_hotplug = std::move(callback);
    }
    int handle = 0;
    // No enumerate flag is passed, so modules already plugged in are not reported as arrivals;
    // Find lists those.
    const int r = libusb_hotplug_register_callback(
        m_ctx,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), id.vendor, id.product, LIBUSB_HOTPLUG_MATCH_ANY,
        [](libusb_context* c, libusb_device* d, libusb_hotplug_event e, void* u) {
            return HotplugThunk(c, d, static_cast<int>(e), u);
        },
        this, &handle);
    if (r != 0) {
        if (error) *error = std::string("hot-plug watch failed: ") + libusb_strerror(static_cast<libusb_error>(r));
        return false;
    }
    m_hotplugHandle = handle;
    return true;
}

std::vector<UsbLocation> LibusbContext::Find(const UsbId& id) {
    std::vector<UsbLocation> out;
    DeviceList l(m_ctx);
    for (ssize_t i = 0; i < l.count; ++i) {
        UsbLocation w = LocationOf(l.list[i]);
        if (w.id == id) out.push_back(w);
    }
    return out;
}

// Compares bus number and address only, as UsbLocation's equality ignores the id.
bool LibusbContext::IsOpen(const UsbLocation& where) {
    std::lock_guard lk(m_mutex);
    return std::any_of(m_open.begin(), m_open.end(), [&](LibusbBus* b) { return b->Location() == where; });
}

void LibusbContext::Register(LibusbBus* bus) {
    std::lock_guard lk(m_mutex);
    m_open.push_back(bus);
}

void LibusbContext::Unregister(LibusbBus* bus) {
    std::lock_guard lk(m_mutex);
    m_open.erase(std::remove(m_open.begin(), m_open.end(), bus), m_open.end());
}

// Each step that fails undoes the earlier ones, so *bus is set only on success and the handle is
// closed on every failure after libusb_open.
wdf::NTSTATUS LibusbContext::Open(const UsbLocation& where, std::unique_ptr<LibusbBus>* bus, std::string* error) {
    auto fail = [&](int r, std::string_view step) {
        if (error) *error = DescribeOpenError(r, where, step);
        // Guarantees that a failure never returns success, even if the code given to it maps to
        // STATUS_SUCCESS.
        return StatusFromLibusbError(r) == wdf::STATUS_SUCCESS ? wdf::STATUS_UNSUCCESSFUL : StatusFromLibusbError(r);
    };
    DeviceList l(m_ctx);
    libusb_device* dev = nullptr;
    for (ssize_t i = 0; i < l.count; ++i)
        if (LocationOf(l.list[i]) == where) dev = l.list[i];
    // The module may have left since the caller got its location, so a missing entry is reported
    // as unplugged.
    if (!dev) return fail(LIBUSB_ERROR_NO_DEVICE, "find");

    libusb_device_handle* h = nullptr;
    int r = libusb_open(dev, &h);
    if (r != 0) return fail(r, "open");
    // For use once the device is open; a configuration descriptor still held must be freed first,
    // as this closes only the handle.
    auto close = [&](int rr, std::string_view step) {
        libusb_close(h);
        return fail(rr, step);
    };
    // A kernel driver bound to the interface is detached while we hold it; not every
    // platform can, which only matters if one is bound.
    (void)libusb_set_auto_detach_kernel_driver(h, 1);

    libusb_config_descriptor* first = nullptr;
    r = libusb_get_config_descriptor(dev, 0, &first);
    if (r != 0) return close(r, "read configuration descriptor");
    const int wanted = first->bConfigurationValue;
    libusb_free_config_descriptor(first);
    int current = 0;
    r = libusb_get_configuration(h, &current);
    if (r != 0) return close(r, "read active configuration");
    // Set only when it differs, since selecting the active configuration again makes the system
    // reset the device's state. It must also come before the claim, as libusb refuses a change
    // while interfaces are claimed.
    if (current != wanted && (r = libusb_set_configuration(h, wanted)) != 0)
        return close(r, "select configuration " + std::to_string(wanted));

    libusb_config_descriptor* cfg = nullptr;
    r = libusb_get_active_config_descriptor(dev, &cfg);
    if (r != 0) return close(r, "read active configuration descriptor");
    if (cfg->bNumInterfaces < 1 || cfg->interface[0].num_altsetting < 1) {
        libusb_free_config_descriptor(cfg);
        if (error) *error = "USB module " + FormatUsbId(where.id) + " at " + where.Node() + " describes no interface";
        libusb_close(h);
        return wdf::STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    // alt points into cfg, so the interface number and endpoints are copied out before the
    // descriptor is freed below.
    const libusb_interface_descriptor& alt = cfg->interface[0].altsetting[0];
    const int ifnum = alt.bInterfaceNumber;
    std::vector<wdf::EndpointInfo> eps;
    for (int i = 0; i < alt.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& e = alt.endpoint[i];
        // The low 11 bits are the packet size; the bits above them count extra transactions on
        // high-speed periodic endpoints. For example 0x1400 gives 0x400, 1024 bytes.
        eps.push_back({e.bEndpointAddress, PipeTypeFromAttributes(e.bmAttributes),
                       static_cast<std::uint16_t>(e.wMaxPacketSize & 0x7FF)});
    }
    libusb_free_config_descriptor(cfg);

    r = libusb_claim_interface(h, ifnum);
    if (r != 0) return close(r, "claim interface " + std::to_string(ifnum));
    // From here the bus owns the handle, and its shared pointer keeps the context and the event
    // thread alive.
    bus->reset(new LibusbBus(shared_from_this(), h, where, ifnum, std::move(eps)));
    return wdf::STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Bus

struct LibusbBus::InFlight {
    // Lives on the stack of Transfer and is reached by libusb through user_data, so Transfer must
    // not return before done is set.
    LibusbBus* bus;
    libusb_transfer* transfer;
    std::uint8_t endpoint;
    bool done = false;  // guarded by bus->m_mutex
};

LibusbBus::LibusbBus(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle, UsbLocation where,
                     int interfaceNumber, std::vector<wdf::EndpointInfo> endpoints)
    : m_context(std::move(context)),
      m_handle(handle),
      m_where(where),
      m_interface(interfaceNumber),
      m_endpoints(std::move(endpoints)) {
    m_context->Register(this);
}

LibusbBus::~LibusbBus() {
    // Unregistered first, so that NotifyLoop can no longer pick this bus for a removal while it is
    // being destroyed.
    m_context->Unregister(this);
    {
        std::unique_lock lk(m_mutex);
        for (InFlight* f : m_inFlight) libusb_cancel_transfer(f->transfer);
        // Cancelling only asks; each Transfer takes its own entry out after its completion has
        // run, and the last one to leave wakes this wait.
        m_cv.wait(lk, [&] { return m_inFlight.empty(); });
    }
    if (!Removed()) (void)libusb_release_interface(m_handle, m_interface);
    // m_context is released after this body, so the handle is closed before the context can be
    // shut down.
    libusb_close(m_handle);
}

std::vector<wdf::EndpointInfo> LibusbBus::Endpoints() { return m_endpoints; }

// Runs on the event thread and touches only the flag; the waiting Transfer reads the result and
// frees the libusb transfer.
void LibusbBus::Completed(libusb_transfer* t) {
    auto* f = static_cast<InFlight*>(t->user_data);
    LibusbBus* self = f->bus;
    {
        std::lock_guard lk(self->m_mutex);
        f->done = true;
    }
    self->m_cv.notify_all();
}

wdf::TransferResult LibusbBus::Transfer(std::uint8_t endpoint, void* buffer, std::size_t length, int timeoutMs,
                                        const std::atomic<bool>* cancel) {
    // libusb takes the length as an int, so anything above INT_MAX is refused, as are unknown
    // endpoints and types other than bulk and interrupt.
    auto it = std::find_if(m_endpoints.begin(), m_endpoints.end(), [&](auto& e) { return e.address == endpoint; });
    if (it == m_endpoints.end() || length > INT_MAX ||
        (it->type != wdf::PipeType::Bulk && it->type != wdf::PipeType::Interrupt))
        return {wdf::STATUS_INVALID_PARAMETER, 0};
    if (Removed()) return {wdf::STATUS_DEVICE_NOT_CONNECTED, 0};

    libusb_transfer* t = libusb_alloc_transfer(0);
    if (!t) return {wdf::STATUS_INSUFFICIENT_RESOURCES, 0};
    InFlight f{this, t, endpoint};
    // libusb takes 0 as "no limit"; a caller's 0 means "do not wait", the shortest limit.
    const unsigned limit = timeoutMs < 0 ? 0u : std::max(1, timeoutMs);
    auto* bytes = static_cast<unsigned char*>(buffer);
    if (it->type == wdf::PipeType::Bulk)
        libusb_fill_bulk_transfer(t, m_handle, endpoint, bytes, static_cast<int>(length), &LibusbBus::Completed, &f,
                                  limit);
    else
        libusb_fill_interrupt_transfer(t, m_handle, endpoint, bytes, static_cast<int>(length), &LibusbBus::Completed,
                                       &f, limit);

    std::unique_lock lk(m_mutex);
    // Abort sets the caller's flag before it takes m_mutex, so a transfer that registers after
    // Abort's pass sees the flag here and is never submitted.
    if (cancel && cancel->load()) {
        lk.unlock();
        libusb_free_transfer(t);
        return {wdf::STATUS_CANCELLED, 0};
    }
    // Submitted with m_mutex held: Completed needs the same mutex, so even a transfer that
    // finishes at once cannot be marked done before it is listed and waited for. Abort likewise
    // sees it either unsubmitted or listed.
    const int r = libusb_submit_transfer(t);
    if (r != 0) {
        // Unlocked before MarkRemoved, which locks the same mutex again.
        lk.unlock();
        libusb_free_transfer(t);
        if (r == LIBUSB_ERROR_NO_DEVICE) MarkRemoved();
        return {StatusFromLibusbError(r), 0};
    }
    m_inFlight.push_back(&f);
    // No time limit here: the wait ends through libusb's own timeout, a cancel or a completion,
    // each of which calls Completed.
    m_cv.wait(lk, [&] { return f.done; });
    m_inFlight.erase(std::remove(m_inFlight.begin(), m_inFlight.end(), &f), m_inFlight.end());
    const bool drained = m_inFlight.empty();
    lk.unlock();
    if (drained) m_cv.notify_all();

    const int status = t->status;
    // Bytes moved before a timeout or cancel are reported along with the failing status.
    const std::size_t got = static_cast<std::size_t>(std::max(0, t->actual_length));
    libusb_free_transfer(t);
    if (status == LIBUSB_TRANSFER_NO_DEVICE) MarkRemoved();
    // Transfers cancelled because the module went away report the removal, not a cancel.
    if (Removed() && status != LIBUSB_TRANSFER_COMPLETED) return {wdf::STATUS_DEVICE_NOT_CONNECTED, got};
    return {StatusFromTransferStatus(status), got};
}

void LibusbBus::Abort(std::uint8_t endpoint) {
    // Holding m_mutex keeps the listed transfers from being freed during the pass. Cancelled ones
    // are still completed by the event thread, so this does not wait for them.
    std::lock_guard lk(m_mutex);
    for (InFlight* f : m_inFlight)
        if (f->endpoint == endpoint && !f->done) libusb_cancel_transfer(f->transfer);
}

void LibusbBus::SetRemovalCallback(std::function<void()> callback) {
    std::lock_guard lk(m_mutex);
    m_onRemoved = std::move(callback);
}

std::function<void()> LibusbBus::BeginRemoval() {
    std::lock_guard lk(m_mutex);
    // The exchange lets only the first caller go on; later ones get an empty function, so the
    // callback runs once. A callback set after this point is never run.
    if (m_removed.exchange(true, std::memory_order_acq_rel)) return {};
    for (InFlight* f : m_inFlight)
        if (!f->done) libusb_cancel_transfer(f->transfer);
    return std::move(m_onRemoved);
}

void LibusbBus::MarkRemoved() {
    // Called after BeginRemoval has released m_mutex, so the callback may use the bus, for example
    // to call Abort.
    if (std::function<void()> cb = BeginRemoval()) cb();
}

}  // namespace lyr::usb
