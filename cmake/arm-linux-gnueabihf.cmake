# A cross build for Debian's armhf, with the packages g++-arm-linux-gnueabihf and
# libfl-dev:armhf:
#   cmake -S . -B build-armhf -DTEXTFILTERS_HARDENING=ON \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# For another target, a copy with its triplet and processor does the same.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# flex's library for the target is found in /usr/lib/arm-linux-gnueabihf, as multiarch has it.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
