#pragma once
// A sealed payload opened record by record as its bytes arrive, so that the decoder can start
// on the first record while the last is still on its way. Each record's plaintext is handed
// out only once that record authenticated; whether the whole payload holds (nothing cut,
// nothing after the last record) is known only at its end, and the caller must let nothing
// made of the plaintext count before then.

#include "client/seal/Open.h"
#include "client/seal/RecordCipher.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fernpaste::seal {

class StreamOpener {
public:
    StreamOpener(const RoomKey& key, std::string_view code, std::size_t maxContentBytes);
    ~StreamOpener();
    StreamOpener(const StreamOpener&) = delete;
    StreamOpener& operator=(const StreamOpener&) = delete;

    // The next bytes of the payload; the plaintext of every record they complete is appended
    // to `plain`. False once the payload is refused (refusal() says why); later bytes are
    // ignored then.
    bool feed(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& plain);
    // The payload ended: true when it was whole and every record authenticated.
    bool finish();

    Refusal refusal() const { return refusal_; }
    // Once the metadata record opened.
    const std::optional<Metadata>& metadata() const { return metadata_; }

private:
    bool refuse(Refusal refusal);
    bool openHeader(bool ended);
    bool openRecords(std::vector<std::uint8_t>& plain);

    const RoomKey key_;
    const std::string code_;
    const std::size_t maxContentBytes_;
    // Bytes not yet part of an opened record (the header's too, until it is read).
    std::vector<std::uint8_t> pending_;
    // Authenticated with every record; the cipher reads them here.
    std::vector<std::uint8_t> header_;
    std::size_t chunkBytes_ = 0;
    std::unique_ptr<RecordCipher> cipher_;
    std::optional<Metadata> metadata_;
    std::uint64_t nextRecord_ = 0;
    std::uint64_t records_ = 0; // content records, known from the metadata
    bool refused_ = false;
    Refusal refusal_ = Refusal::notSealed;
};

} // namespace fernpaste::seal
