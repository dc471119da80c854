# The Debian package: `cmake --build BUILD --target package` writes
# BUILD/halvane_VERSION_ARCH.deb from the same install rules as any other
# prefix, installed under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Halvane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Halvane — VPN and DPI-bypass client")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "A local SOCKS5 and HTTP CONNECT proxy on 127.0.0.1 that resolves names\n"
  "over DNS-over-HTTPS and sends each connection's TLS ClientHello in two\n"
  "writes cut inside the server name. While it runs it can point the GNOME\n"
  "proxy settings at itself, and it always puts the user's settings back.\n"
  "A desktop window and a tray icon control it.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://halvane.org")
# The install rules read CMAKE_INSTALL_PREFIX (the desktop entry's Exec line):
# it must be /usr, with the staging folder in DESTDIR, not the staging folder itself.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Halvane developers <maintainers@halvane.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries from what the executable really links (dpkg-shlibdeps); beside
# them only what it runs for the desktop proxy settings: gsettings, and the
# schemas of the settings it writes.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libglib2.0-bin, gsettings-desktop-schemas")
# On KDE Plasma the proxy settings are written with kwriteconfig5/kreadconfig5.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libkf5config-bin")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# `halvane run` needs a user namespace: where AppArmor restricts those, the
# package's scripts put the profile that allows one for the app in place.
install(FILES ${PROJECT_SOURCE_DIR}/data/apparmor/halvane DESTINATION share/halvane/apparmor)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/data/debian/postinst ${PROJECT_SOURCE_DIR}/data/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
