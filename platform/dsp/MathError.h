#pragma once
// Error hook of the signal processing layer. Numeric errors (logarithm of a value not above
// 0, square root of a negative, a design parameter out of range) are reported through one
// process-wide hook; the routine then leaves its result in the caller's buffer and returns
// normally, so evaluation goes on.

#include <atomic>

namespace lyr::dsp {

// Status codes reported with an error.
enum MathStatus : int {
    kStsOk = 0,
    kStsDomain = -1,    // argument outside the routine's domain (ln, lg, sqrt)
    kStsBadArg = -2,    // design or call parameter out of range
    kStsSingular = -3,  // division by zero, singular value
    kStsMemory = -4,
};

// status, name of the routine, context text, then three arguments that callers ignore
// (source file, line, user data), in the shape of a classic library hook.
using MathErrorHook = int (*)(int status, const char* routine, const char* context, const char* file, int line,
                              void* user);

// Installs the hook for the whole process; returns the previous one. Safe from any thread.
MathErrorHook SetMathErrorHook(MathErrorHook hook);

// Reports an error to the installed hook (no-op without one). Safe from any thread.
void ReportMathError(int status, const char* routine, const char* context);

}  // namespace lyr::dsp
