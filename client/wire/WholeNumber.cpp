/*
 * Decides from the characters alone, without floating point, whether a number literal is exactly a
 * signed 64-bit whole number. One pass from left to right gathers the significant digits and a
 * power-of-ten scale. Trailing zeros then move into the scale, so its sign alone shows whether a
 * fraction is left. The digits are finally padded to full length, compared with the limit as text,
 * and only then converted.
 */
#include "client/wire/WholeNumber.h"

#include <algorithm>
#include <string>

namespace fernpaste::wire {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

std::optional<std::int64_t> wholeInt64FromLiteral(std::string_view literal) {
    std::size_t i = 0;
    const bool negative = i < literal.size() && literal[i] == '-';
    if (negative) {
        ++i;
    }
    // Significant digits of the integer and fraction parts; the value is digits * 10^scale.
    std::string digits;
    std::int64_t scale = 0;
    bool sawDigit = false;
    for (; i < literal.size() && isDigit(literal[i]); ++i) {
        sawDigit = true;
        // Leading zeros are dropped, across the point too, so digits stays empty only for zero.
        // "0.05" gives "5" with scale -2.
        if (!digits.empty() || literal[i] != '0') {
            digits.push_back(literal[i]);
        }
    }
    if (i < literal.size() && literal[i] == '.') {
        ++i;
        for (; i < literal.size() && isDigit(literal[i]); ++i) {
            sawDigit = true;
            --scale;
            if (!digits.empty() || literal[i] != '0') {
                digits.push_back(literal[i]);
            }
        }
    }
    if (!sawDigit) {
        return std::nullopt;
    }
    if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) {
            negativeExponent = literal[i] == '-';
            ++i;
        }
        // Saturate: any exponent beyond this decides the answer the same way.
        constexpr std::int64_t kExponentLimit = 1'000'000'000;
        std::int64_t exponent = 0;
        bool sawExponentDigit = false;
        for (; i < literal.size() && isDigit(literal[i]); ++i) {
            sawExponentDigit = true;
            exponent = std::min(kExponentLimit, exponent * 10 + (literal[i] - '0'));
        }
        if (!sawExponentDigit) {
            return std::nullopt;
        }
        scale += negativeExponent ? -exponent : exponent;
    }
    if (i != literal.size()) {
        return std::nullopt;
    }
    if (digits.empty()) {
        return 0; // zero with any fraction or exponent
    }
    // Ends in time because digits starts with a non-zero digit. "1.50e1" arrives as "150" with
    // scale -1 and leaves as "15" with scale 0.
    while (digits.back() == '0') {
        digits.pop_back();
        ++scale;
    }
    if (scale < 0) {
        return std::nullopt; // a fraction remains
    }
    constexpr std::size_t kMaxDigits = 19;
    // Testing the scale by itself first keeps a saturated exponent out of the sum and the padding.
    // 1e19 fails the second test with 1 + 19 digits.
    if (scale > static_cast<std::int64_t>(kMaxDigits) ||
        digits.size() + static_cast<std::size_t>(scale) > kMaxDigits) {
        return std::nullopt;
    }
    digits.append(static_cast<std::size_t>(scale), '0');
    const std::string_view bound = negative ? "9223372036854775808" : "9223372036854775807";
    // Text order matches numeric order only at equal length, hence the size test.
    if (digits.size() == kMaxDigits && std::string_view(digits) > bound) {
        return std::nullopt;
    }
    // Accumulate negatively so that the minimum value needs no special case.
    std::int64_t value = 0;
    for (const char c : digits) {
        value = value * 10 - (c - '0');
    }
    // The negation cannot overflow, as the bound has kept positive values to the maximum.
    return negative ? value : -value;
}

} // namespace fernpaste::wire
