#include "platform/url_opener.hpp"

#include <QDesktopServices>
#include <QDir>
#include <QUrl>

namespace vexo::platform {

Result open_with_system(const std::string& path_or_url) {
  QString text = QString::fromStdString(path_or_url);
  QUrl url(text, QUrl::StrictMode);
  // A plain path (absolute, or with a drive letter on Windows) opens as a local file or folder.
  if (QDir::isAbsolutePath(text) || url.scheme().size() <= 1) url = QUrl::fromLocalFile(text);
  if (!url.isValid()) return std::unexpected("Failed to open " + path_or_url + ": invalid address");
  if (!QDesktopServices::openUrl(url))
    return std::unexpected("Failed to open " + path_or_url + ": no handler accepted it");
  return {};
}

}  // namespace vexo::platform
