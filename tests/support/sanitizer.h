#pragma once

namespace tovira::testing {

// The sanitizer run unwinds the whole stack at every allocation (the leak suppressions need it),
// which makes allocation-heavy loops tens of times slower. Tests that repeat one check over a
// large body of input look for memory faults on a share of it there; the normal run checks all.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

} // namespace tovira::testing
