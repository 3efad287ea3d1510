# Read by cpack for each package. Only the source package's configuration lists folders to
# copy: it would pack whatever lies in the source folder, build folders and untracked files
# included, so it is refused for the dist target's tarball.
if(CPACK_INSTALLED_DIRECTORIES)
  message(FATAL_ERROR "package_source makes no package. The release tarball, of the files "
    "that git tracks, is made by: cmake --build <build folder> --target dist")
endif()

# A cross build's package is for the Debian architecture of its target. Its dependencies are
# the target's packages, which dpkg-shlibdeps finds by the programs' own format. Forced (-f),
# since dpkg-architecture otherwise answers with the DEB_HOST_ARCH that dpkg-buildpackage
# exports, the build machine's.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_TEXTFILTERS_TARGET)
  execute_process(COMMAND dpkg-architecture -f -t "${CPACK_TEXTFILTERS_TARGET}" -qDEB_HOST_ARCH
    RESULT_VARIABLE failed OUTPUT_VARIABLE arch ERROR_VARIABLE why
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed OR NOT arch)
    message(FATAL_ERROR "The Debian architecture of the cross build's target "
      "${CPACK_TEXTFILTERS_TARGET} is told by dpkg-architecture, which failed: install "
      "dpkg-dev (Debian package). ${failed} ${why}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${arch}")
endif()
