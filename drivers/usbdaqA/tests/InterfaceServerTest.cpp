// Devices published and withdrawn while the interface server serves, as a driver host does
// for modules that are plugged in and unplugged.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "drivers/common/Driver.h"
#include "drivers/usbdaqA/ModelA.h"
#include "platform/usb/EmulatedModule.h"
#include "platform/wdf/InterfaceServer.h"
#include "platform/wdf/client/DeviceClient.h"

namespace lyr::usbdaq {
namespace {

bool ReadsParameters(wdf::client::DeviceHandle& h) {
    DSP_PARAMS p{};
    std::uint32_t bytes = 0;
    wdf::NTSTATUS status = 1;
    return h.DeviceIoControl(IOCTL_DSP_GET_PARAMS, &p, sizeof p, &p, sizeof p, &bytes, &status) && status == 0;
}

TEST(InterfaceServer, PublishAndWithdrawWhileServing) {
    char tmpl[] = "/tmp/usbdaq-iface-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string runDir = tmpl;
    std::unique_ptr<wdf::Driver> driver;
    ASSERT_EQ(DriverEntry(usbdaqA::Model(), runDir + "/none.conf", &driver), wdf::STATUS_SUCCESS);
    usb::EmulatedModule first, second;
    std::unique_ptr<wdf::Device> a, b;
    ASSERT_EQ(driver->AddDevice(&first, &a), wdf::STATUS_SUCCESS);
    ASSERT_EQ(a->Start(), wdf::STATUS_SUCCESS);
    ASSERT_EQ(driver->AddDevice(&second, &b), wdf::STATUS_SUCCESS);
    ASSERT_EQ(b->Start(), wdf::STATUS_SUCCESS);

    std::unique_ptr<wdf::InterfaceServer> server;
    std::string error;
    ASSERT_TRUE(wdf::InterfaceServer::Create(runDir, &server, &error)) << error;
    ASSERT_TRUE(server->Publish(*a, "usbdaqA-0", &error)) << error;
    const int stop = eventfd(0, EFD_CLOEXEC);
    std::thread serving([&] { server->Run(stop); });

    const std::string dir = runDir + "/" + a->InterfaceClass();
    std::string openError;
    auto ha = wdf::client::DeviceHandle::Open(dir + "/usbdaqA-0", &openError);
    ASSERT_TRUE(ha) << openError;
    EXPECT_TRUE(ReadsParameters(*ha));

    // A device published while the server runs takes connections at once.
    ASSERT_TRUE(server->Publish(*b, "usbdaqA-1", &error)) << error;
    auto hb = wdf::client::DeviceHandle::Open(dir + "/usbdaqA-1", &openError);
    ASSERT_TRUE(hb) << openError;
    EXPECT_TRUE(ReadsParameters(*hb));
    EXPECT_EQ(server->SocketPaths().size(), 2u);

    // Withdrawn: its socket is gone, its open handle fails, the other device still serves,
    // and the device may be stopped and destroyed right away.
    server->Unpublish(*b);
    struct stat st;
    EXPECT_NE(stat((dir + "/usbdaqA-1").c_str(), &st), 0);
    EXPECT_FALSE(ReadsParameters(*hb));
    EXPECT_FALSE(wdf::client::DeviceHandle::Open(dir + "/usbdaqA-1", &openError));
    b->Stop();
    b.reset();
    EXPECT_TRUE(ReadsParameters(*ha));
    auto again = wdf::client::DeviceHandle::Open(dir + "/usbdaqA-0", &openError);
    ASSERT_TRUE(again) << openError;
    EXPECT_TRUE(ReadsParameters(*again));
    EXPECT_EQ(server->SocketPaths().size(), 1u);

    const std::uint64_t one = 1;
    ASSERT_EQ(write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    serving.join();
    server->Shutdown();
    EXPECT_FALSE(server->Publish(*a, "usbdaqA-2", &error));
    a->Stop();
    close(stop);
    (void)std::system(("rm -rf '" + runDir + "'").c_str());
}

}  // namespace
}  // namespace lyr::usbdaq
