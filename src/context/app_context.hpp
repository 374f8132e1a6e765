#pragma once
// Everything the framework must know about the application before its event loop starts. Built
// once, on a thread of its own, and immutable afterwards.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/compiled_config.hpp"
#include "context/embedded_pages.hpp"
#include "context/icons.hpp"
#include "context/permissions.hpp"
#include "context/semantic_version.hpp"

namespace vexo::context {

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  CompiledConfig config;
  PackageIdentity package;
  std::shared_ptr<const EmbeddedPages> pages;  // the framework's page store
  PermissionAuthority permissions;  // manifests and the resolved command table
  PagePattern pattern = PagePattern::Plain;
  RgbaImage default_window_icon;
  std::optional<RgbaImage> app_icon;   // none
  std::optional<RgbaImage> tray_icon;  // none: the tray draws its own
};

// Builds the whole context from compiled values. Throws std::logic_error only when a compiled
// value is invalid (a version that is not semantic, a permission table that does not resolve),
// which the caller treats as fatal.
AppContext generated_context(EmbeddedPages pages);

// Body of the context thread: the context for the page store that run moved into it.
AppContext build_context_thread(EmbeddedPages pages);

}  // namespace vexo::context
