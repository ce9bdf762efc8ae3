/*
 * Pins the exact text shown for an image's size and for its archive state. Tables pair each input
 * with its expected text, and a failure prints the input that caused it. The locale case changes
 * process-wide state and puts the locale back, so later tests in the same process are not affected
 * by it.
 */
#include "client/StatusText.h"

#include <array>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>

namespace fernpaste::app {
namespace {

// Sizes up to and including 1048576 bytes are whole kilobytes cut toward zero, so 1023 and -1023
// both give 0 KB; one byte more switches to megabytes. The largest value, 2^63 - 1 bytes, rounds
// to 2^43 MB.
TEST(FormatSize, KilobytesUpToOneMebibyteThenOneDecimalMegabytes) {
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 KB"},
        {1023, "0 KB"},
        {1024, "1 KB"},
        {512000, "500 KB"},
        {1048576, "1024 KB"},
        {1048577, "1.0 MB"},
        {1572864, "1.5 MB"},
        {5242880, "5.0 MB"},
        {-1023, "0 KB"},
        {-2048, "-2 KB"},
        {1101004, "1.0 MB"}, // just below 1.05: rounds down
        {1101005, "1.1 MB"}, // just above 1.05: rounds up
        {std::numeric_limits<std::int64_t>::max(), "8796093022208.0 MB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatSize(c.bytes), c.text) << c.bytes;
}

TEST(FormatSize, DecimalPointIgnoresTheLocale) {
    // The build makes a German locale (decimal comma) for this test; see CMakeLists.txt.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    ::setenv("LOCPATH", FP_TEST_LOCALES, 1);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "de_DE.UTF-8 could not be made";
    std::array<char, 16> printed{};
    std::snprintf(printed.data(), printed.size(), "%.1f", 1.5);
    const std::string text = formatSize(1572864);
    // Restored before the checks, because a failing ASSERT leaves the test at once and would keep
    // the German locale in force.
    std::setlocale(LC_ALL, previous.c_str());
    ASSERT_STREQ(printed.data(), "1,5"); // the locale is really in force
    EXPECT_EQ(text, "1.5 MB");
}

TEST(StatusText, ArchiveStateOrSizeForUnknownStates) {
    const struct {
        std::optional<std::string> hostedStatus;
        const char* text;
    } cases[] = {
        {"completed", "已自动复制 · 图床归档完成"}, {"pending", "已自动复制 · 图床归档中…"},
        {"failed", "已自动复制 · 图床归档失败"},    {"Completed", "已自动复制 · 500 KB"},
        {"uploading", "已自动复制 · 500 KB"},       {"", "已自动复制 · 500 KB"},
        {std::nullopt, "已自动复制 · 500 KB"},
    };
    for (const auto& c : cases) {
        RelayImage image;
        image.size = 512000;
        image.hostedStatus = c.hostedStatus;
        // Set in every case, so a URL by itself does not make an unknown state read as completed.
        image.hostedUrl = "https://img.example/a.png";
        EXPECT_EQ(statusText(image), c.text) << c.hostedStatus.value_or("(absent)");
    }
}

} // namespace
} // namespace fernpaste::app
