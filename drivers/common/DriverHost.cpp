#include "drivers/common/DriverHost.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/Driver.h"
#include "platform/usb/EmulatedModule.h"
#include "platform/usb/libusb/UsbDevices.h"
#include "platform/wdf/InterfaceServer.h"

namespace lyr::usbdaq {

namespace {

void Usage(const ModelConfig& m) {
    std::printf(
        "usage: %s [--emulate FILE ...] [--usb VID:PID] [--run-dir DIR] [--parameters FILE]\n"
        "  Driver host for the %s modules. Serves the emulated modules given with\n"
        "  --emulate; without --emulate, or with --usb, the USB modules present at start whose\n"
        "  vendor and product id is the --usb value, else UsbVendorId/UsbProductId of the\n"
        "  parameters file, else the default (see docs/usb.md). Publishes one socket per module\n"
        "  under RUN_DIR/%s/ (RUN_DIR: --run-dir, USBDAQ_RUN_DIR, $XDG_RUNTIME_DIR/usbdaq\n"
        "  or /run/usbdaq as root). Stops on SIGTERM or SIGINT.\n",
        m.driverName, m.builtInName, m.interfaceClass);
}

}  // namespace

int RunDriverHost(const ModelConfig& model, int argc, char** argv) {
    std::vector<std::string> modules;
    bool useUsb = false;
    std::string usbOption;
    std::string runDir = wdf::DefaultRunDir();
    std::string parameters = std::string("/etc/usbdaq/") + model.driverName + ".conf";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* opt) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s: %s needs a value\n", model.driverName, opt);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--emulate") {
            const char* v = value("--emulate");
            if (!v) return 2;
            modules.push_back(v);
        } else if (a == "--usb") {
            const char* v = value("--usb");
            if (!v) return 2;
            useUsb = true;
            usbOption = v;
        } else if (a == "--run-dir") {
            const char* v = value("--run-dir");
            if (!v) return 2;
            runDir = v;
        } else if (a == "--parameters") {
            const char* v = value("--parameters");
            if (!v) return 2;
            parameters = v;
        } else if (a == "--help" || a == "-h") {
            Usage(model);
            return 0;
        } else {
            std::fprintf(stderr, "%s: unknown argument \"%s\" (try --help)\n", model.driverName, a.c_str());
            return 2;
        }
    }
    if (modules.empty()) useUsb = true;

    // Signals are taken through a descriptor by the serving loop; every thread started
    // below inherits the blocked mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    if (sfd < 0) {
        std::perror("signalfd");
        return 1;
    }

    std::vector<std::unique_ptr<usb::EmulatedModule>> buses;
    for (const std::string& path : modules) {
        usb::ModuleConfig config;
        std::string error;
        if (!usb::LoadModuleConfig(path, &config, &error)) {
            std::fprintf(stderr, "%s: %s\n", model.driverName, error.c_str());
            return 1;
        }
        buses.push_back(std::make_unique<usb::EmulatedModule>(config));
    }

    std::unique_ptr<wdf::Driver> driver;
    wdf::NTSTATUS s = DriverEntry(model, parameters, &driver);
    if (!wdf::NT_SUCCESS(s)) {
        std::fprintf(stderr, "%s: driver entry failed with status 0x%08X\n", model.driverName, s);
        return 1;
    }
    std::unique_ptr<wdf::InterfaceServer> server;
    std::string error;
    if (!wdf::InterfaceServer::Create(runDir, &server, &error)) {
        std::fprintf(stderr, "%s: %s\n", model.driverName, error.c_str());
        return 1;
    }
    std::vector<std::unique_ptr<wdf::Device>> devices;
    int rc = 0;
    for (std::size_t i = 0; i < buses.size() && rc == 0; ++i) {
        std::unique_ptr<wdf::Device> device;
        s = driver->AddDevice(buses[i].get(), &device);
        if (wdf::NT_SUCCESS(s)) s = device->Start();
        if (!wdf::NT_SUCCESS(s)) {
            std::fprintf(stderr, "%s: module \"%s\" failed to start with status 0x%08X\n", model.driverName,
                         modules[i].c_str(), s);
            rc = 1;
            break;
        }
        devices.push_back(std::move(device));
    }

    // USB modules: the set keeps their buses open until the devices on them are gone. Modules
    // plugged in later are added by the hot-plug watch; an unplugged one is withdrawn, stopped
    // and dropped by a thread of its own, off libusb's notification thread.
    std::unique_ptr<usb::UsbDeviceSet> usbSet;
    std::mutex devicesLock;  // guards devices, onBus, nextName, closing and retirers
    std::map<usb::LibusbBus*, wdf::Device*> onBus;
    std::vector<std::thread> retirers;
    std::size_t nextName = 0;
    bool closing = false;
    bool watching = false;
    usb::UsbId usbId;
    if (rc == 0 && useUsb) {
        usbSet = usb::UsbDeviceSet::Create(&error);
        if (!usbSet) {
            std::fprintf(stderr, "%s: %s\n", model.driverName, error.c_str());
            rc = 1;
        } else {
            std::vector<usb::UsbDevice> found;
            std::vector<std::string> errors;
            const bool idValid =
                usb::AddUsbDevices(*driver, usbOption, usb::kDefaultUsbId, usbSet.get(), &found, &errors, &usbId);
            for (const std::string& e : errors) std::fprintf(stderr, "%s: %s\n", model.driverName, e.c_str());
            if (!idValid) rc = 2;
            for (usb::UsbDevice& d : found) {
                onBus[d.bus] = d.device.get();
                devices.push_back(std::move(d.device));
            }
        }
    }

    for (std::size_t i = 0; i < devices.size() && rc == 0; ++i, ++nextName) {
        const std::string name = std::string(model.driverName) + "-" + std::to_string(i);
        if (!server->Publish(*devices[i], name, &error)) {
            std::fprintf(stderr, "%s: %s\n", model.driverName, error.c_str());
            rc = 1;
        }
    }

    if (rc == 0 && usbSet) {
        auto arrived = [&](usb::UsbDevice d) {
            std::lock_guard lk(devicesLock);
            if (closing) {
                d.device->Stop();
                return;
            }
            const std::string name = std::string(model.driverName) + "-" + std::to_string(nextName++);
            std::string err;
            if (server->Publish(*d.device, name, &err)) {
                std::printf("%s: module plugged in, serving %s\n", model.driverName, name.c_str());
                std::fflush(stdout);
            } else {
                std::fprintf(stderr, "%s: %s\n", model.driverName, err.c_str());
            }
            onBus[d.bus] = d.device.get();
            devices.push_back(std::move(d.device));
        };
        auto removed = [&](usb::LibusbBus* bus) {
            std::lock_guard lk(devicesLock);
            if (closing) return;
            auto it = onBus.find(bus);
            if (it == onBus.end()) return;
            std::unique_ptr<wdf::Device> gone;
            for (auto& d : devices)
                if (d.get() == it->second) gone = std::move(d);
            devices.erase(std::remove(devices.begin(), devices.end(), nullptr), devices.end());
            onBus.erase(it);
            retirers.emplace_back([&server, &usbSet, &model, bus, device = std::move(gone)]() mutable {
                if (device) {
                    server->Unpublish(*device);
                    device->Stop();
                    device.reset();
                }
                usbSet->Release(bus);
                std::printf("%s: module unplugged\n", model.driverName);
                std::fflush(stdout);
            });
        };
        auto failed = [&](const std::string& e) { std::fprintf(stderr, "%s: %s\n", model.driverName, e.c_str()); };
        std::string watchError;
        watching = usbSet->Watch(*driver, usbId, arrived, removed, failed, &watchError);
        if (devices.empty()) {
            if (watching) {
                std::printf("%s: no module present (USB id %04X:%04X); waiting for one to be plugged in\n",
                            model.driverName, usbId.vendor, usbId.product);
            } else {
                std::fprintf(stderr, "%s: no module found (USB id %04X:%04X) and none emulated (%s)\n",
                             model.driverName, usbId.vendor, usbId.product, watchError.c_str());
                rc = 1;
            }
        }
    }

    if (rc == 0) {
        for (const std::string& p : server->SocketPaths()) std::printf("%s: serving %s\n", model.driverName, p.c_str());
        std::fflush(stdout);
        server->Run(sfd);
    }
    std::vector<std::thread> pending;
    {
        std::lock_guard lk(devicesLock);
        closing = true;
        pending.swap(retirers);
    }
    for (std::thread& t : pending) t.join();
    server->Shutdown();  // file cleanup of every handle first
    for (auto& d : devices) d->Stop();
    devices.clear();
    usbSet.reset();
    close(sfd);
    return rc;
}

}  // namespace lyr::usbdaq
