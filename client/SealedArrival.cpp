/*
 * Opens a sealed image while it is still arriving and converts it at the same time. A second
 * thread reads sealed bytes, feeds them to the opener and writes the plaintext into a pipe that
 * the converter drains on the calling thread. The converter's result stays provisional until that
 * thread is joined, because the way the payload ended decides whether the result stands.
 */
#include "client/SealedArrival.h"

#include "client/Defaults.h"
#include "client/seal/StreamOpen.h"

#include <thread>
#include <vector>

namespace fernpaste {

SealedArrival openArriving(image::BytePipe& sealed, const seal::RoomKey& key, std::string_view code,
                           const std::function<image::Conversion(image::BytePipe&)>& convert) {
    enum class End { whole, refused, failed };
    // Starts as failed, so the break after a broken transfer needs no assignment.
    End end = End::failed;
    image::BytePipe plain;
    // The relay's image cap holds for what is inside a seal too.
    seal::StreamOpener opener{key, code, defaults::kMaxImageBytes};
    SealedArrival arrival;
    {
        // The end of this block joins the thread, which is why end and opener can be read below
        // without a lock.
        const std::jthread opening{[&] {
            try {
                std::vector<std::uint8_t> buffer(64 * 1024);
                std::vector<std::uint8_t> opened;
                while (true) {
                    const std::optional<std::size_t> read = sealed.read(buffer);
                    if (!read) {
                        break; // the transfer failed
                    }
                    if (*read == 0) {
                        end = opener.finish() ? End::whole : End::refused;
                        break;
                    }
                    opened.clear();
                    if (!opener.feed({buffer.data(), *read}, opened)) {
                        end = End::refused;
                        break;
                    }
                    if (!opened.empty()) {
                        plain.write(opened);
                    }
                }
            } catch (...) {
                end = End::failed;
            }
            // Reached after success, refusal, failure and exceptions alike, so the pipe is closed
            // on each path.
            plain.close(end == End::whole);
        }};
        arrival.conversion = convert(plain);
        // Whatever the converter left unread, the opener still checks to the end.
        plain.stopReading();
    }
    switch (end) {
    case End::whole:
        arrival.metadata = opener.metadata();
        break;
    case End::refused:
        arrival.conversion = image::Conversion::notAnImage();
        break;
    case End::failed:
        arrival.conversion = image::Conversion::failedThisTime();
        break;
    }
    return arrival;
}

} // namespace fernpaste
