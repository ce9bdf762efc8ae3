// Image bytes to clipboard PNG: ours beside libvips' plain path, ImageMagick, Pillow and Qt,
// on the same fixtures in the same run. Every conversion runs in a child process of its own,
// so that its peak memory can be read; times are medians.
//
//   fp_image_bench [--runs N] [--qt PATH] [--peers N] [--only TEXT]
//                  (N: only the first N peers; TEXT: only fixtures whose name holds it)
//   fp_image_bench --convert ours|ours-libheif|ours-vips-decode|vips FILE   (one conversion; prints
//                                             "seconds bytes")
//   fp_image_bench --fixtures DIR             (only writes the fixtures)

#include "bench/Timing.h"
#include "bench/image/Fixtures.h"
#include "image/ByteBuffer.h"
#include "image/ClipboardPNG.h"
#include "image/Decode.h"
#include "image/PngWriter.h"
#include "image/Vips.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <libheif/heif.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using fernpaste::bench::median;

// Run without a mode flag, the program makes fixtures in a temporary directory, starts the chosen
// peers on the chosen fixtures, and prints one table row per pair. Our own pipelines and the plain
// libvips one are this same binary started again with --convert, so that convertOnce runs in a
// fresh process and reports through a single line on stdout. runChild wraps a command in GNU time,
// reads that line from a pipe and the peak memory from a file, and main reduces the samples to
// medians. The runs share one output path and one peak path, so they must follow one another.
std::vector<std::uint8_t> readFile(const fs::path& file) {
    std::ifstream in{file, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The exit status tells the parent the result: 0 for a PNG, 1 for none, 2 when libvips does not
// start. After a failed conversion the line is still printed, with 0 bytes, so that refusing an
// input has a time too. A name that matches none of the three "ours" roads takes the plain libvips
// one.
int convertOnce(const std::string& who, const fs::path& file) {
    using namespace fernpaste::image;
    if (!startVips()) {
        return 2;
    }
    const std::vector<std::uint8_t> bytes = readFile(file);
    // The clock starts once libvips is up and the file is in memory, so neither start-up nor disk
    // reads count.
    const auto start = Clock::now();
    std::size_t size = 0;
    bool ok = false;
    if (who == "ours") {
        const Conversion conversion = clipboardPNG(bytes);
        ok = conversion.outcome == Conversion::Outcome::png;
        size = conversion.png.size();
    } else if (who == "ours-libheif") {
        // The road before HEIF grids were read here: libheif with libde265 decodes, turns and
        // converts; our encoder compresses.
        heif_context* context = heif_context_alloc();
        heif_context_set_max_decoding_threads(context, 2);
        heif_image_handle* handle = nullptr;
        heif_image* image = nullptr;
        // The chain stops at the first failure and leaves the later pointers null, which the
        // release calls below accept. The context reads straight from bytes without copying them,
        // so bytes must outlive it.
        if (heif_context_read_from_memory_without_copy(context, bytes.data(), bytes.size(), nullptr)
                    .code == heif_error_Ok &&
            heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
            heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                              nullptr)
                    .code == heif_error_Ok) {
            int stride = 0;
            // A row in the plane can be longer than its pixels: 1001 RGB pixels take 3003 bytes,
            // while the stride may be larger for alignment. The raster therefore carries the
            // stride instead of working it out from the width.
            const std::uint8_t* pixels =
                heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
            const Raster raster{
                pixels,
                static_cast<std::uint32_t>(heif_image_get_width(image, heif_channel_interleaved)),
                static_cast<std::uint32_t>(heif_image_get_height(image, heif_channel_interleaved)),
                3, static_cast<std::size_t>(stride)};
            const auto png = assemblePng(compressPixels(raster, 1), {});
            ok = true;
            size = png.size();
        }
        // The raster only borrowed the image's plane, so the release has to wait until the pixels
        // are compressed.
        heif_image_release(image);
        heif_image_handle_release(handle);
        heif_context_free(context);
    } else if (who == "ours-vips-decode") {
        // The road before libheif and our own PNG reader: every format through libvips,
        // compressed while it decodes when no turn is needed.
        if (auto prepared = PreparedImage::open(bytes)) {
            ByteBuffer pixels{prepared->byteSize()};
            RowFeed feed;
            CompressedImage compressed;
            bool decoded = false;
            if (rowsInOrder(prepared->orientation())) {
                // The jthread joins when this branch ends, so compressed is complete before it is
                // tested below. What the thread captures by reference is declared outside the
                // branch and outlives it.
                const std::jthread encoder{[&] {
                    compressed =
                        compressPixels(prepared->upright(pixels.data()), 1, {}, {&feed, &pixels});
                    feed.close();
                }};
                // The decoder runs on this thread while the encoder is already at work on the same
                // buffer; the shared feed links the two.
                decoded = prepared->render(pixels.data(), &feed);
            } else if (prepared->render(pixels.data(), &feed)) {
                // Here the first upright row may need pixels from the last decoded one, so
                // compression begins only after the whole image has been rendered.
                decoded = true;
                compressed = compressPixels(prepared->upright(pixels.data()), 1);
            }
            if (decoded && !compressed.pieces.empty()) {
                const auto png = assemblePng(std::move(compressed), prepared->iccProfile());
                ok = true;
                size = png.size();
            }
        }
    } else {
        // libvips' best plain setting: thumbnail with its defaults, PNG at level 1, filter UP.
        VipsImage* thumb = nullptr;
        // The height defaults to the width given, so the image is fitted into a 4096 square, and
        // VIPS_SIZE_DOWN never enlarges: 8192x2048 becomes 4096x1024, 1000x500 stays. The
        // const_cast is there because the C signature takes a plain void pointer.
        if (vips_thumbnail_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &thumb,
                                  4096, "size", VIPS_SIZE_DOWN, nullptr) == 0) {
            const VipsImagePtr owned{thumb};
            void* buffer = nullptr;
            size_t length = 0;
            // libvips works on demand, so much of the decoding and scaling happens inside this
            // save call; timing the thumbnail call alone would miss it. The buffer is allocated by
            // GLib and goes back through g_free.
            if (vips_pngsave_buffer(thumb, &buffer, &length, "compression", 1, "filter",
                                    VIPS_FOREIGN_PNG_FILTER_UP, "strip", TRUE, nullptr) == 0) {
                ok = true;
                size = length;
                g_free(buffer);
            }
        }
    }
    // Taken after the branches have ended, so freeing the images and buffers is part of the time.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.6f %zu\n", seconds, size);
    return ok ? 0 : 1;
}

// The command is an argument list handed to execvp, with no shell in between, so paths and the ">"
// in a resize argument need no quoting.
struct Peer {
    std::string name;
    std::vector<std::string> command; // {in} and {out} are replaced
    // The peer prints "seconds bytes" itself; else the process wall time and the output file.
    bool reportsItself = true;
};

// The previous HEIF road has nothing to say of other formats.
constexpr const char* kLibheifRoad = "ours via libheif (before)";

// One run of one peer. The values stay zero when the child gave no figure, and ok says whether it
// counts as having made a PNG.
struct Sample {
    double seconds = 0;
    std::size_t bytes = 0;
    long peakKiB = 0;
    bool ok = false;
};

// GNU time reports the child's peak: a child forked from this big process would inherit our
// resident set into its own maximum.
std::optional<Sample> runChild(const Peer& peer, const fs::path& in, const fs::path& out,
                               const fs::path& peakFile) {
    // GNU time's %M is the maximum resident set in KiB. It goes to a file of its own because
    // stdout carries the peer's figures and stderr is thrown away.
    std::vector<std::string> args{"/usr/bin/time", "-f", "%M", "-o", peakFile.string()};
    // Each argument is copied, so the peer's placeholders survive for the next run. The search is
    // for a substring: "png:{out}" turns into "png:" followed by the output path.
    for (std::string arg : peer.command) {
        for (const auto& [key, value] : {std::pair{std::string{"{in}"}, in.string()},
                                         std::pair{std::string{"{out}"}, out.string()}}) {
            if (const auto at = arg.find(key); at != std::string::npos) {
                arg.replace(at, key.size(), value);
            }
        }
        args.push_back(arg);
    }
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return std::nullopt;
    }
    // Without this, a peer that fails to write would be credited with the file of the run before.
    fs::remove(out);
    // Started before the fork, so the wall time includes launching GNU time and the peer.
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::freopen("/dev/null", "w", stderr);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            // These pointers lead into the strings of args, which must stay unchanged until execvp
            // replaces the process.
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and does not flush stdio
        // buffers copied from the parent, which would otherwise print their text twice; 127 makes
        // the sample not ok.
        _exit(127);
    }
    // While the parent holds the write end open, the read loop below would never see the end of
    // the output.
    close(pipeFds[1]);
    std::string output;
    char buffer[256];
    // The pipe is emptied before waitpid: a child that filled it would block on its write while
    // the parent waited for its exit.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();

    Sample sample;
    // GNU time puts a line about a failed exit before the figure.
    std::ifstream peak{peakFile};
    for (std::string line; std::getline(peak, line);) {
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line.front())) != 0) {
            // The last line starting with a digit wins. For "Command exited with non-zero status
            // 1" followed by "51200", the peak is 51200 KiB, shown later as 50 MiB.
            sample.peakKiB = std::atol(line.c_str());
        }
    }
    sample.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (peer.reportsItself) {
        std::istringstream fields{output};
        fields >> sample.seconds >> sample.bytes;
        // A child that died before printing leaves nothing to parse; the wall time then stands in
        // and bytes stays 0.
        if (!fields) {
            sample.seconds = wall;
        }
    } else {
        sample.seconds = wall;
        std::error_code error;
        // The error_code form keeps a missing file from throwing, since a peer that refuses its
        // input is an ordinary result here. An empty file does not count as a PNG either.
        const auto size = fs::file_size(out, error);
        sample.bytes = error ? 0 : static_cast<std::size_t>(size);
        sample.ok = sample.ok && !error && size > 0;
    }
    fs::remove(out);
    return sample;
}

// With -c, sys.argv[0] is "-c" itself, so the image path is argv[1] and the compression level
// argv[2]. The clock starts after the imports, which leaves the interpreter's start-up out. Pillow
// opens lazily, and the pixels are decoded by the later calls, still inside the timed span.
constexpr const char* kPillow = R"(import io, sys, time
from PIL import Image, ImageOps
Image.MAX_IMAGE_PIXELS = 268435456
start = time.perf_counter()
image = ImageOps.exif_transpose(Image.open(sys.argv[1]))
image.thumbnail((4096, 4096))
out = io.BytesIO()
image.save(out, 'PNG', compress_level=int(sys.argv[2]))
print('%.6f %d' % (time.perf_counter() - start, out.tell()))
)";

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "--convert") {
        return convertOnce(args[1], args[2]);
    }
    if (args.size() == 2 && args[0] == "--fixtures") {
        if (!fernpaste::image::startVips()) {
            return 1;
        }
        fs::create_directories(args[1]);
        for (const auto& fixture : fernpaste::image::bench::makeFixtures(args[1])) {
            std::cout << fixture.file.string() << ": " << fixture.name << "\n";
        }
        return 0;
    }
    int runs = 5;
    std::string qtPeer;
    std::size_t peerLimit = 100;
    std::string only;
    // Options are read in pairs. An unknown name is skipped with its value, and a last name
    // without a value is ignored: in "--runs 3 --only" the loop ends before "--only".
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--runs") {
            // atoi yields 0 for text that is no number, which is raised to one run.
            runs = std::max(1, std::atoi(args[i + 1].c_str()));
        } else if (args[i] == "--peers") {
            peerLimit = static_cast<std::size_t>(std::max(1, std::atoi(args[i + 1].c_str())));
        } else if (args[i] == "--only") {
            only = args[i + 1];
        } else if (args[i] == "--qt") {
            qtPeer = args[i + 1];
        }
    }
    if (!fernpaste::image::startVips()) {
        std::cerr << "libvips does not start\n";
        return 1;
    }
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/fp-image-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const fs::path directory{pattern};
    // Resolved here because /proc/self/exe means whichever process looks at it: passed on
    // unresolved, it would name GNU time in the child.
    const fs::path self = fs::canonical("/proc/self/exe");
    // Our own peer has to stay first, as its median is the base for the ratios of the rows after
    // it.
    std::vector<Peer> peers{
        {"fernpaste (ours)", {self.string(), "--convert", "ours", "{in}"}},
        {kLibheifRoad, {self.string(), "--convert", "ours-libheif", "{in}"}},
        {"ours via libvips (before)", {self.string(), "--convert", "ours-vips-decode", "{in}"}},
        {"libvips plain c1 UP", {self.string(), "--convert", "vips", "{in}"}},
        {"ImageMagick -quality 12",
         {"/usr/bin/convert", "{in}", "-auto-orient", "-resize", "4096x4096>", "-quality", "12",
          "png:{out}"},
         false},
        {"ImageMagick default",
         {"/usr/bin/convert", "{in}", "-auto-orient", "-resize", "4096x4096>", "png:{out}"},
         false},
        {"Pillow level 1", {"/usr/bin/python3", "-c", kPillow, "{in}", "1"}},
        {"Pillow level 6", {"/usr/bin/python3", "-c", kPillow, "{in}", "6"}},
    };
    if (!qtPeer.empty()) {
        peers.push_back({"Qt QImage quality 85", {qtPeer, "{in}", "85"}});
        peers.push_back({"Qt QImage default", {qtPeer, "{in}", "-1"}});
    }

    // The minimum lets this only shrink the list. The limit is at least 1, so the first peer
    // remains: "--peers 3" keeps the first three.
    peers.resize(std::min(peers.size(), peerLimit));
    int status = 0;
    try {
        std::cout << "making fixtures in " << directory << " ...\n" << std::flush;
        const auto fixtures = fernpaste::image::bench::makeFixtures(directory);
        std::cout << "runs per peer: " << runs << " (1 on hostile inputs); medians; ratio = "
                  << "peer time / our time; peak = the child's maximum resident set (GNU time);\n"
                  << "ours and libvips: in-process time of bytes to PNG bytes; ImageMagick: whole "
                  << "process, PNG to a file; Pillow and Qt: in-process, PNG to memory\n";
        for (const auto& fixture : fixtures) {
            // An empty filter is found at position 0 of any name, so without --only no fixture is
            // skipped.
            if (fixture.name.find(only) == std::string::npos) {
                continue;
            }
            std::cout << "\n== " << fixture.name << " (" << fs::file_size(fixture.file) / 1024
                      << " KiB)\n";
            std::printf("%-26s %10s %8s %10s %12s %s\n", "peer", "median s", "ratio", "peak MiB",
                        "PNG bytes", "result");
            double ours = 0;
            for (const Peer& peer : peers) {
                if (peer.name == kLibheifRoad && fixture.name.find("HEIC") == std::string::npos) {
                    continue;
                }
                std::vector<double> seconds;
                std::vector<double> peaks;
                Sample last;
                const int count = fixture.hostile ? 1 : runs;
                for (int run = 0; run < count; ++run) {
                    const auto sample =
                        runChild(peer, fixture.file, directory / "out.png", directory / "peak");
                    // Empty only when no pipe could be made. A refused conversion still gives a
                    // sample, and its time enters the median.
                    if (!sample) {
                        continue;
                    }
                    seconds.push_back(sample->seconds);
                    peaks.push_back(static_cast<double>(sample->peakKiB) / 1024.0);
                    // The size and the result in the row come from the last run, while time and
                    // peak are medians over the runs.
                    last = *sample;
                }
                if (seconds.empty()) {
                    continue;
                }
                const double time = median(seconds);
                // Compared by address, which works because the loop takes peers by reference. With
                // 0.050 s here, a later peer at 0.200 s shows 4.0x.
                if (&peer == &peers.front()) {
                    ours = time;
                }
                std::printf("%-26s %10.3f %7.1fx %10.0f %12zu %s\n", peer.name.c_str(), time,
                            ours > 0 ? time / ours : 0.0, median(peaks), last.bytes,
                            last.ok ? "png" : "no PNG");
                std::fflush(stdout);
            }
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        status = 1;
    }
    // Outside the try block, so the fixtures are also removed after an exception was caught.
    fs::remove_all(directory);
    return status;
}
