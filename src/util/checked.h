#pragma once
// Floating values from outside the program (the block, the session text) turned into
// integers. Converting a NaN, an infinity or a value beyond the integer type's range is
// undefined behaviour; every such conversion goes through these, which give the field's
// "none" value instead.
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace pitwire::util {

// v truncated toward zero, or none when that is not a value of Int.
template <class Int>
Int truncOr(double v, Int none) {
    static_assert(std::is_integral_v<Int> && std::is_signed_v<Int>);
    if (!std::isfinite(v)) return none;
    const double t = std::trunc(v);
    // -2^(n-1) and 2^(n-1) are exact doubles: the range is [lo, hi).
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    if (!(t >= lo && t < -lo)) return none;
    return static_cast<Int>(t);
}

// v rounded to the nearest integer (ties to even), or none when that is not a value of Int.
template <class Int>
Int roundOr(double v, Int none) {
    return truncOr<Int>(std::isfinite(v) ? std::nearbyint(v) : v, none);
}

} // namespace pitwire::util
