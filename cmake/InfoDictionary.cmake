# velmora_info_dictionary(TARGET BUNDLE_ID)
# Gives an executable its main bundle's info dictionary, fixed at build time:
# "CFBundleIdentifier" and, when VELMORA_TEAM_ID is set at configure time,
# "VelmoraTeamID".
function(velmora_info_dictionary target bundle_id)
  set(VELMORA_INFO_BUNDLE_ID "${bundle_id}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_InfoDictionary.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/platform/standins/MainBundleInfo.cpp.in" "${out}" @ONLY)
  target_sources(${target} PRIVATE "${out}")
  target_link_libraries(${target} PRIVATE platform)
endfunction()
