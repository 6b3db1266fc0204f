# The update service's base address, a build setting. KIV_UPDATE_SERVICE_URL in
# the environment overrides it at run time (tests and staging use that).
set(KIV_UPDATE_SERVICE_URL "https://updates.kivreader.com" CACHE STRING
    "Base address of the application's update service")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/version/update_settings.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS KIV_UPDATE_SERVICE_URL="${KIV_UPDATE_SERVICE_URL}")
