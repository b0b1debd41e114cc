#pragma once

#include <string>
#include <string_view>

namespace ovix::base::text {

// Number-to-text forms whose layout differs from fmt's defaults. Every form starts from the
// shortest decimal digits that read back as the same value (of the value's own width: a float
// is never widened to double first).

/// Shortest round-trip text as JSON writes it. With e the decimal exponent of the first
/// significant digit, values with e from -5 to 15 (double) or -6 to 12 (float) are plain
/// decimals, whole values keeping one decimal place ("1.0", "250.0", "-0.0", "0.25",
/// "0.00001", and "0.000001" as float); others use an exponent that always carries its sign
/// ("1e+16", "1.5e-7", "1e+13" as float); every JSON writer and value builder uses it.
/// Appends nothing and returns false for NaN and the infinities, which have no JSON text.
bool append_shortest(std::string& out, double value);
bool append_shortest(std::string& out, float value);

/// `append_shortest` into a new string; NaN and the infinities give "null".
std::string shortest_json(double value);
std::string shortest_json(float value);

/// The JSON readers' messages ("floating point `1e20`"): the layout of `shortest_json` for
/// double, but an exponent without a plus sign; NaN is "NaN", the infinities "inf", "-inf".
std::string shortest_in_message(double value);

/// Plain decimal text, never an exponent, whole values without a fraction ("1", "0.1",
/// "100000000000000000000", "0.0000001", "-0"); NaN is "NaN", the infinities "inf" and
/// "-inf". This is the form of human texts that print a float as it is.
std::string plain(double value);
std::string plain(float value);

/// `plain`, with ".0" added to finite whole values ("1.0", "1e20" as
/// "100000000000000000000.0"). Error texts that quote a floating-point value use it.
std::string plain_with_point(double value);

/// Debug form: whole values keep ".0", magnitudes from 1e-4 up to below 1e16 are plain
/// decimals, others use an exponent ("1e16", "1.5e-5", "-1e-7"); zero is "0.0" or "-0.0";
/// NaN is "NaN", the infinities "inf" and "-inf".
std::string debug(double value);
std::string debug(float value);

/// Fixed notation with `decimals` digits after the point, correctly rounded ("0.1745",
/// "-0.0"); NaN is "NaN", the infinities "inf" and "-inf".
std::string fixed(double value, int decimals);

/// Exponent notation with `decimals` digits after the point: mantissa, "e", exponent without
/// plus sign or leading zeros ("1.00e-3", "2.50e0", "-3.05e-5"); NaN is "NaN", the infinities
/// "inf" and "-inf".
std::string exponent(double value, int decimals);

/// Reads a JSON number text (already checked against the grammar) to the nearest value of
/// the target width, rounding once. Returns false when the magnitude is beyond the largest
/// finite value (`out` is then the infinity of that sign); a value too small becomes zero.
bool parse_decimal(std::string_view text, double& out);
bool parse_decimal(std::string_view text, float& out);

/// Shortest decimal digits of a finite value: |value| = digits * 10^exponent, with no
/// trailing zero in `digits` (zero is the single digit "0" with exponent 0).
struct Decimal {
  bool negative = false;
  char digits[24] = {};
  int length = 0;    // number of digits
  int exponent = 0;  // power of ten of the last digit
};
Decimal shortest_decimal(double value);
Decimal shortest_decimal(float value);

}  // namespace ovix::base::text
