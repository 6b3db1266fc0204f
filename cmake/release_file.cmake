# The release file git_release.txt: "git describe" of the sources, written into
# the build tree's resource folder at every build and installed beside the
# assets. Without git, a repository or a release tag it reads "v" and the
# project's version, so that it always agrees with --version.
#
# This file is both the fragment included by the main CMakeLists.txt and, run
# with "cmake -P", the build step that writes the file.

if(CMAKE_SCRIPT_MODE_FILE)
  set(release "")
  find_program(KIV_GIT git)
  if(KIV_GIT)
    execute_process(
      COMMAND ${KIV_GIT} -C ${SOURCE_DIR} describe --tags --match "v[0-9]*" --dirty
      OUTPUT_VARIABLE release OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0)
      set(release "")
    endif()
  endif()
  if(release STREQUAL "")
    set(release "v${VERSION}")
  endif()
  set(old "")
  if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
  endif()
  if(NOT old STREQUAL "${release}\n")
    file(WRITE ${OUTPUT} "${release}\n")
  endif()
  return()
endif()

add_custom_target(kiv-release-file ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KIV_BUILD_RESOURCE_DIR}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${KIV_BUILD_RESOURCE_DIR}/git_release.txt -DVERSION=${PROJECT_VERSION}
          -P ${CMAKE_CURRENT_LIST_FILE}
  BYPRODUCTS ${KIV_BUILD_RESOURCE_DIR}/git_release.txt
  COMMENT "Writing the release file from git describe"
  VERBATIM)
add_dependencies(kiv_assets kiv-release-file)
install(FILES ${KIV_BUILD_RESOURCE_DIR}/git_release.txt DESTINATION ${KIV_RESOURCE_SUBDIR})
