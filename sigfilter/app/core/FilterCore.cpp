/*
 * Runs the channel filters: the main thread edits one shared image of settings, and a processing
 * thread turns it into filter setups and moves blocks from the server's input channels to its
 * output channels. m_mutex guards the image, while atomic flags ask the thread for a re-setup, new
 * block times or a new set of outputs, which it handles between passes. Start connects and
 * launches the thread; Close joins it before saving. Settings come from a file, or from the host
 * when one is attached. Server events and the thread's notices reach the main thread through
 * m_post.
 */
#include "sigfilter/app/core/FilterCore.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

#include "platform/text/TextUtf.h"
#include "sigfilter/FilterDesign.h"
#include "sigfilter/UnitConversion.h"

namespace lyr::sigfilter::app {
namespace {

using Clock = std::chrono::steady_clock;
// Serves both as the pause between two passes and as the polling step of the main thread's waits.
constexpr int kBufferWaitMs = 10;

// Nanoseconds of the steady clock, so a change of the wall clock cannot shift the id capture
// timer.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A host's value as an integer: truncated, saturated, NaN as 0.
int ToInt(double v) {
    // NaN has to go first: it fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(v)) return 0;
    // The limits are tested before the cast, since converting an out-of-range double is undefined.
    // 3e9 gives 2147483647, and -2.7 gives -2.
    if (v >= 2147483647.0) return std::numeric_limits<int>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// Pending and designed both count as switched on; a state with any other value counts as off.
bool IsOn(std::int32_t state) { return state == kStagePending || state == kStageDesigned; }

// The table's band of a cut-off: [Fs/10000, Fs/2]; a value that is not a number becomes the
// lower end.
float TableCutoff(float v, float fs) {
    // At fs = 1000 the band is 0.1 to 500 Hz.
    const float lo = fs / 10000, hi = fs * 0.5f;
    // Infinity takes this way too, so it ends at the lower limit and not at Fs/2.
    if (!std::isfinite(v)) return lo;
    return std::max(lo, std::min(v, hi));
}

std::u16string Format(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return Utf8ToUtf16Lossy(buf);
}

// The reference as the table prints it: "%f", then one more decimal for every tenfold step
// below 0.99, down to "%#4.10f" below 9.9e-10.
std::u16string ReferenceText(float reference) {
    std::u16string text = Format("%f", reference);
    double threshold = 0.99;
    // Each threshold still above the value overwrites the text, so the last match wins: 0.05 is
    // below 0.99 and 0.099 but not 0.0099, which gives two decimals, "0.05". Zero passes all ten
    // steps.
    for (int decimals = 1; decimals <= 10; ++decimals, threshold /= 10) {
        if (reference < float(threshold)) {
            char format[16];
            std::snprintf(format, sizeof format, "%%#4.%df", decimals);
            text = Format(format, reference);
        }
    }
    return text;
}

// The first occurrence of `from` in `name` replaced by `to`, cut to a name's length.
std::u16string Renamed(const std::u16string& name, const std::u16string& from, const std::u16string& to) {
    std::u16string r = name;
    const auto pos = r.find(from);
    if (pos != std::u16string::npos) r.replace(pos, from.size(), to);
    // Replacing a short name by a longer one can exceed the limit; the end of the text is dropped.
    if (r.size() > kMaxNameLength) r.resize(kMaxNameLength);
    return r;
}

}  // namespace

// The processing thread's view of the server: a block is there when the input's newest time has
// reached it. The newest time of each input is asked once per pass: the filters reading one
// channel see the same time, and data that arrive during the pass are taken at the next one.
class FilterCore::ServerPort : public BlockPort {
public:
    // Keeps a reference to the caller's input table, so Run can refill the table for each pass
    // without building a new port. The table must outlive the port.
    ServerPort(suite::CSrvctrl1& server, const std::array<int, kFilters>& inputs)
        : m_server(server), m_inputs(inputs) {}
    // Has to run before each pass; with the old times kept, Read would go on refusing blocks that
    // have arrived since.
    void NewPass() { m_times.clear(); }
    std::size_t Read(int filter, double t, std::span<float> dst) override {
        const int input = m_inputs[std::size_t(filter)];
        auto it = std::find_if(m_times.begin(), m_times.end(), [&](const auto& e) { return e.first == input; });
        if (it == m_times.end()) it = m_times.insert(m_times.end(), {input, m_server.GetChannelTime(input)});
        // With a newest time of 12.0, a block at t = 12.1 returns 0 and is tried again later,
        // while one at t = 12.0 is read.
        if (it->second < t) return 0;
        (void)m_server.ReadChannelBlock(input, 0, t, int32_t(dst.size()), dst.data());
        return dst.size();
    }
    void Write(int filter, double t, std::span<const float> y) override {
        (void)m_server.WriteOutputBlock(filter, t, int32_t(y.size()), y.data());
    }

private:
    suite::CSrvctrl1& m_server;
    const std::array<int, kFilters>& m_inputs;
    std::vector<std::pair<int, double>> m_times;  // this pass: input channel, its newest time
};

FilterCore::FilterCore(suite::CSrvctrl1& server, FilterHostPort& host, Post post)
    : m_server(server), m_host(host), m_post(std::move(post)), m_cycle(std::make_unique<FilterCycle>()) {
    ResetImage(m_image);
    // -1 stands for an output whose channel is not known; RefreshLevels shows level 0 for it.
    for (auto& o : m_outputIndex) o.store(-1);
}

// Close does its work once, so an earlier explicit call does no harm. The save status is lost
// here; a caller that needs it calls Close itself.
FilterCore::~FilterCore() { (void)Close(); }

// Instance 3 gives "filtr03.cfg". The directory is joined as it stands, so configDir must end with
// its separator.
std::string FilterCore::ConfigPath(const CoreOptions& options) {
    char name[32];
    std::snprintf(name, sizeof name, "filtr%02d.cfg", options.instance);
    return options.configDir + name;
}

// Takes m_mutex itself, so it is called outside the locked blocks.
int FilterCore::Count() const {
    std::lock_guard lock(m_mutex);
    return m_image.count;
}

// Hands out a full copy, which the caller can read without the lock while edits go on.
FilterImage FilterCore::Image() const {
    std::lock_guard lock(m_mutex);
    return m_image;
}

int FilterCore::ChannelClamp(int channel, int channels) const {
    // With 4 channels, 7 becomes 3. With none, the inner max keeps the upper bound at 0, because
    // std::clamp needs a bound not below the lower one.
    return std::clamp(channel, 0, std::max(channels - 1, 0));
}

float FilterCore::RateOf(int channel) {
    return m_server.GetChannelRate(ChannelClamp(channel, m_server.GetChannelCount()));
}

void FilterCore::ClampCutoffs(FilterImage& im, int row, float fs) {
    im.lowPassCutoff[row] = TableCutoff(im.lowPassCutoff[row], fs);
    im.highPassCutoff[row] = TableCutoff(im.highPassCutoff[row], fs);
}

// Brings an image from a file or from the host into the ranges the other methods expect. The
// cut-off limits depend on the input's rate, so the server is asked here, and Start calls this
// after Connect.
void FilterCore::ClampImage(FilterImage& im) {
    WriteText(im.programName, ReadText(im.programName));
    im.count = std::clamp<std::int32_t>(im.count, 1, kFilters);
    for (int i = 0; i < kFilters; ++i) {
        // The qualifier selects the free function; the member SetName would lock the shared image
        // and count an edit.
        app::SetName(im, i, Name(im, i));
        for (lei32* state : {&im.lowPassState[i], &im.highPassState[i], &im.envelopeState[i]}) {
            // A loaded image may say "designed", but this process has no design made from it yet,
            // so the stage goes back to pending. Unknown states become off.
            if (*state == kStageDesigned) *state = kStagePending;
            if (!IsOn(*state)) *state = kStageOff;
        }
        im.mode[i] = ClampMode(im.mode[i]);
        ClampCutoffs(im, i, RateOf(im.input[i]));
        if (!std::isfinite(im.envelopeTime[i].get())) im.envelopeTime[i] = 0.0f;
    }
}

// The order matters: the host decides whether the file is used, the server must be connected
// before the image is clamped, and the image must be in place before the thread reads it. A second
// call does nothing.
void FilterCore::Start(const CoreOptions& options) {
    if (m_started) return;
    m_started = true;
    m_options = options;
    {
        std::lock_guard lock(m_mutex);
        ResetImage(m_image);
        WriteText(m_image.programName, options.programName);
    }
    m_hosted = m_host.AttachWindow() == 0;
    (void)m_server.Connect();
    // The callback only forwards the event through m_post, so OnServerEvent runs on the main
    // thread and may call the change callbacks.
    m_subscription = m_server.Subscribe(
        [this](server::ServerEvent e, double arg) { m_post([this, e, arg] { OnServerEvent(e, arg); }); });
    if (!m_hosted && !options.noFile) {
        // Loading and clamping work on a copy, so the lock is not held during file access and
        // server queries.
        FilterImage im;
        {
            std::lock_guard lock(m_mutex);
            im = m_image;
        }
        std::ifstream f(ConfigPath(), std::ios::binary);
        std::vector<std::byte> bytes;
        if (f) {
            f.seekg(0, std::ios::end);
            const auto size = f.tellg();
            // Only a file of exactly the image's size is read. Another size, or a failed read,
            // leaves `bytes` empty.
            if (size == std::streamoff(kImageBytes)) {
                bytes.resize(kImageBytes);
                f.seekg(0);
                f.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(kImageBytes));
                if (!f) bytes.clear();
            }
        }
        // When the test fails, im keeps the reset image with the program's name, and those
        // defaults are clamped and used.
        if (IsImageOf(bytes, options.programName)) std::memcpy(&im, bytes.data(), kImageBytes);
        ClampImage(im);
        std::lock_guard lock(m_mutex);
        m_image = im;
    }
    // Must precede the thread's start: Run leaves its loop as soon as the state is not kRunning.
    m_running.store(kRunning, std::memory_order_release);
    m_thread = std::thread([this] { Run(); });
    if (rowsChanged) rowsChanged();
}

// Stops and joins the thread first, so the image that is saved no longer changes under it. A call
// before Start, or a second call, returns success without doing anything.
Status FilterCore::Close() {
    if (!m_started || m_closed) return {};
    m_closed = true;
    int expected = kRunning;
    // Changes kRunning only; a thread that has already ended keeps its kFinished.
    m_running.compare_exchange_strong(expected, kStopping);
    if (m_thread.joinable()) m_thread.join();
    if (m_subscription >= 0) m_server.Unsubscribe(m_subscription);
    Status saved;
    if (!m_hosted && !m_options.noFile) {
        const FilterImage im = Image();
        std::ofstream f(ConfigPath(), std::ios::binary | std::ios::trunc);
        if (f) f.write(reinterpret_cast<const char*>(&im), std::streamsize(kImageBytes));
        // A failed open and a failed write both leave the stream false, so one test covers them.
        if (!f) saved = Error(ErrorCode::Io, "cannot write the configuration file \"" + ConfigPath() + "\"");
    }
    if (m_hosted) (void)m_host.DetachWindow();
    return saved;
}

// Run calls this from the processing thread, which cannot join itself. It therefore only marks the
// stop and posts the callback; Close does the join.
void FilterCore::RequestClose() {
    int expected = kRunning;
    m_running.compare_exchange_strong(expected, kStopping);
    m_post([this] {
        if (closeRequested) closeRequested();
    });
}

// ---- edits (main thread) ----

void FilterCore::Edited(int row) {
    // Callers hold m_mutex. SetupFilter compares this counter with the value it read at its start,
    // to learn whether the row was edited meanwhile.
    ++m_edits[std::size_t(row)];
    m_resetup.store(true, std::memory_order_release);
}

void FilterCore::ApplyCount(int count) {
    count = std::clamp(count, 1, kFilters);
    {
        std::lock_guard lock(m_mutex);
        const int old = m_image.count;
        // An equal count stops here, because a change makes the thread delete and recreate all
        // outputs.
        if (count == old) return;
        // Going from 3 to 5 resets rows 3 and 4, counted from 0. Lowering the count leaves the
        // dropped rows alone; they are reset when the count rises again. Names and cut-offs are
        // not reset.
        for (int i = std::max(old, 0); i < count; ++i) {
            m_image.input[i] = 0;
            m_image.inputId[i] = -1;
            m_image.mode[i] = 0;
            m_image.lowPassState[i] = kStageOff;
            m_image.highPassState[i] = kStageOff;
            m_image.envelopeState[i] = kStageOff;
            m_image.envelopeTime[i] = 0.0f;
            ++m_edits[std::size_t(i)];
        }
        m_image.count = count;
    }
    // No re-setup flag is needed: Run sets up all rows itself after it has recreated the outputs.
    m_countChanged.store(true, std::memory_order_release);
    if (rowsChanged) rowsChanged();
}

int FilterCore::ParseCount(std::u16string_view text) {
    // The leading integer of the text, as an integer field reads it; nothing readable gives 0.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
    // The cap in each step keeps a long digit string from overflowing. "12abc" gives 12, "-5"
    // gives 1, and "999999999999" stops at 100000 and ends at kFilters.
    long long v = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        v = std::min(v * 10 + (text[i] - u'0'), 100000LL);
    return std::clamp(int(negative ? -v : v), 1, kFilters);
}

void FilterCore::SetName(int row, std::u16string_view name) {
    if (row < 0 || row >= kFilters) return;
    {
        std::lock_guard lock(m_mutex);
        app::SetName(m_image, row, name);
        Edited(row);
    }
    // Called after the lock is released, since a handler that redraws the row gets to DrawRow,
    // which takes m_mutex.
    if (rowChanged) rowChanged(row);
}

// Changes the input and, without a host, carries the new channel's name into the filter's name.
void FilterCore::SelectInput(int row, int channel) {
    if (row < 0 || row >= kFilters) return;
    const int channels = m_server.GetChannelCount();
    channel = ChannelClamp(channel, channels);
    {
        std::lock_guard lock(m_mutex);
        // Read before the input is overwritten; afterwards the old channel's number is gone.
        const std::u16string oldName = m_server.GetChannelName(ChannelClamp(m_image.input[row], channels));
        m_image.input[row] = channel;
        // The stored id belongs to the old channel. Left in place, it would make SetupFilter
        // search for that channel and undo the choice.
        m_image.inputId[row] = -1;
        // An empty old name is contained in every name: renaming then would prepend the new one.
        if (!m_hosted && !oldName.empty()) {
            // With the old input "ch1" and the new one "ch2", "ch1 low" becomes "ch2 low". A name
            // that does not contain the old one stays.
            const std::u16string name = Name(m_image, row);
            if (name.find(oldName) != std::u16string::npos)
                app::SetName(m_image, row, Renamed(name, oldName, m_server.GetChannelName(channel)));
        }
        Edited(row);
    }
    if (rowChanged) rowChanged(row);
}

void FilterCore::SetMode(int row, int mode) {
    if (row < 0 || row >= kFilters) return;
    {
        std::lock_guard lock(m_mutex);
        m_image.mode[row] = ClampMode(mode);
        Edited(row);
    }
    if (rowChanged) rowChanged(row);
}

void FilterCore::SetSwitch(int row, Switch which, bool on) {
    if (row < 0 || row >= kFilters) return;
    const float fs = [&] {
        std::lock_guard lock(m_mutex);
        return RateOf(m_image.input[row]);
    }();
    {
        std::lock_guard lock(m_mutex);
        // Switching on gives pending even for a designed stage, so the stage is designed again.
        const std::int32_t state = on ? kStagePending : kStageOff;
        switch (which) {
            case Switch::HighPass:
                m_image.highPassState[row] = state;
                // The cut-off is limited only when the stage goes on; switching off keeps the
                // value for later use.
                if (on) m_image.highPassCutoff[row] = TableCutoff(m_image.highPassCutoff[row], fs);
                break;
            case Switch::LowPass:
                m_image.lowPassState[row] = state;
                if (on) m_image.lowPassCutoff[row] = TableCutoff(m_image.lowPassCutoff[row], fs);
                break;
            case Switch::Envelope: m_image.envelopeState[row] = state; break;
        }
        Edited(row);
    }
    if (rowChanged) rowChanged(row);
}

void FilterCore::SetCutoff(int row, Switch which, double hz) {
    // The envelope has no cut-off, and the two-way choices below would take it for the low-pass.
    if (row < 0 || row >= kFilters || which == Switch::Envelope) return;
    {
        std::lock_guard lock(m_mutex);
        lei32& state = which == Switch::HighPass ? m_image.highPassState[row] : m_image.lowPassState[row];
        lef32& cutoff = which == Switch::HighPass ? m_image.highPassCutoff[row] : m_image.lowPassCutoff[row];
        // A stage that is off ignores a new cut-off, so the switch command has to come first.
        if (!IsOn(state)) return;
        float v = static_cast<float>(hz);
        // Negative values go through 0 to the lower limit: at fs = 1000, -5 becomes 0.1 and 900
        // becomes 500.
        if (v < 0) v = 0;
        cutoff = TableCutoff(v, RateOf(m_image.input[row]));
        state = kStagePending;
        Edited(row);
    }
    if (rowChanged) rowChanged(row);
}

void FilterCore::SetEnvelopeTime(int row, double ms) {
    if (row < 0 || row >= kFilters) return;
    {
        std::lock_guard lock(m_mutex);
        if (!IsOn(m_image.envelopeState[row])) return;
        float v = static_cast<float>(ms);
        // Written as a negation so that NaN, which fails every comparison, becomes 0 along with
        // the negative values.
        if (!(v >= 0)) v = 0;
        m_image.envelopeTime[row] = v;
        m_image.envelopeState[row] = kStagePending;
        Edited(row);
    }
    if (rowChanged) rowChanged(row);
}

// ---- host commands and image exchange (main thread) ----

void FilterCore::OnCommand(int32_t code, double value) {
    // Code 0 sets the number of filters and belongs to no row.
    if (code == 0) {
        ApplyCount(ToInt(value));
        return;
    }
    if (code < 10 || code > 1009) return;
    // The tens give the row and the last digit the item: code 25 is row 1, item 5, the low-pass
    // cut-off of the second filter.
    const int row = code / 10 - 1;
    const int v = ToInt(value);
    switch (code % 10) {
        case 0: SelectInput(row, v); break;
        case 1: SetMode(row, v); break;
        // Switches use the truncated value, so 0.5 counts as 0 and switches off.
        case 2: SetSwitch(row, Switch::HighPass, v != 0); break;
        case 3: SetCutoff(row, Switch::HighPass, value); break;
        case 4: SetSwitch(row, Switch::LowPass, v != 0); break;
        case 5: SetCutoff(row, Switch::LowPass, value); break;
        case 6: SetSwitch(row, Switch::Envelope, v != 0); break;
        case 7: SetEnvelopeTime(row, value); break;
        case 8: {
            // A row beyond the count has no output to wait for, so the command ends without a
            // reply.
            if (row >= Count()) return;
            // The outputs exist once the processing thread created them; without them the wait
            // ends after about 2 s, or when the program stops, and the reply carries 0.
            int32_t id = 0;
            const auto deadline = Clock::now() + std::chrono::seconds(2);
            while (RunningState() == kRunning && Clock::now() < deadline) {
                if (m_server.GetOutputChannelId(row, &id) == 0 && id != 0) break;
                // A failed call may have left something in id; clearing it makes the reply after a
                // timeout carry 0.
                id = 0;
                SleepMs(kBufferWaitMs);
            }
            float reply = 0.0f;
            (void)m_host.SendReply(0, &reply, id);
            break;
        }
        case 9: {
            int32_t textCode = 0;
            std::string text;
            if (m_host.GetCommandString(&textCode, &text) != 0) return;
            // The row comes from the code read back with the text, so name and row belong to the
            // same command.
            const int target = textCode / 10 - 1;
            if (textCode >= 10 && target < kFilters) SetName(target, Utf8ToUtf16Lossy(text));
            break;
        }
    }
}

Status FilterCore::SendImage(int64_t tag) {
    FilterImage im;
    {
        std::lock_guard lock(m_mutex);
        m_image.exchangeTag = static_cast<std::int32_t>(tag);
        // The copy is sent without the lock, so the processing thread can go on using the image
        // while the partner takes the data.
        im = m_image;
    }
    if (!m_host.HasPartner()) return Error(ErrorCode::NotFound, "Can't send WM_COPYDATA");
    const auto bytes = std::as_bytes(std::span(&im, 1));
    if (m_host.SendCopyData(1, bytes) == 0) return Error(ErrorCode::Io, "Can't send WM_COPYDATA");
    return {};
}

int64_t FilterCore::OnCopyData(std::span<const std::byte> data) {
    // Blocks the main thread until the first setup is done, and gives up with 0 when the program
    // stops.
    while (!SetupDone()) {
        if (RunningState() != kRunning) return 0;
        SleepMs(kBufferWaitMs);
    }
    // An image that does not match this program is answered with 1 but not installed.
    if (!IsImageOf(data, m_options.programName)) return 1;
    FilterImage im;
    // Copied bytewise, as the received bytes need not be aligned for a FilterImage.
    std::memcpy(&im, data.data(), kImageBytes);
    ClampImage(im);
    {
        std::lock_guard lock(m_mutex);
        // Image and flag change under one lock, so the wait below cannot take the flag of an
        // earlier image for this one.
        m_incoming = im;
        m_installed = false;
    }
    // The processing thread installs it between two passes.
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_installed) break;
        }
        // Once the thread is stopping it may never take the image, so the wait must end here.
        if (RunningState() != kRunning) return 0;
        SleepMs(kBufferWaitMs);
    }
    if (rowsChanged) rowsChanged();
    return 1;
}

// ---- events and timers (main thread) ----

void FilterCore::Resetup(bool backToPending) {
    {
        std::lock_guard lock(m_mutex);
        // Designed stages go back to pending because their design depends on the channel's rate,
        // which may have changed.
        if (backToPending)
            for (int i = 0; i < kFilters; ++i)
                for (lei32* s : {&m_image.lowPassState[i], &m_image.highPassState[i], &m_image.envelopeState[i]})
                    if (*s == kStageDesigned) *s = kStagePending;
    }
    m_resetup.store(true, std::memory_order_release);
}

void FilterCore::OnServerEvent(server::ServerEvent event, double arg) {
    using server::ServerEvent;
    switch (event) {
        case ServerEvent::StateChanged:
            if (std::lround(arg) == 2) return;
            // The time is stored before its flag, so the thread that sees the flag also sees this
            // time.
            m_retimeTo.store(m_server.GetChannelTime(0));
            m_retime.store(true, std::memory_order_release);
            Resetup(true);
            break;
        case ServerEvent::ChannelsChanged: Resetup(true); break;
        case ServerEvent::ParametersChanged:
            // The program's own outputs change when it publishes their parameters after a
            // setup; answering that with another setup of every filter would restart all delay
            // lines once per output and hold the window 20 ms each.
            for (const auto& out : m_outputIndex)
                if (out.load(std::memory_order_relaxed) == std::lround(arg)) return;
            SleepMs(kBufferWaitMs);
            Resetup(true);
            SleepMs(kBufferWaitMs);
            break;
        case ServerEvent::TimeChanged:
            // The blocks restart a little behind the new time: an arg of 100 sets them to 99.
            m_retimeTo.store(arg - 1.0);
            m_retime.store(true, std::memory_order_release);
            return;
    }
    if (rowsChanged) rowsChanged();
}

void FilterCore::PollTimers() {
    const std::int64_t at = m_idCaptureAt.load(std::memory_order_acquire);
    // 0 means no capture is due. SetupAll sets the time, and clearing it below makes the capture
    // run once per setup.
    if (at == 0 || Now() < at) return;
    m_idCaptureAt.store(0, std::memory_order_release);
    const int channels = m_server.GetChannelCount();
    {
        std::lock_guard lock(m_mutex);
        for (int i = 0; i < kFilters; ++i) {
            int32_t id = -1;
            if (m_server.GetChannelId(ChannelClamp(m_image.input[i], channels), &id) != 0) id = -1;
            // With the id stored, SetupFilter can find the channel again after its number has
            // shifted. -1 makes it rely on the number alone.
            m_image.inputId[i] = id;
        }
    }
    if (namesChanged) namesChanged();
}

std::vector<FilterCore::Levels> FilterCore::RefreshLevels() {
    std::vector<Levels> levels;
    const int count = Count();
    const int channels = m_server.GetChannelCount();
    for (int i = 0; i < count; ++i) {
        int input;
        {
            // Locked just for the one value, so the level queries run without holding up the
            // processing thread.
            std::lock_guard lock(m_mutex);
            input = m_image.input[i];
        }
        const int out = OutputIndex(i);
        levels.push_back(
            {m_server.GetChannelLevel(ChannelClamp(input, channels)), out >= 0 ? m_server.GetChannelLevel(out) : 0.0f});
    }
    if (m_hosted) (void)m_host.SendReply(0, nullptr, 255);
    return levels;
}

std::vector<std::u16string> FilterCore::ChannelNames() {
    std::vector<std::u16string> names;
    const int n = m_server.GetChannelCount();
    for (int c = 0; c < n; ++c) names.push_back(m_server.GetChannelName(c));
    return names;
}

RowView FilterCore::DrawRow(int row) {
    RowView v;
    if (row < 0 || row >= kFilters) return v;
    const int channels = m_server.GetChannelCount();
    // Held for the whole row, because the clamped input, cut-offs and envelope time are written
    // back to the image. These corrections do not count as edits and ask for no re-setup.
    std::lock_guard lock(m_mutex);
    const int input = ChannelClamp(m_image.input[row], channels);
    m_image.input[row] = input;
    const float fs = m_server.GetChannelRate(input);
    const ChannelRange in{m_server.GetChannelUnits(input), m_server.GetChannelMaxLevel(input),
                          m_server.GetChannelMinLevel(input), m_server.GetChannelReference(input)};
    const ModeConversion conv = ConvertForMode(ClampMode(m_image.mode[row]), fs, in);
    const std::string number = std::to_string(row + 1);
    // Digits are ASCII, so widening each char gives valid UTF-16.
    v.cells[0] = std::u16string(number.begin(), number.end());
    v.cells[1] = Name(m_image, row);
    v.cells[3] = m_server.GetChannelName(input);
    v.cells[5] = std::u16string(ModeName(m_image.mode[row]));
    // Fills three cells from `first` on: mark, cut-off and slope. The high-pass takes 6 to 8 and
    // the low-pass 9 to 11; a stage that is off leaves them untouched.
    const auto filterCells = [&](lei32& state, lef32& cutoff, int first) {
        if (!IsOn(state)) return false;
        cutoff = TableCutoff(cutoff, fs);
        v.cells[first] = u"+";
        v.cells[first + 1] = Format("%7.2f", cutoff.get());
        // The slope follows from the pole count, which is chosen by the cut-off relative to the
        // rate: 50 Hz at fs = 1000 is 0.05.
        v.cells[first + 2] = Format("%7.2f", SlopeDbPerOctave(SelectPoleCount(double(cutoff.get()) / fs)));
        return true;
    };
    v.highPassOn = filterCells(m_image.highPassState[row], m_image.highPassCutoff[row], 6);
    v.lowPassOn = filterCells(m_image.lowPassState[row], m_image.lowPassCutoff[row], 9);
    if (IsOn(m_image.envelopeState[row])) {
        v.envelopeOn = true;
        m_image.envelopeTime[row] = ClampEnvelopeTime(m_image.envelopeTime[row], fs);
        v.cells[12] = u"+";
        v.cells[13] = Format("%7.3f", m_image.envelopeTime[row].get());
    }
    v.inputMax = in.maxLevel;
    v.outputMax = conv.output.maxLevel;
    v.inputUnit = in.unit;
    v.cells[14] = conv.output.unit;
    v.cells[15] = ReferenceText(conv.output.reference);
    return v;
}

// ---- processing thread ----

void FilterCore::SetupFilter(int i, int channels) {
    FilterImage& im = m_image;  // the row is read and written under m_mutex, the server asked outside
    int input;
    int32_t inputId;
    std::uint32_t edits;
    FilterSettings s;
    std::u16string name;
    {
        // Takes a snapshot of the row, with its edit counter, so that the slow part below needs no
        // lock.
        std::lock_guard lock(m_mutex);
        input = ChannelClamp(im.input[i], channels);
        inputId = im.inputId[i];
        edits = m_edits[std::size_t(i)];
        s = Settings(im, i);
        name = Name(im, i);
    }
    // A known id takes priority over the number, so the filter follows its channel when the
    // numbering changes. If no channel has the id, the clamped number stays.
    if (inputId != -1)
        for (int c = 0; c < channels; ++c) {
            int32_t id = -1;
            if (m_server.GetChannelId(c, &id) == 0 && id == inputId) {
                input = c;
                break;
            }
        }
    int32_t outputId = 0;
    int outputIndex = -1;
    if (m_server.GetOutputChannelId(i, &outputId) == 0)
        for (int c = 0; c < channels; ++c) {
            int32_t id = -1;
            if (m_server.GetChannelId(c, &id) == 0 && id == outputId) {
                outputIndex = c;
                break;
            }
        }
    // Stored before the parameters are published below, so that OnServerEvent recognises the
    // resulting event as the program's own.
    m_outputIndex[std::size_t(i)].store(outputIndex, std::memory_order_relaxed);
    int32_t id = -1;
    bool renamed = false;
    if (m_server.GetChannelId(input, &id) == 0 && outputIndex >= 0 && id == outputId) {
        // The filter reads its own output: it moves to the preceding channel.
        const std::u16string oldName = m_server.GetChannelName(input);
        // Input 5 becomes 4, and a filter name containing the old channel's name is changed to
        // match.
        input = ChannelClamp(input - 1, channels);
        if (!oldName.empty() && name.find(oldName) != std::u16string::npos) {
            name = Renamed(name, oldName, m_server.GetChannelName(input));
            renamed = true;
        }
    }
    const InputChannel in{m_server.GetChannelRate(input),
                          {m_server.GetChannelUnits(input), m_server.GetChannelMaxLevel(input),
                           m_server.GetChannelMinLevel(input), m_server.GetChannelReference(input)}};
    const int buffer = m_server.GetBufferLength();
    // A block is a tenth of a second, rounded: 100 samples at fs = 1000. At fs = 4 the result is 0
    // and the clamp makes it 1.
    long n = long(double(in.fs) * 0.1 + 0.5);
    n = std::clamp(n, 1L, long(kMaxBlockSamples));
    // At most half of the server's buffer: with a length of 120, a block of 100 samples is cut to
    // 60.
    if (buffer > 1) n = std::min(n, long(buffer / 2));
    n = std::max(n, 1L);
    const auto out = m_cycle->Setup(i, s, in, std::size_t(n));
    {
        // A row edited since it was read keeps the edit; the edit's own re-setup follows.
        std::lock_guard lock(m_mutex);
        if (m_edits[std::size_t(i)] == edits) {
            im.input[i] = input;
            if (renamed) app::SetName(im, i, name);
            StoreSettings(im, i, s);
        }
    }
    if (renamed)
        m_post([this] {
            if (namesChanged) namesChanged();
        });
    // Without a result from Setup nothing is published, and the output keeps its earlier
    // parameters.
    if (out)
        (void)m_server.SetOutputChannelParams(i, name, out->unit, in.fs, out->maxLevel, out->minLevel, out->reference);
}

void FilterCore::SetupAll(int count, int channels) {
    for (int i = 0; i < std::min(count, kFilters); ++i) SetupFilter(i, channels);
    // Arms the capture in PollTimers, and each new setup postpones it. The cast comes first
    // because 3000 ms is 3e9 ns, too much for a 32-bit int.
    m_idCaptureAt.store(Now() + std::int64_t(m_options.idCaptureDelayMs) * 1000000, std::memory_order_release);
}

void FilterCore::SetBlockTimes(int count) {
    const int channels = m_server.GetChannelCount();
    for (int i = 0; i < count; ++i) {
        int input;
        {
            std::lock_guard lock(m_mutex);
            input = ChannelClamp(m_image.input[i], channels);
        }
        // Each filter starts at the whole part of its own input's newest time: 12.7 gives 12.
        m_cycle->SetBlockTime(i, std::trunc(m_server.GetChannelTime(input)));
    }
}

void FilterCore::Run() {
    const auto count = [this] { return Count(); };
    if (m_server.CreateOutputChannels(count()) != 0) {
        // The state is no longer kRunning after this, so the loop is skipped and the cleanup at
        // the end still runs.
        RequestClose();
    } else {
        const int channels = m_server.GetChannelCount();
        std::lock_guard lock(m_mutex);
        for (int i = 0; i < kFilters; ++i) m_image.input[i] = ChannelClamp(m_image.input[i], channels);
    }
    // Forces a setup in the first pass; it also sets the flag that OnCopyData waits for.
    m_resetup.store(true, std::memory_order_release);

    std::array<int, kFilters> inputs{};
    ServerPort port(m_server, inputs);
    std::vector<FilterSettings> settings;
    while (m_running.load(std::memory_order_acquire) == kRunning) {
        const int channels = m_server.GetChannelCount();
        {
            std::lock_guard lock(m_mutex);
            // Installed here, between two passes, so no pass sees half of the old settings and
            // half of the new.
            if (m_incoming) {
                const bool countDiffers = m_incoming->count != m_image.count;
                m_image = *m_incoming;
                m_incoming.reset();
                m_installed = true;
                for (auto& e : m_edits) ++e;
                m_resetup.store(true, std::memory_order_release);
                if (countDiffers) m_countChanged.store(true, std::memory_order_release);
            }
        }
        // Comes before the setup: when an event asks for both, the times that SetBlockTimes takes
        // from the inputs replace this one for the rows in use.
        if (m_retime.exchange(false, std::memory_order_acq_rel))
            for (int i = 0; i < kFilters; ++i) m_cycle->SetBlockTime(i, m_retimeTo.load());
        // The flag is cleared before the work, so an edit made during the setup sets it again and
        // gets its own setup in the next pass.
        if (m_resetup.exchange(false, std::memory_order_acq_rel)) {
            SetupAll(count(), channels);
            SetBlockTimes(count());
            m_setupDone.store(true, std::memory_order_release);
        }
        if (m_countChanged.exchange(false, std::memory_order_acq_rel)) {
            (void)m_server.DeleteOutputChannels();
            SleepMs(20);
            if (m_server.CreateOutputChannels(count()) != 0) {
                RequestClose();
                break;
            }
            SetupAll(count(), m_server.GetChannelCount());  // the outputs are channels too
            // New rows start at the inputs' present time, not at time 0 behind the buffer.
            SetBlockTimes(count());
        }
        // Read once, so the whole pass uses one count even if the main thread changes it
        // meanwhile.
        const int n = count();
        settings.resize(std::size_t(n));
        bool gone = false;
        {
            std::lock_guard lock(m_mutex);
            for (int i = 0; i < n; ++i) {
                inputs[std::size_t(i)] = ChannelClamp(m_image.input[i], channels);
                settings[std::size_t(i)] = Settings(m_image, i);
            }
        }
        // Each input once: filters that share an input share its state.
        for (int i = 0; i < n && !gone; ++i) {
            const int input = inputs[std::size_t(i)];
            // With inputs 2, 2, 3 the second row is skipped, because the first search hit lies
            // before it.
            if (std::find(inputs.begin(), inputs.begin() + i, input) != inputs.begin() + i) continue;
            gone = m_server.GetChannelState(input) == -1;
        }
        // One lost input channel ends the whole program, not just its filter.
        if (gone) {
            RequestClose();
            break;
        }
        port.NewPass();
        (void)m_cycle->Pass(settings, port);
        SleepMs(kBufferWaitMs);
    }
    (void)m_server.DeleteOutputChannels();
    (void)m_server.Disconnect();
    // Set last, so kFinished tells that the outputs are deleted and the server is disconnected.
    m_running.store(kFinished, std::memory_order_release);
}

}  // namespace lyr::sigfilter::app
