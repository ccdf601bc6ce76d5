#pragma once
// The vocabulary of one formula slot: the server channels it may reference, the functions,
// operators and constants of the language, and the slot's own outputs.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lyr::formula {

struct ChannelEntry {
    std::u16string name;      // the server's channel name
    int32_t id = 0;           // the server's channel identifier
    int32_t serverIndex = 0;  // position in the server's channel list
    float rate = 0.0f;        // Hz
    bool used = false;        // set by ConvertToPostfix for every referenced channel
};

struct FunctionEntry {
    std::u16string name;   // lower case
    int32_t argCount = 0;  // kVariadic for stepgen and pwlgen
    std::u16string prototype;
    std::u16string description;
};

struct OperatorEntry {
    char16_t symbol = 0;
    std::u16string description;
};

struct ConstantEntry {
    std::u16string name;  // without angle brackets
    std::u16string description;
};

class CFormulaDictionary {
public:
    static constexpr int kChannelCapacity = 400;
    static constexpr int kFunctionCapacity = 100;
    static constexpr int kOperatorCapacity = 10;
    static constexpr int kConstantCapacity = 20;
    static constexpr int kOutputCapacity = 400;
    static constexpr int32_t kVariadic = 100;

    // Fills the function, operator and constant tables; the channel tables start empty.
    CFormulaDictionary();

    std::array<ChannelEntry, kChannelCapacity> channels;
    int channelCount = 0;
    std::array<FunctionEntry, kFunctionCapacity> functions;
    int functionCount = 0;
    std::array<OperatorEntry, kOperatorCapacity> operators;
    int operatorCount = 0;
    std::array<ConstantEntry, kConstantCapacity> constants;
    int constantCount = 0;
    std::array<ChannelEntry, kOutputCapacity> outputs;  // one per formula slot index
    int outputCount = 0;

    // Appends a channel (ignored when the table is full); returns false when full.
    bool AddChannel(ChannelEntry entry);
    void ClearUsedFlags();
    // Function by lower-case name, or null.
    const FunctionEntry* FindFunction(std::u16string_view lowerName) const;
    // Constant by its name without angle brackets (case-sensitive), or null.
    const ConstantEntry* FindConstant(std::u16string_view name) const;
    // Whether `name` (without angle brackets) is one of the language's constants.
    static bool IsConstant(std::u16string_view name);
};

}  // namespace lyr::formula
