#include "image/Vips.h"

#include <mutex>

namespace fernpaste::image {

namespace {

void dropMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

} // namespace

bool startVips() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        if (VIPS_INIT("fernpaste") != 0) {
            return;
        }
        // Cached operations would keep every decoded image alive between conversions.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        // Loaders that go through ImageMagick and friends are not for strangers' bytes.
        vips_block_untrusted_set(TRUE);
        const auto quiet = static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                       G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG);
        g_log_set_handler("VIPS", quiet, dropMessage, nullptr);
        started = true;
    });
    return started;
}

} // namespace fernpaste::image
