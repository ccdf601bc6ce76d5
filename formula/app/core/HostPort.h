#pragma once
// What the formula core needs of the host link (the unit control and the window messages to
// a partner program). The program wires it to the platform's host link; tests use their own.
// Every call comes from the main thread.

#include <cstdint>
#include <span>

namespace lyr::formula::app {

class FormulaHostPort {
public:
    virtual ~FormulaHostPort() = default;
    // The unit control's AttachWindow: 0 when a host has taken the program (hosted mode).
    virtual int32_t AttachWindow() = 0;
    virtual int32_t DetachWindow() = 0;
    // A partner window was named by WM_SET_HOST.
    virtual bool HasPartner() const = 0;
    // WM_COPYDATA to the partner with the given identifier; the partner's result, or 0 when
    // the send failed or timed out.
    virtual intptr_t SendCopyData(uint32_t identifier, std::span<const std::byte> data) = 0;
};

}  // namespace lyr::formula::app
