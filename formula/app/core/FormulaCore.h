#pragma once
// The formula program without its window: 50 formula slots, one output channel on the data
// server per slot in use, one worker thread per running slot computing its formula block by
// block, the configuration image with its file and host exchange, and the level ticker.
//
// Threads. The core lives on the program's main thread and runs on its Qt event loop; every
// public member is called on that thread. Workers call into the main thread synchronously
// after every pass (the slot's cycle) and when a tree has been built (its output rate); while
// a worker waits there the main thread may change that worker's record. Server events,
// worker ends and level ticks are posted to the main thread. Signals are emitted on it.
//
// Lifecycle: construct, StartProcessing (once), then the operations below, then Close (or
// the destructor), after which `closed` has been emitted and no worker runs.

#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "formula/app/core/FormulaChannel.h"
#include "formula/app/core/FormulaConfig.h"
#include "formula/app/core/HostPort.h"
#include "formula/engine/Compiler.h"
#include "formula/engine/Dictionary.h"

namespace lyr::suite {
class CSrvctrl1;
}

namespace lyr::suite::appcore {
class MainQueue;
}

namespace lyr::formula::app {

struct FormulaCoreOptions {
    bool noConfigFile = false;            // "-z": the configuration file is neither read nor written
    std::string configFolder;             // "DirConfig" (UTF-8, ends with "/"), or empty
    std::optional<double> tickRate;       // processor ticks per second; measured over 100 ms if absent
    int pollMilliseconds = 20;            // a worker's wait for data
    int levelTickMilliseconds = 100;      // the level ticker's period
    int recreatePauseMilliseconds = 200;  // between deleting and creating the output channels
};

// Fields of a remote parameter command (code mod 10).
enum class RemoteField : int { Name = 0, Units = 1, MaxLevel = 2, Reference = 3, Formula = 4 };

class FormulaCore : public QObject {
    Q_OBJECT

public:
    // `server` and `host` (may be null: no host link) outlive the core.
    FormulaCore(suite::CSrvctrl1& server, FormulaHostPort* host, FormulaCoreOptions options, QObject* parent = nullptr);
    ~FormulaCore() override;

    // --- Lifecycle --------------------------------------------------------------------------

    // The start of processing: host attach, configuration file, output channels, slots,
    // workers, level ticker, tick rate, count. Returns false when the server delivers no data
    // (clock below 100 Hz); the core then closes at the next turn of the event loop, without
    // saving over the file.
    bool StartProcessing();
    // Shutdown: saves the configuration (unless "-z", hosted, or nothing was loaded or
    // changed), detaches from the host, stops and joins every worker and the ticker, deletes
    // the outputs and disconnects. Emits `closed`. A second call does nothing. Called from a
    // handler of a signal that a worker's cycle emitted, it closes at the next turn of the
    // event loop instead.
    void Close();
    // Close at the next turn of the event loop (WM_CLOSE posted).
    void RequestClose();

    // --- State the window reads ---------------------------------------------------------------

    bool IsStarted() const { return m_started; }
    bool IsClosing() const { return m_closing; }
    bool IsClosed() const { return m_closed; }
    bool IsHosted() const { return m_hosted; }
    int SlotsInUse() const { return m_inUse; }
    int RunningSlots() const { return m_running; }
    int CountField() const { return m_countField; }
    const CFormulaChannel& Channel(int slot) const { return m_channels[Index(slot)]; }
    // The slot's vocabulary and channel table (for the editor's menu, colouring and files).
    const CFormulaDictionary& Dictionary(int slot) const;
    // Where and why the slot's formula was refused by its last check.
    const ConversionError& LastConversionError(int slot) const { return m_conversionErrors[Index(slot)]; }
    // Level of the slot's output channel as the server reports it.
    float Level(int slot) const;
    suite::CSrvctrl1& Server() const { return m_server; }
    double TickRate() const { return m_tickRate; }
    // Blocks written to the slot's output since its worker started (for tests and figures).
    int64_t BlocksWritten(int slot) const;

    // --- Operations the window and the host link call ---------------------------------------

    // Applies a number of channels in use; n is clamped to 1..50 and becomes the count field.
    void ApplyCount(int n);
    // The count field's rule for typed text: a decimal integer clamped to 1..50, anything
    // else 1.
    static int ParseCountField(std::u16string_view text);
    // Stores one of the slot's texts (no flag is set).
    void SetName(int slot, std::u16string text);
    void SetFormula(int slot, std::u16string text);
    void SetUnits(int slot, std::u16string text);
    void SetMaxLevel(int slot, std::u16string text);
    void SetReference(int slot, std::u16string text);
    void SetTexts(int slot, const SlotTexts& texts);
    SlotTexts Texts(int slot) const;
    // The formula is re-checked at the slot's next cycle.
    void MarkChanged(int slot);
    void PublishAttributes(int slot);
    // Runs the slot's cycle on the main thread now ("Отменить", end of the start). The check's
    // outcome (error flag, `formulaChecked`) is known at once; a running worker takes the
    // accepted text in a cycle of its own before it computes its next block.
    void RunCycleNow(int slot);

    // WM_SEND_CONFIG: packs the slots, stores `value` at offset 600 and sends the image to the
    // partner; the send's result, or `value` and the message "Can't send WM_COPYDATA" without
    // a partner.
    intptr_t SendConfig(int32_t value);
    // WM_COPYDATA: takes an image of exactly 140 608 bytes named "LYRFormula.exe", unpacks it,
    // writes its count into the count field, forces the apply and marks every slot in use
    // changed, so the received formulas run after their next cycle. Returns whether it was taken
    // (the message's own result is TRUE either way).
    bool ReceiveConfig(std::span<const std::byte> data);
    // A unit-control command: code 0 sets the count; codes 10 and above set field code % 10
    // of slot code / 10 - 1 (slots in use only): texts from `text`, levels from `value`.
    void RemoteCommand(int32_t code, double value, std::u16string_view text);

    // The configuration image as the slots would be packed now.
    std::unique_ptr<CFormulaConfig> PackedConfig() const;
    std::string ConfigFilePath() const;

signals:
    void countFieldChanged(int n);
    // The number in use was applied; `setChanged`: the set of channels changed (refill the
    // list and resize), otherwise only the height is recomputed.
    void channelsApplied(int n, bool setChanged);
    // Slot texts changed from outside the window (remote command, received image).
    void listChanged();
    // The slot's formula was checked: accepted or faulty (see LastConversionError).
    void formulaChecked(int slot, bool accepted);
    // The slot's channel table was rebuilt after a server change.
    void slotResynced(int slot);
    void levelTick();
    // A message for the user (an error box in the window, standard error when headless).
    void message(const QString& text);
    void closed();

private:
    struct Slot;
    struct SyncState;
    class CycleClock;

    static std::size_t Index(int slot);
    void FillChannelTable(int slot);
    void BlockSetup(int slot);
    void ResolveOutput(int slot);
    void Cycle(int slot, bool workerParked);
    void CheckFormula(int slot, bool workerParked);
    void StartWorker(int slot);
    void OnWorkerEnded(int slot);
    void OnServerEvent(int event);
    void WorkerMain(int slot);
    void StopWorker(int slot);
    void OnBuildFailed(int slot);
    bool CallMain(int slot, const std::function<void()>& fn);
    void ApplyNumberInUse(int n);
    void StopWorkersAndJoin();
    void SetCountField(int n);

    suite::CSrvctrl1& m_server;
    FormulaHostPort* m_host;
    FormulaCoreOptions m_options;
    std::unique_ptr<CFormulaConfig> m_image;
    std::array<CFormulaChannel, kSlotCount> m_channels;
    std::array<ConversionError, kSlotCount> m_conversionErrors;
    std::array<std::unique_ptr<Slot>, kSlotCount> m_slots;
    std::unique_ptr<SyncState> m_sync;
    int m_inUse = 0;
    int m_running = 0;
    int m_countField = 1;
    bool m_forceApply = false;
    bool m_started = false;
    bool m_closing = false;
    bool m_closed = false;
    bool m_hosted = false;
    int m_callDepth = 0;        // worker calls being run on the main thread now
    bool m_slotsValid = false;  // the slots hold what was loaded or changed: a save may write them
    double m_tickRate = 0.0;
    int m_subscription = -1;
    struct Ticker;
    std::unique_ptr<Ticker> m_ticker;
    std::unique_ptr<suite::appcore::MainQueue> m_queue;  // destroyed first: drops calls still queued
};

}  // namespace lyr::formula::app
