# What the Debian package installs and how CPack makes it (scripts/package
# builds it from a release configuration). CPack's DEB generator works from
# these install rules and the release build itself, so the programs are built
# once; dpkg-shlibdeps computes the library dependencies and the debug
# information goes into a -dbgsym package beside it.
include(GNUInstallDirs)
# The package installs under /usr, whatever CMAKE_INSTALL_PREFIX says.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(pkg ${PROJECT_SOURCE_DIR}/packaging/debian)
set(gen ${PROJECT_BINARY_DIR}/packaging)
set(appid app.ovrin.vpn)

# The service: its program and the unit `ovrin-service install` writes, made
# by the same code.
install(TARGETS ovrin-service RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
set(unit ${gen}/ZizerOVU.service)
add_custom_command(OUTPUT ${unit}
  COMMAND ovrin-unit ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/ovrin-service ${unit}
  DEPENDS ovrin-unit COMMENT "Writing the service's unit")
add_custom_target(service_unit ALL DEPENDS ${unit})
install(FILES ${unit} DESTINATION /lib/systemd/system)

# The desktop program keeps its file name (the service knows its owner's
# program by it) in a folder of its own; the command has no space.
install(TARGETS zizerovu RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/ovrin-vpn)
file(MAKE_DIRECTORY ${gen})
file(CREATE_LINK "../lib/ovrin-vpn/OVRIN VPN" ${gen}/ovrin-vpn SYMBOLIC)
install(FILES ${gen}/ovrin-vpn DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${pkg}/${appid}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${pkg}/${appid}.metainfo.xml ${gen}/${appid}.metainfo.xml @ONLY)
install(FILES ${gen}/${appid}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/cmd/zizerovu/assets/app.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps RENAME ${appid}.png)
install(FILES ${PROJECT_SOURCE_DIR}/frontend/src/assets/icon-light.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${appid}.svg)

# Manual pages and the changelog, compressed as Debian's policy asks (-n: no
# name or time inside, so the package is the same on every build).
foreach(page ovrin-vpn.1 ovrin-service.8 changelog)
  configure_file(${pkg}/${page} ${gen}/${page} @ONLY)
  add_custom_command(OUTPUT ${gen}/${page}.gz
    COMMAND gzip -9nf -k ${gen}/${page}
    DEPENDS ${gen}/${page})
  list(APPEND gz ${gen}/${page}.gz)
endforeach()
add_custom_target(package_docs ALL DEPENDS ${gz})
install(FILES ${gen}/ovrin-vpn.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${gen}/ovrin-service.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ovrin-vpn)
# The copyright file lists what the package carries inside its programs, made
# with the licence list the program shows.
install(FILES ${OVRIN_COPYRIGHT} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ovrin-vpn)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ovrin-vpn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "OVRIN VPN <support@ovrin.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN client with a stealth mode for blocked networks")
set(CPACK_PACKAGE_DESCRIPTION
  "OVRIN VPN carries the whole computer's traffic through a WireGuard tunnel,\n"
  "or, where that is blocked, through a stealth tunnel that looks like ordinary\n"
  "web traffic. It holds the service ovrin-service (a systemd unit that runs the\n"
  "tunnel, routes, DNS and the firewall kill switch) and the desktop program\n"
  "ovrin-vpn (sign-in, locations and the tunnel's controls).")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://ovrin.app)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
# The interface bundles no font for Chinese; without one it shows boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg}/postinst ${pkg}/prerm ${pkg}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
