#pragma once
// Where the nodes of one tree report what they cannot compute: the process-wide math error
// log, each message naming the formula slot it comes from. A slot owns one sink and binds it
// as the math error user of its thread while it builds and evaluates its tree, so reports of
// the signal processing layer carry the slot as well.

#include <string>
#include <string_view>

namespace lyr::formula {

class ErrorSink {
public:
    // `label` names the slot in messages; empty: "формула N" with N = slot + 1.
    explicit ErrorSink(int slot, std::u16string label = {});

    int Slot() const { return m_slot; }
    const std::u16string& Label() const { return m_label; }
    // Changed by the slot's owner only while the slot's worker does not run (before it starts,
    // or while it waits in its per-cycle call), as every field of the worker record.
    void SetLabel(std::u16string label);

    // One message in the math error log (message 212, as the hook writes it), naming the slot.
    // `context` begins with the two characters that the log leaves out, as the hook's texts do.
    void Report(int status, const char* routine, std::string_view context) const;

private:
    int m_slot;
    std::u16string m_label;
};

}  // namespace lyr::formula
