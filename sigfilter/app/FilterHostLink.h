#pragma once
// sigfilter's side of the host link: its endpoint and unit control (suite/appcore HostGlue)
// wired to the filter core. WM_USER+100 names the partner, WM_USER+102 sends it the image,
// WM_COPYDATA takes an image, unit-control commands are the host commands, WM_CLOSE closes.

#include <functional>
#include <memory>
#include <string>

#include "platform/base/Result.h"
#include "sigfilter/app/core/FilterCore.h"
#include "sigfilter/app/core/HostPort.h"
#include "suite/appcore/HostGlue.h"

namespace lyr::sigfilter::app {

class FilterHostLink final : public FilterHostPort {
public:
    // Opens the endpoint "sigfilter" with the caption "Фильтрация сигналов". Messages reach the
    // core once Bind has been called; before that they are answered with 0.
    static Result<std::unique_ptr<FilterHostLink>> Open(suite::appcore::MainQueue& queue);
    // `close` is the program's close (the window's or the headless loop's).
    void Bind(FilterCore* core, std::function<void()> close, std::function<void()> activate = {});

    const std::string& Name() const { return m_glue->Name(); }

    int32_t AttachWindow() override { return m_glue->AttachWindow(); }
    int32_t DetachWindow() override { return m_glue->DetachWindow(); }
    int32_t GetCommandString(int32_t* code, std::string* text) override;
    int32_t SendReply(int32_t first, float* value, int32_t last) override;
    bool HasPartner() const override { return m_glue->HasPartner(); }
    intptr_t SendCopyData(uint32_t identifier, std::span<const std::byte> data) override {
        return static_cast<intptr_t>(m_glue->SendCopyData(identifier, data));
    }

private:
    FilterHostLink() = default;
    std::unique_ptr<suite::appcore::HostGlue> m_glue;
    FilterCore* m_core = nullptr;  // main thread only
    std::function<void()> m_close, m_activate;
    int32_t m_code = 0;     // the command being handled
    std::u16string m_text;  // its text
};

}  // namespace lyr::sigfilter::app
