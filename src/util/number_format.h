#pragma once
// Number texts: the hexadecimal forms of the eRP records, fixed and general notation with
// the locale's decimal separator, and the parse of integers and decimal numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pitwire::util {

// Upper-case hexadecimal without leading zeros ("0" for zero). A negative value is written
// as its two's complement of the stated width (8 or 16 digits).
std::string hex32(int32_t v);
std::string hex64(int64_t v);

// Fixed notation: rounded to 12 significant digits, then to `decimals` places (half away
// from zero), written with exactly that many decimals, no thousands separators. Values whose
// integer part needs more than 12 digits are written in exponent form. A result that
// rounds to zero carries no sign.
std::string formatFixed(double v, int decimals);

// General notation: up to 15 significant digits, trailing zeros dropped.
std::string formatGeneral(double v);

// Signed 32-bit integer: optional leading blanks, optional sign, decimal digits, or
// hexadecimal after "$" or "0x". Anything else (or overflow) gives nothing.
std::optional<int32_t> parseInt32(std::string_view s);

// Decimal number with the locale's decimal separator: optional surrounding blanks,
// optional sign, digits with an optional fraction, optional exponent. Non-finite
// values are not numbers.
std::optional<double> parseDouble(std::string_view s);

} // namespace pitwire::util
