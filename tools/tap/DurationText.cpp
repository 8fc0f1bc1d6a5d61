/*
 * Splits the text where its leading digits and dots end, checks number and unit separately, then
 * scales to milliseconds: "1.5s" gives 1.5 * 1000 = 1500.
 */
#include "tools/tap/DurationText.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

namespace busport_tap {

std::optional<std::chrono::milliseconds> DurationText::parse(std::string_view text) {
    std::size_t digits = 0;
    // A sign is not collected, so "-1s" leaves the number empty and is refused below.
    while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.')) {
        ++digits;
    }
    const std::string number(text.substr(0, digits));
    const std::string_view unit = text.substr(digits);
    if (number.empty() || number == "." || number.find('.') != number.rfind('.')) {
        return std::nullopt;
    }
    double scale = 0;
    if (unit == "ms") {
        scale = 1;
    } else if (unit == "s" || unit.empty()) {
        scale = 1000;
    } else {
        return std::nullopt;
    }
    const double millis = std::strtod(number.c_str(), nullptr) * scale;
    // Checked before rounding, because an enormous number becomes infinity, which llround cannot
    // convert.
    if (!(millis <= 24.0 * 3600 * 1000)) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::llround(millis)));
}

}  // namespace busport_tap
