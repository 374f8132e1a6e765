#pragma once
// Short notices in the lower right corner of whatever page the main window shows.
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace vexo::shell {

// The kind word only picks the title's colour; any other word shows like "info".
using ToastKind = std::string_view;
inline constexpr ToastKind kToastInfo = "info";
inline constexpr ToastKind kToastSuccess = "success";
inline constexpr ToastKind kToastError = "error";

inline constexpr std::string_view kToastElementId = "__vexoDesktopToast";

// The script that shows one toast; the three values go in as JSON string literals and reach
// the page as plain text.
std::string toast_script(std::string_view title, std::string_view message, ToastKind kind);

// Shows the toast in the main window's page. Silent when there is no main window or the page
// refuses the script.
void show_toast(const platform::App& app, std::string_view title, std::string_view message,
                ToastKind kind);

}  // namespace vexo::shell
