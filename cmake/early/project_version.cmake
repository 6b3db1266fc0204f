# The project's version, from one place: the release tag ("v1.4.2") that
# "git describe" finds for the sources, or else KIV_FALLBACK_VERSION set in
# the main CMakeLists.txt. Included before project(), which takes it as
# PROJECT_VERSION; the release file, --version, the About box, the AppStream
# release entry and the Debian package all read it from there.
set(KIV_VERSION "${KIV_FALLBACK_VERSION}")
set(KIV_RELEASE_TAG "")
find_program(KIV_GIT git)
if(KIV_GIT)
  execute_process(
    COMMAND ${KIV_GIT} -C ${CMAKE_CURRENT_SOURCE_DIR} describe --tags --match "v[0-9]*" --abbrev=0
    OUTPUT_VARIABLE tag OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND tag MATCHES "^v([0-9]+\\.[0-9]+(\\.[0-9]+)?)")
    set(KIV_VERSION "${CMAKE_MATCH_1}")
    set(KIV_RELEASE_TAG "${tag}")
  endif()
  # The release date: the date of the commit the sources are.
  execute_process(
    COMMAND ${KIV_GIT} -C ${CMAKE_CURRENT_SOURCE_DIR} log -1 --format=%cs
    OUTPUT_VARIABLE KIV_RELEASE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(KIV_RELEASE_DATE "")
  endif()
endif()
if(NOT KIV_RELEASE_DATE)
  string(TIMESTAMP KIV_RELEASE_DATE "%Y-%m-%d" UTC)
endif()
