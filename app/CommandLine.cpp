#include "app/CommandLine.h"

#include <algorithm>

namespace fernpaste::app {

namespace {

constexpr std::string_view kUsage = "用法: fernpaste [--version | --help] [Qt 的参数]\n";

bool ours(std::string_view arg) {
    return arg == "--version" || arg == "--help" || arg == "-h";
}

} // namespace

std::optional<int> answerCommandLine(std::span<const char* const> args, std::string_view version,
                                     std::string_view origin, std::ostream& out,
                                     std::ostream& err) {
    // Everything else belongs to Qt (-session from a session manager, -platform, ...), which
    // the program hands it as it starts.
    if (std::ranges::none_of(args, ours)) {
        return std::nullopt;
    }
    if (args.size() > 1) {
        err << "fernpaste: --version 和 --help 只能单独使用\n" << kUsage;
        return 2;
    }
    if (std::string_view(args.front()) == "--version") {
        out << "fernpaste " << version << " (relay " << origin << ")\n";
        return 0;
    }
    out << kUsage
        << "把手机发来的图片自动写入剪贴板。不带参数运行即开始配对。\n"
           "  --version  显示版本和中继地址\n"
           "  --help     显示本帮助\n"
           "其余参数交给 Qt（如 -platform、-session）。\n";
    return 0;
}

} // namespace fernpaste::app
