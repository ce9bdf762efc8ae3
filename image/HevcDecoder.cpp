/*
 * Decodes single HEVC pictures with libavcodec, either for a direct caller or on behalf of
 * libheif. HevcDecoder takes one picture as NAL units behind start codes and returns pointers into
 * the frame it owns. The plugin functions wrap it for libheif: pushData turns length-prefixed
 * units into that form and gathers them in a PluginDecoder, then decodeImage runs a fresh
 * HevcDecoder over them and copies the planes into a heif_image before that decoder and its frame
 * are destroyed.
 */
#include "image/HevcDecoder.h"

#include <algorithm>
#include <cstring>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

namespace fernpaste::image {

namespace {

// The libavcodec free functions take the address of a pointer and null it, so each deleter hands
// them its own by-value copy.
struct CodecFree {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// Copies no samples: the planes point into the frame's buffers and die with its reference.
// Accepted are little-endian grey or three-component YCbCr formats of 8 to 16 bits.
std::optional<YCbCrPicture> pictureOf(const AVFrame& frame) {
    const AVPixFmtDescriptor* format =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    if (format == nullptr ||
        (format->flags & (AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_ALPHA |
                          AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM)) != 0 ||
        (format->nb_components != 1 && format->nb_components != 3) || format->comp[0].depth < 8 ||
        format->comp[0].depth > 16 || frame.width <= 0 || frame.height <= 0) {
        return std::nullopt;
    }
    YCbCrPicture picture;
    picture.width = frame.width;
    picture.height = frame.height;
    picture.bitDepth = format->comp[0].depth;
    picture.monochrome = format->nb_components == 1;
    picture.chromaShiftX = format->log2_chroma_w;
    picture.chromaShiftY = format->log2_chroma_h;
    for (int plane = 0; plane < (picture.monochrome ? 1 : 3); ++plane) {
        picture.planes[plane] = frame.data[plane];
        picture.strides[plane] = frame.linesize[plane];
        // Packed and semi-planar formats pass the flag test but leave a plane pointer null, as
        // NV12 does with its third, and are turned away here.
        if (picture.planes[plane] == nullptr || picture.strides[plane] <= 0) {
            return std::nullopt;
        }
    }
    return picture;
}

} // namespace

// Sits on the heap, so moving an HevcDecoder leaves the frame where it is and a picture already
// returned stays valid.
struct HevcDecoder::State {
    std::unique_ptr<AVCodecContext, CodecFree> context;
    std::unique_ptr<AVPacket, PacketFree> packet;
    std::unique_ptr<AVFrame, FrameFree> frame;
    // libavcodec reads a little past the data's end.
    std::vector<std::uint8_t> padded;
    bool used = false;
};

HevcDecoder::HevcDecoder(std::unique_ptr<State> state) : state_{std::move(state)} {}
// Defaulted here rather than in the header because destroying the unique_ptr needs State to be a
// complete type.
HevcDecoder::HevcDecoder(HevcDecoder&&) noexcept = default;
HevcDecoder& HevcDecoder::operator=(HevcDecoder&&) noexcept = default;
HevcDecoder::~HevcDecoder() = default;

std::optional<HevcDecoder> HevcDecoder::create(unsigned threads) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (codec == nullptr) {
        return std::nullopt;
    }
    auto state = std::make_unique<State>();
    state->context.reset(avcodec_alloc_context3(codec));
    state->packet.reset(av_packet_alloc());
    state->frame.reset(av_frame_alloc());
    if (!state->context || !state->packet || !state->frame) {
        return std::nullopt;
    }
    AVCodecContext& context = *state->context;
    // Zero would ask libavcodec to choose the number of threads itself, so it is raised to one.
    context.thread_count = static_cast<int>(std::max(threads, 1u));
    // Slice threads divide the rows of one picture. Frame threads divide successive pictures, and
    // decode() feeds just one at a time.
    context.thread_type = FF_THREAD_SLICE;
    // A damaged picture fails rather than arriving patched up.
    context.err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_EXPLODE;
    // The program prints nothing: this decoder's messages fall below every level shown.
    context.log_level_offset = AV_LOG_TRACE - AV_LOG_FATAL + 1;
    // The thread and error settings have to be in place before this call, which sets the decoder
    // up from them.
    if (avcodec_open2(&context, codec, nullptr) < 0) {
        return std::nullopt;
    }
    return HevcDecoder{std::move(state)};
}

std::optional<YCbCrPicture> HevcDecoder::decode(std::span<const std::uint8_t> annexB) {
    State& state = *state_;
    // The upper limit keeps the size, padding included, within the int that packet.size holds.
    if (annexB.empty() || annexB.size() > static_cast<std::size_t>(INT32_MAX / 2)) {
        return std::nullopt;
    }
    if (state.used) {
        // Back from draining, and nothing of the last picture kept.
        avcodec_flush_buffers(state.context.get());
        av_frame_unref(state.frame.get());
    }
    // Set before anything is sent, so that the call after a failed decode also flushes.
    state.used = true;
    state.padded.assign(annexB.begin(), annexB.end());
    state.padded.resize(annexB.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    AVPacket& packet = *state.packet;
    packet.data = state.padded.data();
    // The size leaves out the padding, which is there for over-reading and is not part of the
    // stream.
    packet.size = static_cast<int>(annexB.size());
    AVFrame& frame = *state.frame;
    // The null packet marks the end of the stream, so the decoder hands over its picture at once
    // instead of waiting for more input. It also leaves the decoder draining, when it takes no
    // further packets until the flush at the start of the next call.
    if (avcodec_send_packet(state.context.get(), &packet) < 0 ||
        avcodec_send_packet(state.context.get(), nullptr) < 0 ||
        avcodec_receive_frame(state.context.get(), &frame) < 0 ||
        (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame.decode_error_flags != 0) {
        return std::nullopt;
    }
    return pictureOf(frame);
}

// The unit is copied unchanged: HEVC NAL units already carry the escape bytes that keep a start
// code from appearing inside them.
void appendNalUnit(std::span<const std::uint8_t> unit, std::vector<std::uint8_t>& annexB) {
    static constexpr std::uint8_t kStartCode[]{0, 0, 0, 1};
    annexB.insert(annexB.end(), std::begin(kStartCode), std::end(kStartCode));
    annexB.insert(annexB.end(), unit.begin(), unit.end());
}

// With four-byte lengths, 0 0 0 2 followed by two bytes becomes 0 0 0 1 and the same two bytes.
// Units ahead of a bad one stay in `annexB` when this returns false, so the caller has to discard
// the result.
bool appendNalUnits(std::span<const std::uint8_t> units, std::size_t lengthSize,
                    std::vector<std::uint8_t>& annexB) {
    std::size_t at = 0;
    while (at < units.size()) {
        if (units.size() - at < lengthSize) {
            return false;
        }
        std::size_t length = 0;
        for (std::size_t i = 0; i < lengthSize; ++i) {
            length = (length << 8) | units[at++];
        }
        // Compared with what is left rather than by adding to `at`, so a huge length cannot wrap
        // around.
        if (length == 0 || length > units.size() - at) {
            return false;
        }
        appendNalUnit(units.subspan(at, length), annexB);
        at += length;
    }
    return true;
}

namespace {

// As libheif's decoder: it pushes the parameter sets and the picture as NAL units, each
// behind a four-byte length.
struct PluginDecoder {
    std::vector<std::uint8_t> annexB;
    // Once set, later pushes are ignored and decodeImage reports the error.
    bool broken = false;
};

struct ImageFree {
    void operator()(heif_image* image) const { heif_image_release(image); }
};

// heif_error holds a bare message pointer; string literals stay valid however long libheif keeps
// it.
constexpr heif_error kOk{heif_error_Ok, heif_suberror_Unspecified, "Success"};
constexpr heif_error kBroken{heif_error_Decoder_plugin_error, heif_suberror_Unspecified,
                             "HEVC data could not be decoded"};
constexpr heif_error kNoMemory{heif_error_Memory_allocation_error, heif_suberror_Unspecified,
                               "out of memory"};

const char* pluginName() {
    return "libavcodec HEVC";
}

int supports(heif_compression_format format) {
    // Above libde265's 100.
    return format == heif_compression_HEVC ? 200 : 0;
}

// Ownership passes to libheif as a raw pointer until freeDecoder takes it back. Exceptions are
// caught because they must not cross libheif's C interface.
heif_error newDecoder(void** decoder) {
    try {
        *decoder = std::make_unique<PluginDecoder>().release();
        return kOk;
    } catch (...) {
        return kNoMemory;
    }
}

void freeDecoder(void* decoder) {
    const std::unique_ptr<PluginDecoder> owned{static_cast<PluginDecoder*>(decoder)};
}

// Successive pushes append in order, but each must hold whole units, since parsing starts at a
// length every time. Bad data still returns success here and surfaces in decodeImage.
heif_error pushData(void* decoder, const void* data, size_t size) {
    auto& plugin = *static_cast<PluginDecoder*>(decoder);
    try {
        if (!plugin.broken &&
            !appendNalUnits({static_cast<const std::uint8_t*>(data), size}, 4, plugin.annexB)) {
            plugin.broken = true;
        }
        return kOk;
    } catch (...) {
        return kNoMemory;
    }
}

bool copyPlane(heif_image* image, heif_channel channel, const YCbCrPicture& picture, int plane,
               int width, int height) {
    if (heif_image_add_plane(image, channel, width, height, picture.bitDepth).code !=
        heif_error_Ok) {
        return false;
    }
    int stride = 0;
    std::uint8_t* target = heif_image_get_plane(image, channel, &stride);
    if (target == nullptr) {
        return false;
    }
    // Samples deeper than 8 bits take two bytes: a 10-bit row of 4000 samples is 8000 bytes. Rows
    // are copied singly because the two strides may differ.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * (picture.bitDepth > 8 ? 2 : 1);
    for (int y = 0; y < height; ++y) {
        std::memcpy(target + static_cast<std::ptrdiff_t>(y) * stride,
                    picture.planes[plane] + static_cast<std::ptrdiff_t>(y) * picture.strides[plane],
                    rowBytes);
    }
    return true;
}

// Other shift pairs, such as the 2 and 0 of 4:1:1, come out undefined, which decodeImage reports
// as a decoding error.
heif_chroma chromaOf(const YCbCrPicture& picture) {
    if (picture.monochrome) {
        return heif_chroma_monochrome;
    }
    if (picture.chromaShiftX == 1 && picture.chromaShiftY == 1) {
        return heif_chroma_420;
    }
    if (picture.chromaShiftX == 1 && picture.chromaShiftY == 0) {
        return heif_chroma_422;
    }
    if (picture.chromaShiftX == 0 && picture.chromaShiftY == 0) {
        return heif_chroma_444;
    }
    return heif_chroma_undefined;
}

heif_error decodeImage(void* decoder, heif_image** out) {
    auto& plugin = *static_cast<PluginDecoder*>(decoder);
    if (plugin.broken) {
        return kBroken;
    }
    // libheif decodes a grid's tiles side by side; a lone picture shares its rows instead.
    std::optional<HevcDecoder> hevc = HevcDecoder::create(2);
    if (!hevc) {
        return kNoMemory;
    }
    // The planes belong to `hevc`, which therefore has to live until the copying is done.
    const std::optional<YCbCrPicture> picture = hevc->decode(plugin.annexB);
    // A failed decode and an unsupported layout share one test; past it, `picture` is known to
    // hold a value.
    const heif_chroma chroma = picture ? chromaOf(*picture) : heif_chroma_undefined;
    if (chroma == heif_chroma_undefined) {
        return kBroken;
    }
    heif_image* created = nullptr;
    if (heif_image_create(picture->width, picture->height,
                          picture->monochrome ? heif_colorspace_monochrome : heif_colorspace_YCbCr,
                          chroma, &created)
            .code != heif_error_Ok) {
        return kNoMemory;
    }
    // Owned from here so that a failed plane copy frees the image; release() hands it to libheif
    // on success.
    std::unique_ptr<heif_image, ImageFree> image{created};
    bool copied =
        copyPlane(image.get(), heif_channel_Y, *picture, 0, picture->width, picture->height);
    if (copied && !picture->monochrome) {
        // Rounded up so an odd edge keeps its chroma sample: width 5 with shift 1 gives (5 + 2 -
        // 1) >> 1 = 3.
        const int chromaWidth =
            (picture->width + (1 << picture->chromaShiftX) - 1) >> picture->chromaShiftX;
        const int chromaHeight =
            (picture->height + (1 << picture->chromaShiftY) - 1) >> picture->chromaShiftY;
        copied = copyPlane(image.get(), heif_channel_Cb, *picture, 1, chromaWidth, chromaHeight) &&
                 copyPlane(image.get(), heif_channel_Cr, *picture, 2, chromaWidth, chromaHeight);
    }
    if (!copied) {
        return kNoMemory;
    }
    *out = image.release();
    return kOk;
}

// Filled by position, so the order must follow heif_decoder_plugin; the leading 1 is the plugin
// API version.
constexpr heif_decoder_plugin kPlugin{1,           pluginName, nullptr,     nullptr,
                                      supports,    newDecoder, freeDecoder, pushData,
                                      decodeImage, nullptr,    nullptr};

} // namespace

bool useAvcodecForHevc(heif_context* context) {
    // Registered without a decoder behind it, the plugin would still outbid libheif's own and then
    // fail on each picture.
    if (avcodec_find_decoder(AV_CODEC_ID_HEVC) == nullptr) {
        return false;
    }
    return heif_register_decoder(context, &kPlugin).code == heif_error_Ok;
}

} // namespace fernpaste::image
