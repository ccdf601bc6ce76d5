#pragma once
// The filter program without its window: the filter table (configuration image and run-time
// fields), the configuration file, start-up and close, the processing thread, the setup of each
// filter, the id capture, the server events, the host commands and the image exchange.
//
// Threads:
// - the main thread (the dialog thread of the program) calls every public operation and runs
//   the tasks the core posts through `Post`: server events, refreshes, the close request;
// - the processing thread (started by Start, ended by Close) runs the filter cycle.
// The table image is guarded by m_mutex: the main thread edits it under the lock and raises the
// re-setup or count-changed request after the edit; the processing thread takes a copy of the
// rows it sets up, designs from the copy, and stores the clamped values and designed states
// back only for rows no edit touched since the copy. An image from a host is validated and
// clamped as a copy and installed by the processing thread between two passes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/Result.h"
#include "sigfilter/FilterCycle.h"
#include "sigfilter/app/core/FilterImage.h"
#include "sigfilter/app/core/HostPort.h"
#include "suite/Srvctrl1.h"

namespace lyr::sigfilter::app {

inline constexpr const char16_t* kCaption = u"Фильтрация сигналов";

// Runs a task on the main thread, later.
using Post = std::function<void(std::function<void()>)>;

struct CoreOptions {
    std::u16string programName = u"sigfilter";  // file name of the program, without folder
    bool noFile = false;                        // "-z": no configuration file read or written
    std::string configDir;                      // the path control's "DirConfig"; the file name is appended
    int instance = 1;                           // the lowest free instance slot
    int idCaptureDelayMs = 1100;                // from a setup to the capture of the input ids
};

enum class Switch { HighPass, LowPass, Envelope };

// The texts of one table row, columns 0..15, and what the window needs to draw it.
struct RowView {
    std::u16string cells[16];
    bool highPassOn = false, lowPassOn = false, envelopeOn = false;
    // Full scales and units of the level bars.
    float inputMax = 1.0f, outputMax = 1.0f;
    std::u16string inputUnit;
};

// Running state of the processing thread.
inline constexpr int kRunning = 1;
inline constexpr int kStopping = 0;
inline constexpr int kFinished = -1;

class FilterCore {
public:
    FilterCore(suite::CSrvctrl1& server, FilterHostPort& host, Post post);
    ~FilterCore();
    FilterCore(const FilterCore&) = delete;
    FilterCore& operator=(const FilterCore&) = delete;

    // Window hooks, set before Start; called on the main thread.
    std::function<void(int row)> rowChanged;  // redraw one row
    std::function<void()> rowsChanged;        // the count or every row changed: rebuild the table
    std::function<void()> namesChanged;       // refresh the names in columns 1 and 3
    std::function<void()> closeRequested;     // the program closes itself (the close of the table follows)

    // Start-up after the window exists: resets the image, attaches to a host, stores the
    // program name, connects, loads the configuration file (unless hosted or "-z") and starts
    // the processing thread.
    void Start(const CoreOptions& options);
    // Stops the processing thread, saves the configuration (unless hosted or "-z") and detaches
    // from the host. Once; later calls return at once. The save's failure is the result.
    Status Close();

    // Edits, the same path for the table and the host: clamp, store, request a re-setup and
    // redraw the row. Rows are 0..99.
    void ApplyCount(int count);
    [[nodiscard]] static int ParseCount(std::u16string_view text);
    void SetName(int row, std::u16string_view name);
    void SelectInput(int row, int channel);
    void SetMode(int row, int mode);
    void SetSwitch(int row, Switch which, bool on);
    void SetCutoff(int row, Switch which, double hz);  // high-pass or low-pass, if on
    void SetEnvelopeTime(int row, double ms);          // if on

    // A unit-control command (CommandArrived, then GetCommand).
    void OnCommand(int32_t code, double value);
    // Message 1126: stores the tag and sends the image to the partner. Fails ("Can't send
    // WM_COPYDATA") without a partner.
    Status SendImage(int64_t tag);
    // WM_COPYDATA with an image: 1, or 0 when the program stopped while waiting.
    int64_t OnCopyData(std::span<const std::byte> data);

    // Main-thread timers: the id capture 1100 ms after a setup. Call often (every 100 ms).
    void PollTimers();
    // The level bars (message 1127): {input, output} level per filter of the count; the
    // keep-alive in hosted mode.
    struct Levels {
        float input = 0, output = 0;
    };
    std::vector<Levels> RefreshLevels();

    // The row's texts, with the drawing's clamps stored back.
    RowView DrawRow(int row);
    // Names of the server channels, for the input drop-down list.
    std::vector<std::u16string> ChannelNames();

    int Count() const;
    bool Hosted() const { return m_hosted; }
    int RunningState() const { return m_running.load(std::memory_order_acquire); }
    bool SetupDone() const { return m_setupDone.load(std::memory_order_acquire); }
    FilterImage Image() const;
    std::string ConfigPath() const { return ConfigPath(m_options); }
    // "filtr%02d.cfg" with the instance number, appended to the configuration folder.
    static std::string ConfigPath(const CoreOptions& options);
    int OutputIndex(int row) const { return m_outputIndex[std::size_t(row)].load(std::memory_order_relaxed); }

    // Loading an image (configuration file, host): designed stages back to pending, count,
    // modes and cut-offs clamped, texts terminated. Public for tests.
    void ClampImage(FilterImage& im);

private:
    class ServerPort;

    void OnServerEvent(server::ServerEvent event, double arg);
    void Resetup(bool backToPending);
    void Edited(int row);  // m_mutex held
    void RequestClose();
    float RateOf(int channel);
    int ChannelClamp(int channel, int channels) const;
    void ClampCutoffs(FilterImage& im, int row, float fs);

    // Processing thread.
    void Run();
    void SetupAll(int count, int channels);
    void SetupFilter(int i, int channels);
    void SetBlockTimes(int count);

    suite::CSrvctrl1& m_server;
    FilterHostPort& m_host;
    Post m_post;
    CoreOptions m_options;
    bool m_hosted = false;
    bool m_started = false;
    bool m_closed = false;
    int m_subscription = -1;

    mutable std::mutex m_mutex;
    FilterImage m_image{};                          // guarded by m_mutex
    std::array<std::uint32_t, kFilters> m_edits{};  // guarded by m_mutex; bumped by every edit of a row
    std::optional<FilterImage> m_incoming;          // guarded by m_mutex; a host's image, clamped, to install
    bool m_installed = false;                       // guarded by m_mutex; the processing thread took m_incoming

    std::atomic<int> m_running{kFinished};
    std::atomic<bool> m_resetup{false};
    std::atomic<bool> m_countChanged{false};
    std::atomic<bool> m_setupDone{false};
    std::atomic<bool> m_retime{false};
    std::atomic<double> m_retimeTo{0.0};
    std::atomic<std::int64_t> m_idCaptureAt{0};  // steady-clock nanoseconds; 0: no capture pending
    std::array<std::atomic<int>, kFilters> m_outputIndex{};

    // Processing thread only.
    std::unique_ptr<FilterCycle> m_cycle;
    std::thread m_thread;
};

}  // namespace lyr::sigfilter::app
