# Installing as a desktop program, and the Debian package (cpack -G DEB from
# the build folder): desktop entry, icons, AppStream metainfo, man pages, the
# udev rule for the reader's own USB ids, the user's README, and Debian's
# copyright file and changelog.
set(KIV_APP_ID org.kivreader.Uploader)
set(KIV_HOMEPAGE_URL "https://kivreader.com" CACHE STRING "The application's home page")
set(KIV_SCREENSHOT_URL "https://kivreader.com/uploader/window-connected.png" CACHE STRING
    "Address of the screenshot that software centres show")
set(KIV_PACKAGE_CONTACT "Kiv Reader <uploader@kivreader.com>" CACHE STRING "The Debian package's maintainer")

set(KIV_LINUX_DIR ${CMAKE_SOURCE_DIR}/packaging/linux)

configure_file(${KIV_LINUX_DIR}/${KIV_APP_ID}.metainfo.xml.in ${CMAKE_BINARY_DIR}/${KIV_APP_ID}.metainfo.xml @ONLY)
install(FILES ${KIV_LINUX_DIR}/${KIV_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_BINARY_DIR}/${KIV_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16 22 24 32 48 64 128 256 512)
  install(FILES ${KIV_LINUX_DIR}/icons/${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${KIV_APP_ID}.png)
endforeach()
install(FILES ${KIV_LINUX_DIR}/${KIV_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# Read by udev from the system's rules folder under the prefix (/usr/lib/udev/rules.d).
install(FILES ${KIV_LINUX_DIR}/70-kiv-reader.rules DESTINATION lib/udev/rules.d)
# The documentation a user reads (the developers' README stays in the sources),
# and Debian's files for a native package: the machine-readable copyright
# (which holds the licence) and the changelog, compressed.
set(KIV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kiv-uploader)
install(FILES ${KIV_LINUX_DIR}/README.user.md DESTINATION ${KIV_DOC_DIR} RENAME README.md)
install(FILES ${KIV_LINUX_DIR}/debian/copyright DESTINATION ${KIV_DOC_DIR})
# The changelog's date is the release date (the commit's), in Debian's form.
set(_kiv_epoch_was "$ENV{SOURCE_DATE_EPOCH}")
if(KIV_GIT AND "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND ${KIV_GIT} -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE _kiv_epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _kiv_status ERROR_QUIET)
  if(_kiv_status EQUAL 0 AND _kiv_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${_kiv_epoch})
  endif()
endif()
string(TIMESTAMP KIV_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_kiv_epoch_was}")
configure_file(${KIV_LINUX_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)

# Man pages, compressed as Debian keeps them.
find_program(KIV_GZIP gzip REQUIRED)
set(KIV_MAN_PAGES)
foreach(page kiv-book.1 kiv-uploader.1 kiv-device-sim.1)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${KIV_GZIP} -9n -c ${KIV_LINUX_DIR}/${page} > ${CMAKE_BINARY_DIR}/man/${page}.gz
    DEPENDS ${KIV_LINUX_DIR}/${page}
    COMMENT "Compressing the man page ${page}")
  list(APPEND KIV_MAN_PAGES ${CMAKE_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(kiv-man-pages ALL DEPENDS ${KIV_MAN_PAGES})
install(FILES ${KIV_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND ${KIV_GZIP} -9n -c ${CMAKE_BINARY_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(kiv-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz DESTINATION ${KIV_DOC_DIR})

# ---- Debian package ------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kiv-uploader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kiv Reader")
set(CPACK_PACKAGE_CONTACT ${KIV_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Puts EPUB books on the Kiv Reader")
set(CPACK_PACKAGE_DESCRIPTION "A desktop application (kiv-uploader) and its command-line twin (kiv-book)\n\
that find the Kiv Reader on USB, rewrite EPUB books for its e-ink screen\n\
and send them over its serial link; with a simulated reader (kiv-device-sim)\n\
to try them without the device.")
set(CPACK_PACKAGE_HOMEPAGE_URL ${KIV_HOMEPAGE_URL})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Dependencies worked out from the shared libraries the programs link
# (dpkg-shlibdeps), plus what is loaded at run time rather than linked: Qt's
# platform plugins.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# The serial-permission request (pkexec) and the update helper (python3).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, python3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KIV_LINUX_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
