/*
 * Answers the usbdevfs ioctls of an emulated device node from a wdf::UsbBus backend, so that
 * libusb can run transfers against it. A GLib loop thread receives each ioctl in Handle; Submit
 * queues a URB by endpoint, that endpoint's worker runs it through the backend's Transfer and puts
 * it on `completed`, and Reap gives it back to the client. Discard, Unplug and the destructor cut
 * a running transfer short by setting its cancel flag and aborting the endpoint. The mutex m
 * guards the state these threads share and is released around Transfer and Abort.
 */
#include "platform/usb/libusb/testbed/UmockdevModule.h"

// <sys/ioctl.h> first: the usbdevfs header uses its _IO* macros.
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace lyr::usb {

namespace {

// umockdev redirects the whole process through one test bed; it lives until exit.
UMockdevTestbed* Testbed() {
    static UMockdevTestbed* bed = umockdev_testbed_new();
    return bed;
}

// Values wider than a byte go in low byte first: vendor 0x1209 becomes 0x09, 0x12.
std::vector<std::uint8_t> Descriptors(const std::vector<wdf::EndpointInfo>& eps, const UmockdevOptions& o) {
    std::vector<std::uint8_t> d = {18,
                                   1,
                                   0x00,
                                   0x02,
                                   0xFF,
                                   0,
                                   0,
                                   64,
                                   static_cast<std::uint8_t>(o.vendor),
                                   static_cast<std::uint8_t>(o.vendor >> 8),
                                   static_cast<std::uint8_t>(o.product),
                                   static_cast<std::uint8_t>(o.product >> 8),
                                   0x00,
                                   0x01,
                                   0,
                                   0,
                                   0,
                                   1};
    // Counts the two 9-byte blocks and the 7-byte block per endpoint that follow, not the 18 bytes
    // already in d. Two endpoints give 9 + 9 + 14 = 32.
    const std::size_t total = 9 + 9 + 7 * eps.size();
    d.insert(d.end(), {9, 2, static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8), 1,
                       o.configurationValue, 0, 0x80, 50});
    d.insert(d.end(), {9, 4, 0, 0, static_cast<std::uint8_t>(eps.size()), 0xFF, 0, 0, 0});
    for (const wdf::EndpointInfo& e : eps)
        d.insert(d.end(), {7, 5, e.address, static_cast<std::uint8_t>(e.type),
                           static_cast<std::uint8_t>(e.maxPacketSize), static_cast<std::uint8_t>(e.maxPacketSize >> 8),
                           static_cast<std::uint8_t>(e.type == wdf::PipeType::Interrupt ? 1 : 0)});
    return d;
}

// Gives the negative errno that usbdevfs reports in a URB's status field, which is separate from
// the result of the ioctl that submitted or reaped it.
int UrbStatus(wdf::NTSTATUS s) {
    switch (s) {
        case wdf::STATUS_SUCCESS: return 0;
        case wdf::STATUS_CANCELLED: return -ENOENT;
        case wdf::STATUS_DEVICE_NOT_CONNECTED: return -ENODEV;
        case wdf::STATUS_UNSUCCESSFUL: return -EPIPE;  // the emulated module's stalled pipe
        default: return -EPROTO;
    }
}

}  // namespace

// One submitted transfer from Submit to Reap. It is held by shared_ptr because the worker and
// `current` both refer to it while it runs.
struct UmockdevModule::Urb {
    UMockdevIoctlData* urb = nullptr;  // the client's struct usbdevfs_urb (own reference)
    UMockdevIoctlData* buf = nullptr;  // its buffer (own reference), null for empty transfers
    std::uint8_t endpoint = 0;
    // The backend works on this copy; the client's buffer is written only in Reap, on the loop
    // thread.
    std::vector<std::uint8_t> bytes;
    int status = 0;
    std::size_t actual = 0;
    std::atomic<bool> cancel{false};
    ~Urb() {
        if (buf) g_object_unref(buf);
        if (urb) g_object_unref(urb);
    }
};

struct UmockdevModule::Impl {
    wdf::UsbBus* module;
    UmockdevOptions options;
    std::string sysPath, node;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    std::thread loopThread;

    mutable std::mutex m;
    std::condition_variable cv;
    // All below guarded by m. Each endpoint's queue is served in order by its worker; the
    // URB at the queue's front is the one in transfer once `busy` names its endpoint.
    std::map<std::uint8_t, std::deque<std::shared_ptr<Urb>>> queues;
    // By endpoint, the URB its worker has taken off the queue and passed to Transfer. This is
    // where Discard and Unplug find a transfer that is no longer queued.
    std::map<std::uint8_t, std::shared_ptr<Urb>> current;
    std::deque<std::shared_ptr<Urb>> completed;
    bool stop = false;
    bool unplugged = false;
    std::uint64_t submitted = 0;
    std::uint64_t ioctls = 0;
    std::uint64_t emptyReaps = 0;
    std::vector<std::thread> workers;

    // There is one worker per endpoint, so transfers on an endpoint run one at a time in the order
    // submitted, while a blocked endpoint does not hold up the others.
    void Worker(std::uint8_t ep) {
        std::unique_lock lk(m);
        for (;;) {
            cv.wait(lk, [&] { return stop || !queues[ep].empty(); });
            // Tested before the queue is looked at, so URBs still waiting at shutdown are dropped
            // without being run.
            if (stop) return;
            std::shared_ptr<Urb> u = queues[ep].front();
            queues[ep].pop_front();
            current[ep] = u;
            // Transfer may block, and the loop thread needs the lock meanwhile to accept, reap and
            // discard other URBs.
            lk.unlock();
            wdf::TransferResult r = module->Transfer(ep, u->bytes.data(), u->bytes.size(), -1, &u->cancel);
            lk.lock();
            current.erase(ep);
            // Unplugging outranks cancelling, and both outrank the backend's own result. Unplug
            // sets both flags, so its URBs report -ENODEV; a transfer that succeeded just as it
            // was discarded still reports -ENOENT.
            u->status = unplugged ? -ENODEV : u->cancel.load() ? -ENOENT : UrbStatus(r.status);
            // The clamp keeps Reap's copy within the buffer: a backend claiming 600 bytes for a
            // 512-byte URB is recorded as 512.
            u->actual = std::min(r.bytes, u->bytes.size());
            completed.push_back(std::move(u));
            // Workers and Reap wait on the same condition variable, so waking a single waiter
            // could pick a worker and leave Reap asleep.
            cv.notify_all();
        }
    }

    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Impl*>(self)->Handle(client);
    }

    // Runs on the loop thread, one ioctl at a time. Each path completes the client once and
    // returns TRUE to mark the signal as handled.
    gboolean Handle(UMockdevIoctlClient* client) {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* raw = umockdev_ioctl_client_get_arg(client);
        auto done = [&](long result, int err) {
            umockdev_ioctl_client_complete(client, result, err);
            return TRUE;
        };
        {
            // A module that left the bus still hands back its killed URBs, as usbdevfs does;
            // everything else fails.
            std::lock_guard lk(m);
            ++ioctls;
            if (unplugged &&
                !((request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) && !completed.empty()))
                return done(-1, ENODEV);
        }
        // The argument arrives as the client's pointer; its struct is fetched on demand.
        UMockdevIoctlData* arg = nullptr;
        // Requests encoded without a size, such as USBDEVFS_DISCARDURB, leave arg null; Discard
        // therefore works from raw.
        if (_IOC_SIZE(request) > 0) {
            GError* e = nullptr;
            arg = umockdev_ioctl_data_resolve(raw, 0, _IOC_SIZE(request), &e);
            if (!arg) {
                g_clear_error(&e);
                return done(-1, EFAULT);
            }
        }
        // Drops the reference to arg on each return path below. Submit takes a reference of its
        // own, because its URB must outlast this call.
        struct Unref {
            UMockdevIoctlData* d;
            ~Unref() {
                if (d) g_object_unref(d);
            }
        } unref{arg};

        switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                const std::uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
                std::memcpy(arg->data, &caps, sizeof caps);
                return done(0, 0);
            }
            case USBDEVFS_CLAIMINTERFACE: return options.interfaceBusy ? done(-1, EBUSY) : done(0, 0);
            // These succeed without reaching the backend: a reset or a cleared halt leaves queued
            // and running URBs as they are.
            case USBDEVFS_RELEASEINTERFACE:
            case USBDEVFS_SETCONFIGURATION:
            case USBDEVFS_SETINTERFACE:
            case USBDEVFS_CLEAR_HALT:
            case USBDEVFS_RESET: return done(0, 0);
            case USBDEVFS_GETDRIVER:
            case USBDEVFS_IOCTL: return done(-1, ENODATA);  // no kernel driver bound
            case USBDEVFS_SUBMITURB: return Submit(arg, client);
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY: return Reap(arg, client);
            case USBDEVFS_DISCARDURB: return Discard(raw, client);
            default: return done(-1, ENOTTY);
        }
    }

    gboolean Submit(UMockdevIoctlData* arg, UMockdevIoctlClient* client) {
        auto* urb = reinterpret_cast<usbdevfs_urb*>(arg->data);
        auto u = std::make_shared<Urb>();
        // The client's struct has to stay resolved until Reap writes the status and length into
        // it.
        u->urb = static_cast<UMockdevIoctlData*>(g_object_ref(arg));
        u->endpoint = urb->endpoint;
        if (urb->buffer_length > 0) {
            GError* e = nullptr;
            // Follows the pointer stored in the struct's buffer field and fetches buffer_length
            // bytes from the client.
            u->buf = umockdev_ioctl_data_resolve(arg, offsetof(usbdevfs_urb, buffer), urb->buffer_length, &e);
            if (!u->buf) {
                g_clear_error(&e);
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return TRUE;
            }
            // Filled for both directions; for an IN endpoint this just gives the backend a buffer
            // of the requested size.
            u->bytes.assign(u->buf->data, u->buf->data + urb->buffer_length);
        }
        std::lock_guard lk(m);
        ++submitted;
        // The ioctl itself still succeeds here; the client learns of the stall when it reaps the
        // URB.
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL || !queues.count(u->endpoint)) {
            // No control requests beyond what sysfs answers: stall them, as a module would.
            u->status = -EPIPE;
            completed.push_back(std::move(u));
            cv.notify_all();
        } else {
            queues[u->endpoint].push_back(std::move(u));
            cv.notify_all();
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }

    // Both reap requests come here and wait for the same bounded time, after which they fail with
    // EAGAIN. The wait occupies the loop thread, so a longer one delays submits and discards too.
    gboolean Reap(UMockdevIoctlData* arg, UMockdevIoctlClient* client) {
        std::shared_ptr<Urb> u;
        {
            // See UmockdevOptions::idleReapWaitMicroseconds.
            std::unique_lock lk(m);
            cv.wait_for(lk, std::chrono::microseconds(options.idleReapWaitMicroseconds),
                        [&] { return !completed.empty() || unplugged || stop; });
            // Finished URBs are handed out first even if the wait ended through unplugging, so the
            // client gets its killed transfers back.
            if (!completed.empty()) {
                u = std::move(completed.front());
                completed.pop_front();
            }
        }
        if (!u) {
            {
                std::lock_guard lk(m);
                ++emptyReaps;
            }
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return TRUE;
        }
        auto* urb = reinterpret_cast<usbdevfs_urb*>(u->urb->data);
        urb->status = u->status;
        urb->actual_length = static_cast<int>(u->actual);
        // Bit 0x80 marks an IN endpoint, such as 0x81. Data is copied back only for those; an OUT
        // transfer reports just its length.
        if (u->buf && (u->endpoint & 0x80) && u->actual > 0) std::memcpy(u->buf->data, u->bytes.data(), u->actual);
        // The reaped pointer refers to the client's own URB; umockdev writes the URB and its
        // buffer back to the client's memory when the ioctl completes.
        umockdev_ioctl_data_set_ptr(arg, 0, u->urb);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }

    // A URB is looked for first among the queued ones, then among the running ones. In neither
    // place, for example because it has already finished, the call fails with EINVAL and the URB's
    // own result stands.
    gboolean Discard(UMockdevIoctlData* raw, UMockdevIoctlClient* client) {
        // DISCARDURB passes the URB's address itself.
        std::uint64_t addr = 0;
        if (raw && raw->data_len >= static_cast<int>(sizeof addr)) std::memcpy(&addr, raw->data, sizeof addr);
        std::unique_lock lk(m);
        auto matches = [&](const std::shared_ptr<Urb>& u) { return u->urb->client_addr == addr; };
        for (auto& [ep, q] : queues)
            for (auto it = q.begin(); it != q.end(); ++it)
                if (matches(*it)) {
                    (*it)->status = -ENOENT;
                    // A queued URB never reaches the backend; it is finished here and still has to
                    // be reaped. The erase invalidates the iterator, which is why the function
                    // returns from inside the loop.
                    completed.push_back(std::move(*it));
                    q.erase(it);
                    cv.notify_all();
                    umockdev_ioctl_client_complete(client, 0, 0);
                    return TRUE;
                }
        for (auto& [ep, u] : current)
            if (matches(u)) {
                // Set before the abort and under the lock, so the worker reports -ENOENT whatever
                // Transfer returns.
                u->cancel = true;
                // Copied because the worker may erase this entry of `current` as soon as the lock
                // is gone, leaving ep and u dangling.
                const std::uint8_t e = ep;
                lk.unlock();
                module->Abort(e);
                umockdev_ioctl_client_complete(client, 0, 0);
                return TRUE;
            }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
    }
};

std::string UmockdevModule::Unavailable() {
    const char* pre = std::getenv("LD_PRELOAD");
    // LD_PRELOAD can list several libraries, hence the substring search.
    if (pre && std::strstr(pre, "libumockdev-preload")) {
        (void)Testbed();
        return {};
    }
    return "not running under umockdev-wrapper (libumockdev-preload is not preloaded)";
}

UmockdevModule::UmockdevModule(wdf::UsbBus* module, UmockdevOptions options) : m_impl(std::make_unique<Impl>()) {
    Impl& s = *m_impl;
    s.module = module;
    s.options = options;
    const std::vector<wdf::EndpointInfo> eps = module->Endpoints();
    auto text = [](const char* format, unsigned value) {
        char buf[16];
        std::snprintf(buf, sizeof buf, format, value);
        return std::string(buf);
    };
    // With bus 1 and address 2 the name is "1-2" and the node is "/dev/bus/usb/001/002".
    const std::string name = text("%u", options.bus) + "-" + text("%u", options.address);
    const std::string node = "/dev/bus/usb/" + text("%03u", options.bus) + "/" + text("%03u", options.address);
    const std::string busnum = text("%u", options.bus), devnum = text("%u", options.address);
    // Each bus takes 128 minor numbers: bus 1, address 2 gives 1, and bus 2, address 3 gives 130.
    // Bus and address must be at least 1, or the unsigned subtraction wraps.
    const std::string dev = text("189:%u", (options.bus - 1u) * 128u + options.address - 1u);
    const std::string vid = text("%04x", options.vendor), pid = text("%04x", options.product);
    const std::string cfg = text("%u", options.configurationValue);
    s.node = node;
    UMockdevTestbed* bed = Testbed();
    // The test bed names the node but leaves no file for it; libusb opens the path, which the
    // preload routes to the ioctl handler attached below.
    gchar* root = umockdev_testbed_get_root_dir(bed);
    // The leading slash is cut off because joining an absolute path would replace the test bed's
    // root instead of extending it.
    std::filesystem::path file = std::filesystem::path(root) / node.substr(1);
    g_free(root);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream{file};

    // Endpoints of other types still appear in the descriptors but get no queue, so Submit stalls
    // their URBs.
    for (const wdf::EndpointInfo& e : eps)
        if (e.type == wdf::PipeType::Bulk || e.type == wdf::PipeType::Interrupt) s.queues[e.address];
    // All queues exist before the first worker starts, so the lookup queues[ep] in a worker never
    // inserts into the map this loop is walking.
    for (auto& [ep, q] : s.queues) s.workers.emplace_back([&s, e = ep] { s.Worker(e); });

    // The handler runs on the context that is the thread default when it is attached.
    s.context = g_main_context_new();
    g_main_context_push_thread_default(s.context);
    s.handler = umockdev_ioctl_base_new();
    g_signal_connect(s.handler, "handle-ioctl", G_CALLBACK(&Impl::OnIoctl), &s);
    GError* e = nullptr;
    if (!umockdev_testbed_attach_ioctl(bed, node.c_str(), s.handler, &e)) {
        std::fprintf(stderr, "umockdev: cannot attach to %s: %s\n", node.c_str(), e ? e->message : "?");
        g_clear_error(&e);
    }
    g_main_context_pop_thread_default(s.context);
    s.loop = g_main_loop_new(s.context, FALSE);
    s.loopThread = std::thread([&s] {
        g_main_context_push_thread_default(s.context);
        g_main_loop_run(s.loop);
        g_main_context_pop_thread_default(s.context);
    });
    // The sysfs device comes last: adding it announces it, and whoever hears of it finds
    // the node answering. Its descriptors follow; a reader that comes before them skips the
    // device until the second announcement below.
    gchar* sys = umockdev_testbed_add_device(
        bed, "usb", name.c_str(), nullptr, "busnum", busnum.c_str(), "devnum", devnum.c_str(), "speed", "480",
        "bConfigurationValue", cfg.c_str(), "idVendor", vid.c_str(), "idProduct", pid.c_str(), "dev", dev.c_str(),
        nullptr, "DEVTYPE", "usb_device", "DEVNAME", node.c_str(), "BUSNUM", text("%03u", options.bus).c_str(),
        "DEVNUM", text("%03u", options.address).c_str(), nullptr);
    s.sysPath = sys ? sys : "";
    g_free(sys);
    std::vector<std::uint8_t> d = Descriptors(eps, options);
    umockdev_testbed_set_attribute_binary(bed, s.sysPath.c_str(), "descriptors", d.data(), static_cast<gint>(d.size()));
    // The kernel announces a new device; libusb contexts already running learn of it here
    // (ones that know it already ignore the repeat).
    umockdev_testbed_uevent(bed, s.sysPath.c_str(), "add");
}

// Teardown runs from the backend outwards: workers, loop thread, handler, then the sysfs device
// and its node file. The workers and the loop thread use Impl, so both are joined before anything
// they touch is released.
UmockdevModule::~UmockdevModule() {
    Impl& s = *m_impl;
    {
        std::lock_guard lk(s.m);
        s.stop = true;
        for (auto& [ep, u] : s.current) u->cancel = true;
    }
    s.cv.notify_all();
    // Goes through all queues rather than just the busy ones, with the lock free so that a worker
    // coming out of Transfer can take it and see `stop`.
    for (auto& [ep, q] : s.queues) s.module->Abort(ep);
    for (std::thread& t : s.workers) t.join();
    g_main_loop_quit(s.loop);
    s.loopThread.join();
    GError* e = nullptr;
    // The context that was the thread default for attaching is made so again for detaching.
    g_main_context_push_thread_default(s.context);
    if (!umockdev_testbed_detach_ioctl(Testbed(), s.node.c_str(), &e)) g_clear_error(&e);
    g_main_context_pop_thread_default(s.context);
    {
        std::lock_guard lk(s.m);
        // Destroying the URBs drops their references to umockdev's data before the handler itself
        // is released.
        s.completed.clear();
        s.queues.clear();
        s.current.clear();
    }
    g_object_unref(s.handler);
    g_main_loop_unref(s.loop);
    g_main_context_unref(s.context);
    bool removed;
    {
        std::lock_guard lk(s.m);
        removed = s.unplugged;
    }
    // Unplug has already taken the device out of sysfs if it ran.
    if (!removed) umockdev_testbed_remove_device(Testbed(), s.sysPath.c_str());
    gchar* root = umockdev_testbed_get_root_dir(Testbed());
    std::error_code ec;
    // The error_code overload does not throw on a file system error, which matters inside a
    // destructor.
    std::filesystem::remove(std::filesystem::path(root) / s.node.substr(1), ec);
    g_free(root);
}

std::string UmockdevModule::Node() const { return m_impl->node; }

std::uint64_t UmockdevModule::UrbsSubmitted() const {
    std::lock_guard lk(m_impl->m);
    return m_impl->submitted;
}

std::uint64_t UmockdevModule::Ioctls() const {
    std::lock_guard lk(m_impl->m);
    return m_impl->ioctls;
}

std::uint64_t UmockdevModule::EmptyReaps() const {
    std::lock_guard lk(m_impl->m);
    return m_impl->emptyReaps;
}

void UmockdevModule::Unplug() {
    std::vector<std::uint8_t> busy;
    {
        std::lock_guard lk(m_impl->m);
        // A repeated call does nothing, so the "remove" uevent is sent once.
        if (m_impl->unplugged) return;
        m_impl->unplugged = true;
        for (auto& [ep, q] : m_impl->queues) {
            // Queued URBs finish at once without reaching the backend. They stay reapable, since
            // Handle lets reaps through while `completed` has entries.
            for (auto& u : q) {
                u->status = -ENODEV;
                m_impl->completed.push_back(std::move(u));
            }
            q.clear();
        }
        // Running URBs are only flagged here; their workers complete them. The endpoints are noted
        // so that Abort can be called after the lock is released.
        for (auto& [ep, u] : m_impl->current) {
            u->cancel = true;
            busy.push_back(ep);
        }
    }
    m_impl->cv.notify_all();
    for (std::uint8_t ep : busy) m_impl->module->Abort(ep);
    // Announced while the sysfs device still exists, and removed only afterwards.
    umockdev_testbed_uevent(Testbed(), m_impl->sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(Testbed(), m_impl->sysPath.c_str());
}

}  // namespace lyr::usb
