# What `cmake --install` puts where. Programs a user runs (the stand-in for
# the application among them) go to bin;
# programs other programs start (velmora-bridge by the browser, velmora-open
# by the bridge, which looks for it beside itself) go to libexec/velmora,
# with the code-signing module the bridge loads from there. A system install also writes the
# host manifests into the browsers' system directories, through
# velmora-bridge-install, which knows the browser table.
include(GNUInstallDirs)

set(VELMORA_INSTALL_LIBEXECDIR "${CMAKE_INSTALL_LIBEXECDIR}/velmora")
set(VELMORA_INSTALL_FULL_LIBEXECDIR "${CMAKE_INSTALL_FULL_LIBEXECDIR}/velmora")
option(VELMORA_INSTALL_SYSTEM_MANIFESTS
  "cmake --install also writes the host manifests into the browsers' system directories (below DESTDIR)" ON)

function(velmora_install_rules)
  install(TARGETS velmora-bridge velmora-open RUNTIME DESTINATION "${VELMORA_INSTALL_LIBEXECDIR}")
  # The code-signing module the bridge loads from beside itself; a shared
  # object that nothing executes, so not executable.
  install(TARGETS velmora-codesigning LIBRARY DESTINATION "${VELMORA_INSTALL_LIBEXECDIR}"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  install(TARGETS velmora-bridge-install velmora-codesign velmora-stub-app RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

  if(VELMORA_INSTALL_SYSTEM_MANIFESTS)
    # The manifests name the bridge as the browser will find it, without
    # DESTDIR; the prefix is the one given at install time.
    if(IS_ABSOLUTE "${VELMORA_INSTALL_LIBEXECDIR}")
      set(bridge "${VELMORA_INSTALL_LIBEXECDIR}/velmora-bridge")
    else()
      set(bridge "\${CMAKE_INSTALL_PREFIX}/${VELMORA_INSTALL_LIBEXECDIR}/velmora-bridge")
    endif()
    install(CODE "
      execute_process(
        COMMAND \"$<TARGET_FILE:velmora-bridge-install>\" --system --root \"\$ENV{DESTDIR}\" --bridge \"${bridge}\"
        RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR \"velmora-bridge-install could not write the host manifests (see above). \"
          \"To install without them, configure with -DVELMORA_INSTALL_SYSTEM_MANIFESTS=OFF and run \"
          \"velmora-bridge-install --user afterwards.\")
      endif()")
  endif()
endfunction()

# The targets are made by the folders added later; the rules need them.
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL velmora_install_rules)
