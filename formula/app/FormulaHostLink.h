#pragma once
// LYRFormula's side of the host link: its endpoint and unit control (suite/appcore HostGlue)
// wired to the core. WM_USER+100 names the partner, WM_USER+102 sends it the packed image,
// WM_COPYDATA takes an image, unit-control commands are the remote parameters, WM_CLOSE closes.

#include <memory>

#include "formula/app/core/FormulaCore.h"
#include "formula/app/core/HostPort.h"
#include "platform/base/Result.h"
#include "suite/appcore/HostGlue.h"

namespace lyr::formula::app {

class FormulaHostLink final : public FormulaHostPort {
public:
    // Opens the endpoint "LYRFormula" with the caption "Формула". Messages reach `core` once
    // Bind has been called; before that they are answered with 0.
    static Result<std::unique_ptr<FormulaHostLink>> Open(suite::appcore::MainQueue& queue);
    void Bind(FormulaCore* core, std::function<void()> activate = {});

    const std::string& Name() const { return m_glue->Name(); }

    int32_t AttachWindow() override { return m_glue->AttachWindow(); }
    int32_t DetachWindow() override { return m_glue->DetachWindow(); }
    bool HasPartner() const override { return m_glue->HasPartner(); }
    intptr_t SendCopyData(uint32_t identifier, std::span<const std::byte> data) override {
        return static_cast<intptr_t>(m_glue->SendCopyData(identifier, data));
    }

private:
    FormulaHostLink() = default;
    std::unique_ptr<suite::appcore::HostGlue> m_glue;
    FormulaCore* m_core = nullptr;  // main thread only
    std::function<void()> m_activate;
};

}  // namespace lyr::formula::app
