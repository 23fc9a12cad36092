# Icons and resource scripts of the Windows programs: the application
# manifest (per-monitor DPI awareness, common controls 6, asInvoker), version
# information from the project's version, and the icon.

# The .ico files, made from the desktop program's images at build time.
find_program(OVRIN_CONVERT NAMES convert-im6.q16 convert REQUIRED
  DOC "ImageMagick's convert, which makes the .ico files")
set(OVRIN_ICON_DIR ${PROJECT_BINARY_DIR}/icons)
set(images ${PROJECT_SOURCE_DIR}/cmd/zizerovu/assets)
function(ovrin_icon name png sizes)
  add_custom_command(OUTPUT ${OVRIN_ICON_DIR}/${name}.ico
    COMMAND ${CMAKE_COMMAND} -E make_directory ${OVRIN_ICON_DIR}
    COMMAND ${OVRIN_CONVERT} ${png} -background none -define icon:auto-resize=${sizes}
            ${OVRIN_ICON_DIR}/${name}.ico
    DEPENDS ${png}
    COMMENT "Icon ${name}.ico")
endfunction()
ovrin_icon(app ${images}/app.png "128,64,48,32,24,16")
ovrin_icon(tray-on ${images}/tray-on.png "64,48,32,24,20,16")
ovrin_icon(tray-off ${images}/tray-off.png "64,48,32,24,20,16")
add_custom_target(ovrin_icons DEPENDS ${OVRIN_ICON_DIR}/app.ico ${OVRIN_ICON_DIR}/tray-on.ico
  ${OVRIN_ICON_DIR}/tray-off.ico)

# ovrin_resources(target DESCRIPTION text [TRAY]): TRAY adds the tray images
# (icons 2 and 3, as window_windows.hpp numbers them).
function(ovrin_resources target)
  cmake_parse_arguments(R "TRAY" "DESCRIPTION" "" ${ARGN})
  get_target_property(out ${target} OUTPUT_NAME)
  if(NOT out)
    set(out ${target})
  endif()
  set(RC_NAME ${target})
  set(RC_FILE "${out}.exe")
  set(RC_DESCRIPTION ${R_DESCRIPTION})
  set(RC_ICON_APP ${OVRIN_ICON_DIR}/app.ico)
  set(RC_EXTRA "")
  set(ico_deps ${OVRIN_ICON_DIR}/app.ico)
  if(R_TRAY)
    set(RC_EXTRA "2 ICON \"${OVRIN_ICON_DIR}/tray-on.ico\"\n3 ICON \"${OVRIN_ICON_DIR}/tray-off.ico\"")
    list(APPEND ico_deps ${OVRIN_ICON_DIR}/tray-on.ico ${OVRIN_ICON_DIR}/tray-off.ico)
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/resources)
  set(RC_MANIFEST ${dir}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.manifest.in ${RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in ${dir}/${target}.rc @ONLY)
  set_source_files_properties(${dir}/${target}.rc PROPERTIES OBJECT_DEPENDS "${ico_deps};${RC_MANIFEST}")
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  add_dependencies(${target} ovrin_icons)
  # The programs users get, in one folder: bin/ of the build.
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()
