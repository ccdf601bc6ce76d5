/*
 * Routes messages arriving at the host endpoint to the formula core. Open builds the callbacks,
 * gives them to HostGlue and keeps the glue in the link it returns. The callbacks look up m_core
 * on each call, so Bind can attach the core after the endpoint is open and detach it again with
 * null.
 */
#include "formula/app/FormulaHostLink.h"

#include "formula/app/core/Strings.h"
#include "platform/text/TextUtf.h"

namespace lyr::formula::app {

Result<std::unique_ptr<FormulaHostLink>> FormulaHostLink::Open(suite::appcore::MainQueue& queue) {
    std::unique_ptr<FormulaHostLink> link(new FormulaHostLink());
    // The callbacks keep this raw pointer. It stays valid when the unique_ptr is returned, since a
    // move transfers ownership and leaves the object at its address.
    FormulaHostLink* self = link.get();
    suite::appcore::ProgramMessages messages;
    messages.sendConfig = [self](int64_t tag) -> int64_t {
        return self->m_core ? self->m_core->SendConfig(static_cast<int32_t>(tag)) : 0;
    };
    // The message's result is TRUE whether or not the image was taken.
    messages.copyData = [self](int64_t, std::span<const std::byte> data) -> int64_t {
        if (self->m_core) self->m_core->ReceiveConfig(data);
        return 1;
    };
    messages.activate = [self] {
        if (self->m_activate) self->m_activate();
    };
    messages.close = [self] {
        if (self->m_core) self->m_core->RequestClose();
    };
    messages.command = [self](int32_t code, double value, const std::u16string& text) {
        if (self->m_core) self->m_core->RemoteCommand(code, value, text);
    };
    auto glue = suite::appcore::HostGlue::Open("LYRFormula", std::u16string(kStrCaption), std::move(messages), queue);
    if (!glue) return glue.error();
    link->m_glue = std::move(glue.value());
    return link;
}

void FormulaHostLink::Bind(FormulaCore* core, std::function<void()> activate) {
    m_core = core;
    m_activate = std::move(activate);
}

}  // namespace lyr::formula::app
