#pragma once
// Conversions where paths and arguments meet Qt. Paths go over as the system's own form (UTF-16
// on Windows, the file-name bytes elsewhere), never through path::string(), which is the ANSI
// code page on Windows.
#include <QFile>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <string>
#include <vector>

namespace vexo::platform {

inline QString path_to_qstring(const std::filesystem::path& path) {
#ifdef _WIN32
  return QString::fromStdWString(path.native());
#else
  return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

// Qt decodes the command line itself (from the wide command line on Windows), so its list is
// the one to read: argv there is in the ANSI code page.
inline std::vector<std::string> utf8_strings(const QStringList& list) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  for (const QString& s : list) out.push_back(s.toStdString());
  return out;
}

}  // namespace vexo::platform
