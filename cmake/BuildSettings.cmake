# Writes one translation unit that defines vexo::build_settings() with the given values. The
# product executable and the test executables each compile their own copy, so the libraries
# stay free of host names.
function(vexo_build_settings out_var flavour)
  set(keys PANEL_URL BRIDGE_HOST LOCAL_SCHEME MAKER_DOMAIN DISCORD_DOMAIN
      GOOGLE_SIGNIN_HOST TIKTOK_SIGNIN_HOST SPOTIFY_SIGNIN_HOST PROFILE_HOST INVITATION_HOST
      TIPPING_HOST UPDATER_PUBKEY UPDATER_ENDPOINT)
  cmake_parse_arguments(S "" "${keys}" "" ${ARGN})
  foreach(k IN LISTS keys)
    # Escape for a C++ string literal.
    string(REPLACE "\\" "\\\\" v "${S_${k}}")
    string(REPLACE "\"" "\\\"" v "${v}")
    set(VS_${k} "${v}")
  endforeach()
  if(VS_UPDATER_ENDPOINT STREQUAL "")
    string(REGEX REPLACE "^https://([^/:]+).*$" "\\1" panel_host "${S_PANEL_URL}")
    set(VS_UPDATER_ENDPOINT "https://${panel_host}/api/desktop/update/{{target}}/{{arch}}/{{current_version}}")
  endif()
  set(out ${CMAKE_BINARY_DIR}/generated/build_settings_${flavour}.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.cpp.in ${out} @ONLY)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
