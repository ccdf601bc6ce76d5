#pragma once
// The device-access library as the transfer programs use it, over a simulated device
// registry. Every operation takes the device type and number first and returns an int,
// 0 meaning success unless stated. See README.md for the registry file and the recorder
// emulator that answers commands of type-12 devices.
//
// Context: all operations may be called from any thread; one lock guards the registry and
// the devices' open, exclusive and pending-reply states.

#include <cstdint>
#include <span>
#include <string>

namespace lyr::ladc {

// Results of the library's own failures; a registry may inject any other code.
enum LadcError : int {
    kErrNoDevice = 0x101,    // no device at (type, number)
    kErrNotOpen = 0x102,     // LOpen (or LExclusive1Open for commands) was not called
    kErrBusy = 0x103,        // exclusive use is held elsewhere
    kErrNoCommands = 0x104,  // the device has no command channel (not a recorder)
    kErrBadSize = 0x105,     // size outside 8..512 or larger than the buffer
    kErrNoReply = 0x106,     // LReceiveCommand without a command sent before
};

// The readiness LnetGetReady reports for a device that does not exist.
inline constexpr int kNotReady = 0xFFFF;

// The command buffer size of the recorder protocol.
inline constexpr int kCommandBufferSize = 512;

// Selects the registry for the following calls and forgets every open, exclusive and
// pending state. The registry file is $LYR_LADC_REGISTRY when that is set (it must then
// exist), else "ladc_devices.cfg" in `configFolder` (`configFolder` ends with a separator,
// the file name is appended directly; a missing file there means no devices). Recorder
// state files live in $LYR_LADC_STATE_DIR when set, else beside the registry file.
// Returns false with `error` naming the file, the line and the bad field when the registry
// cannot be read; the registry is then empty.
[[nodiscard]] bool Configure(const std::string& configFolder, std::string* error);

// Nonzero: no device at this number.
int AdcOpen(int type, int number);
// The version text first; the device exists when it is not empty and the result is 0.
int AdcGetVersion(int type, int number, std::string& version, std::string& date, std::string& extra);
// The device's input channels are in use when `enable` is 1 and the result 0.
int AdcGetEnableAdc(int type, int number, int& enable);
int LGetSerialNumberDSP(int type, int number, int& serial);
int LGetQuantityChannelADC(int type, int number, int& count);
int LOpen(int type, int number);
int LClose(int type, int number);
// Nonzero: the device is busy (or absent, or not opened).
int LExclusive1Open(int type, int number);
int LExclusive1Close(int type, int number);
// Sends the first `size` bytes of `buffer` as one command; on success `size` is the number
// of bytes taken. Nonzero is a send error code.
int LSendCommand(int type, int number, std::span<const uint8_t> buffer, int& size);
// Receives the reply to the command sent before into `buffer` (`size` in: room, at most the
// buffer's size; out: bytes written). Nonzero is a receive error code.
int LReceiveCommand(int type, int number, std::span<uint8_t> buffer, int& size);
// The device's readiness (not a status): 0 or 1 ready, 0xFF00 reported by some devices in
// place of 0, anything above 1 not ready.
int LnetGetReady(int type, int number);

}  // namespace lyr::ladc
