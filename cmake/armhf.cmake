# Cross build for 32-bit ARM Linux (armhf, the controller's processor) on an x86_64 Debian 12
# machine with the armhf multiarch packages that scripts/setup-armhf.sh installs:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/armhf.cmake
# The armhf libraries and their CMake packages live under /usr/lib/arm-linux-gnueabihf; Qt's
# code generators (moc) are the build machine's own, where Debian's armhf Qt packages already
# look for them.
#
# Our code is built with 64-bit time_t and off_t, Debian 12's armhf Qt with 32-bit ones. Qt's
# interfaces carry times and sizes as qint64 or std::chrono values only, so that is safe as
# long as no time_t, off_t, struct timespec, timeval, tm or stat is handed to a library other
# than the C library (which has entry points for both widths).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# No -L for qemu: the programs' interpreter /lib/ld-linux-armhf.so.3 comes from libc6:armhf,
# the C library that Qt's armhf build links against. Pointing qemu at the cross toolchain's
# tree (/usr/arm-linux-gnueabihf) pairs that tree's loader with the multiarch libraries, and
# the programs crash. Programs that a test starts reach qemu through binfmt_misc.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)
