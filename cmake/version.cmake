# Writes OUT, a header with the build's version: the project version and,
# in a git checkout with git at hand, what `git describe` says of it. Run at
# every build; the header is only rewritten when the text changes, so that
# an unchanged version recompiles nothing.
execute_process(COMMAND git describe --always --dirty --tags
                WORKING_DIRECTORY "${SOURCE_DIR}"
                OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status ERROR_QUIET)
if(status EQUAL 0 AND NOT described STREQUAL "")
  set(text "${VERSION} (git ${described})")
else()
  set(text "${VERSION}")
endif()
file(WRITE "${OUT}.new" "// Written by cmake/version.cmake at build time.\n#define QUM_BUILD_VERSION \"${text}\"\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUT}.new" "${OUT}")
file(REMOVE "${OUT}.new")
