/*
 * Forwards each server operation to the owned connection, or gives a fixed answer when there is
 * none. The wrapper adds no state, lock or argument check, so with a connection the results are
 * exactly those of the server. The fixed answers differ by operation: -1 for actions, zero or
 * empty text for most queries, and negative values for state and time.
 */
#include "suite/Srvctrl1.h"

namespace lyr::suite {

int32_t CSrvctrl1::Connect() { return m_server ? m_server->Connect() : -1; }
int32_t CSrvctrl1::Disconnect() { return m_server ? m_server->Disconnect() : -1; }
// The 0 here means that no rate is known, so a caller that divides by the rate has to test it
// first.
float CSrvctrl1::GetChannelRate(int32_t c) { return m_server ? m_server->GetChannelRate(c) : 0.0f; }
int32_t CSrvctrl1::GetBufferLength() { return m_server ? m_server->GetBufferLength() : 0; }
int32_t CSrvctrl1::GetChannelCount() { return m_server ? m_server->GetChannelCount() : 0; }
std::u16string CSrvctrl1::GetChannelName(int32_t c) {
    return m_server ? m_server->GetChannelName(c) : std::u16string();
}
std::u16string CSrvctrl1::GetChannelUnits(int32_t c) {
    return m_server ? m_server->GetChannelUnits(c) : std::u16string();
}
float CSrvctrl1::GetChannelMaxLevel(int32_t c) { return m_server ? m_server->GetChannelMaxLevel(c) : 0.0f; }
float CSrvctrl1::GetChannelMinLevel(int32_t c) { return m_server ? m_server->GetChannelMinLevel(c) : 0.0f; }
float CSrvctrl1::GetChannelReference(int32_t c) { return m_server ? m_server->GetChannelReference(c) : 0.0f; }
float CSrvctrl1::GetChannelLevel(int32_t c) { return m_server ? m_server->GetChannelLevel(c) : 0.0f; }
// Mode, device type and device number fall back to 0, unlike the state, so these three do not by
// themselves reveal a missing connection. HasServer does.
int32_t CSrvctrl1::GetChannelMode(int32_t c) { return m_server ? m_server->GetChannelMode(c) : 0; }
int32_t CSrvctrl1::GetChannelDeviceType(int32_t c) { return m_server ? m_server->GetChannelDeviceType(c) : 0; }
int32_t CSrvctrl1::GetChannelDeviceNumber(int32_t c) { return m_server ? m_server->GetChannelDeviceNumber(c) : 0; }
int32_t CSrvctrl1::GetChannelState(int32_t c) { return m_server ? m_server->GetChannelState(c) : -1; }
// The fallback is negative so that it differs from a channel standing at time 0.
double CSrvctrl1::GetChannelTime(int32_t c) { return m_server ? m_server->GetChannelTime(c) : -0.1; }

// Without a connection the buffer is left untouched, so its contents mean something only after the
// result has been checked.
int32_t CSrvctrl1::ReadChannelBlock(int32_t channel, int32_t reserved, double time, int32_t count, float* buffer) {
    return m_server ? m_server->ReadChannelBlock(channel, reserved, time, count, buffer) : -1;
}
int32_t CSrvctrl1::WriteOutputBlock(int32_t output, double time, int32_t count, const float* buffer) {
    return m_server ? m_server->WriteOutputBlock(output, time, count, buffer) : -1;
}
int32_t CSrvctrl1::DeleteOutputChannels() { return m_server ? m_server->DeleteOutputChannels() : -1; }
int32_t CSrvctrl1::CreateOutputChannels(int32_t n) { return m_server ? m_server->CreateOutputChannels(n) : -1; }
float CSrvctrl1::GetChannelFactor(int32_t c) { return m_server ? m_server->GetChannelFactor(c) : 0.0f; }

int32_t CSrvctrl1::SetOutputChannelParams(int32_t output, const std::u16string& name, const std::u16string& units,
                                          float rate, float maxLevel, float minLevel, float reference) {
    return m_server ? m_server->SetOutputChannelParams(output, name, units, rate, maxLevel, minLevel, reference) : -1;
}

int32_t CSrvctrl1::GetChannelId(int32_t channel, int32_t* id) {
    if (m_server) return m_server->GetChannelId(channel, id);
    // The output is written even on failure, so the caller's variable does not keep an old id.
    // Here the value is 0, while GetOutputChannelId stores -1; the result -1 is the common sign of
    // failure.
    if (id) *id = 0;
    return -1;
}

int32_t CSrvctrl1::GetOutputChannelId(int32_t output, int32_t* id) {
    if (m_server) return m_server->GetOutputChannelId(output, id);
    if (id) *id = -1;
    return -1;
}

// Without a connection the handler is dropped and -1 comes back as the cookie. Handing that cookie
// to Unsubscribe on the same empty wrapper does nothing.
int CSrvctrl1::Subscribe(server::ServerEventHandler handler) {
    return m_server ? m_server->Subscribe(std::move(handler)) : -1;
}
void CSrvctrl1::Unsubscribe(int cookie) {
    if (m_server) m_server->Unsubscribe(cookie);
}

}  // namespace lyr::suite
