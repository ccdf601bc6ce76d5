#pragma once
// Error hook of the signal processing layer. Numeric errors (logarithm of a value not above
// 0, square root of a negative, a design parameter out of range) are reported through one
// process-wide hook; the routine then leaves its result in the caller's buffer and returns
// normally, so evaluation goes on.
//
// The hook is installed once for the process. Which caller a report belongs to travels as the
// hook's user argument: the calling thread's current user, bound for a scope by whoever
// evaluates there (a formula slot binds its error sink while it builds and computes).

namespace lyr::dsp {

// Status codes reported with an error.
enum MathStatus : int {
    kStsOk = 0,
    kStsDomain = -1,    // argument outside the routine's domain (ln, lg, sqrt)
    kStsBadArg = -2,    // design or call parameter out of range
    kStsSingular = -3,  // division by zero, singular value
    kStsMemory = -4,
    kStsFailure = -5,  // the computation failed for another reason (an exception)
};

// status, name of the routine, context text, then source file and line of the report and the
// calling thread's user argument (see ScopedMathErrorUser), in the shape of a classic library hook.
using MathErrorHook = int (*)(int status, const char* routine, const char* context, const char* file, int line,
                              void* user);

// Installs the hook for the whole process; returns the previous one. Safe from any thread.
MathErrorHook SetMathErrorHook(MathErrorHook hook);

// Reports an error to the installed hook (no-op without one) with the calling thread's
// current user argument. Safe from any thread.
void ReportMathError(int status, const char* routine, const char* context);

// The user argument of reports made on the calling thread; null outside every scope.
const void* CurrentMathErrorUser();

// While it lives, reports made on the constructing thread carry `user`; the previous user is
// restored when it ends. Scopes nest and end in reverse order on the thread that made them.
class ScopedMathErrorUser {
public:
    explicit ScopedMathErrorUser(const void* user);
    ~ScopedMathErrorUser();
    ScopedMathErrorUser(const ScopedMathErrorUser&) = delete;
    ScopedMathErrorUser& operator=(const ScopedMathErrorUser&) = delete;

private:
    const void* m_previous;
};

}  // namespace lyr::dsp
