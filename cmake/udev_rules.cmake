# The udev rule that opens the reader's serial ports to the desktop user lives
# in one file, packaging/linux/70-kiv-reader.rules: packages install it as it
# is, and the application embeds the same text (generated into the build tree)
# to install it itself with administrator rights.
set(KIV_UDEV_RULES_FILE ${CMAKE_SOURCE_DIR}/packaging/linux/70-kiv-reader.rules)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KIV_UDEV_RULES_FILE})
file(READ ${KIV_UDEV_RULES_FILE} KIV_UDEV_RULES_TEXT)
configure_file(${CMAKE_SOURCE_DIR}/src/permissions/udev_rules_text.cpp.in
               ${CMAKE_BINARY_DIR}/generated/udev_rules_text.cpp @ONLY)
target_sources(kiv_permissions PRIVATE ${CMAKE_BINARY_DIR}/generated/udev_rules_text.cpp)
