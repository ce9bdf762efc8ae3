# Install rules and the two Debian packages (scripts/package builds them):
#   fernpaste          the program, its desktop entry, icon and manual page (component "fernpaste")
#   fernpaste-relayd   relayd, its system and user services, the options file (component "relayd")
# Included after every subdirectory, so that the targets exist.
include(GNUInstallDirs)

set(FERNPASTE_DEB_MAINTAINER "Fernpaste developers <fernpaste@verdalune.example>" CACHE STRING
    "Maintainer field of the Debian packages")

set(pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_bin ${PROJECT_BINARY_DIR}/packaging)

include(${CMAKE_CURRENT_LIST_DIR}/PackageVersion.cmake)

fp_origin_version_suffix("${FERNPASTE_RELAY_ORIGIN}" origin_suffix)
set(deb_version "${PROJECT_VERSION}+${origin_suffix}")
set(deb_release 1)

# Manual pages and changelogs are installed gzipped (-n: no name or time, reproducible).
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
function(fp_gzip_configured input output)
    set(VERSION "${PROJECT_VERSION}")
    set(RELAY_ORIGIN "${FERNPASTE_RELAY_ORIGIN}")
    set(DEB_VERSION "${deb_version}-${deb_release}")
    set(MAINTAINER "${FERNPASTE_DEB_MAINTAINER}")
    set(DATE "${changelog_date}")
    configure_file(${input} ${output} @ONLY)
    add_custom_command(OUTPUT ${output}.gz
        COMMAND gzip -9nf -k ${output}
        DEPENDS ${output}
        VERBATIM)
endfunction()
fp_gzip_configured(${pkg_src}/man/relayd.1 ${pkg_bin}/relayd.1)
fp_gzip_configured(${pkg_src}/debian/changelog ${pkg_bin}/changelog.Debian)
set(packaging_outputs ${pkg_bin}/relayd.1.gz ${pkg_bin}/changelog.Debian.gz)
if(TARGET fernpaste)
    fp_gzip_configured(${pkg_src}/man/fernpaste.1 ${pkg_bin}/fernpaste.1)
    list(APPEND packaging_outputs ${pkg_bin}/fernpaste.1.gz)
endif()
add_custom_target(fp_packaging_files ALL DEPENDS ${packaging_outputs})

set(doc ${CMAKE_INSTALL_DATADIR}/doc)
set(man1 ${CMAKE_INSTALL_MANDIR}/man1)
# Where Debian 12's own packages put units: system ones under /lib (the /usr move of system
# units comes later), user ones under /usr/lib.
set(system_units /lib/systemd/system)
set(user_units lib/systemd/user)

if(TARGET fernpaste)
    install(TARGETS fernpaste RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT fernpaste)
    install(FILES ${PROJECT_SOURCE_DIR}/app/fernpaste.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT fernpaste)
    install(FILES ${PROJECT_SOURCE_DIR}/app/icons/fernpaste.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT fernpaste)
    install(FILES ${pkg_bin}/fernpaste.1.gz DESTINATION ${man1} COMPONENT fernpaste)
    install(FILES ${pkg_src}/debian/copyright ${pkg_bin}/changelog.Debian.gz
        DESTINATION ${doc}/fernpaste COMPONENT fernpaste)
endif()

install(TARGETS relayd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relayd)
install(FILES ${pkg_bin}/relayd.1.gz DESTINATION ${man1} COMPONENT relayd)
install(FILES ${pkg_src}/systemd/fernpaste-relayd.service
    DESTINATION ${system_units} COMPONENT relayd)
install(FILES ${pkg_src}/systemd/fernpaste-relayd.user.service
    DESTINATION ${user_units} RENAME fernpaste-relayd.service COMPONENT relayd)
# An absolute destination: /etc whatever the prefix, as the unit reads it from there.
install(FILES ${pkg_src}/fernpaste-relayd.default
    DESTINATION /etc/default RENAME fernpaste-relayd COMPONENT relayd)
install(FILES ${pkg_src}/debian/copyright ${pkg_bin}/changelog.Debian.gz
    DESTINATION ${doc}/fernpaste-relayd COMPONENT relayd)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fernpaste)
set(CPACK_PACKAGE_VENDOR "Fernpaste")
set(CPACK_PACKAGE_CONTACT "${FERNPASTE_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL relayd)
if(TARGET fernpaste)
    list(PREPEND CPACK_COMPONENTS_ALL fernpaste)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${deb_version}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${deb_release}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FERNPASTE_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE fernpaste)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_FERNPASTE_PACKAGE_NAME fernpaste)
set(CPACK_DEBIAN_FERNPASTE_PACKAGE_SECTION utils)
# The Chinese texts need a CJK font; any will do, this is the one the project tests with.
set(CPACK_DEBIAN_FERNPASTE_PACKAGE_RECOMMENDS fonts-wqy-microhei)
# CPack indents every line after the first by one space itself.
set(CPACK_DEBIAN_FERNPASTE_DESCRIPTION
    "puts images sent from a phone on the clipboard
Fernpaste pairs with a phone through a relay and shows a six-digit code in a
small window and in its tray menu. Every image the phone uploads into that
room is downloaded, turned upright, re-encoded as PNG and put on the
clipboard, and a notification says so. It starts again at every login.
.
This build talks to the relay ${FERNPASTE_RELAY_ORIGIN}.")

set(CPACK_DEBIAN_RELAYD_PACKAGE_NAME fernpaste-relayd)
set(CPACK_DEBIAN_RELAYD_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RELAYD_DESCRIPTION
    "relay that pairs phones with Fernpaste desktops
relayd keeps pairing rooms in memory: a Fernpaste desktop creates a room and
shows its code; a phone uploads images into it through a plain web page or
the HTTP API; the desktop learns of each image through an event stream.
.
This package runs relayd as a systemd service without privileges, on
127.0.0.1:8787 unless /etc/default/fernpaste-relayd says otherwise, and
offers the same relay as a systemd user service for one session.")
set(CPACK_DEBIAN_RELAYD_PACKAGE_CONTROL_EXTRA
    ${pkg_src}/debian/relayd/conffiles ${pkg_src}/debian/relayd/postinst
    ${pkg_src}/debian/relayd/prerm ${pkg_src}/debian/relayd/postrm)
set(CPACK_DEBIAN_RELAYD_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
