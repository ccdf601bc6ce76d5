/*
 * Checks how a USB vendor and product id is read from text and chosen between option, settings and
 * defaults, and how libusb's codes, attribute bits and open errors become framework statuses, pipe
 * types and messages. The functions are called directly: no device is opened and no transfer runs.
 * Only the settings cases reach outside, writing a small file to the temporary directory and
 * reading it back through a framework driver and its parameters key. Larger sets of cases sit in
 * tables, and their loops print the input that failed.
 */
#include <gtest/gtest.h>
#include <libusb.h>

#include <fstream>

#include "platform/usb/libusb/LibusbBus.h"
#include "platform/usb/libusb/UsbId.h"
#include "platform/wdf/Device.h"

namespace {

using lyr::usb::UsbId;

// An id is two hexadecimal numbers of up to four digits with one colon between them; case does not
// matter and 0x is optional. The rejected texts have a missing half or colon, a fifth digit, a
// letter that is not hexadecimal, a third part or a sign.
TEST(UsbId, ParsesVidPidAndNamesBadText) {
    struct Case {
        const char* text;
        bool ok;
        UsbId id;
    } cases[] = {{"1209:0001", true, {0x1209, 0x0001}},
                 {"ABCD:ef01", true, {0xABCD, 0xEF01}},
                 {"0x1209:0x1", true, {0x1209, 0x0001}},
                 {"1209", false, {}},
                 {"12090:0001", false, {}},
                 {"1209:", false, {}},
                 {":0001", false, {}},
                 {"12g9:0001", false, {}},
                 {"1209:0001:2", false, {}},
                 {"-1:1", false, {}}};
    for (const Case& c : cases) {
        // No row holds 7:7, so a parser that reports success without storing the id is caught.
        UsbId id{7, 7};
        std::string error;
        EXPECT_EQ(lyr::usb::ParseUsbId(c.text, &id, &error), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(id, c.id) << c.text;
        else
            EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
    }
    // Formatting pads each half to four lowercase digits and adds no 0x.
    EXPECT_EQ(lyr::usb::FormatUsbId({0x1209, 0x00AB}), "1209:00ab");
}

// The option wins over the settings, the settings over the defaults; a bad setting is an
// error naming its key.
TEST(UsbId, OptionOverridesSettingsOverDefaults) {
    // Creating a driver takes a device-add callback; this one just succeeds, as the test needs the
    // driver only for its settings.
    static lyr::wdf::NTSTATUS (*add)(lyr::wdf::Driver&, lyr::wdf::DeviceInit&) =
        [](lyr::wdf::Driver&, lyr::wdf::DeviceInit&) { return lyr::wdf::STATUS_SUCCESS; };
    auto keyFrom = [&](const std::string& text, std::unique_ptr<lyr::wdf::Driver>* d,
                       std::unique_ptr<lyr::wdf::ParametersKey>* k) {
        std::string path = ::testing::TempDir() + "/usbid.conf";
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the driver opens it. Each call overwrites the same file.
        std::ofstream(path) << text;
        ASSERT_EQ(lyr::wdf::Driver::Create({add}, path, d), lyr::wdf::STATUS_SUCCESS);
        ASSERT_EQ((*d)->OpenParametersKey(k), lyr::wdf::STATUS_SUCCESS);
    };
    std::unique_ptr<lyr::wdf::Driver> d;
    std::unique_ptr<lyr::wdf::ParametersKey> key;
    // Settings may be hexadecimal or decimal: 4660 is 0x1234. BreakOnEntry has nothing to do with
    // the id and must not disturb it.
    keyFrom("BreakOnEntry = 0\nUsbVendorId = 0x16d0\nUsbProductId = 4660\n", &d, &key);
    UsbId id;
    std::string error;
    ASSERT_TRUE(lyr::usb::ResolveUsbId(key.get(), "", lyr::usb::kDefaultUsbId, &id, &error)) << error;
    EXPECT_EQ(id, (UsbId{0x16D0, 4660}));
    ASSERT_TRUE(lyr::usb::ResolveUsbId(key.get(), "abcd:0002", lyr::usb::kDefaultUsbId, &id, &error));
    EXPECT_EQ(id, (UsbId{0xABCD, 2}));
    // A malformed option is an error even though the settings hold a valid id; there is no silent
    // fallback.
    EXPECT_FALSE(lyr::usb::ResolveUsbId(key.get(), "abcd", lyr::usb::kDefaultUsbId, &id, &error));
    ASSERT_TRUE(lyr::usb::ResolveUsbId(nullptr, "", lyr::usb::kDefaultUsbId, &id, &error));
    EXPECT_EQ(id, lyr::usb::kDefaultUsbId);

    // Each half falls back on its own: the product comes from the settings, the vendor from the
    // defaults.
    keyFrom("UsbProductId = 0x2\n", &d, &key);
    ASSERT_TRUE(lyr::usb::ResolveUsbId(key.get(), "", lyr::usb::kDefaultUsbId, &id, &error));
    EXPECT_EQ(id, (UsbId{lyr::usb::kDefaultUsbId.vendor, 2}));
    // 0x10000 is one more than 16 bits can hold and twelve is not a number. Both must fail instead
    // of being cut to 0 or replaced by the default.
    for (std::string name : {"UsbVendorId", "UsbProductId"})
        for (const char* value : {"0x10000", "twelve"}) {
            keyFrom(name + " = " + value + "\n", &d, &key);
            // Cleared so that the message of the round before cannot satisfy the check below.
            error.clear();
            EXPECT_FALSE(lyr::usb::ResolveUsbId(key.get(), "", lyr::usb::kDefaultUsbId, &id, &error)) << name << value;
            EXPECT_NE(error.find("\"" + name + "\""), std::string::npos) << error;
        }
}

// libusb keeps return codes and transfer states in separate enums, hence two tables and two
// functions: a timeout is -7 as a return code but 2 as a transfer state.
TEST(LibusbStatus, ErrorsAndTransferStatesMapToFrameworkStatuses) {
    struct Case {
        int code;
        lyr::wdf::NTSTATUS status;
    } errors[] = {{LIBUSB_SUCCESS, lyr::wdf::STATUS_SUCCESS},
                  {LIBUSB_ERROR_TIMEOUT, lyr::wdf::STATUS_IO_TIMEOUT},
                  {LIBUSB_ERROR_NO_DEVICE, lyr::wdf::STATUS_DEVICE_NOT_CONNECTED},
                  {LIBUSB_ERROR_PIPE, lyr::wdf::STATUS_IO_DEVICE_ERROR},
                  {LIBUSB_ERROR_NO_MEM, lyr::wdf::STATUS_INSUFFICIENT_RESOURCES},
                  {LIBUSB_ERROR_ACCESS, lyr::wdf::STATUS_UNSUCCESSFUL},
                  {LIBUSB_ERROR_BUSY, lyr::wdf::STATUS_INVALID_DEVICE_STATE}},
      transfers[] = {{LIBUSB_TRANSFER_COMPLETED, lyr::wdf::STATUS_SUCCESS},
                     {LIBUSB_TRANSFER_TIMED_OUT, lyr::wdf::STATUS_IO_TIMEOUT},
                     {LIBUSB_TRANSFER_CANCELLED, lyr::wdf::STATUS_CANCELLED},
                     {LIBUSB_TRANSFER_NO_DEVICE, lyr::wdf::STATUS_DEVICE_NOT_CONNECTED},
                     {LIBUSB_TRANSFER_STALL, lyr::wdf::STATUS_IO_DEVICE_ERROR},
                     {LIBUSB_TRANSFER_OVERFLOW, lyr::wdf::STATUS_IO_DEVICE_ERROR},
                     {LIBUSB_TRANSFER_ERROR, lyr::wdf::STATUS_IO_DEVICE_ERROR}};
    for (const Case& c : errors) EXPECT_EQ(lyr::usb::StatusFromLibusbError(c.code), c.status) << c.code;
    for (const Case& c : transfers) EXPECT_EQ(lyr::usb::StatusFromTransferStatus(c.code), c.status) << c.code;
    // The low two bits of the attributes give the transfer type: 0x0D is binary 1101, and its low
    // bits 01 mean isochronous.
    EXPECT_EQ(lyr::usb::PipeTypeFromAttributes(0x02), lyr::wdf::PipeType::Bulk);
    EXPECT_EQ(lyr::usb::PipeTypeFromAttributes(0x03), lyr::wdf::PipeType::Interrupt);
    EXPECT_EQ(lyr::usb::PipeTypeFromAttributes(0x0D), lyr::wdf::PipeType::Isochronous);  // sync bits ignored
}

TEST(LibusbStatus, OpenErrorsNameTheNodeAndTheRemedy) {
    lyr::usb::UsbLocation w{3, 17, {0x1209, 0x0001}};
    // Bus and address are decimal and padded to three digits, as in the kernel's device paths.
    EXPECT_EQ(w.Node(), "/dev/bus/usb/003/017");
    std::string access = lyr::usb::DescribeOpenError(LIBUSB_ERROR_ACCESS, w, "open");
    EXPECT_NE(access.find("1209:0001 at /dev/bus/usb/003/017: open failed"), std::string::npos) << access;
    EXPECT_NE(access.find("udev rule"), std::string::npos) << access;
    std::string busy = lyr::usb::DescribeOpenError(LIBUSB_ERROR_BUSY, w, "claim interface 0");
    EXPECT_NE(busy.find("claim interface 0 failed"), std::string::npos) << busy;
    EXPECT_NE(busy.find("another program"), std::string::npos) << busy;
}

}  // namespace
