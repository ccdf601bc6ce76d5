// The process-wide math error log, filled by the signal processing layer's error hook and by
// the trees' error sinks from any thread (formula workers while they build or evaluate, the
// user-interface thread) and read by the editor's syntax report. One mutex guards the text;
// nothing else is done under it.

#include <algorithm>
#include <mutex>
#include <new>
#include <string>

#include "formula/engine/Compiler.h"
#include "formula/engine/ErrorSink.h"
#include "formula/engine/Lexer.h"
#include "platform/dsp/MathError.h"
#include "platform/dsp/ThreadAnnotations.h"

namespace lyr::formula {
namespace {

using lyr::dsp::Mutex;
using lyr::dsp::MutexLock;

struct Log {
    Mutex mutex;
    std::u16string text LYR_GUARDED_BY(mutex);
};

Log& TheLog() {
    static Log log;
    return log;
}

std::u16string Text(const char* utf8) { return utf8 ? FromUtf8(utf8) : std::u16string(); }

// Formats message 212 and stores it. `label` (the slot's name, may be empty) goes before the
// shortened context, so that the same fault in two slots keeps two messages.
void Append(int status, const char* routine, std::string_view context, const std::u16string& label) {
    try {
        // The context's first two characters are a prefix of the caller's that the log leaves out.
        std::u16string shortened = FromUtf8(context.substr(std::min<std::size_t>(2, context.size())));
        if (!label.empty()) shortened.insert(0, label + u": ");

        std::u16string message = u"\nОшибка при математической обработке: ";
        message += shortened;
        message += u"Внутренняя функция выражения: ";
        message += Text(routine);
        message += u",\nКод ошибки: ";
        message += FromUtf8(std::to_string(status));

        Log& log = TheLog();
        MutexLock lock(log.mutex);
        // A context seen before means the same fault again: the log restarts with it, so that a
        // fault repeated every block does not make the log grow without end.
        if (log.text.find(shortened) == std::u16string::npos)
            log.text += message;
        else
            log.text = std::move(message);
    } catch (const std::bad_alloc&) {
        // Out of memory: the message is lost (there is nowhere left to say so), the caller goes on.
    }
}

}  // namespace

int OnMathError(int status, const char* routine, const char* context, const char*, int, void* user) {
    static const std::u16string kNoLabel;
    const auto* sink = static_cast<const ErrorSink*>(user);
    Append(status, routine, context ? std::string_view(context) : std::string_view(), sink ? sink->Label() : kNoLabel);
    return 0;
}

void InstallMathErrorHook() {
    static std::once_flag once;
    std::call_once(once, [] { lyr::dsp::SetMathErrorHook(&OnMathError); });
}

std::u16string MathErrorLog() {
    Log& log = TheLog();
    MutexLock lock(log.mutex);
    return log.text;
}

void ClearMathErrorLog() {
    Log& log = TheLog();
    MutexLock lock(log.mutex);
    log.text.clear();
}

ErrorSink::ErrorSink(int slot, std::u16string label) : m_slot(slot), m_label(std::move(label)) {
    if (m_label.empty()) m_label = u"формула " + FromUtf8(std::to_string(slot + 1));
}

void ErrorSink::SetLabel(std::u16string label) { m_label = std::move(label); }

void ErrorSink::Report(int status, const char* routine, std::string_view context) const {
    Append(status, routine, context, m_label);
}

}  // namespace lyr::formula
