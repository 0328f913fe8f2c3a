# Writes the tool's version into a source file, run at every build: `git describe` of the source tree when it is
# a git checkout (a tag vN as N, otherwise the project version with the commit), else the project version.
# Inputs: SOURCE_DIR, PROJECT_VERSION, OUTPUT. The file is rewritten only when the version changes.
set(version ${PROJECT_VERSION})
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --tags --dirty --match "v[0-9]*"
    OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed AND described MATCHES "^v(.+)$")
    set(version ${CMAKE_MATCH_1})
  else()
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty
      OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed AND described)
      set(version ${PROJECT_VERSION}-g${described})
    endif()
  endif()
endif()
set(text "// Made by cmake/version.cmake at build time.\n#include \"host/version.h\"\n\n"
  "std::string_view flashup::tool_version() { return \"${version}\"; }\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
