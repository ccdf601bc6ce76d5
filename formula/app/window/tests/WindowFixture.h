#pragma once
// A formula window over its core on a simulated server with a virtual clock, for the GUI tests
// and the screenshots.

#include <QApplication>
#include <QLineEdit>
#include <QtTest>
#include <memory>

#include "formula/app/core/FormulaCore.h"
#include "formula/app/window/FormulaDlg.h"
#include "formula/app/window/MyRichEdit.h"
#include "platform/server/SimServer.h"
#include "suite/Srvctrl1.h"

namespace lyr::formula::testing {

struct WindowFixture {
    server::SimServer sim{server::SimServer::DefaultChannels()};
    suite::CSrvctrl1 control{sim.OpenControl()};
    app::FormulaCore core{control, nullptr, Options()};
    CLFormulaDlg dialog{core, nullptr};
    QStringList messages;

    static app::FormulaCoreOptions Options() {
        app::FormulaCoreOptions options;
        options.noConfigFile = true;
        options.tickRate = 1e9;
        options.recreatePauseMilliseconds = 0;
        return options;
    }

    // Shows the window and starts processing.
    bool Start() {
        dialog.SetMessageHandler([this](const QString& text) { messages << text; });
        dialog.show();
        if (!QTest::qWaitForWindowExposed(&dialog)) {
            return false;
        }
        return dialog.StartProcessing();
    }

    // Sets the slot's formula as a typed and applied text would, checked at once.
    void SetFormula(int slot, std::u16string_view formula) {
        core.SetFormula(slot, std::u16string(formula));
        core.MarkChanged(slot);
        core.RunCycleNow(slot);
    }

    void SetCount(const QString& text) {
        dialog.CountField()->setText(text);
        dialog.ApplyCountField();
    }

    // Lets the server's clock run `seconds` and waits until every slot in use whose formula
    // runs has caught up with it.
    bool RunFor(double seconds) {
        sim.Advance(seconds);
        const double clock = control.GetChannelTime(0);
        return QTest::qWaitFor(
            [&] {
                for (int s = 0; s < core.SlotsInUse(); ++s) {
                    const app::CFormulaChannel& channel = core.Channel(s);
                    if (!channel.error && core.BlocksWritten(s) > 0 &&
                        control.GetChannelTime(channel.outputChannel) < clock - 0.1 - 1e-6) {
                        return false;
                    }
                }
                for (int s = 0; s < core.SlotsInUse(); ++s) {
                    if (!core.Channel(s).error && core.BlocksWritten(s) == 0) {
                        return false;
                    }
                }
                return true;
            },
            5000);
    }
};

}  // namespace lyr::formula::testing
