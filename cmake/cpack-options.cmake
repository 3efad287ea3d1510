# Read by cpack for each package. Only the source package's configuration lists folders to
# copy: it would pack whatever lies in the source folder, build folders and untracked files
# included, so it is refused for the dist target's tarball.
if(CPACK_INSTALLED_DIRECTORIES)
  message(FATAL_ERROR "package_source makes no package. The release tarball, of the files "
    "that git tracks, is made by: cmake --build <build folder> --target dist")
endif()
