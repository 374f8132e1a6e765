/*
 * Assembles the application context from compiled values: configuration, shared page store,
 * package identity, permission authority, page pattern and window icon. build_context_thread only
 * forwards to generated_context.
 */
#include "context/app_context.hpp"

#include <stdexcept>

namespace vexo::context {

AppContext generated_context(EmbeddedPages pages) {
  AppContext context;
  context.config = compiled_config();
  context.pages = std::make_shared<const EmbeddedPages>(std::move(pages));

  auto version = parse_semantic_version(kVersionText);
  // A version text that does not parse as semantic is a build error, so the parser's message is
  // thrown as std::logic_error.
  if (!version) throw std::logic_error(version.error());
  context.package = PackageIdentity{
      .name = std::string(kProductName),
      .version = std::move(*version),
      .authors = {"Vexo Orvel Team"},
      .description = "Desktopowy klient platformy Vexo Orvel",
      .package_name = "vexo-control-desktop",
  };

  context.permissions = compiled_permission_authority();
  context.pattern = PagePattern::Plain;
  context.default_window_icon = default_window_icon();
  return context;
}

AppContext build_context_thread(EmbeddedPages pages) { return generated_context(std::move(pages)); }

}  // namespace vexo::context
