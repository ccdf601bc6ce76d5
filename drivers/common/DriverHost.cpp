/*
 * Runs the driver for one model as a user process and serves its modules over sockets until a
 * signal arrives. Run parses the options, blocks the signals, creates driver and server, adds
 * emulated and USB modules, publishes them and then serves. StreamKeeper watches the handles'
 * requests to know who holds each stream, and stops a stream whose handle closed with nobody left
 * to take it over. Hotplug callbacks, retirer threads and the serving loop share the device lists
 * under m_devicesLock; the keeper's table has its own mutex.
 */
#include "drivers/common/DriverHost.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "drivers/common/Driver.h"
#include "platform/cli/Cli.h"
#include "platform/usb/EmulatedModule.h"
#include "platform/usb/libusb/UsbDevices.h"

namespace lyr::usbdaq {

namespace {

// The %*s prints an empty string as wide as the driver name, which lines up the second usage line:
// after seven blanks, a six-letter name adds six more, matching "usage: " plus the name.
void Usage(const ModelConfig& m) {
    std::printf(
        "usage: %s [--emulate FILE ...] [--usb VID:PID] [--run-dir DIR] [--parameters FILE]\n"
        "       %*s [--max-connections N] [--help] [--version]\n"
        "  Driver host for the %s modules. Serves the emulated modules given with\n"
        "  --emulate (module file format: docs/usb.md); without --emulate, or with --usb, the USB\n"
        "  modules present at start whose vendor and product id is the --usb value, else\n"
        "  UsbVendorId/UsbProductId of the parameters file, else the default (see docs/usb.md).\n"
        "  Publishes one socket per module under RUN_DIR/%s/ as %s-N, N the lowest index no\n"
        "  other live host holds (RUN_DIR: --run-dir, USBDAQ_RUN_DIR, $XDG_RUNTIME_DIR/usbdaq or\n"
        "  /run/usbdaq as root). Each module takes at most N open handles (--max-connections,\n"
        "  1 to 4096, default 64). Stops on SIGTERM or SIGINT.\n"
        "  An emulated module with packet_rate = 0 sends input packets as fast as the reader\n"
        "  takes them: a reader slower than the module loses packets.\n",
        m.driverName, static_cast<int>(std::strlen(m.driverName)), "", m.builtInName, m.interfaceClass, m.driverName);
}

// A file named on the command line must be a readable regular file; the reason otherwise.
lyr::Status CheckReadableFile(const std::string& path, const char* what) {
    // Opening the file tests the real access rights, and errno still holds the reason when the
    // message is built.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Error(ErrorCode::NotFound,
                     std::string("cannot read ") + what + " \"" + cli::Escape(path) + "\": " + std::strerror(errno));
    struct stat st;
    // A directory can be opened for reading too, so the type needs its own check. It is made on
    // the open descriptor and thus concerns the file just opened.
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular)
        return Error(ErrorCode::InvalidArgument,
                     std::string("cannot read ") + what + " \"" + cli::Escape(path) + "\": not a regular file");
    return {};
}

// The block as the caller got it back, in its wide form; false when the request did not
// complete with a whole block.
bool CompletedBlock(const ModelConfig& m, const wdf::DeviceControlRequest& request, DSP_PARAMS* block) {
    // On a false return the caller's block is left untouched, which StopOnBehalf relies on when it
    // reports a result.
    if (!wdf::NT_SUCCESS(request.CompletionStatus())) return false;
    const auto out = request.Output();
    const bool wide = IsWide(request.Code());
    // The request code decides the layout, and with it the least size that counts as a whole
    // block.
    if (out.size() < (wide ? m.blockSize : m.compactBlockSize)) return false;
    *block = DSP_PARAMS{};
    if (wide) {
        // The copy is bounded by both sizes, since the model's block and DSP_PARAMS may differ in
        // length. Fields beyond a shorter block stay as initialised above.
        std::memcpy(block->bytes(), out.data(), std::min(out.size(), sizeof *block));
    } else {
        DSP_PARAMS32 c{};
        std::memcpy(&c, out.data(), std::min(out.size(), sizeof c));
        WidenParams(c, block, AddressWidening::Unsigned);
    }
    return true;
}

// A stream counts as running while its flag is set or a request is still in flight, so one that is
// just winding down is still reported as running.
bool StreamRuns(wdf::Device& device, int direction) {
    DEVICE_CONTEXT* ctx = GetDeviceContext(device);
    if (!ctx) return false;
    std::lock_guard sl(ctx->stateLock);
    return direction == 0 ? (ctx->params.adcRunning != 0 || ctx->adcActive != 0)
                          : (ctx->params.dacRunning != 0 || ctx->dacActive != 0);
}

const char* DirectionName(int d) { return d == 0 ? "input" : "output"; }

}  // namespace

void StreamKeeper::Opened(wdf::Device& device, wdf::FileObject& file, std::uint32_t pid) {
    std::lock_guard lk(m_mutex);
    m_devices[&device].handles[&file].pid = pid;
}

// Learns from finished requests who holds which stream and which handles map a ring. Only start,
// stop, map and unmap matter, and only when both the request status and the block's own result
// report success.
void StreamKeeper::Completed(wdf::Device& device, wdf::FileObject& file, const wdf::DeviceControlRequest& request) {
    const std::uint32_t code = request.Code();
    if (!IsDspCode(code)) return;
    const unsigned index = CodeIndex(code);
    if (index != CodeIndex(IOCTL_DSP_START) && index != CodeIndex(IOCTL_DSP_STOP) &&
        index != CodeIndex(IOCTL_DSP_MAP_RING) && index != CodeIndex(IOCTL_DSP_UNMAP_RING))
        return;
    DEVICE_CONTEXT* ctx = GetDeviceContext(device);
    DSP_PARAMS r;
    if (!ctx || !CompletedBlock(*ctx->model, request, &r) || r.result != 0) return;
    const int d = r.direction == 0 ? 0 : 1;
    std::lock_guard lk(m_mutex);
    DeviceState& state = m_devices[&device];
    auto handle = state.handles.find(&file);
    // A handle that Closed has already removed gets no entry again, so a late completion cannot
    // make a closed file the holder.
    if (handle == state.handles.end()) return;
    if (index == CodeIndex(IOCTL_DSP_START)) {
        // The latest successful start becomes the holder. The block's blocked value is kept as the
        // token that StopOnBehalf sends back with its stop.
        state.holders[d] = {&file, request.ProcessId(), r.blocked, false};
    } else if (index == CodeIndex(IOCTL_DSP_STOP)) {
        // The input stop ends both streams.
        state.holders[1] = {};
        if (d == 0) state.holders[0] = {};
    } else if (index == CodeIndex(IOCTL_DSP_MAP_RING)) {
        // Counted per direction, because one handle may map a ring more than once: after two maps
        // and one unmap it still counts as a mapper.
        ++handle->second.maps[d];
    } else if (handle->second.maps[d] > 0) {
        --handle->second.maps[d];
    }
}

// Decides what happens to streams whose holder has gone, and returns the directions to stop. The
// caller holds m_mutex, and StreamRuns takes stateLock inside it.
std::vector<int> StreamKeeper::Settle(wdf::Device& device, DeviceState& state) {
    std::vector<int> stop;
    for (int d = 0; d < 2; ++d) {
        Holder& h = state.holders[d];
        if (!h.orphaned) continue;
        // The stream has already ended by itself, so its record is dropped without a stop.
        if (!StreamRuns(device, d)) {
            h = {};
            continue;
        }
        // Another open handle that maps the ring holds the stream from now on.
        auto mapper = std::find_if(state.handles.begin(), state.handles.end(),
                                   [&](const auto& e) { return e.second.maps[d] > 0; });
        if (mapper != state.handles.end()) {
            // The new holder takes over file and process id but keeps the token of the original
            // start, which a later stop still has to send.
            h.file = mapper->first;
            h.pid = mapper->second.pid;
            h.orphaned = false;
            continue;
        }
        // Stopping the input would end an output stream that a live handle holds.
        if (d == 0 && state.holders[1].file && !state.holders[1].orphaned) continue;
        stop.push_back(d);
    }
    // Directions are added in ascending order, so two entries are 0 and 1, and removing the last
    // leaves the input.
    if (stop.size() == 2) stop.pop_back();  // the input stop ends the output stream too
    return stop;
}

// Sends an ordinary stop request through the closing file, under the holder's process id and
// token, so it takes the same path as a stop by the holder itself.
void StreamKeeper::StopOnBehalf(wdf::Device& device, wdf::FileObject& file, int direction, const Holder& holder) {
    DEVICE_CONTEXT* ctx = GetDeviceContext(device);
    if (!ctx) return;
    DSP_PARAMS p{};
    p.direction = static_cast<std::uint16_t>(direction);
    p.blocked = holder.token;
    const std::size_t size = ctx->model->blockSize;
    // Sized to exactly the model's block: a longer DSP_PARAMS is cut off, a shorter one is padded
    // with zeros by the resize.
    std::vector<std::uint8_t> block(p.bytes(), p.bytes() + std::min(size, sizeof p));
    block.resize(size);
    wdf::DeviceControlRequest stop(&file, holder.pid, IOCTL_DSP_STOP, std::move(block), size);
    device.DeviceControl(stop);
    DSP_PARAMS r{};
    const bool stopped = CompletedBlock(*ctx->model, stop, &r) && r.result == 0;
    const std::string streams = direction == 0 ? "input and output streams" : "output stream";
    const std::string who = " of process " + std::to_string(holder.pid);
    if (!m_report) return;
    if (stopped) {
        m_report(device, "stopped the " + streams + who + ": its handle closed and no other handle maps the " +
                             DirectionName(direction) + " ring");
    } else {
        char status[16];
        std::snprintf(status, sizeof status, "0x%08X", stop.CompletionStatus());
        // If no whole block came back, r is still zeroed and the message shows result 0; the
        // status then tells the cause.
        m_report(device, "could not stop the " + streams + who + " after its handle closed (status " + status +
                             ", result " + std::to_string(r.result.get()) + ")");
    }
}

// Marks the streams of the closing handle as orphaned and lets Settle choose between handing them
// over and stopping them.
void StreamKeeper::Closed(wdf::Device& device, wdf::FileObject& file, std::uint32_t) {
    std::vector<std::pair<int, Holder>> stops;
    {
        std::lock_guard lk(m_mutex);
        DeviceState& state = m_devices[&device];
        // Removed before Settle runs, so the closing handle cannot be picked as the mapper that
        // takes over its own stream.
        state.handles.erase(&file);
        for (Holder& h : state.holders)
            if (h.file == &file) {
                h.file = nullptr;
                h.orphaned = true;
            }
        for (int d : Settle(device, state)) {
            // The holder is copied before its record is cleared, since the stop still needs its
            // pid and token. An input stop clears both records, as it ends both streams.
            stops.emplace_back(d, state.holders[d]);
            state.holders[1] = {};
            if (d == 0) state.holders[0] = {};
        }
    }
    // Runs after m_mutex is released: each stop is a full device request, and its report takes
    // m_devicesLock.
    for (const auto& [d, holder] : stops) StopOnBehalf(device, file, d, holder);
}

// Answers which process holds a stream. An unknown code or fewer than four input bytes yields an
// empty reply; a first word of 0 asks for the input, any other value for the output.
std::vector<std::uint8_t> StreamKeeper::Query(wdf::Device& device, wdf::FileObject&, std::uint32_t code,
                                              std::span<const std::uint8_t> input) {
    if (code != static_cast<std::uint32_t>(HostQuery::StreamHolder) || input.size() < 4) return {};
    const int d = wdf::LoadLe<std::uint32_t>(input.data(), 0) == 0 ? 0 : 1;
    StreamHolder answer{};
    answer.running = StreamRuns(device, d) ? 1 : 0;
    {
        std::lock_guard lk(m_mutex);
        auto it = m_devices.find(&device);
        // The process id is filled in only for a running stream with a live holder. An orphaned
        // input that runs on beside a held output is reported as running without one.
        if (answer.running && it != m_devices.end() && it->second.holders[d].file)
            answer.processId = it->second.holders[d].pid;
    }
    const auto* b = reinterpret_cast<const std::uint8_t*>(&answer);
    return {b, b + sizeof answer};
}

// The table is keyed by device address, so the entry must go before the device is destroyed; a
// later device at the same address would otherwise inherit old handles and holders.
void StreamKeeper::Forget(wdf::Device& device) {
    std::lock_guard lk(m_mutex);
    m_devices.erase(&device);
}

DriverHost::DriverHost(const ModelConfig& model)
    : m_model(model), m_keeper([this](wdf::Device& device, const std::string& line) {
          std::string name;
          {
              // Held only for the lookup and released before logging. A device without a published
              // name gets no prefix.
              std::lock_guard lk(m_devicesLock);
              auto it = m_names.find(&device);
              if (it != m_names.end()) name = it->second + ": ";
          }
          Log(name + line);
      }) {
    m_options.runDir = wdf::DefaultRunDir();
    m_options.parameters = std::string("/etc/usbdaq/") + model.driverName + ".conf";
}

DriverHost::~DriverHost() {
    if (m_signalFd >= 0) close(m_signalFd);
}

void DriverHost::Log(const std::string& line) const {
    std::fprintf(stderr, "%s: %s\n", m_model.driverName, line.c_str());
}

// Flushed after each line, because stdout to a pipe or file is buffered and a waiting reader would
// otherwise not see the line in time.
void DriverHost::Print(const std::string& line) const {
    std::printf("%s: %s\n", m_model.driverName, line.c_str());
    std::fflush(stdout);
}

// Returns -1 to carry on, or an exit code of 0 or more at which Run ends at once, as after --help
// or a bad argument.
int DriverHost::ParseArguments(int argc, char** argv) {
    const char* program = m_model.driverName;
    bool parametersGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (cli::IsHelp(a)) {
            Usage(m_model);
            return cli::kExitOk;
        }
        if (cli::IsVersion(a)) {
            cli::PrintVersion(program);
            return cli::kExitOk;
        }
        const bool takesValue =
            a == "--emulate" || a == "--usb" || a == "--run-dir" || a == "--parameters" || a == "--max-connections";
        if (!takesValue) return cli::UsageError(program, "unknown argument \"" + a + "\"");
        if (i + 1 >= argc) return cli::UsageError(program, a, Error(ErrorCode::InvalidArgument, "needs a value"));
        // The next argument is taken as it stands, even if it looks like an option: "--run-dir
        // --usb" sets the directory to "--usb". Repeated --emulate options add up, while for the
        // others the last value wins.
        const std::string v = argv[++i];
        if (a == "--emulate") {
            m_options.modules.push_back(v);
        } else if (a == "--usb") {
            m_options.useUsb = true;
            m_options.usbOption = v;
        } else if (a == "--run-dir") {
            m_options.runDir = v;
        } else if (a == "--parameters") {
            m_options.parameters = v;
            parametersGiven = true;
        } else {
            lyr::Result<std::uint64_t> n = cli::ParseUnsigned(v, 1, 4096);
            if (!n) return cli::UsageError(program, a, n.error());
            m_options.maxConnections = static_cast<std::size_t>(*n);
        }
    }
    if (m_options.modules.empty()) m_options.useUsb = true;
    // A settings file named on the command line must be there: a missing one would silently
    // leave every setting at its default.
    if (parametersGiven) {
        // Checked after the loop, so only the last --parameters value counts. The default path is
        // not checked and may be absent.
        if (lyr::Status s = CheckReadableFile(m_options.parameters, "parameters file"); !s) {
            Log(s.error().reason);
            return cli::kExitFailure;
        }
    }
    return -1;
}

lyr::Status DriverHost::BlockSignals() {
    // Signals are taken through a descriptor by the serving loop; every thread started
    // afterwards inherits the blocked mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a socket whose client has gone then fails with EPIPE instead of ending the whole
    // host.
    signal(SIGPIPE, SIG_IGN);
    m_signalFd = signalfd(-1, &set, SFD_CLOEXEC);
    if (m_signalFd < 0) return Error(ErrorCode::Io, std::string("signalfd: ") + std::strerror(errno));
    return {};
}

// All files are checked and loaded before the first device is added, so a bad third file fails the
// start before the first module runs.
lyr::Status DriverHost::StartEmulatedModules() {
    for (const std::string& path : m_options.modules) {
        if (lyr::Status s = CheckReadableFile(path, "module file"); !s) return s;
        usb::ModuleConfig config;
        std::string error;
        if (!usb::LoadModuleConfig(path, &config, &error)) return Error(ErrorCode::Format, cli::Escape(error));
        m_emulated.push_back(std::make_unique<usb::EmulatedModule>(config));
    }
    // m_emulated and m_options.modules have the same order, so index i also finds the file name
    // for the error message.
    for (std::size_t i = 0; i < m_emulated.size(); ++i) {
        std::unique_ptr<wdf::Device> device;
        wdf::NTSTATUS s = m_driver->AddDevice(m_emulated[i].get(), &device);
        // Start runs only if the device was added, and s keeps the first failure. Devices from
        // earlier rounds are already in m_devices, where ShutDown finds them.
        if (wdf::NT_SUCCESS(s)) s = device->Start();
        if (!wdf::NT_SUCCESS(s)) {
            char status[16];
            std::snprintf(status, sizeof status, "0x%08X", s);
            return Error(ErrorCode::Io,
                         "module \"" + cli::Escape(m_options.modules[i]) + "\" failed to start with status " + status);
        }
        std::lock_guard lk(m_devicesLock);
        m_devices.push_back(std::move(device));
    }
    return {};
}

// An error means USB could not be set up at all, while false means the id was not valid, which Run
// turns into the usage exit code. Problems in the errors list are only logged.
lyr::Result<bool> DriverHost::AddUsbModules() {
    std::string error;
    m_usbSet = usb::UsbDeviceSet::Create(&error);
    if (!m_usbSet) return Error(ErrorCode::Io, error);
    std::vector<usb::UsbDevice> found;
    std::vector<std::string> errors;
    const bool idValid = usb::AddUsbDevices(*m_driver, m_options.usbOption, usb::kDefaultUsbId, m_usbSet.get(), &found,
                                            &errors, &m_usbId);
    for (const std::string& e : errors) Log(e);
    std::lock_guard lk(m_devicesLock);
    for (usb::UsbDevice& d : found) {
        // Moving the unique_ptr does not move the device itself, so the raw pointer stored here
        // stays valid for OnRemoved.
        m_onBus[d.bus] = d.device.get();
        m_devices.push_back(std::move(d.device));
    }
    return idValid;
}

// Stops at the first failure; devices published before it are withdrawn when Run goes on to
// ShutDown.
lyr::Status DriverHost::PublishDevices() {
    std::lock_guard lk(m_devicesLock);
    for (auto& device : m_devices) {
        lyr::Result<std::string> name = m_server->Publish(*device, m_model.driverName);
        if (!name) return name.error();
        m_names[device.get()] = *name;
    }
    return {};
}

void DriverHost::OnArrived(usb::UsbDevice d) {
    std::lock_guard lk(m_devicesLock);
    // ShutDown has begun or has already taken the device list, so a module arriving now is stopped
    // and dropped here instead of being added where nobody would stop it.
    if (m_closing) {
        d.device->Stop();
        return;
    }
    lyr::Result<std::string> name = m_server->Publish(*d.device, m_model.driverName);
    if (name) {
        m_names[d.device.get()] = *name;
        Print("module plugged in, serving " + *name);
    } else {
        Log(name.error().reason);
    }
    // Also recorded when publishing failed: the device has been started, and OnRemoved or ShutDown
    // must still find it to stop it.
    m_onBus[d.bus] = d.device.get();
    m_devices.push_back(std::move(d.device));
}

void DriverHost::OnRemoved(usb::LibusbBus* bus) {
    std::lock_guard lk(m_devicesLock);
    if (m_closing) return;
    auto it = m_onBus.find(bus);
    if (it == m_onBus.end()) return;
    std::unique_ptr<wdf::Device> gone;
    for (auto& d : m_devices)
        if (d.get() == it->second) gone = std::move(d);
    // Moving the device out left a null entry in the list, which this removes.
    m_devices.erase(std::remove(m_devices.begin(), m_devices.end(), nullptr), m_devices.end());
    m_onBus.erase(it);
    // Withdrawing waits for the device's connections; libusb's thread must not wait.
    m_retirers.emplace_back(&DriverHost::Retire, this, std::move(gone), bus);
}

// Takes a module down on its own thread. The order matters: connections end first, then the device
// stops, its records go, and the bus is released only once the device that uses it is destroyed.
void DriverHost::Retire(std::unique_ptr<wdf::Device> device, usb::LibusbBus* bus) {
    if (device) {
        m_server->Unpublish(*device);
        device->Stop();
        m_keeper.Forget(*device);
        {
            // The name outlives Unpublish on purpose, because handles closing there may still
            // report a stopped stream and the report looks the name up.
            std::lock_guard lk(m_devicesLock);
            m_names.erase(device.get());
        }
        device.reset();
    }
    m_usbSet->Release(bus);
    Print("module unplugged");
}

// The watch starts before the list is checked, so a module plugged in meanwhile is counted. A
// failed watch is an error only if there is no device to serve; otherwise the host carries on
// without hotplug.
lyr::Status DriverHost::WatchUsb() {
    std::string watchError;
    const bool watching = m_usbSet->Watch(
        *m_driver, m_usbId, [this](usb::UsbDevice d) { OnArrived(std::move(d)); },
        [this](usb::LibusbBus* bus) { OnRemoved(bus); }, [this](const std::string& e) { Log(e); }, &watchError);
    bool none;
    {
        std::lock_guard lk(m_devicesLock);
        none = m_devices.empty();
    }
    if (!none) return {};
    const std::string id = usb::FormatUsbId(m_usbId);
    if (!watching)
        return Error(ErrorCode::NotFound, "no module found (USB id " + id + ") and none emulated (" + watchError + ")");
    Print("no module present (USB id " + id + "); waiting for one to be plugged in");
    return {};
}

void DriverHost::ShutDown() {
    std::vector<std::thread> pending;
    {
        // Setting m_closing and taking the retirers under one lock means OnRemoved cannot add a
        // thread after the swap that nobody would join.
        std::lock_guard lk(m_devicesLock);
        m_closing = true;
        pending.swap(m_retirers);
    }
    // Joined without m_devicesLock, which Retire needs to erase its name; holding it here would
    // deadlock.
    for (std::thread& t : pending) t.join();
    if (m_server) m_server->Shutdown();  // file cleanup of every handle first
    std::vector<std::unique_ptr<wdf::Device>> devices;
    {
        std::lock_guard lk(m_devicesLock);
        devices.swap(m_devices);
    }
    for (auto& d : devices) {
        d->Stop();
        m_keeper.Forget(*d);
    }
    devices.clear();
    // Goes after the devices, whose buses belong to it, and without m_devicesLock, which the
    // hotplug callbacks take.
    m_usbSet.reset();
}

int DriverHost::Run(int argc, char** argv) {
    if (int rc = ParseArguments(argc, argv); rc >= 0) return rc;
    // Must come before the driver and the server are created, so that threads they start inherit
    // the blocked signals.
    if (lyr::Status s = BlockSignals(); !s) {
        Log(s.error().reason);
        return cli::kExitFailure;
    }
    if (!wdf::NT_SUCCESS(DriverEntry(m_model, m_options.parameters, &m_driver))) {
        Log("driver entry failed");
        return cli::kExitFailure;
    }
    wdf::InterfaceServerOptions serverOptions;
    serverOptions.maxConnectionsPerDevice = m_options.maxConnections;
    serverOptions.notice = [this](const std::string& line) { Log(line); };
    serverOptions.observer = &m_keeper;
    auto server = wdf::InterfaceServer::Create(m_options.runDir, std::move(serverOptions));
    if (!server) {
        Log(server.error().reason);
        return cli::kExitFailure;
    }
    m_server = std::move(*server);

    int rc = cli::kExitOk;
    // Returns true on failure, after logging the reason and setting the exit code. Later steps
    // test rc, so the first failure skips them and leads straight to ShutDown.
    auto fail = [&](const lyr::Status& s, int code) {
        if (s) return false;
        Log(s.error().reason);
        rc = code;
        return true;
    };
    if (!fail(StartEmulatedModules(), cli::kExitFailure) && m_options.useUsb) {
        lyr::Result<bool> idValid = AddUsbModules();
        if (!idValid)
            fail(idValid.error(), cli::kExitFailure);
        else if (!*idValid)
            rc = cli::kExitUsage;
    }
    // Publishing comes before the watch because OnArrived publishes its own device; one that
    // arrived earlier would be in m_devices already and be published twice.
    if (rc == cli::kExitOk) fail(PublishDevices(), cli::kExitFailure);
    if (rc == cli::kExitOk && m_usbSet) fail(WatchUsb(), cli::kExitFailure);
    if (rc == cli::kExitOk) {
        for (const std::string& p : m_server->SocketPaths()) Print("serving " + p);
        m_server->Run(m_signalFd);
    }
    // Reached after a failed start as well, so modules that did start are stopped in the same
    // order as on a normal exit.
    ShutDown();
    return rc;
}

}  // namespace lyr::usbdaq
