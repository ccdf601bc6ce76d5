// The process-wide math error log, filled by the signal processing layer's error hook from any
// thread (formula workers while they build or evaluate, the user-interface thread) and read by
// the editor's syntax report. One mutex guards the text; nothing else is done under it.

#include <algorithm>
#include <mutex>
#include <new>
#include <string>

#include "formula/engine/Compiler.h"
#include "formula/engine/Lexer.h"

namespace lyr::formula {
namespace {

std::mutex& LogMutex() {
    static std::mutex m;
    return m;
}

std::u16string& LogText() {  // guarded by LogMutex()
    static std::u16string text;
    return text;
}

std::u16string Text(const char* utf8) { return utf8 ? FromUtf8(utf8) : std::u16string(); }

}  // namespace

int OnMathError(int status, const char* routine, const char* context, const char*, int, void*) {
    try {
        // The context's first two characters are a prefix of the caller's that the log leaves out.
        std::u16string shortened = Text(context);
        shortened.erase(0, std::min<std::size_t>(2, shortened.size()));

        std::u16string message = u"\nОшибка при математической обработке: ";
        message += shortened;
        message += u"Внутренняя функция выражения: ";
        message += Text(routine);
        message += u",\nКод ошибки: ";
        message += FromUtf8(std::to_string(status));

        std::lock_guard lock(LogMutex());
        std::u16string& log = LogText();
        // A context seen before means the same fault again: the log restarts with it, so that a
        // fault repeated every block does not make the log grow without end.
        if (log.find(shortened) == std::u16string::npos)
            log += message;
        else
            log = std::move(message);
    } catch (const std::bad_alloc&) {
        // Out of memory: the message is lost, the caller goes on.
    }
    return 0;
}

std::u16string MathErrorLog() {
    std::lock_guard lock(LogMutex());
    return LogText();
}

void ClearMathErrorLog() {
    std::lock_guard lock(LogMutex());
    LogText().clear();
}

}  // namespace lyr::formula
