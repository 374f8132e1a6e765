// OBS response readers: whatever JSON OBS answers, the readers take what fits and default the
// rest, and every name read is text that the page answer can carry.
#include "fuzz_support.hpp"
#include "obs/obs_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::obs;
  auto json = Json::parse(vexo::fuzz::text(data, size), nullptr, false);
  if (json.is_discarded()) return 0;
  (void)parse_version_info(json);
  (void)parse_output_status(json);
  const Json empty = Json::array();
  const Json* scenes = obs_member(json, "scenes");
  const Json* current = obs_member(json, "currentProgramSceneName");
  const std::string current_name = current && current->is_string() ? current->get<std::string>() : "";
  auto list = collect_scenes(scenes ? *scenes : json, current_name);
  auto items = collect_scene_items(obs_member(json, "sceneItems") ? *obs_member(json, "sceneItems") : empty);
  for (const auto& scene : list) (void)Json(scene.name).dump();  // throws on invalid UTF-8
  for (const auto& item : items) (void)Json(item.name).dump();
  return 0;
}
