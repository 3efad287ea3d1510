# Makes OUTPUT, the release tarball: the files that git tracks at HEAD of SOURCE_DIR, below the
# folder NAME/. Run by the dist target.
if(NOT GIT)
  message(FATAL_ERROR "dist: git was not found; the release tarball is made with git archive")
endif()
execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
  RESULT_VARIABLE failed OUTPUT_VARIABLE top ERROR_VARIABLE why OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT failed)
  file(REAL_PATH "${top}" top)
  file(REAL_PATH "${SOURCE_DIR}" source)
endif()
if(failed OR NOT top STREQUAL source)
  message(FATAL_ERROR "dist: ${SOURCE_DIR} is not a git checkout, and the release tarball holds "
    "the files that git tracks there. ${why}")
endif()
execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
  OUTPUT_VARIABLE changes COMMAND_ERROR_IS_FATAL ANY)
if(changes)
  message(WARNING "dist: the tarball holds HEAD, without these changes, not committed:\n"
    "${changes}")
endif()
# The same bytes whatever the builder's git configuration: the user's and the system's are not
# read, and the settings that change an archive are fixed, against the checkout's own too. Files
# are 0644, programs and folders 0755, line ends as committed, and gzip without a name or time.
execute_process(COMMAND ${CMAKE_COMMAND} -E env GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
  "${GIT}" -c tar.umask=0022 -c "tar.tar.gz.command=gzip -cn" -c core.autocrlf=false
  -c core.eol=lf -c core.attributesFile=/dev/null
  -C "${SOURCE_DIR}" archive --format=tar.gz "--prefix=${NAME}/" -o "${OUTPUT}" HEAD
  COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "dist: ${OUTPUT}")
