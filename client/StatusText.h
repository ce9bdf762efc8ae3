#pragma once
// Every text the status line shows, and the code row and notification texts beside it: the
// client reports the connection texts, the program the rest. The same text in every locale.

#include "client/wire/RelayImage.h"

#include <cstdint>
#include <string>

namespace fernpaste {

namespace status {

// Before the window has heard from the client.
inline const std::string kConnecting = "正在连接服务";
inline const std::string kCreating = "正在创建配对码…";
inline const std::string kWaiting = "等待手机发送";
inline const std::string kWaitingWithoutNotifications = "等待手机发送（通知未授权）";
inline const std::string kRetrying = "连接暂时失败，正在重试…";
inline const std::string kRecovered = "连接已恢复，等待新图片";
inline const std::string kUnusable = "收到的图片无法使用，等待新图片";
inline const std::string kLinkCopied = "已复制图床链接";
inline const std::string kNoLink = "还没有可复制的图床链接";

inline const std::string kNotificationsOn = "通知已开启，收到图片后会自动提示";

} // namespace status

// "N KB" up to and including one mebibyte, "N.N MB" above; the same text in every locale.
std::string formatSize(std::int64_t bytes);

// The status line for a delivered image: its archive state, or its size while it has none.
std::string statusText(const RelayImage& image);

// The menu's code row: the code, or a placeholder while there is none.
std::string codeRowText(const std::string& code);

// The notification for an image written to the clipboard.
std::string deliveredNotice(std::int64_t bytes);

} // namespace fernpaste
