#pragma once
// When a slot may compute its next block. Two clocks: a virtual one that moves the simulated
// server's time forward itself (a command-line run, as fast as the machine computes), and the
// server's own clock, polled every 20 ms until the data are there or the worker is stopped.

#include <stop_token>

namespace lyr::server {
class SimServer;
}

namespace lyr::formula {

class FormulaSlot;

class BlockClock {
public:
    enum class Wait {
        Ready,    // the server holds the block's input: compute it now
        NotYet,   // waited one poll period; ask again
        Stopped,  // the stop token was requested while waiting
        Starved,  // the input will never come (virtual time: nobody else produces it)
    };
    virtual ~BlockClock() = default;
    // Whether `slot` may compute the block at its block time.
    virtual Wait Poll(const FormulaSlot& slot, std::stop_token stop) = 0;
};

// Virtual time of a simulated server on the caller's thread: advances the server until every
// 0.1 s input block that [t, t + 0.1) touches is complete. Slots that read other slots' outputs
// must be stepped after them on the same thread, or they starve.
class VirtualClock final : public BlockClock {
public:
    explicit VirtualClock(lyr::server::SimServer& sim) : m_sim(sim) {}
    Wait Poll(const FormulaSlot& slot, std::stop_token stop) override;

private:
    lyr::server::SimServer& m_sim;
};

// The server's clock: ready when GetChannelTime(0) and every used channel have reached the
// block time; otherwise sleeps one poll period (20 ms), cut short by a stop request.
class ServerClock final : public BlockClock {
public:
    static constexpr int kPollMilliseconds = 20;
    Wait Poll(const FormulaSlot& slot, std::stop_token stop) override;
};

}  // namespace lyr::formula
