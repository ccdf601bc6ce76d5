/*
 * Remembers one endpoint name under a mutex and sends to it through an endpoint the caller passes
 * in. Take stores a checked name, and the senders copy it out through Name first, so the mutex is
 * not held while a message is under way. A send that fails with NotFound or Closed erases the name
 * again.
 */
#include "platform/host/Partner.h"

#include "platform/host/UnitMessages.h"

namespace lyr::host {

bool Partner::Take(const Message& setHost) {
    if (setHost.type != MessageType::SetHost) return false;
    const std::string name = NameOf(setHost);
    if (!IsValidEndpointName(name.data(), name.size())) return false;
    std::lock_guard lock(m_mutex);
    m_name = name;
    return true;
}

void Partner::Forget(const std::string& name) {
    std::lock_guard lock(m_mutex);
    if (m_name == name) m_name.clear();
}

void Partner::Clear() {
    std::lock_guard lock(m_mutex);
    m_name.clear();
}

std::optional<std::string> Partner::Name() const {
    std::lock_guard lock(m_mutex);
    if (m_name.empty()) return std::nullopt;
    return m_name;
}

Result<int64_t> Partner::SendImage(Endpoint& from, std::vector<uint8_t> image, std::chrono::milliseconds timeout) {
    const std::optional<std::string> name = Name();
    if (!name) return Error(ErrorCode::NotFound, "no partner window");
    Message m;
    m.type = MessageType::CopyData;
    m.lParam = 1;
    m.payload = std::move(image);
    Result<int64_t> r = from.Send(*name, m, timeout);
    // Forget compares names, so a different partner taken by another thread during the send stays.
    // A timeout keeps the partner, which may only be slow.
    if (!r && (r.error().code == ErrorCode::NotFound || r.error().code == ErrorCode::Closed)) Forget(*name);
    return r;
}

Status Partner::NotifyClosing(Endpoint& from, std::chrono::milliseconds timeout) {
    const std::optional<std::string> name = Name();
    if (!name) return {};
    return from.Post(*name, EncodeNamed(MessageType::ClosingNotice, from.Name()), timeout);
}

}  // namespace lyr::host
