#include "drivers/common/DriverHost.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/common/Driver.h"
#include "platform/usb/EmulatedModule.h"
#include "platform/wdf/InterfaceServer.h"

namespace dsp {

namespace {

void Usage(const ModelConfig& m) {
  std::printf(
      "usage: %s --emulate FILE [--emulate FILE ...] [--run-dir DIR] [--parameters FILE]\n"
      "  Driver host for the %s modules. Publishes one socket per module under\n"
      "  RUN_DIR/%s/ (RUN_DIR: --run-dir, USBDAQ_RUN_DIR, $XDG_RUNTIME_DIR/usbdaq\n"
      "  or /run/usbdaq as root). Stops on SIGTERM or SIGINT.\n",
      m.driverName, m.builtInName, m.interfaceClass);
}

}  // namespace

int RunDriverHost(const ModelConfig& model, int argc, char** argv) {
  std::vector<std::string> modules;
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
  if (modules.empty()) {
    std::fprintf(stderr, "%s: no module given; use --emulate FILE\n", model.driverName);
    return 2;
  }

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
    const std::string name = std::string(model.driverName) + "-" + std::to_string(i);
    if (!server->Publish(*device, name, &error)) {
      std::fprintf(stderr, "%s: %s\n", model.driverName, error.c_str());
      rc = 1;
    }
    devices.push_back(std::move(device));
  }
  if (rc == 0) {
    for (const std::string& p : server->SocketPaths()) std::printf("%s: serving %s\n", model.driverName, p.c_str());
    std::fflush(stdout);
    server->Run(sfd);
  }
  server->Shutdown();  // file cleanup of every handle first
  for (auto& d : devices) d->Stop();
  devices.clear();
  close(sfd);
  return rc;
}

}  // namespace dsp
