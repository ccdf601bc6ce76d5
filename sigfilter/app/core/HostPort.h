#pragma once
// What the filter core needs of the host link: the unit control and the window messages to a
// partner program. The program wires it to the platform's host link; tests use their own.
// Every call comes from the main thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace lyr::sigfilter::app {

class FilterHostPort {
public:
    virtual ~FilterHostPort() = default;
    // The unit control's AttachWindow: 0 when a host has taken the program (hosted mode).
    virtual int32_t AttachWindow() = 0;
    virtual int32_t DetachWindow() = 0;
    // The text of the command being handled (digit 9), as 8-bit (UTF-8) text.
    virtual int32_t GetCommandString(int32_t* code, std::string* text) = 0;
    // `value` may be null: nothing travels with the reply, as in the keep-alive (0, none, 255).
    virtual int32_t SendReply(int32_t first, float* value, int32_t last) = 0;
    // A partner window was named by message 1124.
    virtual bool HasPartner() const = 0;
    // WM_COPYDATA to the partner with the given identifier; the partner's result, or 0 when the
    // send failed or timed out.
    virtual intptr_t SendCopyData(uint32_t identifier, std::span<const std::byte> data) = 0;
};

// A program that runs alone: no unit host to attach to (1, as without LYR_UNIT_HOST), no
// partner, every send refused.
class NoHostPort final : public FilterHostPort {
public:
    int32_t AttachWindow() override { return 1; }
    int32_t DetachWindow() override { return 1; }
    int32_t GetCommandString(int32_t*, std::string*) override { return 1; }
    int32_t SendReply(int32_t, float*, int32_t) override { return 1; }
    bool HasPartner() const override { return false; }
    intptr_t SendCopyData(uint32_t, std::span<const std::byte>) override { return 0; }
};

}  // namespace lyr::sigfilter::app
