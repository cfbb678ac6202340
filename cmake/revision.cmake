# cmake -DSOURCE_DIR=<checkout> -DOUT=<file> -P revision.cmake
# Writes the C++ definition of the short source revision to OUT, touching the file only
# when its text changes, so that a build after a commit shows the new revision and an
# unchanged one rebuilds nothing.
execute_process(COMMAND git rev-parse --short=8 HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT revision)
  set(revision "00000000")
endif()
set(text "// Generated at build time from the checkout's revision.\nextern const char kOrvelGitRevision[] = \"${revision}\";\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()
