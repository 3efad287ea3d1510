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
execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" archive --format=tar.gz "--prefix=${NAME}/"
  -o "${OUTPUT}" HEAD COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "dist: ${OUTPUT}")
