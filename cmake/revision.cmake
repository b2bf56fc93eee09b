# Run at every build (cmake -P): writes OUT, a header defining
# TALVEX_CONFIG_HASH as the source revision (HEAD of the git checkout at SRC,
# with GIT the git program; 40 zeros when there is none). The file is
# rewritten only when the revision changed, so that a build after a commit
# logs the new revision and a build without one recompiles nothing.
set(rev "0000000000000000000000000000000000000000")
if(GIT)
  execute_process(COMMAND "${GIT}" rev-parse HEAD WORKING_DIRECTORY "${SRC}"
    OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    string(LENGTH "${out}" len)
    if(len EQUAL 40)
      set(rev "${out}")
    endif()
  endif()
endif()
set(text "// Generated at build time: the source revision the driver logs at load.\n#define TALVEX_CONFIG_HASH \"${rev}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
