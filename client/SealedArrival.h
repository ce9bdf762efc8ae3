#pragma once
// A sealed image opened as it arrives: a thread of its own opens each record as its bytes come
// and hands the plaintext to the converter, so that decoding starts with the first record.
// Only records that authenticated reach the converter, and its result counts only once the
// payload's end showed nothing cut or added. Runs on the conversion worker.

#include "client/seal/Open.h"
#include "image/BytePipe.h"
#include "image/ClipboardPNG.h"

#include <functional>
#include <optional>
#include <string_view>

namespace fernpaste {

struct SealedArrival {
    // A payload that does not open is no image, the same every time; a transfer that failed
    // is this try's failure.
    image::Conversion conversion;
    // What the image was sealed as, once the whole payload opened.
    std::optional<seal::Metadata> metadata;
};

SealedArrival openArriving(image::BytePipe& sealed, const seal::RoomKey& key, std::string_view code,
                           const std::function<image::Conversion(image::BytePipe&)>& convert);

} // namespace fernpaste
