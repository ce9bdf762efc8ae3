// An upload is what its bytes say: the image types the desktop client decodes and nothing
// else, however a header is cut or a page dresses up.
#include "relayd/ImageType.h"

#include <gtest/gtest.h>

namespace fernpaste::relayd {
namespace {

using namespace std::string_view_literals;

TEST(ImageType, OnlyTheClientsTypesAreKnownAndOnlyByAWholeSignature) {
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        // Each accepted type, by its smallest header.
        {"\xFF\xD8\xFF\xE0\0\x10JFIF\0"sv, "image/jpeg"},
        {"\xFF\xD8\xFF\xDB"sv, "image/jpeg"},
        {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"sv, "image/png"},
        {"GIF87a\x01\0\x01\0"sv, "image/gif"},
        {"GIF89a"sv, "image/gif"},
        {"RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
        {"II*\0\x08\0\0\0"sv, "image/tiff"},
        {"MM\0*\0\0\0\x08"sv, "image/tiff"},
        {"\0\0\0\x18"
         "ftypheic\0\0\0\0mif1heic"sv,
         "image/heic"},
        {"\0\0\0\x18"
         "ftypheix\0\0\0\0"sv,
         "image/heic"},
        {"\0\0\0\x18"
         "ftypmif1\0\0\0\0mif1heic"sv,
         "image/heif"},
        {"\x89"
         "FPSEAL\n\x01"sv,
         "application/vnd.fernpaste.sealed"},
        // Cut short inside the signature.
        {"\x89"
         "FPSEAL"sv,
         std::nullopt},
        {"\xFF\xD8"sv, std::nullopt},
        {"\x89PNG\r\n\x1A"sv, std::nullopt},
        {"GIF89"sv, std::nullopt},
        {"RIFF\x10\0\0\0WEB"sv, std::nullopt},
        {"II*"sv, std::nullopt},
        {"\0\0\0\x18"
         "ftyphei"sv,
         std::nullopt},
        {""sv, std::nullopt},
        // Images the client cannot use, and other containers of the same families.
        {"BM\x3a\0\0\0\0\0\0\0\x36\0\0\0"sv, std::nullopt},
        {"\0\0\0\x18"
         "ftypavif\0\0\0\0mif1"sv,
         std::nullopt},
        {"\0\0\0\x18"
         "ftypisom\0\0\0\0"sv,
         std::nullopt},
        {"RIFF\x10\0\0\0WAVEfmt "sv, std::nullopt},
        // Pages and text, however they are declared.
        {"<!doctype html><script>alert(1)</script>"sv, std::nullopt},
        {R"svg(<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"/>)svg"sv, std::nullopt},
        {"<?xml version=\"1.0\"?><svg/>"sv, std::nullopt},
        {" \x89PNG\r\n\x1A\n"sv, std::nullopt}, // a signature counts only at the start
        {"just some notes"sv, std::nullopt},
    };
    for (const auto& [bytes, type] : cases) {
        EXPECT_EQ(imageTypeOf(bytes), type) << testing::PrintToString(std::string(bytes));
    }
}

} // namespace
} // namespace fernpaste::relayd
