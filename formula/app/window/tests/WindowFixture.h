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

    // Lets the server's clock run `seconds` and waits until every slot in use has written.
    bool RunFor(double seconds) {
        const std::vector<int64_t> before = Written();
        sim.Advance(seconds);
        return QTest::qWaitFor(
            [&] {
                const std::vector<int64_t> now = Written();
                for (std::size_t s = 0; s < now.size(); ++s) {
                    if (!core.Channel(static_cast<int>(s)).error && now[s] <= before[s]) {
                        return false;
                    }
                }
                return true;
            },
            5000);
    }

    std::vector<int64_t> Written() const {
        std::vector<int64_t> blocks;
        for (int s = 0; s < core.SlotsInUse(); ++s) {
            blocks.push_back(core.BlocksWritten(s));
        }
        return blocks;
    }
};

}  // namespace lyr::formula::testing
