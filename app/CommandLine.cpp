#include "app/CommandLine.h"

namespace fernpaste::app {

std::optional<int> answerCommandLine(std::span<const char* const> args, std::string_view version,
                                     std::string_view origin, std::ostream& out,
                                     std::ostream& err) {
    if (args.empty()) {
        return std::nullopt;
    }
    const std::string_view first = args.front();
    if (args.size() == 1 && first == "--version") {
        out << "fernpaste " << version << " (relay " << origin << ")\n";
        return 0;
    }
    if (args.size() == 1 && (first == "--help" || first == "-h")) {
        out << "用法: fernpaste [--version | --help]\n"
               "把手机发来的图片自动写入剪贴板。不带参数运行即开始配对。\n"
               "  --version  显示版本和中继地址\n"
               "  --help     显示本帮助\n";
        return 0;
    }
    for (const std::string_view arg : args) {
        if (arg != "--version" && arg != "--help" && arg != "-h") {
            err << "fernpaste: 未知参数: " << arg << "\n";
            err << "用法: fernpaste [--version | --help]\n";
            return 2;
        }
    }
    err << "fernpaste: 只能给一个参数\n用法: fernpaste [--version | --help]\n";
    return 2;
}

} // namespace fernpaste::app
