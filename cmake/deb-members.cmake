# Run by cpack once the package is made. The members of a .deb's ar archive (debian-binary,
# control.tar.gz, data.tar.gz) get their modes from the files that cpack made for them, which
# follow the builder's umask; dpkg-deb always writes 0644. Each member header's mode field is
# overwritten in place with that.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(mode "${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode")
file(WRITE "${mode}" "100644  ")  # the field's 8 bytes: octal, padded with blanks
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE "${deb}" size)
  set(header 8)  # after the magic "!<arch>\n"
  while(header LESS size)
    # 60 bytes: name 16, date 12, owner 6, group 6, mode 8, size 10, "`\n"
    file(READ "${deb}" fields OFFSET ${header} LIMIT 60)
    string(SUBSTRING "${fields}" 48 10 length)
    string(STRIP "${length}" length)
    if(NOT length MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${deb}: no ar member header at byte ${header}")
    endif()
    math(EXPR at "${header} + 40")
    execute_process(COMMAND dd "of=${deb}" bs=1 "seek=${at}" count=8 conv=notrunc status=none
      INPUT_FILE "${mode}" COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR header "${header} + 60 + ${length} + ${length} % 2")
  endwhile()
endforeach()
