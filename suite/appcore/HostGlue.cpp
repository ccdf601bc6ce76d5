/*
 * Links a program to two peers: a host that drives it through the unit control, and a partner that
 * receives its data over the endpoint. Both are given the same dispatcher, which posts their work
 * to the MainQueue, where OnMessage and the command callback pass it on to the program's
 * ProgramMessages. The partner's name is the shared state: SetHost sets it, SendCopyData needs it,
 * and a closing notice, a lost peer or a failed send clears it.
 */
#include "suite/appcore/HostGlue.h"

#include <vector>

#include "platform/host/Endpoint.h"
#include "platform/host/UnitMessages.h"
#include "suite/Unitctrl1/Unitctrl1.h"
#include "suite/appcore/MainQueue.h"

namespace lyr::suite::appcore {

Result<std::unique_ptr<HostGlue>> HostGlue::Open(const std::string& program, const std::u16string& caption,
                                                 ProgramMessages messages, MainQueue& queue) {
    std::unique_ptr<HostGlue> glue(new HostGlue());
    glue->m_messages = std::move(messages);
    // The callbacks capture a weak reference to this token beside the raw pointer, since a task
    // already in the queue can run after the glue is gone; an expired token makes it return
    // without touching self.
    glue->m_alive = std::make_shared<int>(0);
    HostGlue* self = glue.get();
    std::weak_ptr<int> alive = glue->m_alive;
    // Holds the queue by reference, so the queue must outlive the endpoint and the unit control.
    host::Dispatcher dispatch = [&queue](host::Task task) { queue.Post(std::move(task)); };

    host::EndpointOptions options;
    options.program = program;
    options.caption = caption;
    options.dispatch = dispatch;
    options.handler = [self, alive](const host::Incoming& in) -> int64_t {
        if (alive.expired()) return 0;
        return self->OnMessage(static_cast<int>(in.message.type), in.message.wParam, in.message.lParam, in.from,
                               in.message.payload);
    };
    options.peerGone = [self, alive](const std::string& peer) {
        if (!alive.expired() && peer == self->m_partner) self->m_partner.clear();
    };
    auto endpoint = host::Endpoint::Open(std::move(options));
    if (!endpoint) return endpoint.error();
    glue->m_endpoint = std::move(endpoint.value());

    glue->m_unit = std::make_unique<CUnitctrl1>();
    glue->m_unit->SetDispatcher(dispatch);
    glue->m_unit->CommandArrived = [self, alive](int32_t) {
        if (alive.expired()) return;
        int32_t code = 0;
        double value = 0.0;
        std::u16string text;
        // The event's own argument is ignored; code, text and value are fetched from the control,
        // and a nonzero result drops the command.
        if (self->m_unit->GetCommandText(&code, &text, &value) != 0) return;
        if (self->m_messages.command) self->m_messages.command(code, value, text);
    };
    return glue;
}

HostGlue::~HostGlue() {
    // The token expires first, so callbacks still queued do nothing. The notices to partner and
    // host both need the endpoint's name, so the endpoint is closed last.
    m_alive.reset();
    if (m_endpoint && !m_partner.empty())
        (void)m_endpoint->Post(m_partner, host::EncodeNamed(host::MessageType::ClosingNotice, m_endpoint->Name()));
    if (m_unit && m_endpoint && m_unit->IsAttached()) (void)m_unit->DetachWindow(m_endpoint->Name());
    m_unit.reset();
    if (m_endpoint) m_endpoint->Close();
}

const std::string& HostGlue::Name() const { return m_endpoint->Name(); }

int32_t HostGlue::AttachWindow() {
    // Only result 0 marks the endpoint as hosted; a refused attach marks it as not hosted.
    const int32_t result = m_unit->AttachWindow(m_endpoint->Name());
    (void)m_endpoint->SetHosted(result == 0);
    return result;
}

int32_t HostGlue::DetachWindow() {
    const int32_t result = m_unit->DetachWindow(m_endpoint->Name());
    (void)m_endpoint->SetHosted(false);
    return result;
}

bool HostGlue::IsHosted() const { return m_unit->IsAttached(); }

int32_t HostGlue::SendReply(int32_t first, float* value, int32_t last) { return m_unit->SendReply(first, value, last); }

int64_t HostGlue::SendCopyData(uint32_t identifier, std::span<const std::byte> data) {
    if (m_partner.empty()) return 0;
    host::Message m;
    m.type = host::MessageType::CopyData;
    m.lParam = identifier;
    m.payload.resize(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) m.payload[i] = std::to_integer<uint8_t>(data[i]);
    auto result = m_endpoint->Send(m_partner, m);
    if (!result) {
        // A partner that cannot be reached is forgotten; the next WM_USER+100 names a new one.
        m_endpoint->Forget(m_partner);
        m_partner.clear();
        return 0;
    }
    return *result;
}

int64_t HostGlue::OnMessage(int type, int64_t wParam, int64_t lParam, const std::string& from,
                            const std::vector<uint8_t>& payload) {
    using host::MessageType;
    // Rebuilt from the payload because NameOf takes a whole message; the cases that call it fill
    // in the type.
    host::Message m;
    m.payload = payload;
    switch (static_cast<MessageType>(type)) {
        case MessageType::SetHost: {
            m.type = MessageType::SetHost;
            const std::string name = host::NameOf(m);
            // A payload without a name makes the sender itself the partner.
            m_partner = name.empty() ? from : name;
            return 1;
        }
        case MessageType::ClosingNotice:
            m.type = MessageType::ClosingNotice;
            // A notice from some other peer leaves the partner in place.
            if (host::NameOf(m) == m_partner || from == m_partner) {
                m_endpoint->Forget(m_partner);
                m_partner.clear();
            }
            return 0;
        case MessageType::SendConfig: return m_messages.sendConfig ? m_messages.sendConfig(wParam) : 0;
        case MessageType::CopyData:
            return m_messages.copyData
                       ? m_messages.copyData(lParam, std::as_bytes(std::span(payload.data(), payload.size())))
                       : 0;
        case MessageType::Activate:
            if (m_messages.activate) m_messages.activate();
            return 1;
        case MessageType::Close:
            if (m_messages.close) m_messages.close();
            return 0;
        default: return 0;
    }
}

}  // namespace lyr::suite::appcore
