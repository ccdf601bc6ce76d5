#pragma once
// A dialog program's side of the host link: its endpoint (the stand-in for its window handle,
// announced with its caption), the unit control through which a host that started it drives
// it, and the partner named by WM_USER+100 to which it sends its configuration image. Every
// handler runs on the program's main thread, through its MainQueue.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/base/Result.h"

namespace lyr::suite {
class CUnitctrl1;
}

namespace lyr::host {
class Endpoint;
}

namespace lyr::suite::appcore {

class MainQueue;

// What the program does with the messages it receives; each runs on the main thread.
struct ProgramMessages {
    // WM_USER+102 with the exchange tag in wParam; its result is the message's.
    std::function<int64_t(int64_t tag)> sendConfig;
    // WM_COPYDATA: identifier and bytes; its result is the message's.
    std::function<int64_t(int64_t identifier, std::span<const std::byte> data)> copyData;
    // A second instance asks to restore and raise the window.
    std::function<void()> activate;
    // The host asks the program to close (WM_CLOSE).
    std::function<void()> close;
    // A unit-control command: code, value and text.
    std::function<void(int32_t code, double value, const std::u16string& text)> command;
};

class HostGlue {
public:
    // Opens the endpoint of `program` ([A-Za-z0-9_-]+) announced with `caption`.
    static Result<std::unique_ptr<HostGlue>> Open(const std::string& program, const std::u16string& caption,
                                                  ProgramMessages messages, MainQueue& queue);
    // Tells the partner and the host that the program goes, then closes the endpoint.
    ~HostGlue();
    HostGlue(const HostGlue&) = delete;
    HostGlue& operator=(const HostGlue&) = delete;

    const std::string& Name() const;

    // The unit control: 0 when the host named by LYR_UNIT_HOST took the program.
    int32_t AttachWindow();
    int32_t DetachWindow();
    bool IsHosted() const;
    // The unit control's SendReply to the host (two integers and a value, or none for the
    // keep-alive (0, none, 255)); 0 when it was sent.
    int32_t SendReply(int32_t first, float* value, int32_t last);

    bool HasPartner() const { return !m_partner.empty(); }
    const std::string& Partner() const { return m_partner; }
    // WM_COPYDATA to the partner; the partner's result, 0 when the send failed or timed out.
    int64_t SendCopyData(uint32_t identifier, std::span<const std::byte> data);

private:
    HostGlue() = default;
    int64_t OnMessage(int type, int64_t wParam, int64_t lParam, const std::string& from,
                      const std::vector<uint8_t>& payload);

    ProgramMessages m_messages;
    std::unique_ptr<CUnitctrl1> m_unit;
    std::unique_ptr<host::Endpoint> m_endpoint;
    std::string m_partner;         // main thread only
    std::shared_ptr<int> m_alive;  // expires with the glue; late handlers check it
};

}  // namespace lyr::suite::appcore
