/*
 * Answers device-access calls from a table of simulated devices held in one process-wide Library.
 * Each call takes the lock, finds its device by (type, number), which loads the registry on first
 * use if Configure has not run, and then works on the fixed device description or on the changing
 * per-device state. A command exchange runs in order: LOpen, LExclusive1Open, LSendCommand,
 * LReceiveCommand. The send computes the reply at once and parks it in the device state, and the
 * receive takes it out again.
 */
#include "platform/ladc/Ladc.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ladc/RecorderEmulator.h"
#include "platform/ladc/Registry.h"

namespace lyr::ladc {
namespace {

constexpr int kRecorderType = 12;
constexpr const char* kRegistryFileName = "ladc_devices.cfg";

struct DeviceState {
    bool open = false;
    bool exclusive = false;
    // Filled by LSendCommand and emptied by the next receive that gets this far or by the next
    // accepted-size send, so at most one reply waits per device.
    std::optional<std::array<uint8_t, kCommandBufferSize>> pendingReply;
    // Returned by LReceiveCommand in place of the reply; 0 means no fault. It counts only while
    // pendingReply is set.
    int pendingReceiveFault = 0;
};

struct Library {
    std::mutex lock;
    // All guarded by lock.
    std::vector<SimDevice> devices;
    // Keyed by (type, number). Some calls create entries on demand, so a default entry means the
    // same as no entry: not open.
    std::map<std::pair<int, int>, DeviceState> states;
    std::string stateDir;  // ends with a separator or is empty
    bool configured = false;
};

// The function-local static is built on first use, and the language makes that initialisation
// thread-safe, so the lock exists before anyone needs it.
Library& Lib() {
    static Library lib;
    return lib;
}

// Keeps the trailing slash: "/a/b.cfg" gives "/a/", and a bare file name gives "", which stands
// for the working folder.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string WithSeparator(std::string dir) {
    if (!dir.empty() && dir.back() != '/') {
        dir += '/';
    }
    return dir;
}

// Caller holds lib.lock. Selects the files and loads the registry (see Configure).
bool Load(Library& lib, const std::string& configFolder, std::string* error) {
    // Set before anything can fail, so that a failed load is not repeated by EnsureConfigured on
    // every later lookup.
    lib.configured = true;
    // Cleared up front, so each early return below leaves an empty registry and no state from the
    // previous one.
    lib.devices.clear();
    lib.states.clear();

    const char* env = std::getenv("LYR_LADC_REGISTRY");
    // A variable that is set but empty counts as unset.
    const bool fromEnv = env && *env;
    const std::string path = fromEnv ? std::string(env) : configFolder + kRegistryFileName;
    const char* stateEnv = std::getenv("LYR_LADC_STATE_DIR");
    lib.stateDir = stateEnv && *stateEnv ? WithSeparator(stateEnv) : FolderOf(path);

    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (fromEnv && error) {
            *error = "device registry \"" + path + "\" (LYR_LADC_REGISTRY) cannot be opened";
        }
        return !fromEnv;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        if (error) {
            *error = "device registry \"" + path + "\" cannot be read";
        }
        return false;
    }
    std::string why;
    auto devices = ParseRegistry(text, &why);
    if (!devices) {
        if (error) {
            *error = "device registry \"" + path + "\", " + why;
        }
        return false;
    }
    // Installed only after the whole text has parsed, so a bad line never leaves half a registry
    // behind.
    lib.devices = std::move(*devices);
    return true;
}

// Caller holds lib.lock. Without a Configure call the registry is found as for an empty
// configuration folder (the working folder).
void EnsureConfigured(Library& lib) {
    // The result can be dropped because a failed load leaves no devices, and lookups then report
    // the device as absent.
    if (!lib.configured) {
        (void)Load(lib, std::string(), nullptr);
    }
}

// Caller holds lib.lock.
const SimDevice* Find(Library& lib, int type, int number) {
    EnsureConfigured(lib);
    for (const auto& d : lib.devices) {
        if (d.type == type && d.number == number) {
            // Points into lib.devices, so it is valid only while the caller keeps the lock; a
            // reload replaces the vector.
            return &d;
        }
    }
    return nullptr;
}

// Named by serial alone: serial 7 with stateDir "/tmp/" gives "/tmp/osprey7.rec". Recorders with
// equal serials share one file.
std::string StateFile(const Library& lib, const SimDevice& device) {
    return lib.stateDir + "osprey" + std::to_string(device.serial) + ".rec";
}

// The first entry for a code wins; later ones for the same code have no effect.
const CommandFault* FaultFor(const std::vector<CommandFault>& faults, uint16_t code) {
    for (const auto& f : faults) {
        if (f.code == code) {
            return &f;
        }
    }
    return nullptr;
}

}  // namespace

bool Configure(const std::string& configFolder, std::string* error) {
    auto& lib = Lib();
    std::lock_guard guard(lib.lock);
    return Load(lib, configFolder, error);
}

// Only tests that the device exists. It does not set the open flag that LOpen sets and the command
// calls require.
int AdcOpen(int type, int number) {
    auto& lib = Lib();
    std::lock_guard guard(lib.lock);
    return Find(lib, type, number) ? 0 : kErrNoDevice;
}

// The outputs are cleared before the lookup, so a failed lookup leaves no old text. The version is
// filled in even when versionResult is nonzero, so callers must check the result as well as the
// text.
int AdcGetVersion(int type, int number, std::string& version, std::string& date, std::string& extra) {
    version.clear();
    date.clear();
    extra.clear();
    auto& lib = Lib();
    std::lock_guard guard(lib.lock);
    const SimDevice* d = Find(lib, type, number);
    if (!d) {
        return kErrNoDevice;
    }
    version = d->version;
    return d->versionResult;
}

int AdcGetEnableAdc(int type, int number, int& enable) {
    auto& lib = Lib();
    std::lock_guard guard(lib.lock);
    const SimDevice* d = Find(lib, type, number);
    if (!d) {
        enable = 0;
        return kErrNoDevice;
    }
    enable = d->enable;
    return d->enableResult;
}

int LGetSerialNumberDSP(int type, int number, int& serial) {
    auto& lib = Lib();
    std::lock_guard guard(lib.lock);
    const SimDevice* d = Find(lib, type, number);
    serial = d ? d->serial : 0;
    return d ? 0 : kErrNoDevice;
}

int LGetQuantityChannelADC(int type, int number, int& count) {
    auto& lib = Lib();
    std::lock_guard guard(lib.lock);
    const SimDevice* d = Find(lib, type, number);
    count = d ? d->channels : 0;
    return d ? 0 : kErrNoDevice;
}

// Opens are not counted: a repeated LOpen succeeds and a single LClose ends them all.
int LOpen(int type, int number) {
    auto& lib = Lib();
    std::lock_guard guard(lib.lock);
    if (!Find(lib, type, number)) {
        return kErrNoDevice;
    }
    lib.states[{type, number}].open = true;
    return 0;
}

int LClose(int type, int number) {
    auto& lib = Lib();
    std::lock_guard guard(lib.lock);
    if (!Find(lib, type, number)) {
        return kErrNoDevice;
    }
    auto it = lib.states.find({type, number});
    if (it == lib.states.end() || !it->second.open) {
        return kErrNotOpen;
    }
    // Erasing the entry also drops exclusive use and any waiting reply, so the next LOpen starts
    // afresh.
    lib.states.erase(it);
    return 0;
}

int LExclusive1Open(int type, int number) {
    auto& lib = Lib();
    std::lock_guard guard(lib.lock);
    const SimDevice* d = Find(lib, type, number);
    if (!d) {
        return kErrNoDevice;
    }
    auto& state = lib.states[{type, number}];
    if (!state.open) {
        return kErrNotOpen;
    }
    // The registry's busy flag refuses every claim, while state.exclusive refuses a second claim
    // until LExclusive1Close, even from the same caller.
    if (d->busy || state.exclusive) {
        return kErrBusy;
    }
    state.exclusive = true;
    return 0;
}

int LExclusive1Close(int type, int number) {
    auto& lib = Lib();
    std::lock_guard guard(lib.lock);
    if (!Find(lib, type, number)) {
        return kErrNoDevice;
    }
    auto& state = lib.states[{type, number}];
    if (!state.exclusive) {
        return kErrNotOpen;
    }
    state.exclusive = false;
    return 0;
}

int LSendCommand(int type, int number, std::span<const uint8_t> buffer, int& size) {
    auto& lib = Lib();
    std::lock_guard guard(lib.lock);
    const SimDevice* d = Find(lib, type, number);
    if (!d) {
        return kErrNoDevice;
    }
    auto& state = lib.states[{type, number}];
    if (!state.open || !state.exclusive) {
        return kErrNotOpen;
    }
    if (d->type != kRecorderType) {
        return kErrNoCommands;
    }
    // The lower bound is tested before the cast, so a negative size cannot turn into a huge one.
    // It also guarantees the 8-byte head that AnswerRecorderCommand reads.
    if (size < 8 || size > kCommandBufferSize || static_cast<size_t>(size) > buffer.size()) {
        return kErrBadSize;
    }
    const auto request = buffer.first(static_cast<size_t>(size));
    // Low byte first: bytes 0x31, 0x01 give 0x0131, which is 305.
    const uint16_t code = static_cast<uint16_t>(request[0] | (request[1] << 8));
    // Dropped before the fault check, so after a failed send a receive cannot return the answer to
    // an older command.
    state.pendingReply.reset();
    if (const CommandFault* f = FaultFor(d->sendFaults, code)) {
        return f->value;
    }
    // Looked up now but reported only by the matching LReceiveCommand; the send itself still
    // succeeds.
    const CommandFault* rf = FaultFor(d->receiveFaults, code);
    state.pendingReceiveFault = rf ? rf->value : 0;
    // A reply the recorder would refuse to receive is never computed, so a failed receive
    // of a write leaves the slot unchanged.
    state.pendingReply =
        rf ? std::array<uint8_t, kCommandBufferSize>{} : AnswerRecorderCommand(*d, StateFile(lib, *d), request);
    return 0;
}

int LReceiveCommand(int type, int number, std::span<uint8_t> buffer, int& size) {
    auto& lib = Lib();
    std::lock_guard guard(lib.lock);
    if (!Find(lib, type, number)) {
        return kErrNoDevice;
    }
    auto& state = lib.states[{type, number}];
    if (!state.open || !state.exclusive) {
        return kErrNotOpen;
    }
    if (!state.pendingReply) {
        return kErrNoReply;
    }
    // Taken out before the fault and size checks, so a reply is handed out at most once, and a
    // receive that fails on either check uses it up too.
    const auto reply = *state.pendingReply;
    const int fault = state.pendingReceiveFault;
    state.pendingReply.reset();
    state.pendingReceiveFault = 0;
    if (fault != 0) {
        return fault;
    }
    if (size < 8 || static_cast<size_t>(size) > buffer.size()) {
        return kErrBadSize;
    }
    // With size 100 only the first 100 bytes are delivered; with size 1024 and a buffer that
    // large, size comes back as 512.
    const size_t n = std::min<size_t>(static_cast<size_t>(size), reply.size());
    std::memcpy(buffer.data(), reply.data(), n);
    size = static_cast<int>(n);
    return 0;
}

int LnetGetReady(int type, int number) {
    auto& lib = Lib();
    std::lock_guard guard(lib.lock);
    const SimDevice* d = Find(lib, type, number);
    return d ? d->ready : kNotReady;
}

}  // namespace lyr::ladc
