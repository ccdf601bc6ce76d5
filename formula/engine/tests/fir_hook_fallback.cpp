// The math error hook lives with the compiler; until it is linked in, the FIR tests run with
// this weak fallback, which the compiler's definition overrides.
namespace lyr::formula {
__attribute__((weak)) int OnMathError(int, const char*, const char*, const char*, int, void*) { return 0; }
}  // namespace lyr::formula
