/*
 * Connects the host's messages to the filter core and passes the core's replies back. Open builds
 * the callbacks and the glue, then Bind supplies the core, which the callbacks look up at each
 * call. Commands are stored before they are handled, so that the core can ask for their text.
 */
#include "sigfilter/app/FilterHostLink.h"

#include <cstdio>

#include "platform/text/TextUtf.h"

namespace lyr::sigfilter::app {

Result<std::unique_ptr<FilterHostLink>> FilterHostLink::Open(suite::appcore::MainQueue& queue) {
    std::unique_ptr<FilterHostLink> link(new FilterHostLink());
    // The callbacks keep this raw address. Moving the unique_ptr to the caller leaves the object
    // where it is, so the address stays good.
    FilterHostLink* self = link.get();
    suite::appcore::ProgramMessages messages;
    messages.sendConfig = [self](int64_t tag) -> int64_t {
        if (!self->m_core) return 0;
        const Status st = self->m_core->SendImage(tag);
        if (!st) std::fprintf(stderr, "sigfilter: %s\n", st.error().reason.c_str());
        return st ? 1 : 0;
    };
    messages.copyData = [self](int64_t, std::span<const std::byte> data) -> int64_t {
        return self->m_core ? self->m_core->OnCopyData(data) : 0;
    };
    messages.activate = [self] {
        if (self->m_activate) self->m_activate();
    };
    messages.close = [self] {
        if (self->m_close) self->m_close();
    };
    messages.command = [self](int32_t code, double value, const std::u16string& text) {
        if (!self->m_core) return;
        // Code and text must be in place before OnCommand: for code 19 the core calls
        // GetCommandString from inside it.
        self->m_code = code;
        self->m_text = text;
        self->m_core->OnCommand(code, value);
    };
    auto glue = suite::appcore::HostGlue::Open("sigfilter", kCaption, std::move(messages), queue);
    if (!glue) return glue.error();
    link->m_glue = std::move(glue.value());
    return link;
}

void FilterHostLink::Bind(FilterCore* core, std::function<void()> close, std::function<void()> activate) {
    m_core = core;
    m_close = std::move(close);
    m_activate = std::move(activate);
}

int32_t FilterHostLink::GetCommandString(int32_t* code, std::string* text) {
    *code = m_code;
    *text = Utf16ToUtf8(m_text);
    return 0;
}

int32_t FilterHostLink::SendReply(int32_t first, float* value, int32_t last) {
    return m_glue->SendReply(first, value, last);
}

}  // namespace lyr::sigfilter::app
