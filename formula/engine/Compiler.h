#pragma once
// The two stages of the formula compiler and the process-wide math error log.

#include <string>
#include <string_view>

namespace lyr::formula {

class CFormulaDictionary;
struct CFormulaWorker;

// Most operands a formula may hold pending at once: the conversion refuses a text that needs
// more, and the tree builder a postfix string that does.
inline constexpr int kMaxPendingNodes = 50;

// Deletes every tab, and every space outside "<...>" and outside a double-quoted text.
std::u16string RemoveBlanks(std::u16string_view text);

// Where and why a conversion failed; the conversion's result stays the literal "error".
struct ConversionError {
    std::size_t position = 0;  // index into the blank-free text
    std::string reason;        // English, for the command line and logs
};

// Rewrites a blank-free formula text into its postfix token string (every token followed by
// one space) or returns u"error". Sets the used flag of every referenced channel. When
// `error` is given it receives the first failure's position and reason.
// Texts longer than 999 characters are taken as their first 999.
std::u16string ConvertToPostfix(std::u16string_view text, CFormulaDictionary& dictionary,
                                ConversionError* error = nullptr);

// Outcome of a build; on failure the worker's root is a COVoid and the formula does not run.
struct [[nodiscard]] BuildStatus {
    bool ok = true;
    std::string reason;
    explicit operator bool() const { return ok; }
};

// Builds slot `slot`'s tree from worker.postfix over worker.dictionary and worker.server:
// fixes the block length, deletes the old tree, stores the new root. Rejects postfix strings
// in which an operator or function lacks operands, that need more than 50 pending nodes,
// whose block size is 0 or above 1,000,000, or that use a function not available; never
// builds half a tree.
BuildStatus BuildTree(CFormulaWorker& worker, int slot);

// The library's error hook: formats message 212 into the math error log. Returns 0. `user` is
// the reporting thread's math error user: the ErrorSink of the slot that was building or
// evaluating (its label goes into the message), or null.
int OnMathError(int status, const char* routine, const char* context, const char* file, int line, void* user);

// Installs OnMathError as the signal processing library's hook, once per process; later calls
// do nothing, so a hook that a test installs on purpose stays until it restores the previous one.
void InstallMathErrorHook();

// The process-wide math error log (one lock guards it).
std::u16string MathErrorLog();
void ClearMathErrorLog();

}  // namespace lyr::formula
